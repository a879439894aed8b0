// Allocation failures while a connection made by a configuration prepares its
// datasets and messages: each one, from the first allocation of that step to the
// last, parks the connection in its error state with one log line that names the
// buffer, and leaves nothing allocated behind.
#include <set>

#include "connection_fixture.h"

namespace pstest {
namespace {

const char* const kTexts[] = {"Failed allocate data set images.", "Error allocating memory for dataset info.",
                              "Error allocating memory for dataset sequence number.",
                              "Error allocating memory for temporary buffer."};

struct MemoryCase {
  const char* name;
  uint32_t kind;
  const char* connection;  // the connection's groups
};

const MemoryCase kCases[] = {
    {"Publisher", OpcUaPsKind::Publisher,
     R"("writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}])"},
    {"Subscriber", OpcUaPsKind::Subscriber, R"("readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}])"},
};

class ConnectionMemory : public ConnectionTest, public ::testing::WithParamInterface<MemoryCase> {
 protected:
  // Device, configuration and provider; the connection about to build its images.
  COpcUaPubSubConnection* StartUntilImages() {
    const std::string config = R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Mem", "publisherId": 100, "url": "opc.udp://127.0.0.1:)" +
                               std::to_string(FreeLoopbackUdpPort()) + R"(", )" + GetParam().connection + "}]}";
    EXPECT_EQ(Create(Params({{0, OpcUaPsPid::UdpPort, U16(FreeLoopbackUdpPort())}})), 0);
    InstallSymbols(TaskSymbols());
    EXPECT_EQ(Load(config), 0u);
    CreateMappedProvider();
    now += 25000000;
    COpcUaPubSubConnection* c = nullptr;
    EXPECT_TRUE(CycleUntil([&] {
      c = Connection(GetParam().kind);
      return c != nullptr && c->StartupState() == PsStartup::Images;
    })) << ::testing::PrintToString(Log());
    return c;
  }
};

TEST_P(ConnectionMemory, EachFailedAllocationIsNamedOnceAndParksTheConnection) {
  std::set<std::string> seen;
  uint32_t failures = 0;
  for (uint64_t n = 1; n < 64; ++n) {
    SCOPED_TRACE(n);
    COpcUaPubSubConnection* c = StartUntilImages();
    ASSERT_NE(c, nullptr);
    const size_t before = Log().size();
    MxOsControl::FailAllocation(n);
    Cycle();
    MxOsControl::FailAllocation(0);
    if (c->StartupState() != PsStartup::Error) {
      // Past the step's last allocation: the connection goes on to work.
      EXPECT_TRUE(CycleUntil([&] { return c->IsOperational(); })) << ::testing::PrintToString(Log());
      Destroy();
      DestroyProvider();
      break;
    }
    ++failures;
    const std::vector<std::string> all = Log();
    const std::vector<std::string> lines(all.begin() + long(before), all.end());
    int named = 0;
    for (const std::string& line : lines)
      for (const char* text : kTexts)
        if (line.find(text) != std::string::npos) {
          ++named;
          seen.insert(text);
        }
    EXPECT_EQ(named, 1) << ::testing::PrintToString(lines);
    Destroy();
    DestroyProvider();
  }
  EXPECT_GT(failures, 3u);
  // Images, settings, sequence numbers and the codec's block each fail on their own.
  EXPECT_EQ(seen.size(), std::size(kTexts)) << ::testing::PrintToString(seen);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionMemory, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pstest
