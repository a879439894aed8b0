// Decoded arrays of structures leave out the destructor pass while no element holds
// anything to release (everything in the decode's arena); an element that owns
// memory, from the decode or given to it later, must still be released.
#include <string>
#include <vector>

#include "array_reach.h"
#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "tests/support/variant_builders.h"

using namespace array_reach;
using namespace builtin_test;

namespace {

class StructureArrayRelease : public LeakCheck {};

std::vector<uint8_t> ReadRequestWire() {
  ReadRequest request;
  EXPECT_EQ(request.NodesToRead.Resize(3), MX_OK);
  ReadValueId* ids = request.NodesToRead.Data();
  EXPECT_EQ(dztest::SetString(ids[0].NodeId, 2, "Line1.Motor.Speed"), MX_OK);
  ids[0].AttributeId = 13;
  ids[1].NodeId.SetNumeric(3, 4711);
  ids[1].AttributeId = 13;
  EXPECT_EQ(ids[1].IndexRange.AssignCString("1:2"), MX_OK);
  EXPECT_EQ(dztest::SetString(ids[2].NodeId, 2, "Line1.Motor.Torque"), MX_OK);
  ids[2].AttributeId = 13;
  EXPECT_EQ(ids[2].DataEncoding.AssignCString("Default Binary"), MX_OK);
  std::vector<uint8_t> wire;
  EXPECT_EQ(EncodeToVector(request, &wire), MX_OK);
  return wire;
}

TEST_F(StructureArrayRelease, ArenaElementsNeedNoDestructorPassUntilOneIsHandedOut) {
  const std::vector<uint8_t> wire = ReadRequestWire();
  for (Reach how : kEveryReach) {
    SCOPED_TRACE(int(how));
    const int64_t before = MxOsControl::LiveBlocks();
    {
      OpcUaArray<ReadValueId> borrower;
      ReadRequest request;
      uint32_t offset = 0;
      ASSERT_EQ(request.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
      ASSERT_EQ(request.NodesToRead.Count(), 3);
      EXPECT_TRUE(request.NodesToRead.HoldsNothingToRelease());
      ReadValueId* e = Reached(request.NodesToRead, how, &borrower);
      EXPECT_FALSE(request.NodesToRead.HoldsNothingToRelease());
      // Owned text given after the decode: released with the request.
      ASSERT_EQ(e->IndexRange.AssignCString("0:9"), MX_OK);
      ASSERT_EQ(dztest::SetString(e->NodeId, 5, "given later"), MX_OK);
      EXPECT_FALSE(e->HoldsNothingToRelease());
      EXPECT_GT(MxOsControl::LiveBlocks(), before + 2);
    }
    EXPECT_EQ(MxOsControl::LiveBlocks(), before);
  }
}

// Without an arena (an array decoded on its own, or an arena that could not be
// made) the elements own their text and the destructor pass stays.
TEST_F(StructureArrayRelease, ElementsOwningTheirTextAreReleased) {
  const std::vector<uint8_t> wire = ReadRequestWire();
  ReadRequest probe;
  uint32_t start = 0;
  ASSERT_EQ(probe.RequestHeader.Decode(wire.data(), &start, uint32_t(wire.size())), MX_OK);
  start += 12;  // MaxAge, TimestampsToReturn: the array follows
  {
    OpcUaArray<ReadValueId> values;
    uint32_t offset = start;
    ASSERT_EQ(values.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    EXPECT_EQ(offset, wire.size());
    EXPECT_FALSE(values.HoldsNothingToRelease());
  }
  // Each allocation of a top-level decode failing in turn.
  for (int fail = 1; fail < 12; ++fail) {
    SCOPED_TRACE(fail);
    ReadRequest request;
    MxOsControl::FailAllocation(fail);
    uint32_t offset = 0;
    const MxResult r = request.Decode(wire.data(), &offset, uint32_t(wire.size()));
    MxOsControl::FailAllocation(0);
    EXPECT_TRUE(r == MX_OK || r == kOpcUaNoMemory) << std::hex << r;
  }
}

// Arrays inside elements: a nested array in the arena that holds nothing keeps its
// element bare; owned nested blocks (no arena) are released.
TEST_F(StructureArrayRelease, NestedArraysDecideForTheirElement) {
  struct Case {
    const char* name;
    bool withProperty;
    bool textValue;
    bool bareInArena;
  } cases[] = {
      {"dimensions, no properties", false, false, true},
      {"a property with an Int32 value", true, false, true},
      {"a property with a String value object", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSetMetaDataType meta;
    ASSERT_EQ(meta.Fields.Resize(2), MX_OK);
    for (int i = 0; i < 2; ++i) {
      FieldMetaData& f = meta.Fields.Data()[i];
      ASSERT_EQ(f.Name.AssignCString(i == 0 ? "Speed" : "Torque"), MX_OK);
      f.DataType.SetNumeric(0, 11);
      f.ValueRank = 2;
      ASSERT_EQ(f.ArrayDimensions.Resize(2), MX_OK);
      f.ArrayDimensions.Data()[0] = 2;
      f.ArrayDimensions.Data()[1] = 3;
      if (c.withProperty) {
        ASSERT_EQ(f.Properties.Resize(1), MX_OK);
        KeyValuePair& p = f.Properties.Data()[0];
        ASSERT_EQ(p.Key.AssignCString("Unit"), MX_OK);
        if (c.textValue) {
          dztest::SetString(p.Value, MxNew<OpcUaString>(dztest::UaString("rpm")), true);
        } else {
          dztest::SetInt32(p.Value, 7);
        }
      }
    }
    std::vector<uint8_t> wire;
    ASSERT_EQ(EncodeToVector(meta, &wire), MX_OK);

    DataSetMetaDataType decoded;
    uint32_t offset = 0;
    ASSERT_EQ(decoded.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    EXPECT_EQ(decoded.Fields.HoldsNothingToRelease(), c.bareInArena);
    std::vector<uint8_t> again;
    ASSERT_EQ(EncodeToVector(decoded, &again), MX_OK);
    EXPECT_EQ(again, wire);

    // The same fields decoded as an array of their own: everything owned.
    OpcUaArray<FieldMetaData> fields;
    std::vector<uint8_t> fieldWire;
    ASSERT_EQ(EncodeToVector(meta.Fields, &fieldWire), MX_OK);
    offset = 0;
    ASSERT_EQ(fields.Decode(fieldWire.data(), &offset, uint32_t(fieldWire.size())), MX_OK);
    EXPECT_FALSE(fields.HoldsNothingToRelease());
  }
}

}  // namespace
