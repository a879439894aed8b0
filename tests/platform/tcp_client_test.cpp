// The TCP client stand-in against plain loopback sockets of the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gated_name_server.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "runtime/tcp_client.h"
#include "tests/support/result_print.h"

namespace {

// Records what Poll reports; keeps the last keepTail bytes of each delivery as
// unconsumed (held) to exercise the receive record.
class Recorder : public ITcpClientCallback {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void** out) override {
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  void OnReceive(const uint8_t* data, uint32_t length) override {
    deliveries.push_back(std::string(reinterpret_cast<const char*>(data), length));
    if (record != nullptr) {
      uint32_t keep = length < keepTail ? length : keepTail;
      consumed.append(reinterpret_cast<const char*>(data), length - keep);
      std::memmove(record->data, data + length - keep, keep);
      record->held = keep;
    }
  }
  void OnConnected() override { ++connected; }
  void OnDisconnected() override { ++disconnected; }

  TcpReceiveRecord* record = nullptr;
  uint32_t keepTail = 0;
  std::vector<std::string> deliveries;
  std::string consumed;
  int connected = 0;
  int disconnected = 0;
};

class Listener {
 public:
  explicit Listener(int backlog = 4) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_fd, backlog);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (m_peer >= 0) close(m_peer);
    close(m_fd);
  }
  bool Accept() {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    m_peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return m_peer >= 0;
  }
  void Send(const std::string& s) { ASSERT_EQ(send(m_peer, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  std::string Receive(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      pollfd p{m_peer, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t got = recv(m_peer, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  void ClosePeer() {
    close(m_peer);
    m_peer = -1;
  }
  uint16_t Port() const { return m_port; }
  int Peer() const { return m_peer; }

 private:
  int m_fd = -1;
  int m_peer = -1;
  uint16_t m_port = 0;
};

class TcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    void* out = nullptr;
    ASSERT_EQ(CreateTcpClientObject(MxIids::TcpClient, &out), MX_OK);
    m_client = static_cast<ITcpClient*>(out);
    m_record.capacity = sizeof m_buffer;
    m_record.data = m_buffer;
    m_recorder.record = &m_record;
  }
  void TearDown() override {
    if (m_client != nullptr) m_client->Release();
    MxOsControl::SetClock(nullptr, nullptr);
  }
  // Polls until pred holds, at most 10 s. Every Poll answers 0 but the one that reports
  // a failed attempt, whose reason is kept.
  template <typename Pred>
  bool PollUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      const int before = m_recorder.disconnected;
      const MxResult r = m_client->Poll(&m_recorder, &m_record);
      if (m_recorder.disconnected != before) m_failure = r;
      else EXPECT_EQ(r, MX_OK);
      if (!pred()) usleep(1000);
    }
    return pred();
  }
  void ConnectTo(Listener& l) {
    ASSERT_EQ(m_client->SetRemoteAddress("127.0.0.1", l.Port()), MX_OK);
    ASSERT_EQ(m_client->Connect(1000), MX_OK);
    ASSERT_TRUE(l.Accept());
    ASSERT_TRUE(PollUntil([&] { return m_recorder.connected == 1; }));
  }

  ITcpClient* m_client = nullptr;
  MxResult m_failure = MX_OK;  // what the Poll that reported the last disconnection returned
  Recorder m_recorder;
  TcpReceiveRecord m_record;
  uint8_t m_buffer[64];
};

TEST_F(TcpClient, ConnectsSendsReceivesAndReportsThePeerClosing) {
  Listener l;
  ConnectTo(l);
  EXPECT_EQ(m_client->Connect(1000), MX_E_INVALID_STATE);
  ASSERT_EQ(m_client->Send(reinterpret_cast<const uint8_t*>("hello"), 5, 0), MX_OK);
  EXPECT_EQ(l.Receive(5), "hello");

  // What the owner keeps stays at the start of its buffer and new bytes follow it.
  m_recorder.keepTail = 3;
  l.Send("abcdef");
  ASSERT_TRUE(PollUntil([&] { return m_recorder.deliveries.size() == 1; }));
  l.Send("gh");
  ASSERT_TRUE(PollUntil([&] { return m_recorder.deliveries.size() == 2; }));
  EXPECT_EQ(m_recorder.deliveries[0], "abcdef");
  EXPECT_EQ(m_recorder.deliveries[1], "defgh");
  EXPECT_EQ(m_recorder.consumed, "abcde");
  EXPECT_EQ(m_record.held, 3u);

  l.ClosePeer();
  ASSERT_TRUE(PollUntil([&] { return m_recorder.disconnected == 1; }));
  EXPECT_EQ(m_client->Send(reinterpret_cast<const uint8_t*>("x"), 1, 0), MX_E_NOT_READY);
}

TEST_F(TcpClient, AFullReceiveRecordIsNotReadInto) {
  Listener l;
  ConnectTo(l);
  m_record.held = m_record.capacity;
  l.Send("late");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(m_client->Poll(&m_recorder, &m_record), MX_OK);
  EXPECT_TRUE(m_recorder.deliveries.empty());
  m_record.held = 0;
  ASSERT_TRUE(PollUntil([&] { return !m_recorder.deliveries.empty(); }));
  EXPECT_EQ(m_recorder.deliveries[0], "late");
}

TEST_F(TcpClient, ARefusedConnectIsReportedAsDisconnected) {
  uint16_t port;
  {
    Listener l;  // a port that was free a moment ago and is closed again
    port = l.Port();
  }
  ASSERT_EQ(m_client->SetRemoteAddress("127.0.0.1", port), MX_OK);
  ASSERT_EQ(m_client->Connect(1000), MX_OK);
  ASSERT_TRUE(PollUntil([&] { return m_recorder.disconnected == 1; }));
  EXPECT_EQ(m_recorder.connected, 0);
  EXPECT_EQ(m_failure, MX_E_FAIL);
  // And a new attempt may start.
  EXPECT_EQ(m_client->Connect(1000), MX_OK);
  ASSERT_TRUE(PollUntil([&] { return m_recorder.disconnected == 2; }));
  EXPECT_EQ(m_failure, MX_E_FAIL);
}

TEST_F(TcpClient, AConnectThatHangsEndsAtItsTimeout) {
  // A listener whose accept queue is full leaves further connects pending.
  Listener l(0);
  int fillers[4];
  for (int& f : fillers) {
    f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.Port());
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  static int64_t now;
  OsQuerySystemTime(&now);
  MxOsControl::SetClock([](void*) { return now; }, nullptr);
  ASSERT_EQ(m_client->SetRemoteAddress("127.0.0.1", l.Port()), MX_OK);
  ASSERT_EQ(m_client->Connect(200), MX_OK);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m_client->Poll(&m_recorder, &m_record), MX_OK);
  ASSERT_EQ(m_recorder.connected, 0);
  EXPECT_EQ(m_recorder.disconnected, 0);
  now += 201 * 10000;
  EXPECT_EQ(m_client->Poll(&m_recorder, &m_record), MX_E_TIMEOUT);
  EXPECT_EQ(m_recorder.disconnected, 1);
  for (int f : fillers) close(f);
}

// Host names are looked up on a thread of the TCP object, never in Connect or Poll: a
// name server that takes its time holds no caller (the test's name server holds every
// look-up until it is opened, so a Connect or Poll that waited for one would not come
// back). The attempt goes on from the address found; a name that is not known ends it
// with MX_E_NOT_FOUND; a look-up that outlasts the attempt's time ends it with
// MX_E_TIMEOUT and is taken up again by the next attempt at that name instead of a
// second look-up.
class TcpClientNames : public TcpClient {
 protected:
  dztest::GatedNameServer m_names{"peer.test"};
};

TEST_F(TcpClientNames, ASlowLookUpHoldsNoCallerAndItsAddressIsConnected) {
  Listener l;
  ASSERT_EQ(m_client->SetRemoteAddress("peer.test", l.Port()), MX_OK);
  ASSERT_EQ(m_client->Connect(5000), MX_OK);
  // The look-up waits at the name server; Poll goes on answering meanwhile.
  ASSERT_TRUE(PollUntil([&] { return m_names.Waiting(); }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(m_client->Poll(&m_recorder, &m_record), MX_OK);
  EXPECT_TRUE(m_names.Waiting());
  EXPECT_EQ(m_recorder.connected, 0);
  EXPECT_EQ(m_recorder.disconnected, 0);
  m_names.Open();
  ASSERT_TRUE(PollUntil([&] { return m_recorder.connected == 1; }));
  EXPECT_TRUE(l.Accept());
  EXPECT_EQ(m_names.Lookups(), 1);
}

TEST_F(TcpClientNames, ANameThatIsNotKnownEndsTheAttemptSayingSo) {
  m_names.Open();
  ASSERT_EQ(m_client->SetRemoteAddress("nowhere.test", 4840), MX_OK);
  ASSERT_EQ(m_client->Connect(5000), MX_OK);
  ASSERT_TRUE(PollUntil([&] { return m_recorder.disconnected == 1; }));
  EXPECT_EQ(m_failure, MX_E_NOT_FOUND);
  EXPECT_EQ(m_recorder.connected, 0);
}

// The look-up is still waiting at the name server when the first attempt's 100 ms are up
// (on the attempt's clock, which the test moves).
TEST_F(TcpClientNames, ALookUpThatOutlastsTheAttemptIsTakenUpByTheNext) {
  Listener l;
  static int64_t now;
  OsQuerySystemTime(&now);
  MxOsControl::SetClock([](void*) { return now; }, nullptr);
  ASSERT_EQ(m_client->SetRemoteAddress("peer.test", l.Port()), MX_OK);
  ASSERT_EQ(m_client->Connect(100), MX_OK);
  ASSERT_TRUE(PollUntil([&] { return m_names.Waiting(); }));
  EXPECT_EQ(m_recorder.disconnected, 0);
  now += 101 * 10000;
  ASSERT_TRUE(PollUntil([&] { return m_recorder.disconnected == 1; }));
  EXPECT_EQ(m_failure, MX_E_TIMEOUT);
  ASSERT_TRUE(m_names.Waiting());
  ASSERT_EQ(m_client->Connect(5000), MX_OK);
  m_names.Open();
  ASSERT_TRUE(PollUntil([&] { return m_recorder.connected == 1; }));
  EXPECT_EQ(m_names.Lookups(), 1);
  EXPECT_TRUE(l.Accept());
}

// Numeric addresses, IPv6 among them, need no look-up at all.
TEST_F(TcpClientNames, NumericAddressesAreNotLookedUp) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(m_client->SetRemoteAddress("::1", ntohs(a.sin6_port)), MX_OK);
  ASSERT_EQ(m_client->Connect(1000), MX_OK);
  EXPECT_TRUE(PollUntil([&] { return m_recorder.connected == 1; }));
  close(fd);
  EXPECT_EQ(m_names.Lookups(), 0);
}

TEST_F(TcpClient, BytesTheSocketCannotTakeAreKeptAndFlushedInOrder) {
  Listener l;
  ConnectTo(l);
  // The peer does not read: sends fill the socket, then the keep buffer, then fail.
  std::vector<uint8_t> chunk(16384);
  uint64_t accepted = 0;
  uint8_t next = 0;
  MxResult r = MX_OK;
  for (int i = 0; i < 2000 && r == MX_OK; ++i) {
    for (auto& b : chunk) b = next++;
    r = m_client->Send(chunk.data(), uint32_t(chunk.size()), 0);
    if (r == MX_OK) accepted += chunk.size();
    else next = uint8_t(next - chunk.size());  // refused whole: the pattern resumes
  }
  ASSERT_EQ(r, MX_E_SIZE);
  // Now the peer drains while Poll flushes; every accepted byte arrives in order.
  std::string got;
  for (int i = 0; i < 5000 && got.size() < accepted; ++i) {
    EXPECT_EQ(m_client->Poll(&m_recorder, &m_record), MX_OK);
    got += l.Receive(std::min<uint64_t>(65536, accepted - got.size()));
  }
  ASSERT_EQ(got.size(), accepted);
  for (size_t i = 0; i < got.size(); ++i)
    if (uint8_t(got[i]) != uint8_t(i)) FAIL() << "byte " << i;
  EXPECT_EQ(m_recorder.disconnected, 0);
}

TEST_F(TcpClient, DisconnectIsImmediateAndNotReported) {
  Listener l;
  ConnectTo(l);
  EXPECT_EQ(m_client->Disconnect(), MX_OK);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m_client->Poll(&m_recorder, &m_record), MX_OK);
  EXPECT_EQ(m_recorder.disconnected, 0);
  char c;
  pollfd p{l.Peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(recv(l.Peer(), &c, 1, 0), 0);  // the peer sees the close
}

TEST(TcpClientObject, IsCreatedByTheRuntimeFactoryWithNameAndState) {
  mxrt::CRuntime runtime;
  void* out = nullptr;
  ASSERT_EQ(runtime.Server().CreateObject(MxClsids::TcpClient, MxIids::TcpClient, &out, "TcpClient Client", 0x1234,
                                          0x7654321, kMxStatePreop),
            MX_OK);
  auto* client = static_cast<ITcpClient*>(out);
  void* face = nullptr;
  ASSERT_EQ(client->QueryInterface(MxIids::Object, &face), MX_OK);
  auto* object = static_cast<IMxObject*>(face);
  char name[32];
  uint32_t state = 0, parent = 0;
  EXPECT_EQ(object->GetObjectName(name, sizeof name), MX_OK);
  EXPECT_EQ(object->GetObjState(&state), MX_OK);
  EXPECT_EQ(object->GetParentId(&parent), MX_OK);
  EXPECT_STREQ(name, "TcpClient Client");
  EXPECT_EQ(state, kMxStatePreop);
  EXPECT_EQ(parent, 0x1234u);
  EXPECT_EQ(client->Connect(0), MX_E_INVALID_PARAM);  // no address yet
  object->Release();
  client->Release();
}

}  // namespace
