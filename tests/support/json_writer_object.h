// A new writer object of the runtime's JSON writer, owned by the test.
#pragma once
#include <gtest/gtest.h>

#include "opcua/json/json_sax_writer.h"
#include "runtime/json_writer.h"
#include "tests/support/result_print.h"

namespace dztest {

inline JsonWriterPtr NewJsonWriter() {
  void* out = nullptr;
  EXPECT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, &out), MX_OK);
  return JsonAdopt(static_cast<IJsonSaxWriter*>(out));
}

}  // namespace dztest
