// A structure decoded from the top keeps the contents of its Strings and
// ByteStrings in one text block that it owns: one allocation instead of one per
// text, and values that still behave as owned ones (copies own their text).
#include <string>
#include <vector>

#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"

using namespace builtin_test;

namespace {

class DecodeTextBlock : public LeakCheck {
 protected:
  static std::vector<uint8_t> Request(int32_t items) {
    ReadRequest r;
    r.RequestHeader.AuditEntryId.AssignCString("audit");
    r.NodesToRead.Resize(items);
    for (int32_t i = 0; i < items; ++i) {
      const std::string name = "Line.Station.Value" + std::to_string(i);
      r.NodesToRead.At(i)->NodeId.SetString(2, name.c_str());
      r.NodesToRead.At(i)->DataEncoding.AssignCString("Default Binary");
    }
    uint8_t token[3] = {1, 2, 3};
    r.RequestHeader.AuthenticationToken.SetByteString(0, token, 3);
    std::vector<uint8_t> out;
    EXPECT_EQ(EncodeToVector(r, &out), 0);
    return out;
  }
};

TEST_F(DecodeTextBlock, TextsShareOneBlockAndCopiesOwnTheirText) {
  const std::vector<uint8_t> wire = Request(50);
  OpcUaString kept;
  OpcUaNodeId keptId;
  {
    ReadRequest r;
    const uint64_t before = MxOsControl::AllocationCount();
    uint32_t offset = 0;
    ASSERT_EQ(r.Decode(wire.data(), &offset, uint32_t(wire.size())), 0);
    // The element block and the text block: 101 texts, 2 allocations.
    EXPECT_EQ(MxOsControl::AllocationCount() - before, 2u);
    EXPECT_FALSE(r.NodesToRead.At(7)->NodeId.StringId().IsBorrowed());
    EXPECT_STREQ(r.NodesToRead.At(7)->NodeId.StringId().Data(), "Line.Station.Value7");
    EXPECT_EQ(r.RequestHeader.AuthenticationToken.ByteStringId().Length(), 3);
    // Written again the same bytes.
    std::vector<uint8_t> again;
    ASSERT_EQ(EncodeToVector(r, &again), 0);
    EXPECT_EQ(again, wire);
    kept = r.RequestHeader.AuditEntryId;
    keptId = r.NodesToRead.At(49)->NodeId;
  }
  // The structure and its block are gone; the copies own their text.
  EXPECT_STREQ(kept.Data(), "audit");
  EXPECT_STREQ(keptId.StringId().Data(), "Line.Station.Value49");
}

TEST_F(DecodeTextBlock, FailuresAndRepeatedDecodesLeakNothing) {
  const std::vector<uint8_t> wire = Request(3);
  // Each of the two allocations (elements, texts) failing in turn: no memory,
  // nothing kept.
  for (uint64_t k = 1; k <= 2; ++k) {
    ReadRequest r;
    MxOsControl::FailAllocation(k);
    uint32_t offset = 0;
    MxResult result = r.Decode(wire.data(), &offset, uint32_t(wire.size()));
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(static_cast<uint32_t>(result), static_cast<uint32_t>(kOpcUaNoMemory)) << k;
  }
  // A second decode into the same structure gives its texts their own blocks.
  ReadRequest r;
  for (int i = 0; i < 2; ++i) {
    uint32_t offset = 0;
    ASSERT_EQ(r.Decode(wire.data(), &offset, uint32_t(wire.size())), 0);
  }
  EXPECT_STREQ(r.RequestHeader.AuditEntryId.Data(), "audit");
  // Through the message envelope the body gets the block.
  OpcUaTypedStructure envelope;
  std::vector<uint8_t> message = {0x01, 0x00, 0x77, 0x02};  // ReadRequest 631
  message.insert(message.end(), wire.begin(), wire.end());
  uint32_t offset = 0;
  const uint64_t before = MxOsControl::AllocationCount();
  ASSERT_EQ(envelope.Decode(message.data(), &offset, uint32_t(message.size())), 0);
  EXPECT_EQ(MxOsControl::AllocationCount() - before, 3u);  // body, elements, texts
  EXPECT_STREQ(static_cast<ReadRequest*>(envelope.Body())->NodesToRead.At(2)->NodeId.StringId().Data(),
               "Line.Station.Value2");
}

}  // namespace
