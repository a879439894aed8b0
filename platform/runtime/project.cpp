/*
 * Reads a project from JSON text into a Project. ParseProjectJson rejects NUL bytes and over-deep
 * nesting before rapidjson parses iteratively. ReadProject checks the top-level members and then
 * reads the registry, tasks and objects in that order through a CProjectReader. The reader gathers
 * errors without stopping, so one pass reports them all. Registry values and parameter values
 * become little-endian bytes in ReadValueData, and BuildParamList packs each object's parameters
 * into one list. ParseProject joins the reader's errors with newlines into *error and returns
 * whether the reader has none.
 */
#include "runtime/project.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "os/le_bytes.h"
#include "runtime/project_json.h"
#include "runtime/project_reader.h"

namespace mxrt {
namespace {

// 255 gives "0x000000FF".
std::string HexText(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Appends v as four little-endian bytes.
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  le::Put32(b, v);
  out->insert(out->end(), b, b + 4);
}

constexpr size_t kMaxParams = 0xFFFF;  // the list's head counts its entries in 16 bits
// Longest registry key name.
constexpr size_t kRegistryKeyMax = 255;

// One of the four object states, by name or by its value.
bool ReadState(const rapidjson::Value& v, uint32_t* state) {
  if (v.IsString()) {
    const std::string s(v.GetString(), v.GetStringLength());
    if (s == "INIT") return *state = 1, true;
    if (s == "PREOP") return *state = 2, true;
    if (s == "SAFEOP") return *state = 4, true;
    if (s == "OP") return *state = 8, true;
  }
  uint64_t value = 0;
  // Only the single-bit values 1, 2, 4 and 8 pass; 3 is refused.
  if (!ReadProjectNumber(v, 1, 8, &value) || (value != 1 && value != 2 && value != 4 && value != 8)) return false;
  *state = static_cast<uint32_t>(value);
  return true;
}

// The deepest nesting of arrays and objects, found without recursion; stops counting
// past limit (offset of the bracket that passed it in *at).
unsigned NestingDepth(const std::string& text, unsigned limit, size_t* at) {
  // Brackets inside strings are skipped, and an escaped quote does not end a string: {"a":"[["}
  // has depth 1. A closer at depth 0 is ignored.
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
      // Returns limit + 1 at once; *at is written only on this path.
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

// The members of a registry entry or a parameter besides its own (key and value, id
// and context).
std::vector<const char*> WithValueMembers(std::vector<const char*> own) {
  // Adds the value forms, so KnownMembers accepts them next to the caller's own members.
  own.insert(own.end(), {"u32", "u16", "u8", "text", "nul", "hex"});
  return own;
}

// The value of a registry entry or a parameter: exactly one of u32, u16, u8, text
// (with "nul": true a terminating zero) or hex.
void ReadValueData(const rapidjson::Value& p, const std::string& path, CProjectReader& reader,
                   std::vector<uint8_t>* data) {
  // "nul" is not a form here; it only changes "text". When two forms are present, the first two in
  // this order are named.
  const char* const forms[] = {"u32", "u16", "u8", "text", "hex"};
  const char* form = nullptr;
  for (const char* f : forms) {
    if (!p.HasMember(f)) continue;
    if (form != nullptr) return reader.Fail(path, std::string("holds both ") + form + " and " + f + ", one value each");
    form = f;
  }
  if (form == nullptr) return reader.Fail(path, "needs a value: u32, u16, u8, text or hex");
  const std::string f = form;
  if (f == "u32" || f == "u16" || f == "u8") {
    // The value is range-checked for its width, and only its low bytes are kept: a u16 of 0x1234
    // gives the bytes 34 12.
    const uint32_t max = f == "u32" ? 0xFFFFFFFFu : f == "u16" ? 0xFFFFu : 0xFFu;
    uint32_t v = 0;
    if (!reader.U32(p, path, form, &v, 0, max)) return;
    const size_t width = f == "u32" ? 4 : f == "u16" ? 2 : 1;
    uint8_t b[4];
    le::Put32(b, v);
    data->insert(data->end(), b, b + width);
  } else if (f == "text") {
    std::string text;
    bool nul = false;
    // "nul" adds one zero byte after the text; without it the text is stored unterminated.
    if (!reader.Text(p, path, "text", &text) || !reader.Bool(p, path, "nul", &nul)) return;
    data->insert(data->end(), text.begin(), text.end());
    if (nul) data->push_back(0);
  } else {
    reader.Hex(p, path, "hex", data);
  }
}

void ReadRegistry(const rapidjson::Value& doc, Project* project, CProjectReader& reader) {
  const rapidjson::Value* list = reader.Array(doc, "", "registry");
  if (list == nullptr) return;
  // Maps each key and value name pair to the index of the entry that set it first.
  std::map<std::pair<std::string, std::string>, rapidjson::SizeType> first;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const rapidjson::Value& e = (*list)[i];
    const std::string path = CProjectReader::Item("registry", i);
    if (!e.IsObject()) {
      reader.Fail(path, std::string("expected an object, found ") + ProjectValueKind(e));
      continue;
    }
    reader.KnownMembers(e, path, WithValueMembers({"key", "value"}));
    ProjectRegistryValue v;
    bool hasKey = reader.Text(e, path, "key", &v.key, true);
    const bool hasValue = reader.Text(e, path, "value", &v.value, true);
    // The value data is read even when the key or value failed, so its errors are reported too.
    ReadValueData(e, path, reader, &v.data);
    // A registry key names one: at least one character and at most the registry's 255.
    if (hasKey && (v.key.empty() || v.key.size() > kRegistryKeyMax)) {
      reader.Fail(CProjectReader::Path(path, "key"),
                  "expected a key of 1 to " + std::to_string(kRegistryKeyMax) + " characters, found " +
                      (v.key.empty() ? std::string("an empty text") : std::to_string(v.key.size()) + " characters"));
      hasKey = false;
    }
    if (!hasKey || !hasValue) continue;
    // A value set twice would leave the first setting silently overwritten.
    const auto seen = first.emplace(std::make_pair(v.key, v.value), i);
    if (!seen.second)
      reader.Fail(path, "sets " + ProjectValueText(e["value"]) + " of " + ProjectValueText(e["key"]) + " again, as " +
                            CProjectReader::Item("registry", seen.first->second) + " does; one setting each");
    project->registry.push_back(std::move(v));
  }
}

void ReadTasks(const rapidjson::Value& doc, Project* project, CProjectReader& reader) {
  const rapidjson::Value* list = reader.Array(doc, "", "tasks");
  if (list == nullptr) return;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const rapidjson::Value& t = (*list)[i];
    const std::string path = CProjectReader::Item("tasks", i);
    if (!t.IsObject()) {
      reader.Fail(path, std::string("expected an object, found ") + ProjectValueKind(t));
      continue;
    }
    reader.KnownMembers(t, path, {"id", "cycleTimeUs"});
    ProjectTask task;
    uint32_t us = 0;
    const bool hasId = reader.U32(t, path, "id", &task.id, 0, UINT32_MAX, true);
    // Microseconds become nanoseconds: 500 gives 500000. If the value is not read, cycleTimeNs
    // keeps its default.
    if (reader.U32(t, path, "cycleTimeUs", &us, 1, UINT32_MAX) && us != 0) task.cycleTimeNs = uint64_t(us) * 1000;
    // A task is kept only when its id was read.
    if (hasId) project->tasks.push_back(task);
  }
}

void ReadParams(const rapidjson::Value& o, const std::string& path, ProjectObject* obj, CProjectReader& reader) {
  const rapidjson::Value* list = reader.Array(o, path, "params");
  if (list == nullptr) return;
  const std::string listPath = CProjectReader::Path(path, "params");
  // An over-long list is refused as a whole, and the object keeps the empty list that ReadObjects
  // gave it.
  if (list->Size() > kMaxParams)
    return reader.Fail(listPath, std::to_string(list->Size()) + " parameters, a parameter list holds at most " +
                                     std::to_string(kMaxParams));
  std::vector<ParamSpec> params;
  // Where each parameter (id and context) was given first: a second entry would
  // overwrite the first one's value when the object takes its list.
  std::map<std::pair<uint32_t, uint32_t>, rapidjson::SizeType> first;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const rapidjson::Value& p = (*list)[i];
    const std::string itemPath = CProjectReader::Item(listPath, i);
    if (!p.IsObject()) {
      reader.Fail(itemPath, std::string("expected an object, found ") + ProjectValueKind(p));
      continue;
    }
    reader.KnownMembers(p, itemPath, WithValueMembers({"id", "context"}));
    ParamSpec spec;
    const bool hasId = reader.U32(p, itemPath, "id", &spec.id, 0, UINT32_MAX, true);
    const bool hasContext = reader.U32(p, itemPath, "context", &spec.context);
    ReadValueData(p, itemPath, reader, &spec.data);
    // Every entry is recorded, but a repeat is reported only when both its id and context were
    // read; repeats are still packed below.
    const auto seen = first.emplace(std::make_pair(spec.id, spec.context), i);
    if (hasId && hasContext && !seen.second)
      reader.Fail(CProjectReader::Path(itemPath, "id"), "parameter " + HexText(spec.id) + " is set by " +
                                                            CProjectReader::Item(listPath, seen.first->second) +
                                                            " already; one entry each");
    params.push_back(std::move(spec));
  }
  obj->params = BuildParamList(params);
}

void ReadObjects(const rapidjson::Value& doc, Project* project, CProjectReader& reader) {
  const rapidjson::Value* list = reader.Array(doc, "", "objects");
  if (list == nullptr) return;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const rapidjson::Value& o = (*list)[i];
    const std::string path = CProjectReader::Item("objects", i);
    if (!o.IsObject()) {
      reader.Fail(path, std::string("expected an object, found ") + ProjectValueKind(o));
      continue;
    }
    reader.KnownMembers(o, path, {"class", "id", "name", "parent", "state", "params"});
    ProjectObject obj;
    std::string classId;
    // The class id is parsed only when the text was read.
    if (reader.Text(o, path, "class", &classId, true) && !ParseGuid(classId, &obj.classId))
      reader.Fail(CProjectReader::Path(path, "class"),
                  "expected a class id {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, found " + ProjectValueText(o["class"]));
    // Without an id the object would get one of the runtime's choosing that no parent
    // entry of its children and no line can name beforehand.
    reader.U32(o, path, "id", &obj.id, 0, UINT32_MAX, true);
    reader.Text(o, path, "name", &obj.name);
    reader.U32(o, path, "parent", &obj.parent);
    if (o.HasMember("state") && !ReadState(o["state"], &obj.state))
      reader.Fail(CProjectReader::Path(path, "state"),
                  "expected a target state INIT, PREOP, SAFEOP or OP (or 1, 2, 4, 8), found " +
                      ProjectValueText(o["state"]));
    // The self-parent check is skipped when the id is 0.
    if (obj.id != 0 && obj.parent == obj.id) reader.Fail(path, "'" + obj.name + "' is its own parent");
    // An object without "params" still gets a valid empty list; ReadParams replaces it when the
    // list is given.
    obj.params = BuildParamList({});
    ReadParams(o, path, &obj, reader);
    project->objects.push_back(std::move(obj));
  }
}

}  // namespace

// Positions marked '.' in kForm need a hex digit of either case, and every other position must
// match exactly. The 32 digits fill 16 bytes, high nibble first. d1, d2 and d3 are read from the
// first 8 bytes in written order, so "{01234567-" gives d1 0x01234567; the last 8 bytes go to d4.
bool ParseGuid(const std::string& text, MxGuid* guid) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, hex digits in every other place.
  static const char kForm[] = "{........-....-....-....-............}";
  // 38 characters, the template without its terminator.
  if (text.size() != sizeof kForm - 1) return false;
  uint8_t bytes[16];
  int nibbles = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kForm[i] != '.') {
      if (text[i] != kForm[i]) return false;
      continue;
    }
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    // An even nibble sets the byte's high half and overwrites whatever was in it before; the odd
    // one ORs in the low half.
    if (nibbles % 2 == 0) bytes[nibbles / 2] = static_cast<uint8_t>(digit << 4);
    else bytes[nibbles / 2] |= static_cast<uint8_t>(digit);
    ++nibbles;
  }
  guid->d1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  guid->d2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->d3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->d4[i] = bytes[8 + i];
  return true;
}

std::vector<uint8_t> BuildParamList(const std::vector<ParamSpec>& entries) {
  // A 12-byte head, all zero except the 16-bit entry count at offset 4. Each entry follows as
  // context, id and size, then its data padded to 4: 3 bytes of data give an entry of 12 + 3 + 1 =
  // 16 bytes.
  std::vector<uint8_t> out(12, 0);
  le::Put16(out.data() + 4, static_cast<uint16_t>(entries.size()));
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
  // The parser would take a NUL byte for the end of the text and never look behind it.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    *error = "JSON: a NUL byte at offset " + std::to_string(nul);
    return false;
  }
  size_t at = 0;
  // Depth is checked before parsing; together with the iterative flag, deep nesting never
  // recurses.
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

void ReadProject(const rapidjson::Value& doc, Project* project, CProjectReader& reader,
                 const std::vector<const char*>& hostSections) {
  // A document that is not an object gives a single error, and nothing is read.
  if (!doc.IsObject()) return reader.Fail("project", "a project is a JSON object");
  std::vector<const char*> sections = {"bootProjectPath", "savePeriodMs", "registry", "tasks", "objects"};
  sections.insert(sections.end(), hostSections.begin(), hostSections.end());
  // The host's sections are allowed, so its own members are not reported as unknown.
  reader.KnownMembers(doc, "", sections);
  reader.Text(doc, "", "bootProjectPath", &project->bootProjectPath);
  reader.U32(doc, "", "savePeriodMs", &project->savePeriodMs);
  ReadRegistry(doc, project, reader);
  ReadTasks(doc, project, reader);
  ReadObjects(doc, project, reader);
}

bool ParseProject(const std::string& text, Project* project, std::string* error) {
  rapidjson::Document doc;
  if (!ParseProjectJson(text, &doc, error)) return false;
  CProjectReader reader;
  ReadProject(doc, project, reader);
  // The project may be partly filled even when the result is false.
  error->clear();
  for (const std::string& e : reader.Errors()) *error += (error->empty() ? "" : "\n") + e;
  return reader.Ok();
}

}  // namespace mxrt
