// Member rules of the structure writers: how one field is written by its declared
// type. Each writes the key and the value and returns the result of the last
// writer call made (a failing Key ends the member). The writer is borrowed from the
// structure writer, which keeps its own reference; a member's own WriteJson gets a
// reference of its own (JsonHandOn), as every WriteJson owns what it is given.
#pragma once
#include <cstdint>

#include "opcua/json/json_sax_writer.h"
#include "opcua/json/json_text.h"

// Boolean.
inline MxResult Json_KeyBoolean(const JsonWriterPtr& w, const char* key, bool value) {
  return w->KeyBool(key, value);
}

// SByte, Int16, Int32 and enumerations: sign-extended, so an SByte -1 stays -1.
inline MxResult Json_KeySigned(const JsonWriterPtr& w, const char* key, int32_t value) {
  return w->KeyInt(key, value);
}

// Byte and UInt16: zero-extended.
inline MxResult Json_KeyUnsigned16(const JsonWriterPtr& w, const char* key, uint16_t value) {
  return w->KeyInt(key, static_cast<int32_t>(value));
}

// UInt32 and its subtypes: Uint, so that 2^31 and more stay positive.
inline MxResult Json_KeyUInt32(const JsonWriterPtr& w, const char* key, uint32_t value) {
  MxResult r = w->Key(key);
  return MxFailed(r) ? r : w->Uint(value);
}

// Float, widened to 64 bits; Double and Duration. NaN and the infinities as their
// texts.
inline MxResult Json_KeyFloat(const JsonWriterPtr& w, const char* key, float value) {
  return Json_PutKeyDouble(w.Get(), key, static_cast<double>(value));
}
inline MxResult Json_KeyDouble(const JsonWriterPtr& w, const char* key, double value) {
  return Json_PutKeyDouble(w.Get(), key, value);
}

// DateTime and UtcTime: the ISO 8601 text.
inline MxResult Json_KeyDateTime(const JsonWriterPtr& w, const char* key, int64_t ticks) {
  MxResult r = w->Key(key);
  return MxFailed(r) ? r : Json_WriteDateTime(w, ticks);
}

// Guid: the Guid text.
inline MxResult Json_KeyGuid(const JsonWriterPtr& w, const char* key, const MxGuid& value) {
  return Json_WriteKeyGuid(w, key, value);
}

// A value class member (NodeId, StatusCode, Variant, String, ...): key, then the
// member's own form. The null-skipping of String, ByteString, LocalizedText and
// QualifiedName members is the caller's test (IsNull), as it depends on the
// declared type.
template <typename T>
MxResult Json_KeyValue(const JsonWriterPtr& w, const char* key, const T& member) {
  MxResult r = w->Key(key);
  return MxFailed(r) ? r : member.WriteJson(JsonHandOn(w));
}

// An embedded structure or an array: key, then its writer with the nested flag.
template <typename T>
MxResult Json_KeyNested(const JsonWriterPtr& w, const char* key, const T& member, uint8_t* nested) {
  MxResult r = w->Key(key);
  return MxFailed(r) ? r : member.WriteJson(JsonHandOn(w), nested);
}

// A field holding a pointer to a structure body (ExtensionObject, abstract types):
// nothing when null, else {"TypeId": {...}, "Body": {...}} with the body in an
// object of its own; the body writes its TypeId itself (no NodeId is made for it).
// Every step runs only while the previous ones succeeded.
template <typename Body>
MxResult Json_KeyPolymorphic(const JsonWriterPtr& w, const char* key, const Body* body) {
  if (body == nullptr) return MX_OK;
  MxResult r = w->Key(key);
  if (MxSucceeded(r)) r = w->StartObject();
  if (MxSucceeded(r)) r = w->Key("TypeId");
  if (MxSucceeded(r)) r = body->WriteTypeIdJson(JsonHandOn(w));
  if (MxSucceeded(r)) r = w->Key("Body");
  if (MxSucceeded(r)) {
    uint8_t nested = 0;
    r = body->WriteJson(JsonHandOn(w), &nested);
  }
  if (MxSucceeded(r)) r = w->EndObject();
  return r;
}

// The frame of one structure writer. On entry it reads the nested flag and clears
// it; a structure that is not nested opens its own object, and a failing open is
// the result (no member is written and nothing is closed). Members run while
// Ok(); Finish closes the object it opened, also after a member failed, and
// returns the first failure (a failing close included), so no writer failure is
// reported as success.
//
//   JsonWriterPtr w = JsonAdopt(writer);
//   JsonStructFrame f(w, nested);
//   if (f.Ok()) { *nested = 1; f.Merge(Base::WriteJson(JsonHandOn(w), nested)); *nested = 0; }
//   if (f.Ok()) f.Merge(Json_KeyUInt32(w, "RequestHandle", m_RequestHandle));
//   return f.Finish();
class JsonStructFrame {
 public:
  JsonStructFrame(const JsonWriterPtr& w, uint8_t* nested) : m_w(w) {
    m_inObject = nested != nullptr && *nested != 0;
    if (nested != nullptr) *nested = 0;
    if (!m_inObject) {
      m_result = m_w->StartObject();
      m_opened = MxSucceeded(m_result);
    }
  }
  JsonStructFrame(const JsonStructFrame&) = delete;
  JsonStructFrame& operator=(const JsonStructFrame&) = delete;

  bool Ok() const { return MxSucceeded(m_result); }
  // Takes a member's (or the base part's) result into the running result.
  void Merge(MxResult r) {
    if (MxSucceeded(m_result)) m_result = r;
  }
  MxResult Finish() {
    if (m_opened) {
      m_opened = false;
      Merge(m_w->EndObject());
    }
    return m_result;
  }

 private:
  const JsonWriterPtr& m_w;
  bool m_inObject = false;
  bool m_opened = false;
  MxResult m_result = MX_OK;
};
