// A structure decoded from the top keeps the contents of its Strings and
// ByteStrings in one text block that it owns: one allocation instead of one per
// text, and values that still behave as owned ones (copies own their text).
#include <string>
#include <vector>

#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/le_bytes.h"
#include "os/mx_os_control.h"
#include "tests/support/variant_builders.h"
#include "variant_array.h"

using namespace builtin_test;

namespace {

class DecodeTextBlock : public LeakCheck {
 protected:
  static std::vector<uint8_t> Request(int32_t items, const char* audit = "audit",
                                      const std::string& prefix = "Line.Station.Value") {
    ReadRequest r;
    EXPECT_EQ(r.RequestHeader.AuditEntryId.AssignCString(audit), MX_OK);
    EXPECT_EQ(r.NodesToRead.Resize(items), MX_OK);
    for (int32_t i = 0; i < items; ++i) {
      const std::string name = prefix + std::to_string(i);
      EXPECT_EQ(dztest::SetString(r.NodesToRead.At(i)->NodeId, 2, name.c_str()), MX_OK);
      EXPECT_EQ(r.NodesToRead.At(i)->DataEncoding.AssignCString("Default Binary"), MX_OK);
    }
    uint8_t token[3] = {1, 2, 3};
    EXPECT_EQ(r.RequestHeader.AuthenticationToken.SetByteString(0, token, 3), MX_OK);
    std::vector<uint8_t> out;
    EXPECT_EQ(EncodeToVector(r, &out), MX_OK);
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
    ASSERT_EQ(r.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    // One arena for the element block and the 101 texts.
    EXPECT_EQ(MxOsControl::AllocationCount() - before, 1u);
    EXPECT_FALSE(OpcUaTypeProbe::IsBorrowed(r.NodesToRead.At(7)->NodeId.StringId()));
    EXPECT_STREQ(r.NodesToRead.At(7)->NodeId.StringId().Data(), "Line.Station.Value7");
    EXPECT_EQ(r.RequestHeader.AuthenticationToken.ByteStringId().Length(), 3);
    // Written again the same bytes.
    std::vector<uint8_t> again;
    ASSERT_EQ(EncodeToVector(r, &again), MX_OK);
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
  uint64_t allocations = 0;
  {
    ReadRequest r;
    const uint64_t before = MxOsControl::AllocationCount();
    uint32_t offset = 0;
    ASSERT_EQ(r.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    allocations = MxOsControl::AllocationCount() - before;
  }
  EXPECT_EQ(allocations, 1u);  // the arena
  // Each allocation failing in turn: no memory, nothing kept.
  for (uint64_t k = 1; k <= allocations; ++k) {
    ReadRequest r;
    MxOsControl::FailAllocation(k);
    uint32_t offset = 0;
    MxResult result = r.Decode(wire.data(), &offset, uint32_t(wire.size()));
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(result.Word(), kOpcUaNoMemory.Word()) << k;
  }
  // A second decode into the same structure replaces the contents and their block.
  ReadRequest r;
  for (int i = 0; i < 2; ++i) {
    uint32_t offset = 0;
    ASSERT_EQ(r.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
  }
  EXPECT_STREQ(r.RequestHeader.AuditEntryId.Data(), "audit");
  // Through the message envelope the body gets the block.
  OpcUaTypedStructure envelope;
  std::vector<uint8_t> message = {0x01, 0x00, 0x77, 0x02};  // ReadRequest 631
  message.insert(message.end(), wire.begin(), wire.end());
  uint32_t offset = 0;
  const uint64_t before = MxOsControl::AllocationCount();
  ASSERT_EQ(envelope.Decode(message.data(), &offset, uint32_t(message.size())), MX_OK);
  EXPECT_EQ(MxOsControl::AllocationCount() - before, 2u);  // body, its arena
  EXPECT_STREQ(static_cast<ReadRequest*>(envelope.Body())->NodesToRead.At(2)->NodeId.StringId().Data(),
               "Line.Station.Value2");
}

// Decoding from the top again replaces the block of the earlier contents: a
// structure that is decoded into over and over (a connection's answer held across
// reconnects) keeps one block, directly and through the envelope.
TEST_F(DecodeTextBlock, DecodingAgainFreesTheEarlierBlock) {
  const std::vector<uint8_t> first = Request(4);
  const std::vector<uint8_t> second = Request(6, "other audit", "Plant.Area.Tag");
  ReadRequest r;
  uint32_t offset = 0;
  ASSERT_EQ(r.Decode(first.data(), &offset, uint32_t(first.size())), MX_OK);
  const int64_t level = MxOsControl::LiveBlocks();
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t>& wire = i % 2 == 0 ? second : first;
    offset = 0;
    ASSERT_EQ(r.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    EXPECT_EQ(MxOsControl::LiveBlocks(), level) << i;
  }
  EXPECT_STREQ(r.RequestHeader.AuditEntryId.Data(), "other audit");
  EXPECT_STREQ(r.NodesToRead.At(5)->NodeId.StringId().Data(), "Plant.Area.Tag5");

  OpcUaTypedStructure envelope;
  std::vector<uint8_t> message = {0x01, 0x00, 0x77, 0x02};  // ReadRequest 631
  const size_t head = message.size();
  message.insert(message.end(), first.begin(), first.end());
  offset = 0;
  ASSERT_EQ(envelope.Decode(message.data(), &offset, uint32_t(message.size())), MX_OK);
  const int64_t withEnvelope = MxOsControl::LiveBlocks();
  message.resize(head);
  message.insert(message.end(), second.begin(), second.end());
  offset = 0;
  ASSERT_EQ(envelope.Decode(message.data(), &offset, uint32_t(message.size())), MX_OK);
  // The envelope keeps the earlier block for its next message: one block more, never two.
  EXPECT_EQ(MxOsControl::LiveBlocks(), withEnvelope + 1);
  EXPECT_STREQ(static_cast<ReadRequest*>(envelope.Body())->RequestHeader.AuditEntryId.Data(), "other audit");
}

// An envelope that decodes message after message (a connection's answers) takes
// turns between two arena blocks: after the second message no allocation at all, a
// failed message in between changes nothing of that, and a block far larger than
// the messages need now is freed, not kept.
TEST_F(DecodeTextBlock, AnEnvelopeTakesTurnsBetweenTwoBlocks) {
  const auto message = [](const std::vector<uint8_t>& request) {
    std::vector<uint8_t> m = {0x01, 0x00, 0x77, 0x02};  // ReadRequest 631
    m.insert(m.end(), request.begin(), request.end());
    return m;
  };
  const std::vector<uint8_t> first = message(Request(4));
  const std::vector<uint8_t> second = message(Request(6, "other audit", "Plant.Area.Tag"));
  const std::vector<uint8_t> large = message(Request(2000, "large"));
  OpcUaTypedStructure envelope;
  const auto decode = [&envelope](const std::vector<uint8_t>& m, uint32_t size) {
    uint32_t offset = 0;
    return envelope.Decode(m.data(), &offset, size);
  };
  const auto body = [&envelope] { return static_cast<ReadRequest*>(envelope.Body()); };
  ASSERT_EQ(decode(first, uint32_t(first.size())), MX_OK);
  ASSERT_EQ(decode(second, uint32_t(second.size())), MX_OK);
  const uint64_t before = MxOsControl::AllocationCount();
  const int64_t level = MxOsControl::LiveBlocks();
  for (int i = 0; i < 6; ++i) {
    const bool odd = i % 2 == 1;
    const std::vector<uint8_t>& m = odd ? second : first;
    ASSERT_EQ(decode(m, uint32_t(m.size())), MX_OK) << i;
    EXPECT_STREQ(body()->RequestHeader.AuditEntryId.Data(), odd ? "other audit" : "audit") << i;
    EXPECT_STREQ(body()->NodesToRead.At(3)->NodeId.StringId().Data(), odd ? "Plant.Area.Tag3" : "Line.Station.Value3");
    EXPECT_EQ(body()->NodesToRead.Count(), odd ? 6 : 4);
  }
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
  EXPECT_EQ(MxOsControl::LiveBlocks(), level);
  // Cut short: refused, and the messages after it decode as before.
  EXPECT_TRUE(MxFailed(decode(second, 30)));
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(decode(i % 2 == 0 ? first : second, uint32_t(i % 2 == 0 ? first.size() : second.size())), MX_OK) << i;
    EXPECT_STREQ(body()->NodesToRead.At(3)->NodeId.StringId().Data(),
                 i % 2 == 0 ? "Line.Station.Value3" : "Plant.Area.Tag3");
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), level);
  // One large message: its block goes with the next small message instead of
  // staying as the spare.
  ASSERT_EQ(decode(large, uint32_t(large.size())), MX_OK);
  EXPECT_STREQ(body()->NodesToRead.At(1999)->NodeId.StringId().Data(), "Line.Station.Value1999");
  const int64_t withLarge = MxOsControl::LiveBlocks();
  const uint64_t bytesBefore = MxOsControl::AllocatedBytes();
  ASSERT_EQ(decode(first, uint32_t(first.size())), MX_OK);
  EXPECT_LE(MxOsControl::LiveBlocks(), withLarge);
  ASSERT_EQ(decode(second, uint32_t(second.size())), MX_OK);
  ASSERT_EQ(decode(first, uint32_t(first.size())), MX_OK);
  EXPECT_EQ(MxOsControl::LiveBlocks(), level);
  EXPECT_LT(MxOsControl::AllocatedBytes() - bytesBefore, 8192u);
}

// A decode of malformed input (found before anything is decoded) gets no arena:
// what it replaced before the failure has allocations of its own, the rest stays
// readable in the earlier arena, and the next successful decode frees all of it.
TEST_F(DecodeTextBlock, AFailedDecodeKeepsBothBlocksUntilTheNextSuccess) {
  const std::vector<uint8_t> first = Request(3);
  const std::vector<uint8_t> second = Request(3, "other audit", "Plant.Area.Tag");
  ReadRequest r;
  uint32_t offset = 0;
  ASSERT_EQ(r.Decode(first.data(), &offset, uint32_t(first.size())), MX_OK);
  const int64_t level = MxOsControl::LiveBlocks();
  // Cut within the request header, after its ByteString token (type 0x05, ns 0,
  // length 3, 1 2 3): the token is new, the audit id and the nodes are the old ones.
  const uint32_t cut = 11;
  for (int attempt = 0; attempt < 2; ++attempt) {
    offset = 0;
    EXPECT_TRUE(MxFailed(r.Decode(second.data(), &offset, cut)));
    EXPECT_EQ(r.RequestHeader.AuthenticationToken.ByteStringId().Length(), 3);
    EXPECT_STREQ(r.RequestHeader.AuditEntryId.Data(), "audit");
    EXPECT_STREQ(r.NodesToRead.At(2)->NodeId.StringId().Data(), "Line.Station.Value2");
    EXPECT_STREQ(r.NodesToRead.At(2)->DataEncoding.Data(), "Default Binary");
  }
  offset = 0;
  ASSERT_EQ(r.Decode(second.data(), &offset, uint32_t(second.size())), MX_OK);
  EXPECT_STREQ(r.NodesToRead.At(2)->NodeId.StringId().Data(), "Plant.Area.Tag2");
  EXPECT_EQ(MxOsControl::LiveBlocks(), level);
  offset = 0;
  ASSERT_EQ(r.Decode(first.data(), &offset, uint32_t(first.size())), MX_OK);
  EXPECT_EQ(MxOsControl::LiveBlocks(), level);
}

// A decode that fails only after its arena was made (the walk before it does not
// hold array dimensions against the array) leaves pieces in the new arena and maybe
// in the earlier one: all stay readable, and successful decodes free both again.
TEST_F(DecodeTextBlock, AFailureAfterTheArenaWasMadeKeepsBothArenas) {
  const auto write = [](const char* prefix, uint32_t lastDimension) {
    const int32_t values[2] = {7, 8};
    const dztest::VariantArray array(kOpcUaTypeInt32, dztest::Numbers(values));
    const dztest::VariantArray matrix(kOpcUaTypeInt32, dztest::Numbers(values), {2});
    WriteRequest w;
    EXPECT_EQ(w.RequestHeader.AuditEntryId.AssignCString(prefix), MX_OK);
    EXPECT_EQ(w.NodesToWrite.Resize(3), MX_OK);
    for (int32_t i = 0; i < 3; ++i) {
      const std::string name = std::string(prefix) + std::to_string(i);
      EXPECT_EQ(dztest::SetString(w.NodesToWrite.At(i)->NodeId, 2, name.c_str()), MX_OK);
      w.NodesToWrite.At(i)->Value.mask = OpcUaDataValue::kValue;
      (i == 2 ? matrix : array).DecodeInto(&w.NodesToWrite.At(i)->Value.value);
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(EncodeToVector(w, &out), MX_OK);
    if (out.size() < 4) return out;  // not encoded: reported above
    // A decoder refuses a dimension that does not describe its array, so the one
    // asked for is written over the encoded one: the last value ends the request,
    // and its one dimension ends the value.
    uint8_t* dimension = out.data() + out.size() - 4;
    EXPECT_EQ(le::U32(dimension), 2u);
    le::Put32(dimension, lastDimension);
    return out;
  };
  const std::vector<uint8_t> good = write("Line.A", 2);
  const std::vector<uint8_t> bad = write("Plant.B", 3);  // 3 does not describe 2 elements
  WriteRequest r;
  uint32_t offset = 0;
  ASSERT_EQ(r.Decode(good.data(), &offset, uint32_t(good.size())), MX_OK);
  const int64_t level = MxOsControl::LiveBlocks();
  offset = 0;
  EXPECT_EQ((r.Decode(bad.data(), &offset, uint32_t(bad.size()))).Word(),
            kOpcUaBadData.Word());
  EXPECT_STREQ(r.RequestHeader.AuditEntryId.Data(), "Plant.B");
  EXPECT_STREQ(r.NodesToWrite.At(1)->NodeId.StringId().Data(), "Plant.B1");
  EXPECT_EQ(r.NodesToWrite.Count(), 3);
  EXPECT_GT(MxOsControl::LiveBlocks(), level);
  for (int i = 0; i < 2; ++i) {
    offset = 0;
    ASSERT_EQ(r.Decode(good.data(), &offset, uint32_t(good.size())), MX_OK);
    EXPECT_STREQ(r.NodesToWrite.At(2)->NodeId.StringId().Data(), "Line.A2");
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), level);
}

// Optional parts absent from a new decode drop what the earlier contents had.
TEST_F(DecodeTextBlock, AbsentOptionalTextsAreDropped) {
  OpcUaDiagnosticInfo info;
  const uint8_t withText[] = {0x10, 2, 0, 0, 0, 'h', 'i'};
  const uint8_t without[] = {0x01, 7, 0, 0, 0};
  uint32_t offset = 0;
  ASSERT_EQ(info.Decode(withText, &offset, sizeof withText), MX_OK);
  EXPECT_STREQ(info.additionalInfo.Data(), "hi");
  offset = 0;
  ASSERT_EQ(info.Decode(without, &offset, sizeof without), MX_OK);
  EXPECT_TRUE(info.additionalInfo.IsNull());

  OpcUaDataValue value;
  const uint8_t withValue[] = {0x01, 12, 2, 0, 0, 0, 'o', 'k'};  // String "ok"
  const uint8_t statusOnly[] = {0x02, 0, 0, 0x35, 0x80};
  offset = 0;
  ASSERT_EQ(value.Decode(withValue, &offset, sizeof withValue), MX_OK);
  offset = 0;
  ASSERT_EQ(value.Decode(statusOnly, &offset, sizeof statusOnly), MX_OK);
  EXPECT_EQ(value.value.Type(), 0);
}

}  // namespace
