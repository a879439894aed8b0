// What one answer of a server does to the own client, through the fault proxy against
// both servers: an answer too large for the client ends its request only, a message of
// another secure channel is dropped with a line while the rest of its block is taken,
// a connection that drops is tried again after the retry interval, not at once, and the
// lines of one drop name one code.
#include <atomic>
#include <cstring>
#include <memory>

#include "rt_client_fault_fixture.h"
#include "rt_client_probe.h"

namespace rtserver {
namespace {

class RtClientAnswers : public RtClientFaults {
 protected:
  // The WriteRequests the client sends, counted on the proxy's thread.
  std::shared_ptr<std::atomic<uint32_t>> CountWrites() {
    auto writes = std::make_shared<std::atomic<uint32_t>>(0);
    proxy.SetClientHook([writes](const std::string& m) {
      if (uaedit::EncodingId(m) == WriteRequest::kBinaryEncodingId) ++*writes;
      return false;
    });
    return writes;
  }
};

// Array.Large answers with 160 KB where the client takes 64 KB in one chunk (HEL and
// CreateSession say so). Its read list ends with a bad status and one line naming it, while the
// device's other list is read, a write is applied exactly once and the connection
// stays: no reconnect storm.
TEST_P(RtClientAnswers, AnswerTooLargeEndsItsRequestAndTheRestKeepsWorking) {
  const auto writes = CountWrites();
  CreateClient({{0, OpcUaRtClientPid::NodesPerList, U32(1)}, {0, OpcUaRtClientPid::ReadInterval, U32(200)}});
  const uint32_t large = StatusNode("Array.Large", 8, false);
  const uint32_t v = StatusNode("Scalar.UInt32", 4, true);
  ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
  SetOut(v + 4, Raw<uint32_t>(31337));
  parent->Output()[0] = 0x04;
  ASSERT_TRUE(Reads(v + 12, Raw<uint32_t>(31337)));
  RunFor(2000);
  uint32_t status = 0;
  std::memcpy(&status, In(large + 8, 4).data(), 4);
  EXPECT_NE(status & 0x80000000u, 0u) << std::hex << status;
  EXPECT_EQ(writes->load(), 1u);
  EXPECT_EQ(proxy.Hellos(), 1u);
  EXPECT_TRUE(Lines({"lost"}).empty());
  EXPECT_TRUE(ConnectedBit());
  // One line for the node, however often its list is read again.
  EXPECT_EQ(DeviceLines({"ReadList failed on Node: \"Array.Large\""}).size(), 1u);
  EXPECT_TRUE(DeviceLines({"Nodes not read"}).empty());
  DumpOnFailure();
}

// Array.Large (160 KB) in one read list of the default size with small nodes before
// and after it: the list is halved until Array.Large is read on its own, the others
// are read (the counter counts), only Array.Large is marked bad, and one line names it
// and why, however often it is read again; no line counts the others as not read.
TEST_P(RtClientAnswers, ANodeTooLargeForAnAnswerLeavesTheOthersOfItsListRead) {
  CreateClient({{0, OpcUaRtClientPid::NodesPerList, U32(100)}, {0, OpcUaRtClientPid::ReadInterval, U32(100)}});
  const uint32_t counter = StatusNode("Dynamic.Counter", 4, false);
  const uint32_t setpoint = StatusNode("Scalar.Double", 8, false);
  const uint32_t large = StatusNode("Array.Large", 8, false);
  static const char* kNames[] = {"Boolean", "SByte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "Float"};
  for (const char* n : kNames) NamedNode(std::string("N.") + n, std::string("Scalar.") + n, 8);
  const uint32_t last = StatusNode("Scalar.Byte", 1, false);
  ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
  EXPECT_TRUE(Reads(setpoint + 12, Raw<double>(3.25), 5000));
  EXPECT_TRUE(Reads(last + 12, {200}, 5000));
  uint32_t first = 0;
  ASSERT_TRUE(Until([&] { return std::memcpy(&first, In(counter + 12, 4).data(), 4), first != 0; }, 5000));
  EXPECT_TRUE(Until([&] { return In(counter + 12, 4) != Raw<uint32_t>(first); }, 5000));
  RunFor(1500);  // Array.Large is read again and again
  uint32_t status = 0;
  std::memcpy(&status, In(large + 8, 4).data(), 4);
  EXPECT_TRUE(status == 0x80B90000u || status == 0x80800000u) << std::hex << status;
  for (uint32_t good : {counter, setpoint, last}) EXPECT_EQ(In(good + 8, 4), Raw<uint32_t>(0)) << good;
  const auto lines = DeviceLines({"ReadList failed on Node"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ReadList failed on Node: \"Array.Large\": "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("its value alone is larger than an answer of 65536 bytes may be"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(DeviceLines({"Nodes not read"}).empty());
  EXPECT_EQ(proxy.Hellos(), 1u);
  EXPECT_TRUE(ConnectedBit());
  DumpOnFailure();
}

// Answers in which a message of another secure channel comes first: that message is
// dropped with one line (its repeats counted), the answer behind it is taken, nothing
// times out and the connection stays.
TEST_P(RtClientAnswers, MessageOfAnotherChannelIsDroppedAndTheRestOfItsBlockTaken) {
  CreateClient({{0, OpcUaRtClientPid::ReadInterval, U32(100)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  auto foreign = std::make_shared<std::atomic<int>>(3);
  proxy.SetServerHook([foreign](std::string m) -> std::vector<std::string> {
    if (uaedit::EncodingId(m) != ReadResponse::kBinaryEncodingId || *foreign <= 0) return {m};
    --*foreign;
    std::string other = m;
    const uint32_t channel = uaedit::Get32(m, 8) + 1000;
    std::memcpy(&other[8], &channel, 4);
    return {other + m};  // one send: one block for the client
  });
  ASSERT_TRUE(Until([&] { return *foreign == 0; }, 5000));
  std::memset(parent->Input() + v, 0, 4);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_EQ(Lines({"RtClient", "a message from " + proxy.Url(), "dropped", "0x80220000"}).size(), 1u);
  EXPECT_TRUE(DeviceLines({"Nodes not read"}).empty());
  EXPECT_TRUE(Lines({"lost"}).empty());
  EXPECT_EQ(proxy.Hellos(), 1u);
  DumpOnFailure();
}

// The answer to a write is lost to an ERR that ends the channel: the line of the drop
// and the line of the requests it ended name the same code, and the latter says that
// the write to be repeated may already have been applied. The write is repeated once
// the client operates again.
TEST_P(RtClientAnswers, LinesOfOneDropNameOneCodeAndARepeatedWriteIsSaidToMaybeBeApplied) {
  const auto writes = CountWrites();
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(500)}, {0, OpcUaRtClientPid::ReadInterval, U32(1000)}});
  const uint32_t v = StatusNode("Scalar.UInt32", 4, true);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  auto lose = std::make_shared<std::atomic<bool>>(true);
  proxy.SetServerHook([lose](std::string m) -> std::vector<std::string> {
    if (uaedit::EncodingId(m) != WriteResponse::kBinaryEncodingId || !lose->exchange(false)) return {m};
    const std::string reason = "internal error of the test";
    std::string err = "ERRF";
    for (uint32_t word : {uint32_t(16 + reason.size()), 0x80820000u, uint32_t(reason.size())})
      err.append(reinterpret_cast<const char*>(&word), 4);
    return {err + reason};
  });
  SetOut(v + 4, Raw<uint32_t>(777));
  parent->Output()[0] = 0x04;
  ASSERT_TRUE(Until([&] { return !ConnectedBit(); }, 10000));
  RunFor(200);
  EXPECT_EQ(Lines({"RtClient", "lost", "0x80820000"}).size(), 1u);
  const auto tally = DeviceLines({"Node writes to repeat"});
  ASSERT_EQ(tally.size(), 1u);
  EXPECT_NE(tally[0].find("(errCode 0x80820000)"), std::string::npos) << tally[0];
  EXPECT_NE(tally[0].find("1 Node writes to repeat (a write whose answer was lost may already have been applied) !"),
            std::string::npos)
      << tally[0];
  EXPECT_TRUE(Until([&] { return writes->load() == 2; }, 15000));
  EXPECT_TRUE(Reads(v + 12, Raw<uint32_t>(777)));
  DumpOnFailure();
}

// A server that drops the connection at every attempt is asked again after the retry
// interval, not at once: with a retry interval of 1 s, two more HELs come (however long a
// busy machine takes for the attempts), and over the whole time at most one a second
// after the first.
TEST_P(RtClientAnswers, ADroppedConnectionIsTriedAgainAfterTheRetryInterval) {
  proxy.SetClientHook([](const std::string& m) { return uaedit::EncodingId(m) == ReadRequest::kBinaryEncodingId; });
  CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(1000)}});
  Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return proxy.Cuts() >= 1; }, 10000));
  const uint32_t hellos = proxy.Hellos();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Until([&] { return proxy.Hellos() >= hellos + 2; }, 30000));
  RunFor(1500);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(proxy.Hellos(), hellos + 2);
  EXPECT_LE(proxy.Hellos() - hellos, uint32_t(ms.count() / 1000 + 1));
  DumpOnFailure();
}

INSTANTIATE_TEST_SUITE_P(Servers, RtClientAnswers, ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541),
                         ServerName);

}  // namespace
}  // namespace rtserver
