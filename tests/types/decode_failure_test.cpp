// A decode that fails tells its caller where: the innermost structure whose decode
// failed and the byte its encoding began at, while the offset stays where the failing
// field stopped. Shown on a writer group whose writers are an array of structures, one
// of them with a structure body in an ExtensionObject field.
#include <algorithm>
#include <functional>
#include <string>

#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"

using namespace builtin_test;

namespace {

// Where the bytes of part lie in whole (whole.size() when they do not).
uint32_t Find(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& part) {
  return static_cast<uint32_t>(std::search(whole.begin(), whole.end(), part.begin(), part.end()) - whole.begin());
}

TEST(DecodeFailure, NamesTheInnermostStructureAndWhereItBegan) {
  BrokerDataSetWriterTransportDataType broker;
  ASSERT_EQ(broker.QueueName.AssignCString("plant/line-4"), MX_OK);
  WriterGroupDataType group;
  ASSERT_EQ(group.Name.AssignCString("WG"), MX_OK);
  ASSERT_EQ(group.DataSetWriters.Resize(2), MX_OK);
  for (int32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(group.DataSetWriters.At(i)->Name.AssignCString(i == 0 ? "W0" : "W1"), MX_OK);
    ASSERT_EQ(group.DataSetWriters.At(i)->DataSetName.AssignCString("Demo"), MX_OK);
  }
  group.DataSetWriters.At(1)->TransportSettings.Reset(&broker, false);
  std::vector<uint8_t> whole, second, body;
  ASSERT_EQ(EncodeToVector(group, &whole), MX_OK);
  ASSERT_EQ(EncodeToVector(*group.DataSetWriters.At(1), &second), MX_OK);
  ASSERT_EQ(EncodeToVector(broker, &body), MX_OK);
  group.DataSetWriters.At(1)->TransportSettings.Reset();
  const uint32_t secondAt = Find(whole, second), bodyAt = Find(whole, body);
  ASSERT_LT(bodyAt, whole.size());
  // The second writer's DataSetName follows its Name "W1" (4 + 2 bytes), Enabled (1),
  // DataSetWriterId (2), DataSetFieldContentMask (4) and KeyFrameCount (4).
  const uint32_t dataSetNameAt = secondAt + 17;
  struct Case {
    const char* what;
    uint32_t at;  // a String length set to -5 here
    const char* structure;
    uint32_t structureAt;
  } cases[] = {
      {"a writer's DataSetName, in the group's array of writers", dataSetNameAt, "DataSetWriterDataType", secondAt},
      {"the QueueName of a writer's transport settings body", bodyAt, "BrokerDataSetWriterTransportDataType", bodyAt},
      {"the group's Name, a field of its base", 0, "PubSubGroupDataType", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = whole;
    const int32_t bad = -5;
    std::memcpy(damaged.data() + c.at, &bad, 4);
    WriterGroupDataType decoded;
    uint32_t offset = 0;
    OpcUaDecodeFailure failure;
    EXPECT_TRUE(MxFailed(OpcUaDecodeStructure(&decoded, damaged.data(), &offset, uint32_t(damaged.size()), &failure)));
    EXPECT_STREQ(failure.structure, c.structure);
    EXPECT_EQ(failure.structureAt, c.structureAt);
    EXPECT_EQ(offset, c.at);
  }
  // The healthy neighbour: decoded whole, no failure noted.
  WriterGroupDataType decoded;
  uint32_t offset = 0;
  OpcUaDecodeFailure failure;
  EXPECT_EQ(OpcUaDecodeStructure(&decoded, whole.data(), &offset, uint32_t(whole.size()), &failure), MX_OK);
  EXPECT_EQ(failure.structure, nullptr);
  EXPECT_EQ(offset, whole.size());
  EXPECT_EQ(decoded.DataSetWriters.Count(), 2);
}

// A value whose last decode failed holds part of a value at most: it is refused when
// written, as a Variant is, at every byte the input could be cut at: an ExtensionObject
// holding a ReadValueId body (cut in its id, kind, length or body), a ResponseHeader
// decoded from the top, and copies of them. A whole decode makes each a value to write
// again, as it came.
TEST(DecodeFailure, AValueWhoseDecodeFailedIsNotWritten) {
  ReadValueId item;
  ASSERT_EQ(item.IndexRange.AssignCString("1:2"), MX_OK);
  item.NodeId.SetNumeric(2, 4711);
  item.AttributeId = 13;
  OpcUaExtensionObject holder;
  ASSERT_EQ(holder.SetBody(&item), MX_OK);
  ResponseHeader header;
  header.RequestHandle = 7;
  header.ServiceResult.value = 0x80340000u;
  ASSERT_EQ(header.StringTable.Resize(1), MX_OK);
  ASSERT_EQ(header.StringTable.At(0)->AssignCString("why"), MX_OK);
  std::vector<uint8_t> holderWire, headerWire;
  ASSERT_EQ(EncodeToVector(holder, &holderWire), MX_OK);
  ASSERT_EQ(EncodeToVector(header, &headerWire), MX_OK);
  ASSERT_EQ(holder.SetBody(nullptr), MX_OK);
  // Each kind of value: decoded from a cut copy, then written (alone and as a copy).
  struct Kind {
    const char* what;
    const std::vector<uint8_t>* whole;
    std::function<MxResult(const std::vector<uint8_t>&, std::vector<uint8_t>*, std::vector<uint8_t>*)> run;
  } kinds[] = {
      {"ExtensionObject with a ReadValueId body", &holderWire,
       [](const std::vector<uint8_t>& wire, std::vector<uint8_t>* out, std::vector<uint8_t>* copied) {
         OpcUaExtensionObject value;
         uint32_t offset = 0;
         const MxResult r = value.Decode(wire.empty() ? nullptr : wire.data(), &offset, uint32_t(wire.size()));
         const MxResult written = EncodeToVector(value, out);
         const OpcUaExtensionObject copy(value);
         const MxResult copyWritten = EncodeToVector(copy, copied);
         return MxFailed(r) ? r : MxFailed(written) ? written : copyWritten;
       }},
      {"ResponseHeader", &headerWire,
       [](const std::vector<uint8_t>& wire, std::vector<uint8_t>* out, std::vector<uint8_t>* copied) {
         ResponseHeader value;
         uint32_t offset = 0;
         const MxResult r = value.Decode(wire.empty() ? nullptr : wire.data(), &offset, uint32_t(wire.size()));
         const MxResult written = EncodeToVector(value, out);
         ResponseHeader copy;
         copy = value;
         const MxResult copyWritten = EncodeToVector(copy, copied);
         return MxFailed(r) ? r : MxFailed(written) ? written : copyWritten;
       }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    for (size_t cut = 0; cut < k.whole->size(); ++cut) {
      SCOPED_TRACE("cut at byte " + std::to_string(cut));
      // An exact-size copy, so that a read past the cut is seen by the sanitizer.
      const std::vector<uint8_t> wire(k.whole->begin(), k.whole->begin() + static_cast<std::ptrdiff_t>(cut));
      std::vector<uint8_t> out, copied;
      MxIgnore(k.run(wire, &out, &copied), "the cut decode fails; what was written is checked");
      EXPECT_TRUE(out.empty()) << "written: " << dztest::ToHex(out);
      EXPECT_TRUE(copied.empty()) << "copy written: " << dztest::ToHex(copied);
    }
    std::vector<uint8_t> out, copied;
    EXPECT_EQ(k.run(*k.whole, &out, &copied), MX_OK);
    EXPECT_EQ(out, *k.whole);
    EXPECT_EQ(copied, *k.whole);
  }
}

// The namespace URI (0x80) and server index (0x40) flags belong to an ExpandedNodeId:
// a plain NodeId that carries them is refused, in each form, where an ExpandedNodeId
// reads what they announce.
TEST(DecodeFailure, APlainNodeIdWithExpandedFlagsIsRefused) {
  const struct {
    const char* what;
    const char* hex;
  } cases[] = {
      {"two-byte form with a server index", "40 05 01 00 00 00"},
      {"four-byte form with a namespace URI", "81 02 05 00 01 00 00 00 41"},
      {"numeric form with both", "C2 02 00 05 00 00 00 01 00 00 00 41 01 00 00 00"},
      {"String form with a server index", "43 02 00 01 00 00 00 41 01 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> wire = dztest::Hex(c.hex);
    OpcUaNodeId plain;
    uint32_t offset = 0;
    EXPECT_EQ((plain.Decode(wire.data(), &offset, uint32_t(wire.size()))).Word(),
              kOpcUaBadData.Word());
    EXPECT_EQ(offset, 0u);
    OpcUaExpandedNodeId expanded;
    offset = 0;
    EXPECT_EQ(expanded.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    EXPECT_EQ(offset, wire.size());
  }
}

}  // namespace
