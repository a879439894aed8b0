// The default project's PubSub configuration file with a count or a length one less:
// a structure body whose fields then end short of its length is refused where they
// end (a connection, a group or the digits of a port would be dropped unseen), and
// nowhere is a file read that leaves bytes of it unread.
#include <fstream>
#include <iterator>

#include "opcua/types/generated/opcua_structures.h"
#include "pubsub_fixture.h"
#include "table.h"

namespace pstest {
namespace {

Bytes LoopbackFile() {
  std::ifstream in(DZ_SOURCE_DIR "/projects/pubsub-loopback.uabin", std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every Int32 of the file that could be a count or a length (1 to the file's size),
// one less: the decode refuses it, or ends before the file's end (the device refuses
// the bytes behind it), or reads a file that encodes again to its whole size, so that
// no byte of it was skipped.
TEST(DefaultProjectConfiguration, EveryCountOneLessIsRefusedOrReadWhole) {
  const Bytes file = LoopbackFile();
  ASSERT_GT(file.size(), 1000u);
  int refused = 0;
  for (uint32_t at = 0; at + 4 <= file.size(); ++at) {
    const uint32_t count = Get32(file.data() + at);
    if (count == 0 || count > file.size()) continue;
    Bytes changed = file;
    const uint32_t less = count - 1;
    std::memcpy(changed.data() + at, &less, 4);
    UABinaryFileDataType decoded;
    uint32_t offset = 0;
    if (MxFailed(OpcUaDecodeStructure(&decoded, changed.data(), &offset, uint32_t(changed.size()))) ||
        offset != changed.size()) {
      ++refused;
      continue;
    }
    uint32_t size = 0;
    EXPECT_EQ(decoded.Encode(nullptr, &size, kOpcUaMeasureUnbounded), MX_OK);
    EXPECT_EQ(size, changed.size()) << "the Int32 at byte " << at << " (" << count << ") one less is read, but "
                                    << changed.size() - size << " bytes of the file are skipped";
  }
  // Most of them are the counts and lengths of the file's structures (145 today).
  EXPECT_GT(refused, 100);
}

class DamagedCounts : public PubSubDeviceTest {};

// At each structure boundary whose count or length one less used to be taken, the
// device says which structure ends short of its body and where, and applies nothing;
// the file as it is applies.
TEST_F(DamagedCounts, AtEachStructureBoundaryTheDeviceNamesTheShortBody) {
  ASSERT_EQ(Create(Params()), MX_OK);
  const Bytes file = LoopbackFile();
  for (const auto& row : dztest::LoadTable("config_counts_one_less.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    const uint32_t at = static_cast<uint32_t>(dztest::Int(row[1]));
    ASSERT_LT(at, file.size());
    ASSERT_EQ(file[at], static_cast<uint8_t>(dztest::Int(row[2]))) << "the file changed: write the table again";
    Bytes changed = file;
    changed[at] = static_cast<uint8_t>(file[at] - 1);
    rt->Server().ClearLog();
    EXPECT_EQ(Result(Write(OpcUaPsGroup::Configuration, 0, changed, 20)), 0x706u);
    EXPECT_EQ(Count("PubSub configuration refused: " + row[3]), 1) << ::testing::PrintToString(Log());
    EXPECT_TRUE(ReadData(Read(OpcUaPsGroup::Configuration, 0, 65536)).empty());
  }
  EXPECT_EQ(Result(Write(OpcUaPsGroup::Configuration, 0, file, 20)), 0u);
}

class UnknownBodies : public PubSubDeviceTest {};

// The decoder skips a structure body of a type it does not know. Where that leaves a
// member empty that the configuration cannot work without (a dataset's source or a
// reader's targets when they have fields, the broker queue of an MQTT writer group),
// the device refuses the configuration naming the member and the type, and applies
// nothing.
TEST_F(UnknownBodies, AMemberTheConfigurationNeedsIsRefusedNamingItsType) {
  ASSERT_EQ(Create(Params()), MX_OK);
  const Bytes file = LoopbackFile();
  const struct {
    const char* what;
    uint32_t at;     // the numeric encoding id of the member's body (offsets follow the file)
    uint16_t known;  // the id there now
    const char* line;
  } cases[] = {
      {"the source of published dataset 0", 225, 15679,
       "PubSub configuration refused: the DataSetSource of published dataset 0 ('"},
      {"the targets of a dataset reader", 1144, 15712, "PubSub configuration refused: the SubscribedDataSet of dataset reader 0 ('"},
      {"the broker transport of an MQTT JSON writer group", 2123, 15727,
       "PubSub configuration refused: the TransportSettings (broker queue) of writer group 0 of MQTT connection "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.at + 1u, file.size());
    ASSERT_EQ(uint32_t(file[c.at]) | uint32_t(file[c.at + 1]) << 8, c.known) << "the file changed: write the offsets again";
    Bytes changed = file;
    changed[c.at] = 0xE8;  // i=65000, a type nobody knows
    changed[c.at + 1] = 0xFD;
    rt->Server().ClearLog();
    EXPECT_EQ(Result(Write(OpcUaPsGroup::Configuration, 0, changed, 20)), 0x706u);
    EXPECT_EQ(Count(c.line), 1) << ::testing::PrintToString(Log());
    EXPECT_EQ(Count("is of an unknown structure type (encoding id i=65000); the configuration cannot work without it."), 1);
    EXPECT_TRUE(ReadData(Read(OpcUaPsGroup::Configuration, 0, 65536)).empty());
  }
  // The healthy neighbour: the file as it is.
  rt->Server().ClearLog();
  EXPECT_EQ(Result(Write(OpcUaPsGroup::Configuration, 0, file, 20)), 0u);
  EXPECT_EQ(Count("PubSub configuration refused"), 0) << ::testing::PrintToString(Log());
}

}  // namespace
}  // namespace pstest
