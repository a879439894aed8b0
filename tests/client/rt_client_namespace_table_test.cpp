// The own client's namespace table parameter: the blocks it takes as entry records,
// the ones it refuses (and logs), through the parameter list of the object's creation
// and through SetObjPara on the running object.
#include "os/mx_os_control.h"
#include "tests/client/rt_client_fixture.h"
#include "tests/support/table.h"
#include "rt_client_probe.h"

namespace rttest {
namespace {

constexpr uint32_t kSizeWrong = 0x98110705u;
const char* const kOld = "urn:old";

class RtNamespaceTableTest : public RtClientTest {
 protected:
  MxResult Set(const Bytes& block) {
    return obj->SetObjPara(OpcUaRtClientPid::NamespaceTable, uint32_t(block.size()), block.data(), 0);
  }
  // The kept entries in the table file's form.
  std::string Kept() {
    std::string out;
    for (uint32_t i = 0; i < RtClientProbe::NamespaceTableCount(client); ++i) {
      const OpcUaNamespaceEntry* e = RtClientProbe::NamespaceTableEntry(client, i);
      EXPECT_EQ(e->position, i);
      EXPECT_EQ(e->serverIndex, 0xFFFFFFFFu);
      EXPECT_EQ(e->text[e->length], '\0');
      if (i != 0) out += ';';
      out += e->length == 0 ? "(empty)" : dztest::ToHex(reinterpret_cast<const uint8_t*>(e->text), e->length);
    }
    return out.empty() ? "-" : out;
  }
  std::vector<std::string> ServerLog() {
    std::vector<std::string> out;
    for (const auto& e : rt->Server().LogEntries()) out.push_back(e.text);
    return out;
  }
  size_t LoggedWith(const std::string& part) {
    size_t n = 0;
    for (const auto& line : ServerLog()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(RtNamespaceTableTest, BlocksAreKeptAsEntryRecordsOrRefusedWithTheirReason) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::NamespaceTable, Cat({U32(1), U32(7), Text(kOld)})}})), MX_OK);
  const std::string old = dztest::ToHex(reinterpret_cast<const uint8_t*>(kOld), 7);
  for (const auto& row : dztest::LoadTable("rt_client_namespace_table.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    const Bytes block = dztest::Hex(row[0]);
    const uint32_t result = uint32_t(dztest::Int(row[1]));
    if (result != 0) {
      ASSERT_EQ(Set(Cat({U32(1), U32(7), Text(kOld)})), MX_OK);
    }
    rt->Server().ClearLog();
    EXPECT_EQ(Set(block).Word(), result);
    EXPECT_EQ(Kept(), row[2]);
    if (result == 0) {
      EXPECT_TRUE(ServerLog().empty());
      continue;
    }
    const std::vector<std::string> log = ServerLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Namespace table refused ('RtClient' OID 0x03130400): " + row[3]), std::string::npos)
        << log[0];
    EXPECT_NE(log[0].find("LEN = " + std::to_string(block.size()) + ")"), std::string::npos) << log[0];
  }
  // Set only.
  uint32_t length = 64;
  uint8_t buffer[64];
  void* p = buffer;
  EXPECT_EQ(obj->GetObjPara(OpcUaRtClientPid::NamespaceTable, &length, &p, 0).Word(), 0x98110703u);
}

TEST_F(RtNamespaceTableTest, ProjectParameterListKeepsTheTableThroughTheStatesOrFailsAtItsPosition) {
  // Written by the project before the other parameters, and kept up to OP.
  const Bytes table = Cat({U32(2), U32(28), Text("http://opcfoundation.org/UA/"), U32(16), Text("urn:morlane:demo")});
  std::vector<mxrt::ParamSpec> params = {{0, OpcUaRtClientPid::NamespaceTable, table}};
  for (const auto& p : Params()) params.push_back(p);
  ASSERT_EQ(Create(params), MX_OK);
  ASSERT_EQ(RtClientProbe::NamespaceTableCount(client), 2u);
  EXPECT_STREQ(RtClientProbe::NamespaceTableEntry(client, 1)->text, "urn:morlane:demo");
  EXPECT_EQ(RtClientProbe::NamespaceTableEntry(client, 1)->length, 16u);
  // The client's own work does not use it: the namespaces it works with are the server's.
  session.connected = true;
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitNamespaces));
  EXPECT_EQ(RtClientProbe::NamespaceTableEntry(client, 1)->serverIndex, 0xFFFFFFFFu);
  Destroy();

  // A refused table stops the creation, which reports the parameter's position (third).
  rt->Server().ClearLog();
  Bytes cut = table;
  cut.resize(cut.size() - 1);
  EXPECT_EQ(Create(Params({{0, OpcUaRtClientPid::NamespaceTable, cut}}), kMxStatePreop).Word(),
            kSizeWrong | 0x3000u);
  EXPECT_EQ(LoggedWith("Namespace table refused ('RtClient' OID 0x03130400): URI past the end (entry 1, LEN = 55)"),
            1u);
  EXPECT_EQ(LoggedWith("PID = 0x03130007, LEN = 55"), 1u);
}

TEST_F(RtNamespaceTableTest, NoMemoryKeepsTheTableSetBefore) {
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  const Bytes table = Cat({U32(2), U32(3), Text("abc"), U32(2), Text("de")});
  ASSERT_EQ(Set(Cat({U32(1), U32(7), Text(kOld)})), MX_OK);
  // The records and their URIs are one block.
  MxOsControl::FailAllocation(1);
  EXPECT_EQ(Set(table).Word(), 0x9811070Au);
  MxOsControl::FailAllocation(0);
  ASSERT_EQ(RtClientProbe::NamespaceTableCount(client), 1u);
  EXPECT_STREQ(RtClientProbe::NamespaceTableEntry(client, 0)->text, kOld);
  ASSERT_EQ(Set(table), MX_OK);
  EXPECT_EQ(RtClientProbe::NamespaceTableCount(client), 2u);
}

// A table is bounded by the namespace indexes a NodeId can carry: 65536 empty entries
// are one allocation of the records with their terminators, one more entry is refused
// before anything is allocated.
TEST_F(RtNamespaceTableTest, TableIsBoundedByTheNamespaceIndexesAndTakesOneBlock) {
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  Bytes table = U32(65536);
  table.resize(4 + 4 * 65536, 0);
  const int64_t blocks = MxOsControl::LiveBlocks();
  const uint64_t bytes = MxOsControl::AllocatedBytes();
  ASSERT_EQ(Set(table), MX_OK);
  EXPECT_EQ(RtClientProbe::NamespaceTableCount(client), 65536u);
  EXPECT_EQ(MxOsControl::LiveBlocks(), blocks + 1);
  EXPECT_EQ(MxOsControl::AllocatedBytes() - bytes, 65536u * (sizeof(OpcUaNamespaceEntry) + 1));
  EXPECT_EQ(RtClientProbe::NamespaceTableEntry(client, 65535)->length, 0u);
  rt->Server().ClearLog();
  table = U32(65537);
  table.resize(4 + 4 * 65537, 0);
  const uint64_t before = MxOsControl::AllocationCount();
  EXPECT_EQ(Set(table).Word(), kSizeWrong);
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
  EXPECT_EQ(LoggedWith("more entries than namespace indexes (entry 0, LEN = 262152)"), 1u);
  EXPECT_EQ(RtClientProbe::NamespaceTableCount(client), 65536u);
}

TEST_F(RtNamespaceTableTest, TheSameRefusalAgainIsCountedAndLoggedOnceAMinute) {
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  rt->Server().ClearLog();
  const Bytes bad = {2, 0, 0};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Set(bad).Word(), kSizeWrong);
  EXPECT_EQ(LoggedWith("Namespace table refused"), 1u);
  Advance(61000);
  EXPECT_EQ(Set(bad).Word(), kSizeWrong);
  EXPECT_EQ(
      LoggedWith(
          "shorter than its count (entry 0, LEN = 3), hr = 0x98110705 (size wrong) (3 times since the last report)"),
      1u);
  // Another fault is logged at once.
  EXPECT_EQ(Set({1, 0, 0, 0, 9, 0, 0, 0}).Word(), kSizeWrong);
  EXPECT_EQ(LoggedWith("URI past the end (entry 0, LEN = 8)"), 1u);
}

}  // namespace
}  // namespace rttest
