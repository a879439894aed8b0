// Values built in memory (as the client and the PubSub side build them) encode to
// node-opcua's golden bytes. The round trip of golden_test.cpp re-encodes decoded
// values only, so bodies attached with SetBody and body pointers set by the caller are
// checked here. Variant arrays only ever come from decoding: here they are decoded
// from elements that each class encodes itself, which checks those encoders too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "golden_vectors.h"
#include "opcua/types/generated/opcua_structures.h"
#include "table.h"
#include "tests/support/variant_builders.h"
#include "variant_array.h"
#include "tests/support/result_print.h"

using dzgolden::GoldenVector;
using dztest::EncodedElements;
using dztest::Numbers;
using dztest::Objects;

namespace {

// Encodes in two passes so the output holds exactly the measured size. On failure it returns a
// short text instead of hex, so the EXPECT_EQ against the golden hex shows which pass failed
// rather than a byte diff.
template <typename T>
std::string Encoded(const T& value) {
  uint32_t size = 0;
  // The measuring pass gets a null buffer and an unbounded limit; it writes nothing and only
  // advances size by the bytes the encoding needs.
  if (MxFailed(value.Encode(nullptr, &size, kOpcUaMeasureUnbounded))) return "measuring pass failed";
  std::vector<uint8_t> out(size);
  uint32_t offset = 0;
  // Encoding into a buffer of exactly size bytes, with size as the limit, also checks that both
  // passes agree. If the measure said 12 but the writer stopped at 11, offset != size turns that
  // into a failure.
  if (MxFailed(value.Encode(out.data(), &offset, size)) || offset != size) return "encode failed";
  return dztest::ToHex(out);
}

// Comparing hex strings rather than byte vectors makes a failing EXPECT_EQ print both encodings
// readably.
std::string Golden(const std::string& name) { return dztest::ToHex(dzgolden::FindVector(name).bytes); }

// Every part of kG1 is nonzero, so a Guid field written in the wrong place or width would change
// the bytes.
constexpr MxGuid kG1{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
// kG2 is zero in every part but its last byte.
constexpr MxGuid kG2{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// An empty (not null) String: a text assigned with length 0 is null, so it is read.
void MakeEmpty(OpcUaString* s) {
  // The four zero bytes are an Int32 length of 0. Decoding them yields an empty String, which
  // AssignCString cannot produce because a zero-length text is taken as null.
  static const uint8_t kEmpty[4] = {0, 0, 0, 0};
  uint32_t offset = 0;
  ASSERT_EQ(s->Decode(kEmpty, &offset, 4), MX_OK);
  // Checks that the decoder did not read the zero length as null; otherwise the array built from
  // it would not carry an empty element.
  ASSERT_FALSE(s->IsNull());
}

// ---- Variant arrays decoded from their elements ------------------------------------------

std::string ArrayEncoded(uint8_t type, const EncodedElements& elements, const std::vector<uint32_t>& dims = {}) {
  // With the default empty dims the array is one-dimensional and is written without a dimensions
  // field. The matrices pass dims whose product equals the element count, e.g. {2, 3} for 6
  // elements.
  const dztest::VariantArray v(type, elements, dims);
  return Encoded(*v);
}

template <typename E>
std::string NumberArray(uint8_t type, std::vector<E> elements) {
  // The elements are passed by pointer and count. For the empty vector the count is 0, which gives
  // the zero-length array of Variant_Int32_empty_array.
  return ArrayEncoded(type, Numbers(elements.data(), elements.size()));
}

// The values sit at the edges of each type (sign bit set, all ones, one past 32 bits for Int64) so
// that a wrong width or sign changes the bytes.
TEST(GoldenBuild, FixedSizeArrays) {
  EXPECT_EQ(NumberArray<uint8_t>(kOpcUaTypeBoolean, {1, 0, 1}), Golden("Variant_Boolean_array"));
  EXPECT_EQ(NumberArray<int8_t>(kOpcUaTypeSByte, {-1, 0, 127}), Golden("Variant_SByte_array"));
  EXPECT_EQ(NumberArray<uint8_t>(kOpcUaTypeByte, {0, 1, 128, 255}), Golden("Variant_Byte_array"));
  EXPECT_EQ(NumberArray<int16_t>(kOpcUaTypeInt16, {-1, 32767, 0}), Golden("Variant_Int16_array"));
  EXPECT_EQ(NumberArray<uint16_t>(kOpcUaTypeUInt16, {1, 2, 65534}), Golden("Variant_UInt16_array"));
  EXPECT_EQ(NumberArray<int32_t>(kOpcUaTypeInt32, {2147483647, -1, 0, 1}), Golden("Variant_Int32_array"));
  EXPECT_EQ(NumberArray<uint32_t>(kOpcUaTypeUInt32, {0, 4294967294u}), Golden("Variant_UInt32_array"));
  EXPECT_EQ(NumberArray<int64_t>(kOpcUaTypeInt64, {INT64_MAX, -1, 4294967296ll}), Golden("Variant_Int64_array"));
  EXPECT_EQ(NumberArray<uint64_t>(kOpcUaTypeUInt64, {0, 1, 9223372036854775808ull}), Golden("Variant_UInt64_array"));
  // -0.0f and the two infinities have bit patterns of their own, so the float encoder must copy
  // bits and not normalise values.
  EXPECT_EQ(NumberArray<float>(kOpcUaTypeFloat, {-0.0f, INFINITY, 1.25e-3f, -INFINITY}), Golden("Variant_Float_array"));
  EXPECT_EQ(NumberArray<double>(kOpcUaTypeDouble, {3.141592653589793, -0.0, -1e300, 5e-324}),
            Golden("Variant_Double_array"));
  // A DateTime element is an Int64, so the same fixed-size path encodes it; only the type byte
  // differs from the Int64 array.
  EXPECT_EQ(NumberArray<int64_t>(kOpcUaTypeDateTime, {0, 133485408000000000ll, 116444736000000001ll}),
            Golden("Variant_DateTime_array"));
  // The Guids are built by their own encoder before the array decodes them, which checks the Guid
  // layout inside an array.
  const MxGuid guids[2] = {kG1, kG2};
  EXPECT_EQ(ArrayEncoded(kOpcUaTypeGuid, dztest::Guids(guids)), Golden("Variant_Guid_array"));
  EXPECT_EQ(NumberArray<int32_t>(kOpcUaTypeInt32, {}), Golden("Variant_Int32_empty_array"));
}

TEST(GoldenBuild, Matrices) {
  {
    const int32_t elements[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeInt32, Numbers(elements), {2, 3}), Golden("Variant_Int32_matrix_2x3"));
  }
  {
    const uint8_t elements[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeByte, Numbers(elements), {2, 2, 2}), Golden("Variant_Byte_matrix_2x2x2"));
  }
  {
    // elements[2] is never assigned and keeps its default state, so the matrix mixes set texts
    // with one unset element.
    OpcUaString elements[4];
    EXPECT_EQ(elements[0].AssignCString("a"), MX_OK);
    EXPECT_EQ(elements[1].AssignCString("bb"), MX_OK);
    EXPECT_EQ(elements[3].AssignCString("dddd"), MX_OK);
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeString, Objects(elements), {2, 2}), Golden("Variant_String_matrix_2x2"));
  }
}

TEST(GoldenBuild, ObjectArrays) {
  {
    OpcUaString s[4];
    EXPECT_EQ(s[0].AssignCString("a"), MX_OK);
    // s[1] keeps its default state while s[2] is an empty String. The golden bytes tell the two
    // apart, so this array checks both forms side by side.
    MakeEmpty(&s[2]);
    EXPECT_EQ(s[3].AssignCString("bc"), MX_OK);
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeString, Objects(s)), Golden("Variant_String_array"));
  }
  {
    // b[1] is left unassigned between two filled ByteStrings, so an unset element sits in the
    // middle of the array.
    OpcUaByteString b[3];
    const uint8_t one[] = {0x01}, two[] = {0x02, 0x03};
    EXPECT_EQ(b[0].Assign(one, 1), MX_OK);
    EXPECT_EQ(b[2].Assign(two, 2), MX_OK);
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeByteString, Objects(b)), Golden("Variant_ByteString_array"));
  }
  {
    // c[0] keeps its default value; the other two status codes are set to values from the fixture.
    OpcUaStatusCode c[3];
    c[1].value = 1083310080u;
    c[2].value = 2147483648u;
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeStatusCode, Objects(c)), Golden("Variant_StatusCode_array"));
  }
  {
    // The NodeId forms: two-byte, four-byte, full numeric (namespace > 255 and
    // identifier > 65535), Guid and ByteString.
    OpcUaNodeId n[6];
    // Namespace 0 and identifier 85 both fit one byte, which allows the two-byte form. The next
    // entry (namespace 1, identifier 2253) needs the four-byte form.
    n[0].SetNumeric(0, 85);
    n[1].SetNumeric(1, 2253);
    n[2].SetNumeric(300, 5);
    n[3].SetNumeric(1, 70000);
    n[4].SetGuid(4, kG1);
    const uint8_t bytes[] = {1, 2, 3};
    // SetByteString returns a result, unlike SetNumeric and SetGuid, so it is asserted before the
    // array is built.
    ASSERT_EQ(n[5].SetByteString(5, bytes, 3), MX_OK);
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeNodeId, Objects(n)), Golden("Variant_NodeId_array"));
  }
  {
    OpcUaQualifiedName q[2];
    EXPECT_EQ(q[0].AssignCString("A"), MX_OK);
    // q[1] has no name and the largest UInt16 namespace index, 65535.
    q[1].namespaceIndex = 65535;
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeQualifiedName, Objects(q)), Golden("Variant_QualifiedName_array"));
  }
  {
    OpcUaLocalizedText t[4];
    // The mask, not the strings, decides which fields are written, so it is set for each element.
    // t[2] is left untouched.
    t[0].mask = OpcUaLocalizedText::kHasText;
    EXPECT_EQ(t[0].AssignCString("only text"), MX_OK);
    t[1].mask = OpcUaLocalizedText::kHasLocale;
    EXPECT_EQ(t[1].locale.AssignCString("en"), MX_OK);
    t[3].mask = OpcUaLocalizedText::kHasText | OpcUaLocalizedText::kHasLocale;
    EXPECT_EQ(t[3].AssignCString("both"), MX_OK);
    EXPECT_EQ(t[3].locale.AssignCString("fr"), MX_OK);
    EXPECT_EQ(ArrayEncoded(kOpcUaTypeLocalizedText, Objects(t)), Golden("Variant_LocalizedText_array"));
  }
}

// ---- service messages built field by field -------------------------------------------------

void FillRequestHeader(RequestHeader* h, uint32_t handle) {
  // Request vectors share these header values and differ only in the handle, so the same call
  // fills each built request.
  h->AuthenticationToken.SetGuid(1, kG1);
  h->Timestamp = 133485408001234567ll;
  h->RequestHandle = handle;
  h->TimeoutHint = 10000;
}

void FillResponseHeader(ResponseHeader* h, uint32_t handle) {
  h->Timestamp = 133485408012345678ll;
  h->RequestHandle = handle;
}

TEST(GoldenBuild, ReadRequest) {
  ReadRequest r;
  // The handle is passed in per message.
  FillRequestHeader(&r.RequestHeader, 0x1000);
  r.MaxAge = 500.0;
  r.TimestampsToReturn = 2;
  // Resize creates the four elements before At hands out pointers to them.
  ASSERT_EQ(r.NodesToRead.Resize(4), MX_OK);
  // Every node first gets attribute 13. Nodes 2 and 3 then overwrite it below, so the loop has to
  // run before those assignments.
  for (int32_t i = 0; i < 4; ++i) r.NodesToRead.At(i)->AttributeId = 13;
  r.NodesToRead.At(0)->NodeId.SetNumeric(2, 5);
  ASSERT_EQ(dztest::SetString(r.NodesToRead.At(1)->NodeId, 3, "Line1.Motor.Speed"), MX_OK);
  EXPECT_EQ(r.NodesToRead.At(1)->IndexRange.AssignCString("1:3"), MX_OK);
  r.NodesToRead.At(2)->NodeId.SetNumeric(0, 2258);
  r.NodesToRead.At(2)->AttributeId = 4;
  EXPECT_EQ(r.NodesToRead.At(2)->DataEncoding.AssignCString("Default Binary"), MX_OK);
  r.NodesToRead.At(3)->NodeId.SetGuid(300, MxGuid{0x09087E75, 0x8E5E, 0x499B, {0x95, 0x4F, 0xF2, 0xA9, 0x60, 0x3D, 0xB2, 0x8A}});
  r.NodesToRead.At(3)->AttributeId = 1;

  // SetBody takes r's address. envelope is declared after r, so it is destroyed before r.
  OpcUaTypedStructure envelope;
  envelope.SetBody(&r);
  // The envelope reports the encoding id of its body's class; this is what the envelope writes
  // ahead of the body.
  EXPECT_EQ(envelope.GetBinaryEncodingId(), ReadRequest::kBinaryEncodingId);
  EXPECT_EQ(Encoded(envelope), Golden("ReadRequest"));
}

TEST(GoldenBuild, CreateMonitoredItemsWithADataChangeFilter) {
  // filter is declared before r, so it outlives r, whose first item points at it through
  // Filter.Reset.
  DataChangeFilter filter;
  filter.Trigger = 2;
  filter.DeadbandType = 1;
  filter.DeadbandValue = 0.25;

  CreateMonitoredItemsRequest r;
  FillRequestHeader(&r.RequestHeader, 0x5001);
  r.SubscriptionId = 987654321;
  ASSERT_EQ(r.ItemsToCreate.Resize(2), MX_OK);
  MonitoredItemCreateRequest* a = r.ItemsToCreate.At(0);
  ASSERT_EQ(dztest::SetString(a->ItemToMonitor.NodeId, 2, "Temperature"), MX_OK);
  a->ItemToMonitor.AttributeId = 13;
  a->MonitoringMode = 2;
  a->RequestedParameters.ClientHandle = 0x101;
  a->RequestedParameters.SamplingInterval = 100.0;
  // Only item a gets a filter. b's Filter stays empty, which the golden vector carries as a null
  // ExtensionObject.
  a->RequestedParameters.Filter.Reset(&filter);
  a->RequestedParameters.QueueSize = 5;
  a->RequestedParameters.DiscardOldest = 1;
  MonitoredItemCreateRequest* b = r.ItemsToCreate.At(1);
  b->ItemToMonitor.NodeId.SetNumeric(2, 9);
  b->ItemToMonitor.AttributeId = 13;
  b->MonitoringMode = 1;
  b->RequestedParameters.ClientHandle = 0x102;
  // b asks for a sampling interval of -1.0.
  b->RequestedParameters.SamplingInterval = -1.0;
  b->RequestedParameters.QueueSize = 1;

  OpcUaTypedStructure envelope;
  envelope.SetBody(&r);
  EXPECT_EQ(Encoded(envelope), Golden("CreateMonitoredItemsRequest_DataChangeFilter"));
}

TEST(GoldenBuild, PublishResponseWithADataChangeNotification) {
  const int32_t elements[4] = {1, 2, 3, 4};
  // A decoded Variant array can keep pointing into its input (see VariantMatrixKeepsItsDimensions
  // in golden_test.cpp). So array is declared before dcn and outlives it.
  const dztest::VariantArray array(kOpcUaTypeInt32, Numbers(elements));
  DataChangeNotification dcn;
  ASSERT_EQ(dcn.MonitoredItems.Resize(3), MX_OK);
  MonitoredItemNotification* n = dcn.MonitoredItems.At(0);
  n->ClientHandle = 0x101;
  // The mask selects which DataValue fields are written. Here only the value and the source
  // timestamp are written; the other fields are skipped even though they exist in memory.
  n->Value.mask = OpcUaDataValue::kValue | OpcUaDataValue::kSourceTimestamp;
  dztest::SetDouble(n->Value.value, 21.5);
  n->Value.sourceTimestamp = 133485408049999999ll;
  n = dcn.MonitoredItems.At(1);
  n->ClientHandle = 0x102;
  n->Value.mask = OpcUaDataValue::kValue;
  // The second item's value is the four-element Int32 array decoded from array.
  array.DecodeInto(&n->Value.value);
  n = dcn.MonitoredItems.At(2);
  n->ClientHandle = 0x103;
  // The third item carries only a status code and no value.
  n->Value.mask = OpcUaDataValue::kStatusCode;
  n->Value.status.value = 2150891520u;

  PublishResponse r;
  FillResponseHeader(&r.ResponseHeader, 0x5002);
  r.SubscriptionId = 987654321;
  ASSERT_EQ(r.AvailableSequenceNumbers.Resize(2), MX_OK);
  *r.AvailableSequenceNumbers.At(0) = 3;
  *r.AvailableSequenceNumbers.At(1) = 4;
  r.MoreNotifications = 1;
  r.NotificationMessage.SequenceNumber = 4;
  r.NotificationMessage.PublishTime = 133485408050000000ll;
  // NotificationData gets one element. SetBody on that element returns a result, so it is
  // asserted.
  ASSERT_EQ(r.NotificationMessage.NotificationData.Resize(1), MX_OK);
  ASSERT_EQ(r.NotificationMessage.NotificationData.At(0)->SetBody(&dcn), MX_OK);
  // Results[0] keeps its default status code; only Results[1] is set.
  ASSERT_EQ(r.Results.Resize(2), MX_OK);
  r.Results.At(1)->value = 2155544576u;

  OpcUaTypedStructure envelope;
  envelope.SetBody(&r);
  EXPECT_EQ(Encoded(envelope), Golden("PublishResponse_DataChange"));
}

TEST(GoldenBuild, ActivateSessionWithAUserNameToken) {
  UserNameIdentityToken token;
  EXPECT_EQ(token.PolicyId.AssignCString("username_basic256"), MX_OK);
  EXPECT_EQ(token.UserName.AssignCString("operator"), MX_OK);
  // The password is 40 bytes: 4 leading bytes, 32 filler bytes and 4 trailing bytes.
  // golden_test.cpp checks that length as 4 + 32 + 4.
  std::vector<uint8_t> password = {0x00, 0x00, 0x00, 0x20};
  password.insert(password.end(), 32, 0x5e);
  password.insert(password.end(), {0xde, 0xad, 0xbe, 0xef});
  ASSERT_EQ(token.Password.Assign(password.data(), static_cast<uint32_t>(password.size())), MX_OK);
  EXPECT_EQ(token.EncryptionAlgorithm.AssignCString("http://www.w3.org/2001/04/xmlenc#rsa-oaep"), MX_OK);

  ActivateSessionRequest r;
  // This request uses a ByteString authentication token instead of FillRequestHeader's Guid token,
  // so its header is filled by hand.
  EXPECT_EQ(
      r.RequestHeader.AuthenticationToken.SetByteString(1, reinterpret_cast<const uint8_t*>("\xde\xad\xbe\xef"), 4),
      MX_OK);
  r.RequestHeader.Timestamp = 133485408001234567ll;
  r.RequestHeader.RequestHandle = 5;
  r.RequestHeader.TimeoutHint = 10000;
  ASSERT_EQ(r.LocaleIds.Resize(1), MX_OK);
  EXPECT_EQ(r.LocaleIds.At(0)->AssignCString("en"), MX_OK);
  // token is declared before r, so the token body that r points at outlives r.
  r.UserIdentityToken.Reset(&token);
  EXPECT_EQ(r.UserTokenSignature.Algorithm.AssignCString("http://www.w3.org/2000/09/xmldsig#rsa-sha1"), MX_OK);
  const uint8_t signature[] = {0xab, 0xcd, 0xef};
  ASSERT_EQ(r.UserTokenSignature.Signature.Assign(signature, 3), MX_OK);

  OpcUaTypedStructure envelope;
  envelope.SetBody(&r);
  EXPECT_EQ(Encoded(envelope), Golden("ActivateSessionRequest_UserName"));
}

}  // namespace
