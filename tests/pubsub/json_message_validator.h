// A small checker of the fields that the OPC UA PubSub JSON message mapping
// requires of JSON messages: the network message ("ua-data") with its dataset
// messages, and the "ua-metadata", "ua-connection" and "ua-status" messages.
// Check() gives "" for a message that holds them with the right JSON types, else
// the first fault found. Messages without a network message header (a bare array
// of dataset messages, or one dataset message or payload) are checked as such.
#pragma once
#include <rapidjson/document.h>

#include <string>

namespace dztest {

class JsonMessageValidator {
 public:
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
