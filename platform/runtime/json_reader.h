// Stand-in of the runtime's JSON reader object (mx_json_reader.h) over RapidJSON's SAX
// GenericReader: iterative parsing (no recursion on nesting), UTF-8 validated, full
// precision doubles, its parse stack on the runtime allocator and kept between parses.
#pragma once
#include "runtime/mx_json_reader.h"

// Creates a reader object and hands out interface iid of it (one reference).
// Registered with the object server as a runtime class:
//   server.RegisterRuntimeClass(MxClsids::JsonReader, CreateJsonReaderObject);
MxResult CreateJsonReaderObject(const MxGuid& iid, void** out);

// A handler that takes every event and keeps nothing (a parse for its side effects).
class CJsonSilentHandler final : public IJsonSaxHandler {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult StartObject() override { return MX_OK; }
  MxResult EndObject() override { return MX_OK; }
  MxResult StartArray() override { return MX_OK; }
  MxResult EndArray() override { return MX_OK; }
  MxResult Key(const char*, uint32_t) override { return MX_OK; }
  MxResult String(const char*, uint32_t) override { return MX_OK; }
  MxResult Int(int32_t) override { return MX_OK; }
  MxResult Uint(uint32_t) override { return MX_OK; }
  MxResult Int64(int64_t) override { return MX_OK; }
  MxResult Uint64(uint64_t) override { return MX_OK; }
  MxResult Double(double) override { return MX_OK; }
  MxResult Bool(bool) override { return MX_OK; }
  MxResult Null() override { return MX_OK; }
  MxResult RawNumber(const char*, uint32_t) override { return MX_OK; }
};
