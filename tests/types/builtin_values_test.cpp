// Value semantics of the built-in classes: assignment, copies, comparison, encoding
// of values built in code, Variant arrays of every type and nesting limits.
#include <cstring>

#include "builtin_support.h"
#include "os/mx_os_control.h"
#include "tests/support/variant_builders.h"
#include "variant_array.h"

using namespace builtin_test;
using dztest::EncodedElements;
using dztest::Guids;
using dztest::Hex;
using dztest::NullArray;
using dztest::Numbers;
using dztest::Objects;
using dztest::ToHex;
using dztest::VariantArray;

namespace {

// Tests the value semantics of the built-in OPC UA classes (String, ByteString, NodeId,
// ExpandedNodeId, QualifiedName, LocalizedText, DataValue, DiagnosticInfo and Variant) by
// comparing their encodings with hex text and decoding hex back. Expected hex is passed through
// Lower so that it matches the lower-case spaced form EncodeHex returns. Input for decoding comes
// from DecodeHex, whose buffer outlives the call because decoded values may point into it. Several
// tests check who owns what: copies of borrowed or decoded data share pointers, and copies of
// owned data duplicate them. Deriving from LeakCheck makes each test prove that those rules free
// each block exactly once.
class BuiltinValues : public LeakCheck {};

// Decodes hex text from offset 0 and returns the decoder's result. When end is given, it also
// reports how far the decoder got.
template <typename T>
MxResult DecodeHex(T* value, const std::string& hex, uint32_t* end = nullptr) {
  // Static so that values which keep pointers into their input stay readable after the call
  // returns. The next DecodeHex call overwrites these bytes, so a value decoded earlier must not
  // be read after another call.
  static thread_local std::vector<uint8_t> keep;  // decoded values may point into it
  keep = Hex(hex);
  uint32_t offset = 0;
  MxResult r = value->Decode(keep.data(), &offset, static_cast<uint32_t>(keep.size()));
  // The offset is written even on failure, so callers can see where a decode stopped.
  if (end != nullptr) *end = offset;
  return r;
}

// A null String encodes its length as -1 (ff ff ff ff), and an empty one encodes it as 0. The two
// states are kept apart and compare unequal.
TEST_F(BuiltinValues, StringAssignmentNullEmptyAndLimits) {
  OpcUaString s;
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(EncodeHex(s), "ff ff ff ff");
  // Assigning zero characters leaves the string null rather than making it empty, even though a
  // source pointer is given.
  ASSERT_EQ(s.Assign("abc", 0), MX_OK);  // an empty assignment stays null
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(EncodeHex(s), "ff ff ff ff");

  // Decoding a length of 0, by contrast, gives a non-null empty string.
  ASSERT_EQ(DecodeHex(&s, "00 00 00 00"), MX_OK);  // a decoded empty string stays empty
  EXPECT_FALSE(s.IsNull());
  EXPECT_EQ(s.Size(), 0);
  OpcUaString null;
  EXPECT_FALSE(s.Equals(null));
  OpcUaString copy(s);
  EXPECT_TRUE(copy.Equals(s));
  EXPECT_EQ(EncodeHex(copy), "00 00 00 00");

  // There are 1024 text bytes after the 4-byte length. The first decode passes a size of 4 + 1023,
  // so exactly the announced 1023 characters are available.
  std::vector<uint8_t> wire(4 + 1024, 'x');
  int32_t n = 1023;
  std::memcpy(wire.data(), &n, 4);
  uint32_t offset = 0;
  EXPECT_EQ(s.Decode(wire.data(), &offset, 4 + 1023), MX_OK);
  EXPECT_EQ(s.Length(), 1023);
  // The input here holds all 1024 announced bytes. The refusal therefore comes from the length
  // limit, not from truncated input.
  n = 1024;
  std::memcpy(wire.data(), &n, 4);
  offset = 0;
  EXPECT_EQ(s.Decode(wire.data(), &offset, 4 + 1024).Word(), kOpcUaBadString.Word());
  // A refused string leaves the offset where it was.
  EXPECT_EQ(offset, 0u);
}

// Copying a String that borrows its text shares the same pointer. Copying one that owns its text
// allocates a duplicate, which LeakCheck then requires to be freed.
TEST_F(BuiltinValues, StringCopiesShareBorrowedTextAndDuplicateOwnedText) {
  static const char kText[] = "borrowed";
  OpcUaString borrowed;
  borrowed.AssignBorrowed(kText);
  OpcUaString owned = dztest::UaString("owned");
  {
    OpcUaString a(borrowed), b(owned);
    EXPECT_EQ(a.Data(), kText);
    EXPECT_TRUE(OpcUaTypeProbe::IsBorrowed(a));
    EXPECT_NE(b.Data(), owned.Data());
    EXPECT_STREQ(b.Data(), "owned");
    const OpcUaString& same = b;
    // Assigning a String to itself must not free the text before copying it.
    b = same;  // self-assignment keeps the value
    EXPECT_STREQ(b.Data(), "owned");
  }
  EXPECT_STREQ(owned.Data(), "owned");
  // Borrowed text encodes like owned text: an 8-byte length followed by its 8 characters.
  EXPECT_EQ(EncodeHex(borrowed), "08 00 00 00 62 6f 72 72 6f 77 65 64");

  OpcUaByteString bs;
  // A ByteString follows the same rule as a String: a length of 0 leaves it null.
  EXPECT_EQ(bs.Assign(reinterpret_cast<const uint8_t*>("ab"), 0), MX_OK);
  EXPECT_TRUE(bs.IsNull());
  ASSERT_EQ(bs.Assign(reinterpret_cast<const uint8_t*>("ab"), 2), MX_OK);
  // The copy owns a separate block but compares equal to the original byte for byte.
  OpcUaByteString bs2(bs);
  EXPECT_NE(bs2.Data(), bs.Data());
  EXPECT_TRUE(bs2.Equals(bs));
  EXPECT_EQ(bs.End() - bs.Data(), 2);
}

// Values built in code must encode to the wire layout. A QualifiedName is a 2-byte namespace
// followed by a length-prefixed string.
TEST_F(BuiltinValues, BuiltValuesEncode) {
  OpcUaQualifiedName qn;
  qn.namespaceIndex = 1;
  EXPECT_EQ(qn.AssignCString("Temp"), MX_OK);
  EXPECT_EQ(EncodeHex(qn), Lower("01 00 04 00 00 00 54 65 6D 70"));

  OpcUaLocalizedText lt;
  // A default LocalizedText is just a mask byte of 00, with no locale or text after it.
  EXPECT_EQ(EncodeHex(lt), "00");
  EXPECT_EQ(lt.AssignCString("Hi"), MX_OK);
  // The mask is set explicitly here. With the text flag (02) set, the encoding is the mask
  // followed by a 4-byte length of 2 and "Hi".
  lt.mask = OpcUaLocalizedText::kHasText;
  EXPECT_EQ(EncodeHex(lt), Lower("02 02 00 00 00 48 69"));

  OpcUaDiagnosticInfo di;
  EXPECT_EQ(EncodeHex(di), "00");
  // An inner one comes from the wire: decoded, it is written back byte for byte.
  const std::vector<uint8_t> nested = Bytes({0x40, 0x20, 0x00, 0x00, 0x34, 0x80});
  uint32_t at = 0;
  ASSERT_TRUE(MxSucceeded(di.Decode(nested.data(), &at, uint32_t(nested.size()))));
  ASSERT_NE(OpcUaTypeProbe::Inner(di), nullptr);
  EXPECT_EQ(OpcUaTypeProbe::Inner(di)->innerStatusCode, 0x80340000u);
  EXPECT_EQ(EncodeHex(di), Lower("40 20 00 00 34 80"));
  // The copy points at the same inner block as the original. Only the original frees it, so
  // LeakCheck would catch a second free or a leak.
  OpcUaDiagnosticInfo shared(di);  // shares the inner one without owning it
  EXPECT_EQ(OpcUaTypeProbe::Inner(shared), OpcUaTypeProbe::Inner(di));

  OpcUaDataValue dv;
  EXPECT_EQ(EncodeHex(dv), "00");
  // Mask 05 combines the value and source-timestamp flags. The encoding is then the mask, the
  // Variant (06 = Int32, then 1), and the timestamp's 8 bytes in little-endian order.
  dv.mask = OpcUaDataValue::kValue | OpcUaDataValue::kSourceTimestamp;
  dztest::SetInt32(dv.value, 1);
  dv.sourceTimestamp = 0x0807060504030201;
  EXPECT_EQ(EncodeHex(dv), Lower("05 06 01 00 00 00 01 02 03 04 05 06 07 08"));
}

// The compact numeric forms are chosen by range. Form 00 (one byte) is used for namespace 0 with
// ids up to 255, and form 01 (four bytes) for namespaces up to 255 with ids up to 65535; anything
// else takes form 02. For example, 70000 = 0x11170 needs form 02 with bytes 70 11 01 00, and {255,
// 65535} is the largest value form 01 can take.
TEST_F(BuiltinValues, NodeIdFormsAndComparison) {
  struct {
    uint16_t ns;
    uint32_t id;
    const char* hex;
  } numeric[] = {{0, 85, "00 55"},           {0, 255, "00 FF"},
                 {0, 256, "01 00 00 01"},    {0, 2253, "01 00 CD 08"},
                 {300, 5, "02 2C 01 05 00 00 00"}, {1, 70000, "02 01 00 70 11 01 00"},
                 {255, 65535, "01 FF FF FF"}};
  for (const auto& c : numeric) {
    OpcUaNodeId id(c.ns, c.id);
    EXPECT_EQ(EncodeHex(id), Lower(c.hex)) << c.ns << ":" << c.id;
  }
  OpcUaNodeId s;
  EXPECT_EQ(dztest::SetString(s, 2, "Temp"), MX_OK);
  // Form 03 is a string identifier: a 2-byte namespace, a 4-byte length and the text.
  EXPECT_EQ(EncodeHex(s), Lower("03 02 00 04 00 00 00 54 65 6D 70"));

  OpcUaNodeId a(1, 5), b(2, 5), c(1, 5);
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(a.Equals(c));
  // The two Guids differ only in their last byte, which must be enough to make the NodeIds
  // unequal.
  MxGuid g1{1, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8}}, g2 = g1;
  g2.d4[7] = 9;
  OpcUaNodeId ga, gb;
  ga.SetGuid(0, g1);
  gb.SetGuid(0, g2);
  EXPECT_FALSE(ga.Equals(gb));
  OpcUaNodeId n1, n2;
  // String NodeIds with null text in the same namespace compare equal.
  EXPECT_EQ(dztest::SetString(n1, 3, nullptr), MX_OK);
  EXPECT_EQ(dztest::SetString(n2, 3, nullptr), MX_OK);
  EXPECT_TRUE(n1.Equals(n2));

  // Only the cases shown are checked: namespace-0 ids 12 and 22 count as variable length; 13, 19
  // and 26 do not, and neither does id 12 in namespace 1.
  EXPECT_TRUE(OpcUaNodeId(0, 12).IsVariableLengthBuiltInType());
  EXPECT_TRUE(OpcUaNodeId(0, 22).IsVariableLengthBuiltInType());
  EXPECT_FALSE(OpcUaNodeId(0, 13).IsVariableLengthBuiltInType());
  EXPECT_FALSE(OpcUaNodeId(0, 19).IsVariableLengthBuiltInType());
  EXPECT_FALSE(OpcUaNodeId(0, 26).IsVariableLengthBuiltInType());
  EXPECT_FALSE(OpcUaNodeId(1, 12).IsVariableLengthBuiltInType());
}

// Each NodeId copy owns its own copy of the byte-string identifier. The source and the first copy
// can therefore be deleted before the last copy is encoded, and LeakCheck confirms that nothing is
// freed twice or left behind.
TEST_F(BuiltinValues, NodeIdCopiesOwnTheirByteStrings) {
  const uint8_t bytes[] = {1, 2, 3};
  auto* source = MxNew<OpcUaNodeId>();
  EXPECT_EQ(source->SetByteString(4, bytes, 3), MX_OK);
  auto* copy1 = MxNew<OpcUaNodeId>(*source);
  OpcUaNodeId copy2;
  copy2 = *copy1;
  MxDelete(source);  // any order: each frees only its own block
  EXPECT_EQ(EncodeHex(*copy1), Lower("05 04 00 03 00 00 00 01 02 03"));
  MxDelete(copy1);
  EXPECT_EQ(EncodeHex(copy2), Lower("05 04 00 03 00 00 00 01 02 03"));
}

TEST_F(BuiltinValues, NodeIdFromConfiguredIdentifier) {
  // Builds the record layout SetFromIdentifier reads: a 2-byte namespace at 0, a kind byte at 4, a
  // 4-byte length at 8 and the identifier bytes from 12.
  auto record = [](uint16_t ns, uint8_t kind, const std::string& id) {
    std::vector<uint8_t> r(12 + id.size(), 0);
    std::memcpy(r.data(), &ns, 2);
    r[4] = kind;
    uint32_t n = static_cast<uint32_t>(id.size());
    std::memcpy(r.data() + 8, &n, 4);
    std::memcpy(r.data() + 12, id.data(), id.size());
    return r;
  };
  OpcUaNodeId id;
  // The numeric identifier is given as text. "4711" parses to 0x1267, which selects the four-byte
  // form 01 02 67 12.
  id.SetFromIdentifier(record(2, kOpcUaIdNumeric, "4711").data());
  EXPECT_EQ(EncodeHex(id), Lower("01 02 67 12"));
  // "12345678901" does not fit in 32 bits, so the kind stays numeric but the value becomes 0.
  id.SetFromIdentifier(record(0, kOpcUaIdNumeric, "12345678901").data());
  EXPECT_EQ(id.Kind(), kOpcUaIdNumeric);
  EXPECT_EQ(id.Numeric(), 0u);
  id.SetFromIdentifier(record(3, kOpcUaIdString, "abc").data());
  EXPECT_EQ(EncodeHex(id), Lower("03 03 00 03 00 00 00 61 62 63"));
  id.SetFromIdentifier(record(1, kOpcUaIdGuid, "\x01\x02").data());  // short Guid padded
  // Form 04 is a 2-byte namespace followed by 16 Guid bytes. The 2 given bytes are followed by 14
  // zero bytes.
  EXPECT_EQ(EncodeHex(id), Lower("04 01 00 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  id.SetFromIdentifier(record(1, kOpcUaIdByteString, "\xAA").data());
  EXPECT_EQ(EncodeHex(id), Lower("05 01 00 01 00 00 00 AA"));
  // A null record changes nothing, so the kind from the previous call remains.
  id.SetFromIdentifier(nullptr);
  EXPECT_EQ(id.Kind(), kOpcUaIdByteString);
  // A kind of its own has no wire form: refused instead of writing nothing.
  id.SetFromIdentifier(record(1, 7, "").data());
  EXPECT_EQ(id.Kind(), 7);
  // Measuring with a null buffer fails in the same way, and the offset is not advanced.
  uint32_t offset = 0;
  EXPECT_EQ(id.Encode(nullptr, &offset, kOpcUaMeasureUnbounded).Word(),
            kOpcUaBadData.Word());
  EXPECT_EQ(offset, 0u);
}

// ExpandedNodeId ORs flags into the NodeId's encoding byte. 0x80 means a namespace URI string
// follows the id, and 0x40 means a 4-byte server index follows. So form 00 with id 7 becomes 80 07
// or 40 07.
TEST_F(BuiltinValues, ExpandedNodeIdBuiltInCode) {
  OpcUaExpandedNodeId e;
  e.nodeId.SetNumeric(0, 7);
  e.hasNamespaceUri = 1;
  EXPECT_EQ(e.namespaceUri.AssignCString("urn:x"), MX_OK);
  EXPECT_EQ(EncodeHex(e), Lower("80 07 05 00 00 00 75 72 6E 3A 78"));
  OpcUaExpandedNodeId s;
  s.nodeId.SetNumeric(0, 7);
  s.hasServerIndex = 1;
  s.serverIndex = 2;
  EXPECT_EQ(EncodeHex(s), Lower("40 07 02 00 00 00"));
  OpcUaExpandedNodeId d;
  ASSERT_EQ(DecodeHex(&d, "80 07 05 00 00 00 75 72 6E 3A 78"), MX_OK);
  EXPECT_TRUE(dztest::SameExpandedNodeId(d, e));
}

// NodeId(1, 70000) needs 7 bytes in form 02. Starting at offset 1 with a size of 7 leaves only 6,
// so encoding fails before writing: the offset stays 1 and the sentinel byte stays 0xEE.
TEST_F(BuiltinValues, EncodeFailsBeforeWritingPastSize) {
  OpcUaNodeId id(1, 70000);
  uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  uint32_t offset = 1;
  EXPECT_EQ(id.Encode(buffer, &offset, 7).Word(), kOpcUaBadData.Word());
  EXPECT_EQ(offset, 1u);
  EXPECT_EQ(buffer[1], 0xEE);

  // Three UInt32 values need 4 + 12 = 16 bytes, which is more than the 8 available. The check
  // happens before even the count is written.
  uint32_t dims[3] = {1, 2, 3};
  OpcUaUInt32Array arr;
  arr.Attach(dims, 3);
  offset = 0;
  EXPECT_EQ(arr.Encode(buffer, &offset, 8).Word(), kOpcUaBadData.Word());
  EXPECT_EQ(buffer[0], 0xEE);  // nothing written, not even the count
  offset = 0;
  EXPECT_EQ(arr.Encode(nullptr, &offset, kOpcUaMeasureUnbounded), MX_OK);
  EXPECT_EQ(offset, 16u);
}

// Variant arrays of every built-in type, decoded from their elements as each class
// encodes them: written again as they came.
TEST_F(BuiltinValues, VariantArraysOfEveryType) {
  uint8_t b1[] = {1, 0};
  int8_t b2[] = {-1, 1};
  uint8_t b3[] = {1, 2};
  int16_t b4[] = {1, 2, 3};
  uint16_t b5[] = {0xFFFF};
  int32_t b6[] = {1, -2};
  uint32_t b7[] = {0x12345678};
  int64_t b8[] = {1};
  uint64_t b9[] = {~0ull};
  float b10[] = {1.0f};
  double b11[] = {1.0};
  int64_t b13[] = {2};
  // The Guid's first three fields encode little-endian (78 56 34 12, 34 12, 78 56), while its last
  // 8 bytes are written as they are.
  MxGuid b14[] = {{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}};
  OpcUaString b12[2];
  EXPECT_EQ(b12[0].AssignCString("a"), MX_OK);
  OpcUaByteString b15[2];
  const uint8_t two[] = {1, 2};
  EXPECT_EQ(b15[0].Assign(two, 2), MX_OK);
  b15[1].AssignEmpty();
  OpcUaString b16[1];
  EXPECT_EQ(b16[0].AssignCString("<a>"), MX_OK);
  OpcUaNodeId b17[2];
  b17[0].SetNumeric(0, 85);
  EXPECT_EQ(dztest::SetString(b17[1], 2, "x"), MX_OK);
  OpcUaExpandedNodeId b18[1];
  b18[0].nodeId.SetNumeric(0, 7);
  b18[0].hasServerIndex = 1;
  b18[0].serverIndex = 2;
  OpcUaStatusCode b19[2];
  b19[1].value = 0x80340000;
  OpcUaQualifiedName b20[1];
  b20[0].namespaceIndex = 1;
  EXPECT_EQ(b20[0].AssignCString("Temp"), MX_OK);
  OpcUaLocalizedText b21[1];
  b21[0].mask = OpcUaLocalizedText::kHasText;
  EXPECT_EQ(b21[0].AssignCString("Hi"), MX_OK);
  OpcUaExtensionObject b22[1];
  OpcUaDataValue b23[1];
  b23[0].mask = OpcUaDataValue::kValue;
  dztest::SetInt32(b23[0].value, 5);
  OpcUaVariant b24[1];
  dztest::SetInt32(b24[0], 7);
  OpcUaDiagnosticInfo b25[1];
  b25[0].mask = OpcUaDiagnosticInfo::kSymbolicId;
  b25[0].symbolicId = 5;

  const struct {
    uint8_t type;
    EncodedElements elements;
    const char* hex;
  } cases[] = {
      {1, Numbers(b1), "81 02 00 00 00 01 00"},
      {2, Numbers(b2), "82 02 00 00 00 FF 01"},
      {3, Numbers(b3), "83 02 00 00 00 01 02"},
      {4, Numbers(b4), "84 03 00 00 00 01 00 02 00 03 00"},
      {5, Numbers(b5), "85 01 00 00 00 FF FF"},
      {6, Numbers(b6), "86 02 00 00 00 01 00 00 00 FE FF FF FF"},
      {7, Numbers(b7), "87 01 00 00 00 78 56 34 12"},
      {8, Numbers(b8), "88 01 00 00 00 01 00 00 00 00 00 00 00"},
      {9, Numbers(b9), "89 01 00 00 00 FF FF FF FF FF FF FF FF"},
      {10, Numbers(b10), "8A 01 00 00 00 00 00 80 3F"},
      {11, Numbers(b11), "8B 01 00 00 00 00 00 00 00 00 00 F0 3F"},
      {12, Objects(b12), "8C 02 00 00 00 01 00 00 00 61 FF FF FF FF"},
      {13, Numbers(b13), "8D 01 00 00 00 02 00 00 00 00 00 00 00"},
      {14, Guids(b14), "8E 01 00 00 00 78 56 34 12 34 12 78 56 01 02 03 04 05 06 07 08"},
      {15, Objects(b15), "8F 02 00 00 00 02 00 00 00 01 02 00 00 00 00"},
      {16, Objects(b16), "90 01 00 00 00 03 00 00 00 3C 61 3E"},
      {17, Objects(b17), "91 02 00 00 00 00 55 03 02 00 01 00 00 00 78"},
      {18, Objects(b18), "92 01 00 00 00 40 07 02 00 00 00"},
      {19, Objects(b19), "93 02 00 00 00 00 00 00 00 00 00 34 80"},
      {20, Objects(b20), "94 01 00 00 00 01 00 04 00 00 00 54 65 6D 70"},
      {21, Objects(b21), "95 01 00 00 00 02 02 00 00 00 48 69"},
      {22, Objects(b22), "96 01 00 00 00 00 00 00"},
      {23, Objects(b23), "97 01 00 00 00 01 06 05 00 00 00"},
      {24, Objects(b24), "98 01 00 00 00 06 07 00 00 00"},
      {25, Objects(b25), "99 01 00 00 00 01 05 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    const VariantArray built(c.type, c.elements);
    EXPECT_EQ(EncodeHex(*built), Lower(c.hex));
    // Decoded, the elements stay in the input and are written again as they came.
    std::vector<uint8_t> wire = Hex(c.hex);
    OpcUaVariant d;
    uint32_t offset = 0;
    ASSERT_EQ(d.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
    EXPECT_EQ(offset, wire.size());
    EXPECT_EQ(d.Type(), c.type);
    EXPECT_TRUE(d.IsArray());
    EXPECT_EQ(OpcUaTypeProbe::ArrayLength(d), c.elements.count);
    // A decoded array keeps its elements in the input. The raw value starts just after the
    // encoding byte and runs to the end, 1 byte shorter than the wire.
    EXPECT_EQ(d.RawValue(), wire.data() + 1);
    EXPECT_EQ(d.RawValueLength(), wire.size() - 1);
    EXPECT_EQ(EncodeHex(d), Lower(c.hex));
    // Offset 5 skips the encoding byte and the 4-byte count, which places it on the first element.
    EXPECT_EQ(d.EncodedElementSize(wire.data(), 5, static_cast<uint32_t>(wire.size())) > 0, true);
  }
}

// Scalars encode as their type id followed by the value, with no array flag. A default Variant is
// just 00.
TEST_F(BuiltinValues, VariantScalarsAndDimensions) {
  OpcUaVariant v;
  EXPECT_EQ(EncodeHex(v), "00");
  dztest::SetBoolean(v, true);
  EXPECT_EQ(EncodeHex(v), "01 01");
  dztest::SetInt32(v, 1);
  EXPECT_EQ(EncodeHex(v), "06 01 00 00 00");
  dztest::SetDouble(v, 1.0);
  EXPECT_EQ(EncodeHex(v), Lower("0B 00 00 00 00 00 00 F0 3F"));
  auto* text = MxNew<OpcUaString>(dztest::UaString("Hi"));
  // Passing true hands the allocated String to the Variant. Without that, LeakCheck would report
  // this block.
  dztest::SetString(v, text, true);  // freed with the Variant
  EXPECT_EQ(EncodeHex(v), Lower("0C 02 00 00 00 48 69"));

  const int32_t m[4] = {1, 2, 3, 4};
  const VariantArray matrix(kOpcUaTypeInt32, Numbers(m), {2, 2});
  // C6 = 0x80 | 0x40 | 6: an Int32 array with dimensions. That is a count of 4, four Int32 values,
  // then a dimension count of 2 and the dimensions 2 and 2.
  const char* multi = "C6 04 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00";
  EXPECT_EQ(EncodeHex(*matrix), Lower(multi));
  OpcUaVariant d;
  ASSERT_EQ(DecodeHex(&d, multi), MX_OK);
  ASSERT_EQ(d.DimensionCount(), 2);
  EXPECT_EQ(*d.Dimensions().At(0), 2u);
  EXPECT_EQ(*d.Dimensions().At(1), 2u);
  // 20 = the 4-byte count + 16 bytes of elements. The trailing dimensions are not part of the raw
  // value.
  EXPECT_EQ(d.RawValueLength(), 20u);

  const VariantArray null(kOpcUaTypeInt32, NullArray());
  // A null array encodes its count as -1.
  EXPECT_EQ(EncodeHex(*null), "86 ff ff ff ff");

  OpcUaVariant s;
  ASSERT_EQ(DecodeHex(&s, "0C 02 00 00 00 48 69"), MX_OK);
  // 6 = a 4-byte length + 2 characters.
  EXPECT_EQ(s.RawValueLength(), 6u);
  EXPECT_STREQ(static_cast<OpcUaString*>(s.Object())->Data(), "Hi");
  OpcUaVariant a;
  ASSERT_EQ(DecodeHex(&a, "8C 02 00 00 00 01 00 00 00 61 02 00 00 00 62 63"), MX_OK);
  // 15 = a 4-byte count + (4 + 1) + (4 + 2) for the two strings.
  EXPECT_EQ(a.RawValueLength(), 15u);
}

// Copies of a decoded Variant point at the source's LocalizedText without owning it. Clearing one
// of them or giving it a new value frees nothing, and deleting the source frees the text once.
TEST_F(BuiltinValues, VariantCopiesShareWithoutOwning) {
  auto* source = MxNew<OpcUaVariant>();
  ASSERT_EQ(DecodeHex(source, "15 03 02 00 00 00 65 6E 02 00 00 00 68 69"), MX_OK);
  OpcUaVariant copy(*source);
  OpcUaVariant assigned;
  assigned = copy;
  EXPECT_EQ(copy.Object(), source->Object());
  EXPECT_FALSE(OpcUaTypeProbe::OwnsValue(copy));
  EXPECT_EQ(EncodeHex(assigned), Lower("15 03 02 00 00 00 65 6E 02 00 00 00 68 69"));
  copy.Clear();  // a borrower frees nothing
  EXPECT_EQ(EncodeHex(*source), Lower("15 03 02 00 00 00 65 6E 02 00 00 00 68 69"));
  dztest::SetInt32(assigned, 1);
  MxDelete(source);  // the owner frees the LocalizedText once
}

std::string Repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(BuiltinValues, NestingIsLimited) {
  // k nested one-element arrays of Variants around an empty one take k + 1 levels
  // (a Variant never holds a Variant as a scalar).
  OpcUaVariant v;
  // 98 is a Variant array (0x80 | 24) with one element. kOpcUaMaxDecodeDepth - 1 wrappers around
  // the empty Variant fit within the limit; one more exceeds it and fails with BadData.
  EXPECT_EQ(DecodeHex(&v, Repeat("98 01 00 00 00 ", int(kOpcUaMaxDecodeDepth) - 1) + "00"), MX_OK);
  EXPECT_EQ((DecodeHex(&v, Repeat("98 01 00 00 00 ", int(kOpcUaMaxDecodeDepth)) + "00")).Word(),
            kOpcUaBadData.Word());
  // 18 is a scalar Variant holding a Variant. The long chain must fail instead of recursing
  // without bound.
  EXPECT_TRUE(MxFailed(DecodeHex(&v, Repeat("18 ", 20000) + "00")));
  OpcUaDiagnosticInfo di;
  EXPECT_EQ(DecodeHex(&di, Repeat("40 ", int(kOpcUaMaxDecodeDepth) - 1) + "00"), MX_OK);
  EXPECT_TRUE(MxFailed(DecodeHex(&di, Repeat("40 ", 20000) + "00")));
  OpcUaDataValue dv;
  // Each 01 17 is a DataValue with the value flag set, whose Variant holds another DataValue (type
  // 23).
  EXPECT_TRUE(MxFailed(DecodeHex(&dv, Repeat("01 17 ", 20000) + "00")));
  // Skipped array elements are bounded as well.
  EXPECT_TRUE(MxFailed(DecodeHex(&v, Repeat("98 01 00 00 00 ", 20000) + "00")));
  // Each skipped DataValue element's mask 01 starts another Variant, so this chain nests through
  // array elements too.
  EXPECT_TRUE(MxFailed(DecodeHex(&v, Repeat("97 01 00 00 00 01 ", 20000) + "00")));
}

// Each input announces a length or count (0x7FFFFFFF or 0x40000000) far beyond the bytes that
// follow it. Because AllocationCount must stay unchanged, every oversized size has to be refused
// before any memory is requested.
TEST_F(BuiltinValues, HostileLengthsAllocateNothing) {
  const char* cases[] = {
      "FF FF FF 7F 00 00",                    // ByteString
  };
  OpcUaByteString bs;
  uint64_t before = MxOsControl::AllocationCount();
  EXPECT_TRUE(MxFailed(DecodeHex(&bs, cases[0])));
  OpcUaArray<OpcUaDataValue> arr;
  EXPECT_TRUE(MxFailed(DecodeHex(&arr, "FF FF FF 7F 00 00 00 00")));
  OpcUaVariant v;
  EXPECT_TRUE(MxFailed(DecodeHex(&v, "8F 01 00 00 00 FF FF FF 7F")));
  OpcUaUInt32Array dims;
  EXPECT_TRUE(MxFailed(DecodeHex(&dims, "00 00 00 40 01 00 00 00")));
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
}

TEST_F(BuiltinValues, AllocationBudgetFollowsTheInput) {
  // 50000 empty DataValues are a legitimate 50004-byte message...
  std::vector<uint8_t> wire(4 + 50000, 0);
  int32_t n = 50000;
  std::memcpy(wire.data(), &n, 4);
  OpcUaArray<OpcUaDataValue> arr;
  uint32_t offset = 0;
  EXPECT_EQ(arr.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
  EXPECT_EQ(arr.Count(), 50000);
  // ...but a context with a smaller budget refuses it before allocating.
  OpcUaDecodeContext ctx;
  // The same input decoded with a 1000-unit budget must fail with BadData without allocating
  // anything, even though it decoded successfully without a context.
  ctx.allocLimit = 1000;
  offset = 0;
  uint64_t before = MxOsControl::AllocationCount();
  EXPECT_EQ((arr.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size()), &ctx)).Word(),
            kOpcUaBadData.Word());
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
}

}  // namespace
