// The runtime's JSON writer object (class kClsidJsonWriter, interface IJsonSaxWriter):
// a streaming writer that all JSON output goes to, one call per JSON event. The slot
// order below is binding for every implementation (the runtime's writer object and
// the watch server's local writer share it).
//
// Results: every operation after Release returns 0 or positive on success and a
// negative result on failure. Texts are NUL-terminated narrow strings; a null text
// handed to String or KeyString is written as JSON null.
#pragma once
#include <cstdint>

#include "os/mx_guid.h"
#include "os/mx_result.h"
#include "runtime/mx_interfaces.h"

// Interface id of IJsonSaxWriter and class id of the runtime's "Json Writer" object.
constexpr MxGuid kIidJsonSaxWriter = MxGuid{0xE695C12A, 0x2D9A, 0x408E, {0xB9, 0xB2, 0x50, 0x8D, 0x7C, 0xE3, 0xAF, 0x9A}};
constexpr MxGuid kClsidJsonWriter = MxGuid{0x82883EB9, 0x12A9, 0x44D8, {0xB6, 0xC3, 0xCA, 0xA1, 0x27, 0x7F, 0x53, 0x3D}};
// Object name under which the publisher creates the writer object.
constexpr const char* kJsonWriterObjectName = "Json Writer";

class IJsonSaxWriter : public IMxBase {
 public:
  virtual MxResult StartObject() = 0;
  virtual MxResult EndObject() = 0;
  virtual MxResult StartArray() = 0;
  virtual MxResult EndArray() = 0;
  virtual MxResult Key(const char* name) = 0;
  virtual MxResult String(const char* text) = 0;
  virtual MxResult Int(int32_t value) = 0;
  virtual MxResult Uint(uint32_t value) = 0;
  virtual MxResult Int64(int64_t value) = 0;
  virtual MxResult Uint64(uint64_t value) = 0;
  virtual MxResult Float(float value) = 0;
  virtual MxResult Double(double value) = 0;
  virtual MxResult Bool(bool value) = 0;
  virtual MxResult Null() = 0;
  virtual MxResult Bytes(const uint8_t* data, uint32_t length) = 0;
  virtual MxResult BytesEx(const uint8_t* data, uint32_t length, bool standard) = 0;
  virtual MxResult DateTimeSeconds(uint32_t unixSeconds) = 0;
  virtual MxResult DateTimeNanoseconds(int64_t unixNanoseconds) = 0;
  virtual MxResult DateTimeTicks(uint64_t ticks) = 0;
  virtual MxResult RawObject(const char* json) = 0;
  virtual MxResult RawArray(const char* json) = 0;
  virtual MxResult KeyString(const char* name, const char* text) = 0;
  virtual MxResult KeyInt(const char* name, int32_t value) = 0;
  virtual MxResult KeyDouble(const char* name, double value) = 0;
  virtual MxResult KeyBool(const char* name, bool value) = 0;
  virtual MxResult KeyNull(const char* name) = 0;
  virtual MxResult KeyDateTimeSeconds(const char* name, uint32_t unixSeconds) = 0;
  virtual MxResult KeyDateTimeNanoseconds(const char* name, int64_t unixNanoseconds) = 0;
  virtual MxResult KeyDateTimeTicks(const char* name, uint64_t ticks) = 0;
  // The document text, valid until the next writing call or Reset; reserved is 0.
  virtual MxResult GetString(const char** text, uint32_t reserved) = 0;
  // Copies the text with its NUL. A null buffer only reports the size needed
  // (text length + 1) in *size.
  virtual MxResult CopyString(char* buffer, uint32_t* size) = 0;
  // Empties the document for the next one.
  virtual MxResult Reset() = 0;

 protected:
  ~IJsonSaxWriter() = default;
};
