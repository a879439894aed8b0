// Shared pieces of the structure JSON tests: a document written through the
// runtime's JSON writer, and the fake-writer run of one writer call.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_writer.h"
#include "opcua/json/json_sax_writer.h"
#include "runtime/json_writer.h"
#include "tests/support/result_print.h"

namespace dztest {

// One WriteJson call: the writer reference it owns and the nested flag pointer.
using JsonWriteCall = std::function<MxResult(IJsonSaxWriter*, uint8_t*)>;

// The WriteJson call of a value the caller keeps alive.
template <class T>
JsonWriteCall CallOf(const T& v) {
  return [&v](IJsonSaxWriter* w, uint8_t* n) { return v.WriteJson(w, n); };
}

// The document that call writes into the runtime writer: as its own object, or
// (nested) into an object the test opens and closes around it. *result gets the
// call's result; the flag is checked to be clear afterwards.
inline std::string WriteDocument(const JsonWriteCall& call, bool nested, MxResult* result = nullptr) {
  void* out = nullptr;
  EXPECT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, &out), MX_OK);
  JsonWriterPtr w = JsonAdopt(static_cast<IJsonSaxWriter*>(out));
  uint8_t flag = nested ? 1 : 0;
  if (nested) {
    EXPECT_EQ(w->StartObject(), MX_OK);
  }
  const MxResult r = call(JsonHandOn(w), &flag);
  if (nested) {
    EXPECT_EQ(w->EndObject(), MX_OK);
  }
  EXPECT_EQ(flag, 0) << "the flag is clear after the writer";
  if (result != nullptr) *result = r;
  const char* text = nullptr;
  EXPECT_EQ(w->GetString(&text, 0), MX_OK);
  return text != nullptr ? text : "";
}

// The call against a fake writer that fails at its k-th call (0: never).
struct FakeRun {
  MxResult result = MX_OK;
  std::string trace;
  int calls = 0;
  int refs = 0;
  bool overReleased = false;
};
inline FakeRun RunFake(const JsonWriteCall& call, int failAt, bool nested = false) {
  FakeJsonWriter w(failAt);
  uint8_t flag = nested ? 1 : 0;
  FakeRun run;
  run.result = call(w.HandOn(), &flag);
  run.trace = w.Trace();
  run.calls = w.Calls();
  run.refs = w.Refs();
  run.overReleased = w.OverReleased();
  EXPECT_EQ(flag, 0);
  return run;
}

}  // namespace dztest
