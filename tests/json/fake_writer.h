// A recording IJsonSaxWriter for the JSON tests: every writing call appends one
// token to a trace, and the writer can be told to fail at its k-th writing call.
//
// Trace tokens, separated by one space:
//   {  }  [  ]        StartObject, EndObject, StartArray, EndArray
//   K:name            Key                 S:text / S:~   String (~ a null text)
//   I:n U:n I64:n U64:n                   integer calls
//   F:x D:x           Float, Double ("%.17g")          B:true B:false   N (Null)
//   Y:hex YX:hex YXU:hex   Bytes, BytesEx true, BytesEx false (hex of the bytes,
//                     ~ for a null pointer)
//   TS:n TN:n TT:n    DateTimeSeconds, DateTimeNanoseconds, DateTimeTicks
//   RO:text RA:text   RawObject, RawArray
//   KS:key=text  KI:key=n  KD:key=x  KB:key=true  KN:key  KTS: KTN: KTT:
// A failing call is traced too, with a trailing "!", and returns the fail result;
// the calls after it are traced as usual (a test sees any call that should not
// have been made).
//
// Reference counting: starts at 1 (the test's own reference); Release never
// deletes. Refs() tells whether a writer function released what it was given.
#pragma once
#include <cstdio>
#include <string>

#include "opcua/json/json_sax_writer.h"

namespace dztest {

class FakeJsonWriter final : public IJsonSaxWriter {
 public:
  // failAt: the 1-based writing call that fails (0: none); failFrom: every call
  // from failAt on fails, not just that one.
  explicit FakeJsonWriter(int failAt = 0, MxResult failResult = MX_E_FAIL, bool failFrom = false)
      : m_failAt(failAt), m_failResult(failResult), m_failFrom(failFrom) {}

  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
  uint32_t Release() override {
    --m_refs;
    if (m_refs < 0) m_overReleased = true;
    return static_cast<uint32_t>(m_refs < 0 ? 0 : m_refs);
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    if (iid == kIidJsonSaxWriter || iid == MxIids::Base) {
      *out = static_cast<IJsonSaxWriter*>(this);
      AddRef();
      return MX_OK;
    }
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }

  MxResult StartObject() override { return Call("{"); }
  MxResult EndObject() override { return Call("}"); }
  MxResult StartArray() override { return Call("["); }
  MxResult EndArray() override { return Call("]"); }
  MxResult Key(const char* name) override { return Call("K:" + Text(name)); }
  MxResult String(const char* text) override { return Call("S:" + Text(text)); }
  MxResult Int(int32_t v) override { return Call("I:" + std::to_string(v)); }
  MxResult Uint(uint32_t v) override { return Call("U:" + std::to_string(v)); }
  MxResult Int64(int64_t v) override { return Call("I64:" + std::to_string(v)); }
  MxResult Uint64(uint64_t v) override { return Call("U64:" + std::to_string(v)); }
  MxResult Float(float v) override { return Call("F:" + Num(v)); }
  MxResult Double(double v) override { return Call("D:" + Num(v)); }
  MxResult Bool(bool v) override { return Call(v ? "B:true" : "B:false"); }
  MxResult Null() override { return Call("N"); }
  MxResult Bytes(const uint8_t* d, uint32_t n) override { return Call("Y:" + HexOf(d, n)); }
  MxResult BytesEx(const uint8_t* d, uint32_t n, bool standard) override {
    return Call(std::string(standard ? "YX:" : "YXU:") + HexOf(d, n));
  }
  MxResult DateTimeSeconds(uint32_t v) override { return Call("TS:" + std::to_string(v)); }
  MxResult DateTimeNanoseconds(int64_t v) override { return Call("TN:" + std::to_string(v)); }
  MxResult DateTimeTicks(uint64_t v) override { return Call("TT:" + std::to_string(v)); }
  MxResult RawObject(const char* json) override { return Call("RO:" + Text(json)); }
  MxResult RawArray(const char* json) override { return Call("RA:" + Text(json)); }
  MxResult KeyString(const char* k, const char* t) override { return Call("KS:" + Text(k) + "=" + Text(t)); }
  MxResult KeyInt(const char* k, int32_t v) override { return Call("KI:" + Text(k) + "=" + std::to_string(v)); }
  MxResult KeyDouble(const char* k, double v) override { return Call("KD:" + Text(k) + "=" + Num(v)); }
  MxResult KeyBool(const char* k, bool v) override { return Call("KB:" + Text(k) + (v ? "=true" : "=false")); }
  MxResult KeyNull(const char* k) override { return Call("KN:" + Text(k)); }
  MxResult KeyDateTimeSeconds(const char* k, uint32_t v) override {
    return Call("KTS:" + Text(k) + "=" + std::to_string(v));
  }
  MxResult KeyDateTimeNanoseconds(const char* k, int64_t v) override {
    return Call("KTN:" + Text(k) + "=" + std::to_string(v));
  }
  MxResult KeyDateTimeTicks(const char* k, uint64_t v) override {
    return Call("KTT:" + Text(k) + "=" + std::to_string(v));
  }
  MxResult GetString(const char** text, uint32_t) override {
    if (text == nullptr) return MX_E_POINTER;
    *text = m_trace.c_str();
    return MX_OK;
  }
  MxResult CopyString(char* buffer, uint32_t* size) override { return MX_E_NOTIMPL; }
  MxResult Reset() override {
    m_trace.clear();
    m_calls = 0;
    return MX_OK;
  }

  const std::string& Trace() const { return m_trace; }
  int Calls() const { return m_calls; }
  int Refs() const { return m_refs; }
  bool OverReleased() const { return m_overReleased; }
  // A reference for a callee that owns what it is given.
  IJsonSaxWriter* HandOn() {
    AddRef();
    return this;
  }
  JsonWriterPtr Ptr() { return JsonWriterPtr(this); }

 private:
  MxResult Call(const std::string& token) {
    ++m_calls;
    const bool fail = m_failAt > 0 && (m_calls == m_failAt || (m_failFrom && m_calls > m_failAt));
    if (!m_trace.empty()) m_trace += ' ';
    m_trace += token;
    if (fail) m_trace += '!';
    return fail ? m_failResult : MX_OK;
  }
  static std::string Text(const char* t) { return t == nullptr ? "~" : t; }
  static std::string Num(double v) {
    char b[40];
    snprintf(b, sizeof b, "%.17g", v);
    return b;
  }
  static std::string HexOf(const uint8_t* d, uint32_t n) {
    if (d == nullptr) return "~";
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
      s += kHex[d[i] >> 4];
      s += kHex[d[i] & 15];
    }
    return s;
  }

  int m_failAt;
  MxResult m_failResult;
  bool m_failFrom;
  int m_calls = 0;
  int m_refs = 1;
  bool m_overReleased = false;
  std::string m_trace;
};

}  // namespace dztest
