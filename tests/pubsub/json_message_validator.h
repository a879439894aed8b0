// A small checker of the fields that the OPC UA PubSub JSON message mapping
// requires of JSON messages: the network message ("ua-data") with its dataset
// messages, and the "ua-metadata", "ua-connection" and "ua-status" messages.
// Check() gives "" for a message that holds them with the right JSON types, else
// the first fault found. Messages without a network message header (a bare array
// of dataset messages, or one dataset message or payload) are checked as such.
// CheckFields() checks the payloads of a "ua-data" message against the fields of
// the dataset's metadata (as a "ua-metadata" message announces them): every field
// there, none besides, each value in the OPC UA JSON form of its built-in type, in
// the field form the DataSetFieldContentMask asks for.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dztest {

// One field of the dataset metadata: its name, built-in type and value rank.
struct JsonMetaField {
  std::string name;
  uint32_t builtInType = 0;
  int32_t valueRank = -1;
};

class JsonMessageValidator {
 public:
  // The fields of a "ua-metadata" message; empty when it holds none.
  static std::vector<JsonMetaField> MetaDataFields(const std::string& metaDataMessage) {
    std::vector<JsonMetaField> fields;
    rapidjson::Document d;
    d.Parse(metaDataMessage.c_str(), metaDataMessage.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("MetaData") || !d["MetaData"].IsObject()) return fields;
    const auto& meta = d["MetaData"];
    if (!meta.HasMember("Fields") || !meta["Fields"].IsArray()) return fields;
    for (const auto& f : meta["Fields"].GetArray()) {
      JsonMetaField m;
      if (f.HasMember("Name") && f["Name"].IsString()) m.name = f["Name"].GetString();
      if (f.HasMember("BuiltInType") && f["BuiltInType"].IsUint()) m.builtInType = f["BuiltInType"].GetUint();
      if (f.HasMember("ValueRank") && f["ValueRank"].IsInt()) m.valueRank = f["ValueRank"].GetInt();
      fields.push_back(m);
    }
    return fields;
  }

  // The payload objects of a "ua-data" message, in order (none for a text that is
  // not one).
  static std::vector<const rapidjson::Value*> Payloads(const rapidjson::Value& d, bool networkHeader,
                                                        bool dataSetHeader) {
    std::vector<const rapidjson::Value*> out;
    const rapidjson::Value* messages = &d;
    if (networkHeader) {
      if (!d.IsObject() || !d.HasMember("Messages")) return out;
      messages = &d["Messages"];
    }
    auto add = [&](const rapidjson::Value& m) {
      if (!dataSetHeader) {
        out.push_back(&m);
      } else if (m.IsObject() && m.HasMember("Payload")) {
        out.push_back(&m["Payload"]);
      }
    };
    if (messages->IsArray()) {
      for (const auto& m : messages->GetArray()) add(m);
    } else {
      add(*messages);
    }
    return out;
  }

  // The payloads of the data message against the metadata's fields. fieldMask is
  // the writer's DataSetFieldContentMask, reversible its ReversibleFieldEncoding bit.
  static std::string CheckFields(const std::string& text, const std::vector<JsonMetaField>& fields,
                                 bool networkHeader, bool dataSetHeader, uint32_t fieldMask, bool reversible) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError()) return "not JSON";
    const auto payloads = Payloads(d, networkHeader, dataSetHeader);
    if (payloads.empty()) return "no payload";
    for (const rapidjson::Value* p : payloads) {
      if (!p->IsObject()) return "a payload is an object";
      for (const auto& f : fields)
        if (!p->HasMember(f.name.c_str())) return "field " + f.name + " of the metadata missing";
      for (auto m = p->MemberBegin(); m != p->MemberEnd(); ++m) {
        const JsonMetaField* f = nullptr;
        for (const auto& c : fields)
          if (c.name == m->name.GetString()) f = &c;
        if (f == nullptr) return std::string("field ") + m->name.GetString() + " not in the metadata";
        if (auto e = CheckField(m->value, *f, fieldMask, reversible); !e.empty()) return f->name + ": " + e;
      }
    }
    return "";
  }

  // networkHeader: the message is expected to carry the network message header;
  // dataSetHeader: the dataset messages carry theirs (else they are bare payloads).
  static std::string Check(const std::string& text, bool networkHeader = true, bool dataSetHeader = true) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError()) return "not JSON";
    if (!networkHeader) return CheckMessages(d, dataSetHeader);
    if (!d.IsObject()) return "a network message is an object";
    if (auto e = RequireString(d, "MessageId"); !e.empty()) return e;
    if (auto e = RequireString(d, "MessageType"); !e.empty()) return e;
    const std::string type = d["MessageType"].GetString();
    if (d.HasMember("PublisherId") && !d["PublisherId"].IsString()) return "PublisherId is a string";
    if (type == "ua-data") {
      if (d.HasMember("DataSetClassId") && !IsGuidText(d["DataSetClassId"])) return "DataSetClassId is a GUID text";
      if (!d.HasMember("Messages")) return "Messages missing";
      return CheckMessages(d["Messages"], dataSetHeader);
    }
    if (auto e = RequireString(d, "PublisherId"); !e.empty()) return e;
    if (type == "ua-metadata") {
      if (!d.HasMember("DataSetWriterId") || !d["DataSetWriterId"].IsUint()) return "DataSetWriterId missing";
      if (!d.HasMember("MetaData") || !d["MetaData"].IsObject()) return "MetaData missing";
      return "";
    }
    if (type == "ua-connection") {
      if (!d.HasMember("Connection") || !d["Connection"].IsObject()) return "Connection missing";
      return CheckTimestamp(d);
    }
    if (type == "ua-status") {
      if (!d.HasMember("IsCyclic") || !d["IsCyclic"].IsBool()) return "IsCyclic missing";
      if (!d.HasMember("Status") || !d["Status"].IsUint()) return "Status missing";
      return CheckTimestamp(d);
    }
    return "unknown MessageType " + type;
  }

 private:
  // A field in the form its mask asks for: raw (RawData), a DataValue (any of the
  // status and time stamp bits), else the Variant form.
  static std::string CheckField(const rapidjson::Value& v, const JsonMetaField& f, uint32_t fieldMask,
                                bool reversible) {
    if ((fieldMask & 0x20) != 0) return CheckValue(v, f);
    if ((fieldMask & 0x1F) == 0) return CheckVariant(v, f, reversible);
    if (!v.IsObject()) return "a DataValue is an object";
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
      const std::string key = m->name.GetString();
      const auto& x = m->value;
      if (key == "Value") {
        if (auto e = CheckVariant(x, f, reversible); !e.empty()) return e;
      } else if (key == "Status" || key == "SourcePicoseconds" || key == "ServerPicoseconds") {
        if (!x.IsUint()) return key + " is a number";
      } else if (key == "SourceTimestamp" || key == "ServerTimestamp") {
        if (!IsDateTimeText(x)) return key + " is a date-time text";
      } else {
        return "DataValue key " + key + " is not one of OPC UA JSON";
      }
    }
    if (!v.HasMember("Value")) return "DataValue without Value";
    return "";
  }
  static std::string CheckVariant(const rapidjson::Value& v, const JsonMetaField& f, bool reversible) {
    if (!reversible) return CheckValue(v, f);
    if (!v.IsObject() || !v.HasMember("Type") || !v["Type"].IsUint()) return "a reversible Variant holds its Type";
    if (v["Type"].GetUint() != f.builtInType) return "Type is not the metadata's built-in type";
    if (!v.HasMember("Body")) return "a reversible Variant holds its Body";
    return CheckValue(v["Body"], f);
  }
  // The value alone: an array of elements for a field with dimensions.
  static std::string CheckValue(const rapidjson::Value& v, const JsonMetaField& f) {
    if (f.valueRank < 1) return CheckScalar(v, f.builtInType);
    if (!v.IsArray()) return "an array field is an array";
    for (const auto& e : v.GetArray())
      if (auto err = CheckScalar(e, f.builtInType); !err.empty()) return "element: " + err;
    return "";
  }
  static bool IsIntegerText(const rapidjson::Value& v, bool sign) {
    if (!v.IsString() || v.GetStringLength() == 0) return false;
    const char* s = v.GetString();
    if (sign && *s == '-') ++s;
    if (*s == 0) return false;
    for (; *s != 0; ++s)
      if (*s < '0' || *s > '9') return false;
    return true;
  }
  // One value by its built-in type, in the OPC UA JSON form.
  static std::string CheckScalar(const rapidjson::Value& v, uint32_t type) {
    switch (type) {
      case 1: return v.IsBool() ? "" : "a Boolean is true or false";
      case 2: return v.IsInt() && v.GetInt() >= -128 && v.GetInt() <= 127 ? "" : "an SByte is a number";
      case 3: return v.IsUint() && v.GetUint() <= 0xFF ? "" : "a Byte is a number";
      case 4: return v.IsInt() && v.GetInt() >= -32768 && v.GetInt() <= 32767 ? "" : "an Int16 is a number";
      case 5: return v.IsUint() && v.GetUint() <= 0xFFFF ? "" : "a UInt16 is a number";
      case 6: return v.IsInt() ? "" : "an Int32 is a number";
      case 7: return v.IsUint() ? "" : "a UInt32 is a number";
      case 8: return IsIntegerText(v, true) ? "" : "an Int64 is a decimal text";
      case 9: return IsIntegerText(v, false) ? "" : "a UInt64 is a decimal text";
      case 10:
      case 11:
        if (v.IsNumber()) return "";
        if (v.IsString() && (std::strcmp(v.GetString(), "NaN") == 0 || std::strcmp(v.GetString(), "Infinity") == 0 ||
                             std::strcmp(v.GetString(), "-Infinity") == 0))
          return "";
        return "a real is a number or the text of a non-finite value";
      case 12: return v.IsString() ? "" : "a String is a text";
      case 13: return IsDateTimeText(v) ? "" : "a DateTime is an ISO 8601 text";
      case 14: return IsGuidText(v) ? "" : "a Guid is its text";
      case 15: return v.IsString() ? "" : "a ByteString is a text";
      case 22: return v.IsObject() ? "" : "a structure is an object";
      default: return "";  // the other types are not published by these tests
    }
  }
  static std::string RequireString(const rapidjson::Value& o, const char* key) {
    if (!o.HasMember(key)) return std::string(key) + " missing";
    if (!o[key].IsString() || o[key].GetStringLength() == 0) return std::string(key) + " is a text";
    return "";
  }
  static bool IsGuidText(const rapidjson::Value& v) {
    if (!v.IsString() || v.GetStringLength() != 36) return false;
    const char* s = v.GetString();
    for (int i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = s[i];
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
        return false;
    }
    return true;
  }
  // ISO 8601 UTC: YYYY-MM-DDThh:mm:ss[.f]Z.
  static bool IsDateTimeText(const rapidjson::Value& v) {
    if (!v.IsString() || v.GetStringLength() < 20) return false;
    const std::string s = v.GetString();
    return s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':' && s.back() == 'Z';
  }
  static std::string CheckTimestamp(const rapidjson::Value& o) {
    if (o.HasMember("Timestamp") && !IsDateTimeText(o["Timestamp"])) return "Timestamp is a date-time text";
    return "";
  }
  static std::string CheckMessages(const rapidjson::Value& m, bool dataSetHeader) {
    if (m.IsArray()) {
      for (const auto& e : m.GetArray())
        if (auto err = CheckDataSetMessage(e, dataSetHeader); !err.empty()) return err;
      return "";
    }
    return CheckDataSetMessage(m, dataSetHeader);
  }
  static std::string CheckDataSetMessage(const rapidjson::Value& m, bool header) {
    if (!m.IsObject()) return "a dataset message is an object";
    if (!header) return "";  // the payload itself: field names and values
    if (m.HasMember("DataSetWriterId") && !(m["DataSetWriterId"].IsUint() && m["DataSetWriterId"].GetUint() <= 0xFFFF))
      return "DataSetWriterId is a UInt16";
    if (m.HasMember("SequenceNumber") && !m["SequenceNumber"].IsUint()) return "SequenceNumber is a number";
    if (m.HasMember("MetaDataVersion")) {
      const auto& v = m["MetaDataVersion"];
      if (!v.IsObject() || !v.HasMember("MajorVersion") || !v["MajorVersion"].IsUint() || !v.HasMember("MinorVersion") ||
          !v["MinorVersion"].IsUint())
        return "MetaDataVersion holds MajorVersion and MinorVersion";
    }
    if (m.HasMember("MinorVersion") && !m["MinorVersion"].IsUint()) return "MinorVersion is a number";
    if (auto e = CheckTimestamp(m); !e.empty()) return e;
    if (m.HasMember("Status") && !m["Status"].IsUint()) return "Status is a number";
    if (m.HasMember("PublisherId") && !m["PublisherId"].IsString()) return "PublisherId is a string";
    std::string type = "ua-keyframe";
    if (m.HasMember("MessageType")) {
      if (!m["MessageType"].IsString()) return "MessageType is a text";
      type = m["MessageType"].GetString();
      if (type != "ua-keyframe" && type != "ua-deltaframe" && type != "ua-event" && type != "ua-keepalive")
        return "unknown dataset MessageType " + type;
    }
    if (type != "ua-keepalive" && (!m.HasMember("Payload") || !m["Payload"].IsObject())) return "Payload missing";
    return "";
  }
};

}  // namespace dztest
