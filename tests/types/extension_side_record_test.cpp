// The ExtensionObject side record: a structure answers its class ids without one,
// ids set to other values or forms live in it and travel with copies, and a value
// holder keeps its body in it (from the decode's arena when it has one).
#include <vector>

#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "tests/support/variant_builders.h"

using namespace builtin_test;
using dztest::Hex;

namespace {

class ExtensionSideRecord : public LeakCheck {};

// DataChangeFilter (encoding id 724): Trigger 1, DeadbandType 2, DeadbandValue 1.0.
const char* kFilterWire = "01 00 D4 02 01 10 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 00 00 F0 3F";

TEST_F(ExtensionSideRecord, StructureIdsSetToOtherValuesAndFormsAreKeptAndCopied) {
  const uint64_t before = MxOsControl::AllocationCount();
  ReadValueId plain;
  EXPECT_EQ(plain.GetTypeId(), ReadValueId::kTypeId);
  EXPECT_EQ(plain.GetBinaryEncodingId(), ReadValueId::kBinaryEncodingId);
  plain.SetTypeId(ReadValueId::kTypeId);  // the class's ids need no record
  plain.SetBinaryEncodingId(ReadValueId::kBinaryEncodingId);
  ReadValueId plainCopy(plain);
  plainCopy = plain;
  EXPECT_EQ(MxOsControl::AllocationCount(), before);

  // Another namespace: no known type any more, the NodeId form keeps it.
  ReadValueId foreign;
  OpcUaTypeProbe::EncodingIdNode(foreign).SetNumeric(3, 628);
  foreign.SetTypeId(5000);
  EXPECT_EQ(foreign.GetBinaryEncodingId(), 0u);
  EXPECT_EQ(foreign.GetTypeId(), 5000u);
  EXPECT_EQ(foreign.EncodingIdNode().NamespaceIndex(), 3);
  foreign.SetBinaryEncodingId(700);  // the namespace stays
  EXPECT_EQ(foreign.EncodingIdNode().NamespaceIndex(), 3);
  EXPECT_EQ(foreign.EncodingIdNode().Numeric(), 700u);

  ReadValueId copy(foreign);
  EXPECT_EQ(copy.GetTypeId(), 5000u);
  EXPECT_EQ(copy.EncodingIdNode().NamespaceIndex(), 3);
  EXPECT_EQ(copy.EncodingIdNode().Numeric(), 700u);
  OpcUaExtensionObject holder(foreign);
  EXPECT_EQ(OpcUaTypeProbe::TypeIdNode(holder).Numeric(), 5000u);
  EXPECT_EQ(holder.EncodingIdNode().NamespaceIndex(), 3);
  // Assigning a structure of the class's ids brings them back.
  copy = plain;
  EXPECT_EQ(copy.GetTypeId(), ReadValueId::kTypeId);
  EXPECT_EQ(copy.GetBinaryEncodingId(), ReadValueId::kBinaryEncodingId);
  EXPECT_EQ(copy.EncodingIdNode().NamespaceIndex(), 0);

  // A plain numeric id of another value travels as a number; a structure copied
  // into a holder keeps its class's ids.
  ReadValueId renumbered;
  renumbered.SetBinaryEncodingId(9999);
  ReadValueId renumberedCopy;
  renumberedCopy = renumbered;
  EXPECT_EQ(renumberedCopy.GetBinaryEncodingId(), 9999u);
  EXPECT_EQ(renumberedCopy.GetTypeId(), ReadValueId::kTypeId);
  OpcUaExtensionObject sliced(plain);
  EXPECT_EQ(sliced.GetTypeId(), ReadValueId::kTypeId);
  EXPECT_EQ(sliced.GetBinaryEncodingId(), ReadValueId::kBinaryEncodingId);
  EXPECT_TRUE(sliced.IsNull());

  // Without memory for the record the ids stay as they were.
  ReadValueId refused;
  MxOsControl::FailAllocation(1);
  refused.SetTypeId(1);
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(refused.GetTypeId(), ReadValueId::kTypeId);
}

TEST_F(ExtensionSideRecord, HolderDecodedWithoutArenaOwnsItsRecordAndBody) {
  const std::vector<uint8_t> wire = Hex(kFilterWire);
  const std::vector<uint8_t> null = Hex("00 00 00");
  OpcUaExtensionObject eo;
  uint64_t before = MxOsControl::AllocationCount();
  uint32_t offset = 0;
  ASSERT_EQ(eo.Decode(null.data(), &offset, uint32_t(null.size())), MX_OK);
  EXPECT_EQ(MxOsControl::AllocationCount(), before);  // a null value needs no record
  EXPECT_TRUE(eo.IsNull());
  EXPECT_EQ(eo.BodyKind(), 0);

  offset = 0;
  ASSERT_EQ(eo.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
  EXPECT_EQ(MxOsControl::AllocationCount() - before, 2u);  // record and body
  ASSERT_NE(eo.Body(), nullptr);
  EXPECT_TRUE(eo.OwnsBody());
  EXPECT_FALSE(OpcUaTypeProbe::BodyInArena(eo));
  // Decoding again reuses record and body of the same type.
  before = MxOsControl::AllocationCount();
  offset = 0;
  ASSERT_EQ(eo.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
  // A body kind the standard does not define is refused; the value stays as it was.
  const std::vector<uint8_t> badKind = Hex("01 00 D4 02 05 00 00 00 00");
  offset = 0;
  EXPECT_EQ((eo.Decode(badKind.data(), &offset, uint32_t(badKind.size()))).Word(),
            kOpcUaBadData.Word());
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(eo.BodyKind(), 1);
  ASSERT_NE(eo.Body(), nullptr);
  // A null value then detaches the body and answers id 0.
  offset = 0;
  ASSERT_EQ(eo.Decode(null.data(), &offset, uint32_t(null.size())), MX_OK);
  EXPECT_TRUE(eo.IsNull());
  EXPECT_EQ(eo.GetBinaryEncodingId(), 0u);

  // Every allocation failing in turn fails cleanly (LeakCheck: nothing left).
  for (uint64_t k = 1; k <= 2; ++k) {
    OpcUaExtensionObject failing;
    MxOsControl::FailAllocation(k);
    offset = 0;
    EXPECT_EQ((failing.Decode(wire.data(), &offset, uint32_t(wire.size()))).Word(),
              kOpcUaNoMemory.Word());
    MxOsControl::FailAllocation(0);
  }
  // Attaching a body without memory for the record leaves it the caller's.
  DataChangeFilter filter;
  OpcUaExtensionObject attach;
  MxOsControl::FailAllocation(1);
  EXPECT_EQ(attach.SetBody(&filter, true).Word(), kOpcUaNoMemory.Word());
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(attach.Body(), nullptr);
  EXPECT_FALSE(attach.OwnsBody());
}

// A holder inside a structure decoded from the top has its record and body in the
// structure's arena: the whole message, envelope included, is two allocations.
TEST_F(ExtensionSideRecord, HolderDecodedIntoAnArenaTakesItsRecordFromIt) {
  DataChangeNotification n;
  EXPECT_EQ(n.MonitoredItems.Resize(2), MX_OK);
  n.MonitoredItems.At(1)->Value.mask = OpcUaDataValue::kValue;
  dztest::SetDouble(n.MonitoredItems.At(1)->Value.value, 1.5);
  PublishResponse r;
  r.SubscriptionId = 9;
  EXPECT_EQ(r.NotificationMessage.NotificationData.Resize(2), MX_OK);
  ASSERT_EQ(r.NotificationMessage.NotificationData.At(0)->SetBody(&n), MX_OK);  // [1] stays null
  OpcUaTypedStructure envelope;
  envelope.SetBody(&r);
  std::vector<uint8_t> wire;
  ASSERT_EQ(EncodeToVector(envelope, &wire), MX_OK);

  OpcUaTypedStructure decoded;
  const uint64_t before = MxOsControl::AllocationCount();
  uint32_t offset = 0;
  ASSERT_EQ(decoded.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
  EXPECT_EQ(MxOsControl::AllocationCount() - before, 2u);  // the structure and its arena
  auto* message = static_cast<PublishResponse*>(decoded.Body());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetBinaryEncodingId(), PublishResponse::kBinaryEncodingId);
  OpcUaExtensionObject& held = *message->NotificationMessage.NotificationData.At(0);
  EXPECT_TRUE(OpcUaTypeProbe::BodyInArena(held));
  EXPECT_EQ(held.GetBinaryEncodingId(), DataChangeNotification::kBinaryEncodingId);
  EXPECT_TRUE(message->NotificationMessage.NotificationData.At(1)->IsNull());
  std::vector<uint8_t> again;
  ASSERT_EQ(EncodeToVector(decoded, &again), MX_OK);
  EXPECT_EQ(again, wire);

  // A copy of the holder has a record of its own and shares the body; decoding
  // into the holder again leaves the arena's record alone.
  {
    OpcUaExtensionObject copy(held);
    EXPECT_EQ(copy.Body(), held.Body());
    EXPECT_FALSE(copy.OwnsBody());
  }
  const std::vector<uint8_t> filter = Hex(kFilterWire);
  offset = 0;
  ASSERT_EQ(held.Decode(filter.data(), &offset, uint32_t(filter.size())), MX_OK);
  EXPECT_EQ(held.GetBinaryEncodingId(), 724u);
  EXPECT_FALSE(OpcUaTypeProbe::BodyInArena(held));
  ASSERT_EQ(EncodeToVector(held, &again), MX_OK);
  EXPECT_EQ(again, filter);
}

}  // namespace
