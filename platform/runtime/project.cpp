#include "runtime/project.h"

#include "runtime/project_json.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <cstdlib>

namespace mxrt {
namespace {

bool ParseU32(const rapidjson::Value& v, uint32_t* out) {
  if (v.IsUint()) {
    *out = v.GetUint();
    return true;
  }
  if (!v.IsString()) return false;
  char* end = nullptr;
  unsigned long long x = std::strtoull(v.GetString(), &end, 0);
  if (end == v.GetString() || *end != '\0' || x > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(x);
  return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    if (hi < 0) hi = v;
    else {
      out->push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return hi < 0;
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One of the four object states, by name or by its value.
bool ParseState(const rapidjson::Value& v, uint32_t* state) {
  if (v.IsString()) {
    std::string s = v.GetString();
    if (s == "INIT") return *state = 1, true;
    if (s == "PREOP") return *state = 2, true;
    if (s == "SAFEOP") return *state = 4, true;
    if (s == "OP") return *state = 8, true;
  }
  return ParseU32(v, state) && (*state == 1 || *state == 2 || *state == 4 || *state == 8);
}

// The deepest nesting of arrays and objects, found without recursion; stops counting
// past limit (offset of the bracket that passed it in *at).
unsigned NestingDepth(const std::string& text, unsigned limit, size_t* at) {
  unsigned depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (depth > limit) {
        *at = i;
        return depth;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool ParseValueData(const rapidjson::Value& p, std::vector<uint8_t>* data) {
  if (p.HasMember("u32")) {
    uint32_t v;
    if (!ParseU32(p["u32"], &v)) return false;
    Put32(data, v);
  } else if (p.HasMember("u16")) {
    uint32_t v;
    if (!ParseU32(p["u16"], &v) || v > 0xFFFF) return false;
    data->push_back(static_cast<uint8_t>(v));
    data->push_back(static_cast<uint8_t>(v >> 8));
  } else if (p.HasMember("u8")) {
    uint32_t v;
    if (!ParseU32(p["u8"], &v) || v > 0xFF) return false;
    data->push_back(static_cast<uint8_t>(v));
  } else if (p.HasMember("text")) {
    if (!p["text"].IsString()) return false;
    const char* t = p["text"].GetString();
    data->insert(data->end(), t, t + p["text"].GetStringLength());
    if (p.HasMember("nul") && p["nul"].IsBool() && p["nul"].GetBool()) data->push_back(0);
  } else if (p.HasMember("hex")) {
    if (!p["hex"].IsString() || !ParseHex(p["hex"].GetString(), data)) return false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ParseGuid(const std::string& text, MxGuid* guid) {
  unsigned d1, d2, d3, b[8];
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  guid->d1 = d1;
  guid->d2 = static_cast<uint16_t>(d2);
  guid->d3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) guid->d4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

std::vector<uint8_t> BuildParamList(const std::vector<ParamSpec>& entries) {
  std::vector<uint8_t> out(12, 0);
  out[4] = static_cast<uint8_t>(entries.size());
  out[5] = static_cast<uint8_t>(entries.size() >> 8);
  for (const auto& e : entries) {
    size_t start = out.size();
    Put32(&out, e.context);
    Put32(&out, e.id);
    Put32(&out, static_cast<uint32_t>(e.data.size()));
    out.insert(out.end(), e.data.begin(), e.data.end());
    while ((out.size() - start) % 4) out.push_back(0);
  }
  return out;
}

bool ParseProjectJson(const std::string& text, rapidjson::Document* doc, std::string* error) {
  size_t at = 0;
  if (NestingDepth(text, kProjectJsonMaxDepth, &at) > kProjectJsonMaxDepth) {
    *error = "JSON: nested deeper than " + std::to_string(kProjectJsonMaxDepth) + " levels at offset " +
             std::to_string(at);
    return false;
  }
  doc->Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (doc->HasParseError()) {
    *error = std::string("JSON: ") + rapidjson::GetParseError_En(doc->GetParseError()) + " at offset " +
             std::to_string(doc->GetErrorOffset());
    return false;
  }
  return true;
}

bool ParseProject(const std::string& text, Project* project, std::string* error) {
  rapidjson::Document doc;
  if (!ParseProjectJson(text, &doc, error)) return false;
  if (!doc.IsObject()) return *error = "a project is a JSON object", false;
  // A list of the wrong kind is refused, not taken as absent.
  for (const char* list : {"registry", "tasks", "objects"})
    if (doc.HasMember(list) && !doc[list].IsArray()) return *error = std::string("\"") + list + "\" is not an array", false;
  if (doc.HasMember("bootProjectPath") && doc["bootProjectPath"].IsString())
    project->bootProjectPath = doc["bootProjectPath"].GetString();
  if (doc.HasMember("savePeriodMs") && !ParseU32(doc["savePeriodMs"], &project->savePeriodMs))
    return *error = "bad save period", false;
  if (doc.HasMember("registry") && doc["registry"].IsArray()) {
    for (auto& r : doc["registry"].GetArray()) {
      ProjectRegistryValue v;
      if (!r.IsObject() || !r.HasMember("key") || !r.HasMember("value") || !r["key"].IsString() ||
          !r["value"].IsString() || !ParseValueData(r, &v.data))
        return *error = "registry entries need key, value and data", false;
      v.key = r["key"].GetString();
      v.value = r["value"].GetString();
      project->registry.push_back(std::move(v));
    }
  }
  if (doc.HasMember("tasks") && doc["tasks"].IsArray()) {
    for (auto& t : doc["tasks"].GetArray()) {
      ProjectTask task;
      if (!t.IsObject() || !t.HasMember("id") || !ParseU32(t["id"], &task.id)) return *error = "task without id", false;
      if (t.HasMember("cycleTimeUs")) {
        uint32_t us;
        if (!ParseU32(t["cycleTimeUs"], &us) || us == 0) return *error = "bad task cycle time", false;
        task.cycleTimeNs = uint64_t(us) * 1000;
      }
      project->tasks.push_back(task);
    }
  }
  if (doc.HasMember("objects") && doc["objects"].IsArray()) {
    for (auto& o : doc["objects"].GetArray()) {
      ProjectObject obj;
      if (!o.IsObject() || !o.HasMember("class") || !o["class"].IsString() ||
          !ParseGuid(o["class"].GetString(), &obj.classId))
        return *error = "object without a class id", false;
      if (o.HasMember("id") && !ParseU32(o["id"], &obj.id)) return *error = "bad object id", false;
      if (o.HasMember("name") && o["name"].IsString()) obj.name = o["name"].GetString();
      if (o.HasMember("parent") && !ParseU32(o["parent"], &obj.parent)) return *error = "bad parent id", false;
      if (o.HasMember("state") && !ParseState(o["state"], &obj.state))
        return *error = "object '" + obj.name + "': target state is not INIT, PREOP, SAFEOP or OP", false;
      if (obj.id != 0 && obj.parent == obj.id) return *error = "object '" + obj.name + "' is its own parent", false;
      std::vector<ParamSpec> params;
      if (o.HasMember("params") && !o["params"].IsArray())
        return *error = "object '" + obj.name + "': \"params\" is not an array", false;
      if (o.HasMember("params")) {
        for (auto& p : o["params"].GetArray()) {
          ParamSpec spec;
          if (!p.IsObject() || !p.HasMember("id") || !ParseU32(p["id"], &spec.id) || !ParseValueData(p, &spec.data))
            return *error = "bad parameter of object '" + obj.name + "'", false;
          if (p.HasMember("context")) ParseU32(p["context"], &spec.context);
          params.push_back(std::move(spec));
        }
      }
      obj.params = BuildParamList(params);
      project->objects.push_back(std::move(obj));
    }
  }
  return true;
}

}  // namespace mxrt
