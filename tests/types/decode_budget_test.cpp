// Bodies that the factory makes while decoding count against the decode budget, so
// that a message of small hostile bodies cannot make objects without bound.
#include <gtest/gtest.h>

#include <vector>

#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "os/mx_os_control.h"
#include "tests/support/result_print.h"

namespace {

// Wraps an empty ReadRequest in an ExtensionObject, measures it with a null buffer under
// kOpcUaMeasureUnbounded, then encodes into a buffer of exactly that size; the body is cleared
// again so that the wrapper holds none when both locals are destroyed.
std::vector<uint8_t> EncodedReadRequestObject() {
  ReadRequest request;
  OpcUaExtensionObject eo;
  EXPECT_EQ(eo.SetBody(&request), MX_OK);
  uint32_t size = 0;
  EXPECT_EQ(eo.Encode(nullptr, &size, kOpcUaMeasureUnbounded), MX_OK);
  std::vector<uint8_t> bytes(size);
  uint32_t offset = 0;
  EXPECT_EQ(eo.Encode(bytes.data(), &offset, size), MX_OK);
  EXPECT_EQ(eo.SetBody(nullptr), MX_OK);
  return bytes;
}

TEST(DecodeBudget, FactoryBodiesAreBookedAgainstTheBudget) {
  const std::vector<uint8_t> bytes = EncodedReadRequestObject();
  const int64_t live = MxOsControl::LiveBlocks();
  // A limit one byte short of a ReadRequest must refuse the body with kOpcUaBadData and leave none
  // behind, while 4096 bytes of headroom must decode it and book at least its size in
  // ctx.allocated.
  struct Case {
    uint64_t limit;
    bool decodes;
  } cases[] = {{sizeof(ReadRequest) - 1, false}, {sizeof(ReadRequest) + 4096, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    OpcUaDecodeContext ctx;
    ctx.allocLimit = c.limit;
    OpcUaExtensionObject eo;
    uint32_t offset = 0;
    MxResult r = eo.Decode(bytes.data(), &offset, static_cast<uint32_t>(bytes.size()), &ctx);
    if (c.decodes) {
      EXPECT_EQ(r, MX_OK);
      ASSERT_NE(eo.Body(), nullptr);
      EXPECT_EQ(eo.Body()->GetBinaryEncodingId(), ReadRequest::kBinaryEncodingId);
      EXPECT_GE(ctx.allocated, sizeof(ReadRequest));
    } else {
      EXPECT_EQ(r, kOpcUaBadData);
      EXPECT_EQ(eo.Body(), nullptr);
    }
  }
  // Failed and successful decodes alike leave no block alive once each case's wrapper is gone.
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

}  // namespace
