// The runtime's queries on a device object: entries by name, locations by handle.
#include <gtest/gtest.h>

#include "symbol_fixture.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

// Fixture that rebuilds the sample table before each test but doesn't install it, so a test can
// query the device both before and after its own download.
class SymbolQueries : public SymbolTest {
 protected:
  void SetUp() override {
    SymbolTest::SetUp();
    // The base SetUp runs first; the table is then replaced with a fresh copy of the sample.
    table = SampleTable();
  }
  dztest::LnkTableBuilder table;
};

TEST_F(SymbolQueries, EntriesByNameAndLocationsByHandle) {
  uint32_t size = 0;
  // Before any download there's no table, so even a known name reports SymbolNotFound.
  EXPECT_EQ(device.GetSymbolEntryByName("MAIN.counter", &size, nullptr), LnkErr::SymbolNotFound);
  ASSERT_EQ(Download(table.Download2(0, 8)), 0u);

  // Static: the stored record; a null buffer asks for the size, a short one is refused.
  const std::vector<uint8_t> counter = table.symbols[0].Bytes();
  EXPECT_EQ(device.GetSymbolEntryByName("MAIN.counter", &size, nullptr), LnkErr::None);
  EXPECT_EQ(size, counter.size());
  // A buffer one byte short of the record is refused with SizeWrong, and size is set back to the
  // length the record needs.
  std::vector<uint8_t> buffer(size - 1);
  size = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(device.GetSymbolEntryByName("MAIN.counter", &size, buffer.data()), LnkErr::SizeWrong);
  EXPECT_EQ(size, counter.size());
  buffer.resize(200);
  size = 200;
  // The lowercase name still finds the record, so name lookup ignores case.
  EXPECT_EQ(device.GetSymbolEntryByName("main.counter", &size, buffer.data()), LnkErr::None);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), counter);
  // Without a name: the whole table.
  EXPECT_EQ(device.GetSymbolEntryByName("", &size, nullptr), LnkErr::None);
  EXPECT_EQ(size, table.SymbolTable().size());
  EXPECT_EQ(device.GetSymbolEntryByName("MAIN.nothing", &size, nullptr), LnkErr::SymbolNotFound);

  // Dynamic, one level: a record built from its data type, the handle given back.
  size = 200;
  // A record for a member of a structured symbol: its first word equals the returned size, and the
  // next three words are kByteGroup, 104 and 8. The name starts at byte 30, and the type name
  // follows the 12-character name and its terminator (30 + 13).
  ASSERT_EQ(device.GetSymbolEntryByName("MAIN.motor.a", &size, buffer.data()), LnkErr::None);
  EXPECT_EQ(HopGetU32(buffer.data()), size);
  EXPECT_EQ(HopGetU32(buffer.data() + 4), kByteGroup);
  EXPECT_EQ(HopGetU32(buffer.data() + 8), 104u);
  EXPECT_EQ(HopGetU32(buffer.data() + 12), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 30), "MAIN.motor.a");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 30 + 13), "ST_Point");
  // Building the entry leaves no dynamic symbol in use; the acquired symbol data must be released.
  CLnkSymbolData* data = device.AcquireSymbolData();
  EXPECT_EQ(data->UsedDynamicSymbols(), 0u);
  data->Release();
  // A plain type has no data-type entry: incompatible.
  EXPECT_EQ(device.GetSymbolEntryByName("MAIN.point.x", &size, nullptr), LnkErr::Incompatible);

  // Type lookup also ignores case; a null name yields the whole type table.
  EXPECT_EQ(device.GetDataTypeEntryByName("st_point", &size, nullptr), LnkErr::None);
  EXPECT_EQ(device.GetDataTypeEntryByName("DINT", &size, nullptr), LnkErr::SymbolNotFound);
  EXPECT_EQ(device.GetDataTypeEntryByName(nullptr, &size, nullptr), LnkErr::None);
  EXPECT_EQ(size, table.TypeTable().size());

  uint32_t location[3] = {};
  EXPECT_EQ(device.GetSymbolLocation(0, location), LnkErr::SymbolNotFound);
  EXPECT_EQ(device.GetSymbolLocation(HandleOf("MAIN.arr"), location), LnkErr::None);
  EXPECT_EQ(location[0], kByteGroup);
  EXPECT_EQ(location[1], 16u);
  EXPECT_EQ(location[2], 20u);
  // Two handles that don't belong to any table symbol fail with different errors.
  EXPECT_EQ(device.GetSymbolLocation(0x01000099, location), LnkErr::OffsetNotServed);
  EXPECT_EQ(device.GetSymbolLocation(0x01800003, location), LnkErr::SymbolNotFound);
  // A handle obtained through a HandleByName request, for a name ending in '^', also resolves to a
  // location.
  msgtest::Event e = Request("RW", LnkGroup::HandleByName, 0, 4, {'M', 'A', 'I', 'N', '.', 'p', 'I', 'n', 't', '^', 0});
  ASSERT_EQ(e.result, 0u);
  EXPECT_EQ(device.GetSymbolLocation(HopGetU32(e.data.data()), location), LnkErr::None);
  EXPECT_EQ(location[0], 0xF014u);
  EXPECT_EQ(location[1], 0u);
  EXPECT_EQ(location[2], 2u);
}

}  // namespace
}  // namespace symtest
