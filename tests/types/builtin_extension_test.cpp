// ExtensionObject envelope, body-pointer fields and the message envelope, with
// bodies made by the structure factory.
#include <functional>

#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "tests/support/opcua_type_probe.h"

using namespace builtin_test;
using dztest::Hex;
using dztest::ToHex;

namespace {

class BuiltinExtension : public LeakCheck {};

// DataChangeFilter (encoding id 724): Trigger 1, DeadbandType 2, DeadbandValue 1.0.
const char* kFilterBody = "01 00 00 00 02 00 00 00 00 00 00 00 00 00 F0 3F";

TEST_F(BuiltinExtension, KnownBodyIsMaterialisedWithinItsLength) {
  std::vector<uint8_t> wire = Hex(std::string("01 00 D4 02 01 10 00 00 00 ") + kFilterBody);
  OpcUaExtensionObject eo;
  uint32_t offset = 0;
  ASSERT_EQ(eo.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
  EXPECT_EQ(offset, wire.size());
  ASSERT_NE(eo.Body(), nullptr);
  EXPECT_TRUE(eo.OwnsBody());
  ASSERT_EQ(eo.Body()->GetBinaryEncodingId(), 724u);
  auto* filter = static_cast<DataChangeFilter*>(eo.Body());
  EXPECT_EQ(filter->Trigger, 1);
  EXPECT_EQ(filter->DeadbandType, 2u);
  EXPECT_EQ(filter->DeadbandValue, 1.0);
  EXPECT_EQ(ToHex(wire), EncodeHex(eo));

  // Announced shorter: the body may not read past its length.
  std::vector<uint8_t> shorter = Hex(std::string("01 00 D4 02 01 08 00 00 00 ") + kFilterBody);
  OpcUaExtensionObject eo3;
  offset = 0;
  EXPECT_EQ((eo3.Decode(shorter.data(), &offset, static_cast<uint32_t>(shorter.size()))).Word(),
            kOpcUaBadData.Word());
}

// A body of a known type whose fields end before its announced length (a count or a
// length one less inside it drops the fields behind it) is refused where its fields
// ended, on every road an ExtensionObject is read by, and the failure names the body's
// type, where it began and where it should have ended. A body of an unknown type of
// that length is skipped, and a body that its fields fill is taken (above).
TEST_F(BuiltinExtension, KnownBodyItsFieldsEndShortOfIsRefused) {
  // DataChangeFilter (16 bytes of fields) announced as 20 bytes, then a byte behind it.
  const std::string longer = std::string("01 00 D4 02 01 14 00 00 00 ") + kFilterBody + " AA BB CC DD 77";
  // MonitoringParameters: ClientHandle 7, SamplingInterval 0.0, then that Filter.
  const std::string parameters = "07 00 00 00 00 00 00 00 00 00 00 00 " + longer;
  const struct {
    const char* what;
    std::string hex;
    std::function<MxResult(const std::vector<uint8_t>&, uint32_t*, OpcUaDecodeFailure*)> decode;
    uint32_t offset;  // where the decode stops: the end of the body's fields
  } cases[] = {
      {"ExtensionObject", longer,
       [](const std::vector<uint8_t>& w, uint32_t* at, OpcUaDecodeFailure*) {
         OpcUaExtensionObject eo;
         return eo.Decode(w.data(), at, uint32_t(w.size()));
       },
       25},
      {"structure field of type ExtensionObject", longer,
       [](const std::vector<uint8_t>& w, uint32_t* at, OpcUaDecodeFailure*) {
         OpcUaStructurePtr field;
         const MxResult r = field.Decode(w.data(), at, uint32_t(w.size()));
         EXPECT_FALSE(field);
         return r;
       },
       25},
      {"Variant holding it", "16 " + longer,
       [](const std::vector<uint8_t>& w, uint32_t* at, OpcUaDecodeFailure*) {
         OpcUaVariant v;
         const MxResult r = v.Decode(w.data(), at, uint32_t(w.size()));
         std::vector<uint8_t> out;
         EXPECT_EQ(EncodeToVector(v, &out).Word(), kOpcUaBadData.Word());
         return r;
       },
       26},
      {"structure decoded from the top, with the failure noted", parameters,
       [](const std::vector<uint8_t>& w, uint32_t* at, OpcUaDecodeFailure* failure) {
         MonitoringParameters p;
         const MxResult r = OpcUaDecodeStructure(&p, w.data(), at, uint32_t(w.size()), failure);
         EXPECT_STREQ(failure->structure, "DataChangeFilter");
         EXPECT_EQ(failure->structureAt, 12u + 9u);  // the body's first byte
         EXPECT_EQ(failure->bodyEnd, 12u + 29u);     // where its length says it ends
         return r;
       },
       12 + 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> wire = Hex(c.hex);
    uint32_t offset = 0;
    OpcUaDecodeFailure failure;
    EXPECT_EQ(c.decode(wire, &offset, &failure).Word(), kOpcUaBadData.Word());
    EXPECT_EQ(offset, c.offset);
  }
  // An unknown type (9999) of the same length: skipped whole, the byte behind it left.
  const std::vector<uint8_t> unknown = Hex(std::string("01 00 0F 27 01 14 00 00 00 ") + kFilterBody + " AA BB CC DD 77");
  OpcUaExtensionObject eo;
  uint32_t offset = 0;
  ASSERT_EQ(eo.Decode(unknown.data(), &offset, static_cast<uint32_t>(unknown.size())), MX_OK);
  EXPECT_EQ(offset, unknown.size() - 1);
  EXPECT_EQ(eo.Body(), nullptr);
}

TEST_F(BuiltinExtension, BodyThatCannotBeAllocatedIsNoMemory) {
  std::vector<uint8_t> wire = Hex(std::string("01 00 D4 02 01 10 00 00 00 ") + kFilterBody);
  OpcUaStructurePtr field;
  uint32_t offset = 0;
  MxOsControl::FailAllocation(1);
  EXPECT_EQ((field.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size()))).Word(),
            kOpcUaNoMemory.Word());
  MxOsControl::FailAllocation(0);
  EXPECT_FALSE(field);
  OpcUaTypedStructure envelope;
  std::vector<uint8_t> message = Hex("01 00 D7 02 00 00 00 00");  // 727: a known type
  offset = 0;
  MxOsControl::FailAllocation(1);
  EXPECT_EQ((envelope.Decode(message.data(), &offset, static_cast<uint32_t>(message.size()))).Word(),
            kOpcUaNoMemory.Word());
  MxOsControl::FailAllocation(0);
  EXPECT_TRUE(envelope.IsNull());
}

TEST_F(BuiltinExtension, ForeignNamespaceAndUnknownIdsKeepTheRawBody) {
  // ns=2;i=724 is not DataChangeFilter.
  std::string hex = std::string("01 02 D4 02 01 10 00 00 00 ") + kFilterBody;
  std::vector<uint8_t> wire = Hex(hex);
  OpcUaExtensionObject eo;
  uint32_t offset = 0;
  ASSERT_EQ(eo.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
  EXPECT_EQ(eo.Body(), nullptr);
  EXPECT_EQ(eo.GetBinaryEncodingId(), 0u);
  EXPECT_EQ(eo.RawBody(), wire.data() + 9);
  EXPECT_EQ(eo.RawBodyLength(), 16u);
  EXPECT_EQ(EncodeHex(eo), Lower(hex));

  OpcUaTypedStructure envelope;
  std::vector<uint8_t> foreign = Hex("01 05 77 02 00 00");
  offset = 0;
  ASSERT_EQ(envelope.Decode(foreign.data(), &offset, static_cast<uint32_t>(foreign.size())), MX_OK);
  EXPECT_TRUE(envelope.IsNull());
  EXPECT_EQ(envelope.GetBinaryEncodingId(), 0u);
}

TEST_F(BuiltinExtension, BodyPointerFields) {
  OpcUaStructurePtr field;
  EXPECT_EQ(EncodeHex(field), "00 00 00");
  std::vector<uint8_t> wire = Hex(std::string("01 00 D4 02 01 10 00 00 00 ") + kFilterBody + " 00 00 00");
  uint32_t offset = 0;
  ASSERT_EQ(field.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
  ASSERT_TRUE(field);
  EXPECT_TRUE(OpcUaTypeProbe::Owns(field));
  EXPECT_EQ(field->GetBinaryEncodingId(), 724u);
  {
    OpcUaStructurePtr copy(field);  // shares, never frees
    EXPECT_EQ(copy.Get(), field.Get());
    EXPECT_FALSE(OpcUaTypeProbe::Owns(copy));
  }
  EXPECT_EQ(EncodeHex(field), Lower(std::string("01 00 D4 02 01 10 00 00 00 ") + kFilterBody));
  // A second decode replaces (and frees) the first body; a null ExtensionObject
  // gives a null field.
  ASSERT_EQ(field.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
  EXPECT_FALSE(field);
  // An unknown type gives a null field and skips its body.
  std::vector<uint8_t> unknown = Hex("01 00 0F 27 01 05 00 00 00 01 02 03 04 05 EE");
  offset = 0;
  ASSERT_EQ(field.Decode(unknown.data(), &offset, static_cast<uint32_t>(unknown.size())), MX_OK);
  EXPECT_FALSE(field);
  EXPECT_EQ(offset, 14u);
  // A failing decode keeps the field as it was.
  DataChangeFilter kept;
  field.Reset(&kept, false);
  std::vector<uint8_t> cut = Hex("01 00 D4 02 01 10 00 00 00 01 02");
  offset = 0;
  EXPECT_TRUE(MxFailed(field.Decode(cut.data(), &offset, static_cast<uint32_t>(cut.size()))));
  EXPECT_EQ(field.Get(), &kept);
  field.Reset();
}

TEST_F(BuiltinExtension, SetBodyAndEnvelope) {
  ReadRequest request;
  request.MaxAge = 0;
  OpcUaExtensionObject eo;
  EXPECT_EQ(eo.SetBody(&request), MX_OK);
  EXPECT_EQ(eo.GetBinaryEncodingId(), 631u);
  EXPECT_FALSE(eo.IsNull());
  std::vector<uint8_t> bytes;
  ASSERT_EQ(EncodeToVector(eo, &bytes), MX_OK);
  uint32_t body = 0;
  ASSERT_EQ(request.Encode(nullptr, &body, kOpcUaMeasureUnbounded), MX_OK);
  ASSERT_EQ(bytes.size(), 4 + 1 + 4 + body);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5)), "01 00 77 02 01");
  int32_t length = 0;
  std::memcpy(&length, bytes.data() + 5, 4);
  EXPECT_EQ(uint32_t(length), body);
  EXPECT_EQ(eo.SetBody(nullptr), MX_OK);
  EXPECT_TRUE(eo.IsNull());
  EXPECT_EQ(eo.GetBinaryEncodingId(), 0u);

  OpcUaTypedStructure envelope;
  envelope.SetBody(&request);
  std::vector<uint8_t> message;
  ASSERT_EQ(EncodeToVector(envelope, &message), MX_OK);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(message.begin(), message.begin() + 4)), "01 00 77 02");
  EXPECT_EQ(message.size(), 4 + body);
  OpcUaTypedStructure decoded;
  uint32_t offset = 0;
  ASSERT_EQ(decoded.Decode(message.data(), &offset, static_cast<uint32_t>(message.size())), MX_OK);
  ASSERT_NE(decoded.Body(), nullptr);
  EXPECT_EQ(decoded.Body()->GetBinaryEncodingId(), 631u);
  EXPECT_EQ(offset, message.size());
}

TEST_F(BuiltinExtension, AttachedBodyOfAnotherTypeIsNotDecodedInto) {
  ReadValueId attached;
  OpcUaExtensionObject eo;
  EXPECT_EQ(eo.SetBody(&attached), MX_OK);
  std::vector<uint8_t> wire = Hex(std::string("01 00 D4 02 01 10 00 00 00 ") + kFilterBody);
  uint32_t offset = 0;
  ASSERT_EQ(eo.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
  ASSERT_NE(eo.Body(), &attached);
  EXPECT_EQ(eo.Body()->GetBinaryEncodingId(), 724u);
  EXPECT_EQ(attached.AttributeId, 0u);
}

// Variant -> ExtensionObject -> LiteralOperand -> Variant -> ... k levels deep.
std::vector<uint8_t> NestedLiterals(int k) {
  std::vector<uint8_t> inner = {0x00};
  for (int i = 0; i < k; ++i) {
    std::vector<uint8_t> outer = {0x16, 0x01, 0x00, 0x55, 0x02, 0x01};
    uint32_t n = static_cast<uint32_t>(inner.size());
    for (int b = 0; b < 4; ++b) outer.push_back(static_cast<uint8_t>(n >> (8 * b)));
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner.swap(outer);
  }
  return inner;
}

TEST_F(BuiltinExtension, NestingThroughBodiesIsLimitedAndFreed) {
  std::vector<uint8_t> ok = NestedLiterals(5);
  OpcUaVariant v;
  uint32_t offset = 0;
  ASSERT_EQ(v.Decode(ok.data(), &offset, static_cast<uint32_t>(ok.size())), MX_OK);
  EXPECT_EQ(EncodeHex(v), ToHex(ok));
  std::vector<uint8_t> deep = NestedLiterals(3000);
  OpcUaVariant w;
  offset = 0;
  EXPECT_EQ((w.Decode(deep.data(), &offset, static_cast<uint32_t>(deep.size()))).Word(),
            kOpcUaBadData.Word());
}

TEST_F(BuiltinExtension, ArraysOfExtensionObjectsOwnTheirBodies) {
  std::vector<uint8_t> wire = Hex(std::string("02 00 00 00 00 00 00 01 00 D4 02 01 10 00 00 00 ") + kFilterBody);
  OpcUaArray<OpcUaExtensionObject> arr;
  uint32_t offset = 0;
  ASSERT_EQ(arr.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
  ASSERT_EQ(arr.Count(), 2);
  EXPECT_TRUE(arr.At(0)->IsNull());
  EXPECT_EQ(arr.At(1)->Body()->GetBinaryEncodingId(), 724u);
  OpcUaArray<OpcUaExtensionObject> view;
  view.Assign(arr);
  EXPECT_EQ(EncodeHex(view), ToHex(wire));
}

}  // namespace
