// A structure decoded from the top takes everything decoded into it (element
// blocks, value objects, bodies, dimensions, texts) from one arena that it owns:
// one allocation per decode, freed with the structure or by its next decode.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "tests/support/variant_builders.h"
#include "variant_array.h"

using namespace builtin_test;

namespace {

constexpr int64_t kTime = 133485408000000000ll;

// A notification of every kind of piece: bodies, Variant objects, dimensions, an
// inner DiagnosticInfo and texts.
std::vector<uint8_t> PublishWire(const char* text) {
  const int32_t ints[4] = {1, 2, 3, 4};
  const dztest::VariantArray matrix(kOpcUaTypeInt32, dztest::Numbers(ints), {2, 2});
  OpcUaString value = dztest::UaString(text);
  OpcUaLocalizedText label;
  label.mask = OpcUaLocalizedText::kHasText | OpcUaLocalizedText::kHasLocale;
  EXPECT_EQ(label.AssignCString(text), MX_OK);
  EXPECT_EQ(label.locale.AssignCString("en"), MX_OK);
  DataChangeNotification n;
  EXPECT_EQ(n.MonitoredItems.Resize(4), MX_OK);
  for (int32_t i = 0; i < 4; ++i) {
    MonitoredItemNotification* m = n.MonitoredItems.At(i);
    m->ClientHandle = uint32_t(100 + i);
    m->Value.mask = OpcUaDataValue::kValue | OpcUaDataValue::kSourceTimestamp;
    m->Value.sourceTimestamp = kTime + i;
  }
  dztest::SetDouble(n.MonitoredItems.At(0)->Value.value, 2.5);
  dztest::SetString(n.MonitoredItems.At(1)->Value.value, &value);
  matrix.DecodeInto(&n.MonitoredItems.At(2)->Value.value);
  dztest::SetLocalizedText(n.MonitoredItems.At(3)->Value.value, &label);
  // The DiagnosticInfo as it comes from the wire: the text, then an inner one with
  // symbolic id 7.
  std::vector<uint8_t> diagnostic = {0x50};
  const uint32_t length = uint32_t(std::strlen(text));
  for (int shift = 0; shift < 32; shift += 8) diagnostic.push_back(uint8_t(length >> shift));
  diagnostic.insert(diagnostic.end(), text, text + length);
  for (uint8_t b : {0x01, 0x07, 0x00, 0x00, 0x00}) diagnostic.push_back(b);
  EXPECT_EQ(n.DiagnosticInfos.Resize(1), MX_OK);
  uint32_t at = 0;
  EXPECT_TRUE(MxSucceeded(n.DiagnosticInfos.At(0)->Decode(diagnostic.data(), &at, uint32_t(diagnostic.size()))));
  EXPECT_EQ(at, uint32_t(diagnostic.size()));
  PublishResponse r;
  r.ResponseHeader.Timestamp = kTime;
  EXPECT_EQ(r.ResponseHeader.StringTable.Resize(1), MX_OK);
  EXPECT_EQ(r.ResponseHeader.StringTable.At(0)->AssignCString(text), MX_OK);
  r.SubscriptionId = 7;
  uint32_t available[2] = {41, 42};
  r.AvailableSequenceNumbers.Attach(available, 2);
  EXPECT_EQ(r.NotificationMessage.NotificationData.Resize(1), MX_OK);
  EXPECT_EQ(r.NotificationMessage.NotificationData.At(0)->SetBody(&n), MX_OK);
  std::vector<uint8_t> out;
  EXPECT_EQ(EncodeToVector(r, &out), MX_OK);
  r.AvailableSequenceNumbers.Clear();
  return out;
}

// A configuration file: a body inside a Variant's ExtensionObject, a body-pointer
// field inside that.
std::vector<uint8_t> FileWire(const char* text) {
  NetworkAddressUrlDataType address;
  EXPECT_EQ(address.Url.AssignCString(text), MX_OK);
  PubSubConfigurationDataType config;
  config.Enabled = 1;
  EXPECT_EQ(config.Connections.Resize(1), MX_OK);
  EXPECT_EQ(config.Connections.At(0)->Name.AssignCString(text), MX_OK);
  config.Connections.At(0)->Address.Reset(&address);
  OpcUaExtensionObject body;
  EXPECT_EQ(body.SetBody(&config), MX_OK);
  UABinaryFileDataType file;
  EXPECT_EQ(file.SchemaLocation.AssignCString("urn:test"), MX_OK);
  dztest::SetExtensionObject(file.Body, &body);
  std::vector<uint8_t> out;
  EXPECT_EQ(EncodeToVector(file, &out), MX_OK);
  return out;
}

struct ArenaCase {
  const char* name;
  std::function<std::vector<uint8_t>(const char*)> wire;
  uint32_t encodingId;
};

const ArenaCase kCases[] = {
    {"PublishResponse", PublishWire, PublishResponse::kBinaryEncodingId},
    {"UABinaryFile", FileWire, UABinaryFileDataType::kBinaryEncodingId},
};

class DecodeArena : public LeakCheck {};

// One allocation per decode, the same bytes written again, every allocation
// failing in turn fails cleanly, and decoding again keeps the memory level.
TEST_F(DecodeArena, EveryPieceOfAMessageComesFromOneArena) {
  for (const ArenaCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> first = c.wire("first text");
    const std::vector<uint8_t> second = c.wire("a second, longer text");
    OpcUaExtensionObject* s = OpcUaStructureFactory::CreateByEncodingId(int32_t(c.encodingId));
    ASSERT_NE(s, nullptr);
    uint64_t before = MxOsControl::AllocationCount();
    uint32_t offset = 0;
    ASSERT_EQ(s->Decode(first.data(), &offset, uint32_t(first.size())), MX_OK);
    EXPECT_EQ(offset, first.size());
    EXPECT_EQ(MxOsControl::AllocationCount() - before, 1u);
    std::vector<uint8_t> again;
    ASSERT_EQ(EncodeToVector(*s, &again), MX_OK);
    EXPECT_EQ(again, first);
    const int64_t level = MxOsControl::LiveBlocks();
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t>& wire = i % 2 == 0 ? second : first;
      before = MxOsControl::AllocationCount();
      offset = 0;
      ASSERT_EQ(s->Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
      EXPECT_EQ(MxOsControl::AllocationCount() - before, 1u);
      EXPECT_EQ(MxOsControl::LiveBlocks(), level);
      ASSERT_EQ(EncodeToVector(*s, &again), MX_OK);
      EXPECT_EQ(again, wire);
    }
    MxDelete(s);
    // The arena's allocation failing: no memory, nothing left behind.
    s = OpcUaStructureFactory::CreateByEncodingId(int32_t(c.encodingId));
    ASSERT_NE(s, nullptr);
    MxOsControl::FailAllocation(1);
    offset = 0;
    EXPECT_EQ((s->Decode(first.data(), &offset, uint32_t(first.size()))).Word(),
              kOpcUaNoMemory.Word());
    MxOsControl::FailAllocation(0);
    MxDelete(s);
  }
}

// Copies share what lives in the arena; assigning to a decoded structure keeps its
// arena (its members are reassigned after the base); a body in the arena is handed
// over to be destroyed with its destructor only.
TEST_F(DecodeArena, CopiesAssignmentsAndBodiesTakenOut) {
  const std::vector<uint8_t> wire = PublishWire("shared");
  const std::vector<uint8_t> other = PublishWire("assigned");
  PublishResponse source;
  uint32_t offset = 0;
  ASSERT_EQ(source.Decode(other.data(), &offset, uint32_t(other.size())), MX_OK);
  {
    PublishResponse r;
    offset = 0;
    ASSERT_EQ(r.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    PublishResponse copy(r);
    std::vector<uint8_t> out;
    ASSERT_EQ(EncodeToVector(copy, &out), MX_OK);
    EXPECT_EQ(out, wire);
    r = source;
    ASSERT_EQ(EncodeToVector(r, &out), MX_OK);
    EXPECT_EQ(out, other);
  }
  OpcUaExtensionObject& wrapped = *source.NotificationMessage.NotificationData.At(0);
  ASSERT_NE(wrapped.Body(), nullptr);
  EXPECT_TRUE(wrapped.OwnsBody());
  EXPECT_TRUE(OpcUaTypeProbe::BodyInArena(wrapped));
  OpcUaExtensionObject* body = wrapped.ReleaseBodyOwnership();
  EXPECT_FALSE(wrapped.OwnsBody());
  auto* n = static_cast<DataChangeNotification*>(body);
  EXPECT_STREQ(static_cast<const OpcUaString*>(n->MonitoredItems.At(1)->Value.value.Object())->Data(), "assigned");
  body->~OpcUaExtensionObject();
}

}  // namespace
