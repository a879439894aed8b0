// Fixed byte vectors of structures: default encodings, canonical encodings that
// round-trip, body-pointer fields, arrays, partial decodes and copy semantics.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "tests/support/opcua_type_probe.h"
#include "tests/support/owned_structure.h"
#include "structures_gen_fill.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

using dztest::Hex;
using dztest::ToHex;

using Owned = dztest::OwnedStructure;

Owned MakeByName(const std::string& name) {
  for (uint32_t i = 0; i < dztest::kStructureClassInfoCount; ++i)
    if (name == dztest::kStructureClasses[i].name) return Owned(dztest::kStructureClasses[i].make());
  ADD_FAILURE() << "no class " << name;
  return nullptr;
}

// The hex of the n-th row of a table for a class.
std::vector<uint8_t> RowBytes(const char* table, const std::string& name, int n = 0) {
  for (const auto& row : dztest::LoadTable(table))
    if (row[0] == name && n-- == 0) return Hex(row[1]);
  ADD_FAILURE() << "no row " << name << " in " << table;
  return {};
}

std::string Encoded(const OpcUaExtensionObject& v) {
  uint32_t size = 0;
  EXPECT_EQ(v.Encode(nullptr, &size, kOpcUaMeasureUnbounded), MX_OK);
  std::vector<uint8_t> out(size);
  uint32_t offset = 0;
  EXPECT_EQ(v.Encode(out.data(), &offset, size), MX_OK);
  EXPECT_EQ(offset, size);
  return ToHex(out);
}

TEST(StructureVectors, DefaultConstructedObjectsEncodeAsTheStandardSays) {
  const int64_t start = MxOsControl::LiveBlocks();
  for (const auto& row : dztest::LoadTable("structures_defaults.txt")) {
    SCOPED_TRACE(row[0] + " (line " + std::to_string(row.line) + ")");
    const std::vector<uint8_t> bytes = Hex(row[1]);
    Owned v = MakeByName(row[0]);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Encoded(*v), ToHex(bytes));
    Owned back = MakeByName(row[0]);
    uint32_t offset = 0;
    EXPECT_EQ(back->Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    EXPECT_EQ(offset, bytes.size());
    EXPECT_EQ(Encoded(*back), ToHex(bytes));
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

TEST(StructureVectors, CanonicalEncodingsRoundTrip) {
  const int64_t start = MxOsControl::LiveBlocks();
  for (const auto& row : dztest::LoadTable("structures_vectors.txt")) {
    SCOPED_TRACE(row[0] + " (line " + std::to_string(row.line) + ")");
    const std::vector<uint8_t> bytes = Hex(row[1]);
    Owned v = MakeByName(row[0]);
    ASSERT_NE(v, nullptr);
    uint32_t offset = 0;
    ASSERT_EQ(v->Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    EXPECT_EQ(offset, bytes.size());
    // A third column gives the written form where it differs from the input.
    EXPECT_EQ(Encoded(*v), ToHex(row.size() > 2 ? Hex(row[2]) : bytes));
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

TEST(StructureVectors, ReadRequestBuiltInCodeEncodesTheStandardBytes) {
  ReadRequest rr;
  ASSERT_EQ(rr.NodesToRead.Resize(1), MX_OK);
  rr.NodesToRead.At(0)->NodeId.SetNumeric(2, 5);
  rr.NodesToRead.At(0)->AttributeId = 13;
  const std::string expected = ToHex(RowBytes("structures_vectors.txt", "ReadRequest"));
  EXPECT_EQ(Encoded(rr), expected);

  // One byte short: the measuring pass fails as well.
  uint32_t offset = 0;
  EXPECT_EQ(rr.Encode(nullptr, &offset, 62), kOpcUaBadData);
  // Room for the RequestHeader only: stops with the offset after it.
  std::vector<uint8_t> out(29);
  offset = 0;
  EXPECT_EQ(rr.Encode(out.data(), &offset, 29), kOpcUaBadData);
  EXPECT_EQ(offset, 29u);
}

TEST(StructureVectors, DecodedFieldsLandInTheirMembers) {
  {
    const std::vector<uint8_t> bytes = RowBytes("structures_vectors.txt", "ReadValueId");
    ReadValueId v;
    uint32_t offset = 0;
    ASSERT_EQ(v.Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    EXPECT_EQ(v.NodeId.NamespaceIndex(), 0);
    EXPECT_EQ(v.NodeId.Numeric(), 85u);
    EXPECT_EQ(v.AttributeId, 13u);
    EXPECT_TRUE(v.IndexRange.IsNull());
    EXPECT_TRUE(v.DataEncoding.IsNull());
  }
  {
    const std::vector<uint8_t> bytes = RowBytes("structures_vectors.txt", "MonitoringParameters", 0);
    MonitoringParameters v;
    uint32_t offset = 0;
    ASSERT_EQ(v.Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    EXPECT_EQ(v.ClientHandle, 7u);
    EXPECT_EQ(v.SamplingInterval, 1000.0);
    auto* filter = dynamic_cast<DataChangeFilter*>(v.Filter.Get());
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->Trigger, 1);
    EXPECT_EQ(filter->DeadbandType, 2u);
    EXPECT_EQ(filter->DeadbandValue, 0.5);
    EXPECT_EQ(v.QueueSize, 10u);
    EXPECT_EQ(v.DiscardOldest, 1);
  }
  {
    const std::vector<uint8_t> bytes = RowBytes("structures_vectors.txt", "MonitoringParameters", 1);
    MonitoringParameters v;
    uint32_t offset = 0;
    ASSERT_EQ(v.Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    EXPECT_EQ(v.Filter.Get(), nullptr);
    EXPECT_EQ(v.DiscardOldest, 2);
  }
}

// The DatagramQos elements are ExtensionObjects, as a standard peer writes them
// (node-opcua encodes one TransmitQosPriorityDataType so, with an empty QosCategory).
TEST(StructureVectors, DatagramQosElementsAreExtensionObjects) {
  const std::vector<uint8_t> bytes =
      Hex("01 0000000000000000 000000 00000000 01000000 0100315d01 05000000 01000000 78 05000000 02000000 6162");
  DatagramWriterGroupTransport2DataType v;
  uint32_t offset = 0;
  ASSERT_EQ(v.Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
  EXPECT_EQ(offset, bytes.size());
  ASSERT_EQ(v.DatagramQos.Count(), 1);
  auto* qos = dynamic_cast<TransmitQosPriorityDataType*>(v.DatagramQos.At(0)->Body());
  ASSERT_NE(qos, nullptr);
  EXPECT_EQ(std::string(qos->PriorityLabel.Data()), "x");
  EXPECT_EQ(v.DiscoveryAnnounceRate, 5u);
  EXPECT_EQ(std::string(v.Topic.Data()), "ab");

  // Our own encoding of such an element carries its encoding id and length.
  DatagramWriterGroupTransport2DataType w;
  ASSERT_EQ(w.DatagramQos.Resize(1), MX_OK);
  TransmitQosPriorityDataType prio;
  EXPECT_EQ(prio.PriorityLabel.AssignCString("x"), MX_OK);
  EXPECT_EQ(w.DatagramQos.At(0)->SetBody(&prio), MX_OK);
  w.MessageRepeatCount = 1;
  w.DiscoveryAnnounceRate = 5;
  EXPECT_EQ(w.Topic.AssignCString("ab"), MX_OK);
  EXPECT_EQ(Encoded(w), ToHex(Hex("01 0000000000000000 000000 FFFFFFFF 01000000 0100315d01 05000000 01000000 78 "
                                   "05000000 02000000 6162")));
}

// A body of no known class is stepped over and leaves the field null. Only
// namespace 0 names the standard's classes: ns=1;i=18815 is not RationalNumber.
TEST(StructureVectors, UnknownBodyIsSteppedOverAndLeavesTheFieldNull) {
  const int64_t start = MxOsControl::LiveBlocks();
  for (const char* id : {"01000F27", "01017F49", "03 0000 01000000 61"}) {
    SCOPED_TRACE(id);
    // ResponseHeader whose AdditionalHeader has that encoding id and an 8-byte body.
    const std::vector<uint8_t> bytes = Hex(std::string("0000000000000000 00000000 00000000 00 00000000 ") + id +
                                           " 01 08000000 FDFFFFFF 04000000");
    ResponseHeader v;
    uint32_t offset = 0;
    ASSERT_EQ(v.Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    EXPECT_EQ(offset, bytes.size());
    EXPECT_EQ(v.AdditionalHeader.Get(), nullptr);
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

// ResponseHeaders nested through AdditionalHeader: structure decoders hand one
// decode context down, so the nesting limit holds across structures and a deep
// chain fails cleanly instead of exhausting the stack.
TEST(StructureVectors, NestingThroughBodyFieldsIsLimited) {
  auto chain = [](int levels) {
    const std::vector<uint8_t> head = Hex("0000000000000000 00000000 00000000 00 00000000");
    std::vector<uint8_t> bytes = head;
    bytes.insert(bytes.end(), {0, 0, 0});  // the innermost AdditionalHeader is null
    for (int i = 0; i < levels; ++i) {
      std::vector<uint8_t> outer = head;
      const uint32_t n = uint32_t(bytes.size());
      outer.insert(outer.end(), {0x01, 0x00, 0x8A, 0x01, 0x01, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 0});
      outer.insert(outer.end(), bytes.begin(), bytes.end());
      bytes.swap(outer);
    }
    return bytes;
  };
  const int64_t start = MxOsControl::LiveBlocks();
  {
    const std::vector<uint8_t> shallow = chain(8);
    ResponseHeader v;
    uint32_t offset = 0;
    ASSERT_EQ(v.Decode(shallow.data(), &offset, uint32_t(shallow.size())), MX_OK);
    EXPECT_EQ(offset, shallow.size());
    EXPECT_EQ(Encoded(v), ToHex(shallow));
    const std::vector<uint8_t> deep = chain(200);
    ResponseHeader w;
    offset = 0;
    EXPECT_EQ(w.Decode(deep.data(), &offset, uint32_t(deep.size())), kOpcUaBadData);
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

TEST(StructureVectors, CutInsideAnInlineFieldStopsAtItsStart) {
  // ReadValueId: NodeId (2 bytes) and 3 of the 4 AttributeId bytes.
  const std::vector<uint8_t> bytes = Hex("00 55 0D 00 00");
  ReadValueId v;
  uint32_t offset = 0;
  EXPECT_EQ(v.Decode(bytes.data(), &offset, uint32_t(bytes.size())), kOpcUaBadData);
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(v.NodeId.Numeric(), 85u);
  // ObjectNode: all of Node, then the EventNotifier byte missing.
  ObjectNode on;
  const std::vector<uint8_t> node = RowBytes("structures_defaults.txt", "ObjectNode");
  ASSERT_EQ(node.size(), 37u);
  offset = 0;
  EXPECT_EQ(on.Decode(node.data(), &offset, 36), kOpcUaBadData);
  EXPECT_EQ(offset, 36u);
}

TEST(StructureVectors, ArrayCountsFromTheWire) {
  struct Case {
    const char* table;
    MxResult result;
    int32_t count;
  };
  // ResponseHeader.StringTable carries the count under test.
  const Case cases[] = {
      {"00000000", MX_OK, 0},
      {"FFFFFFFF", MX_OK, -1},
      {"E8030000", kOpcUaBadData, 0},  // 1000 Strings cannot fit in what is left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::vector<uint8_t> bytes = Hex(std::string("0000000000000000 00000000 00000000 00 ") + c.table + " 000000");
    ResponseHeader v;
    uint32_t offset = 0;
    EXPECT_EQ(v.Decode(bytes.data(), &offset, uint32_t(bytes.size())), c.result);
    if (c.result == MX_OK) {
      EXPECT_EQ(v.StringTable.Count(), c.count);
      EXPECT_TRUE(v.StringTable.IsEmpty());
    }
  }
}

// Copies borrow array elements and share bodies; only the source releases them.
TEST(StructureCopy, CopiesBorrowArraysAndShareBodies) {
  const int64_t start = MxOsControl::LiveBlocks();
  {
    ReadRequest source;
    ASSERT_EQ(source.NodesToRead.Resize(3), MX_OK);
    EXPECT_EQ(source.NodesToRead.At(2)->IndexRange.AssignCString("1:2"), MX_OK);
    RationalNumber body;
    source.RequestHeader.AdditionalHeader.Reset(&body, false);
    source.RequestHeader.AuditEntryId.AssignBorrowed("audit");
    {
      ReadRequest copy(source);
      EXPECT_EQ(copy.NodesToRead.Count(), 3);
      EXPECT_FALSE(copy.NodesToRead.Owns());
      EXPECT_EQ(copy.NodesToRead.Data(), source.NodesToRead.Data());
      EXPECT_EQ(copy.RequestHeader.AdditionalHeader.Get(), &body);
      EXPECT_TRUE(OpcUaTypeProbe::IsBorrowed(copy.RequestHeader.AuditEntryId));
      EXPECT_EQ(copy.RequestHeader.AuditEntryId.Data(), source.RequestHeader.AuditEntryId.Data());
      ReadRequest assigned;
      assigned = source;
      EXPECT_FALSE(assigned.NodesToRead.Owns());
      EXPECT_EQ(assigned.NodesToRead.Data(), source.NodesToRead.Data());
    }
    // The source is intact after its copies are gone.
    EXPECT_TRUE(source.NodesToRead.Owns());
    EXPECT_STREQ(source.NodesToRead.At(2)->IndexRange.Data(), "1:2");
    source.RequestHeader.AdditionalHeader.Reset();
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

// Owned strings, byte strings and identifiers are duplicated: the copy outlives
// the source's own data.
TEST(StructureCopy, OwnedTextsAreDuplicated) {
  const int64_t start = MxOsControl::LiveBlocks();
  {
    auto source = std::make_unique<UserNameIdentityToken>();
    EXPECT_EQ(source->PolicyId.AssignCString("p"), MX_OK);
    const uint8_t secret[] = {1, 2, 3};
    EXPECT_EQ(source->Password.Assign(secret, 3), MX_OK);
    UserNameIdentityToken copy(*source);
    UserNameIdentityToken assigned;
    assigned = *source;
    EXPECT_NE(copy.PolicyId.Data(), source->PolicyId.Data());
    EXPECT_NE(copy.Password.Data(), source->Password.Data());
    EXPECT_NE(assigned.Password.Data(), source->Password.Data());
    const std::string expected = Encoded(*source);
    source.reset();
    EXPECT_EQ(Encoded(copy), expected);
    EXPECT_EQ(Encoded(assigned), expected);
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

}  // namespace
