// Publish jitter at a 1 ms cycle: our UADP writer driven by an absolute 1 ms timer
// (as a runtime task calls it) beside the open62541 publisher peer on its own event
// loop at a 1 ms publishing interval, both sending over loopback UDP to a socket
// that takes the kernel's receive time of every datagram. Reported per side: the
// p50, p99 and largest interval between arrivals (and for ours also between the
// sends), and the runtime allocations per publish and per receive (our reader reads
// every datagram of both sides).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../side_by_side.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "pubsub/uadp_publisher_codec.h"
#include "pubsub/uadp_subscriber_codec.h"
#include "tests/support/must.h"

extern char** environ;

namespace {

using sidebyside::MonotonicNs;

constexpr int kWarmUp = 200;      // cycles left out before measuring
constexpr int kIntervals = 5000;  // measured intervals (5 s at 1 ms)
constexpr int64_t kCycleNs = 1000000;
// Both sides send to this group through the loopback interface.
constexpr const char* kGroup = "239.0.0.77";
constexpr uint32_t kMask = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                           kUadpNmPayloadHeader;

// A loopback UDP socket bound to a free port that keeps the kernel's receive time.
struct Receiver {
  int fd = -1;
  uint16_t port = 0;
  // Bound to a free port and joined to the group on the loopback interface; the
  // peer's own socket on the same port is allowed by SO_REUSEADDR.
  Receiver() {
    port = sidebyside::FreePort(SOCK_DGRAM);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1, buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(kGroup);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(kGroup);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ok = ok && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    timeval timeout{3, 0};  // the peer may take a while to start on a loaded machine
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  bool ok = false;
  ~Receiver() { close(fd); }
  // One datagram and its receive time (ns); false on time-out (or, with
  // MSG_DONTWAIT, when none is waiting).
  bool Next(std::vector<uint8_t>& data, int64_t* at, int flags) {
    data.resize(2048);
    iovec io{data.data(), data.size()};
    alignas(cmsghdr) char control[256];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, flags);
    if (n < 0) return false;
    data.resize(static_cast<size_t>(n));
    *at = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        *at = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
      }
    return true;
  }
};

// Our reader for the messages of both sides: one dataset of an Int32 and a Double.
struct Reader {
  int32_t i32 = 0;
  double f64 = 0;
  UadpField fields[2];
  UadpDataSetReaderSettings settings;
  UadpDataSetState dataSet;
  UadpReaderEntry entry;
  UadpReaderGroupSettings group;
  UadpSubscriberCodec codec;
  explicit Reader(uint16_t publisherId) {
    fields[0].builtInType = kUaInt32;
    fields[0].elementSize = fields[0].totalSize = 4;
    fields[0].image = reinterpret_cast<uint8_t*>(&i32);
    fields[1].builtInType = kUaDouble;
    fields[1].elementSize = fields[1].totalSize = 8;
    fields[1].image = reinterpret_cast<uint8_t*>(&f64);
    settings.PublisherId.type = kUadpPublisherIdUInt16;
    settings.PublisherId.number = publisherId;
    settings.WriterGroupId = 3;
    settings.DataSetWriterId = 11;
    entry.reader = &settings;
    entry.fields = fields;
    entry.fieldCount = 2;
    entry.dataSet = &dataSet;
    group.DataSetReaderCount = 1;
    UadpSubscriberConfig c;
    c.groups = &group;
    c.groupCount = 1;
    c.entries = &entry;
    c.entryCount = 1;
    DZ_MUST(codec.Prepare(c));
  }
};

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
};
Stats Percentiles(std::vector<int64_t> intervals) {
  Stats s;
  if (intervals.empty()) return s;
  std::sort(intervals.begin(), intervals.end());
  auto at = [&](double q) { return static_cast<double>(intervals[static_cast<size_t>(q * double(intervals.size() - 1))]) / 1000.0; };
  s.p50 = at(0.5);
  s.p99 = at(0.99);
  s.max = static_cast<double>(intervals.back()) / 1000.0;
  return s;
}
std::vector<int64_t> Intervals(const std::vector<int64_t>& times) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}
void Report(benchmark::State& state, const char* prefix, const Stats& s) {
  state.counters[std::string(prefix) + "p50_us"] = s.p50;
  state.counters[std::string(prefix) + "p99_us"] = s.p99;
  state.counters[std::string(prefix) + "max_us"] = s.max;
}

// Our writer: one dataset writer with the Int32 and the Double, sent by sendto.
struct Writer {
  int32_t i32 = 0, i32Last = 0;
  double f64 = 0, f64Last = 0;
  UadpField fields[2];
  UadpDataSetWriterSettings settings;
  UadpDataSetState dataSet;
  UadpWriterEntry entry;
  UadpWriterGroupSettings group;
  UadpPublisherCodec codec;
  int fd = -1;
  sockaddr_in to{};
  int64_t lastSend = 0;
  static MxResult Send(void* context, const uint8_t* data, uint32_t length, uint32_t, uint32_t, uint32_t) {
    auto* w = static_cast<Writer*>(context);
    w->lastSend = MonotonicNs();
    return sendto(w->fd, data, length, 0, reinterpret_cast<sockaddr*>(&w->to), sizeof w->to) == ssize_t(length)
               ? MX_OK
               : MX_E_FAIL;
  }
  explicit Writer(uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char on = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(kGroup);
    to.sin_port = htons(port);
    fields[0].builtInType = kUaInt32;
    fields[0].elementSize = fields[0].totalSize = 4;
    fields[0].image = reinterpret_cast<uint8_t*>(&i32);
    fields[0].lastSent = reinterpret_cast<uint8_t*>(&i32Last);
    fields[1].builtInType = kUaDouble;
    fields[1].elementSize = fields[1].totalSize = 8;
    fields[1].image = reinterpret_cast<uint8_t*>(&f64);
    fields[1].lastSent = reinterpret_cast<uint8_t*>(&f64Last);
    settings.DataSetWriterId = 11;
    entry.writer = &settings;
    entry.fields = fields;
    entry.fieldCount = 2;
    entry.dataSet = &dataSet;
    group.WriterGroupId = 3;
    group.NetworkMessageContentMask = kMask;
    group.DataSetWriterCount = 1;
    UadpPublisherConfig c;
    c.publisherId.type = kUadpPublisherIdUInt16;
    c.publisherId.number = 7;
    c.groups = &group;
    c.groupCount = 1;
    c.entries = &entry;
    c.entryCount = 1;
    c.send = &Send;
    c.sendContext = this;
    DZ_MUST(codec.Prepare(c));
  }
  ~Writer() { close(fd); }
};

// What one run collected: per publisher the kernel receive times of its messages,
// our send times, and the allocations of our writer and reader.
struct Run {
  std::vector<int64_t> sends, ours, peer;
  uint64_t publishAllocations = 0, receiveAllocations = 0, received = 0;
};

// Our writer called from an absolute 1 ms timer, as a task cycle calls it; after
// each cycle every datagram that arrived (ours, and the peer's when one runs) is
// read by our readers. The kernel's receive times make the reading time irrelevant.
void RunOurs(Receiver& rx, Run& run) {
  Reader ours(7), peer(8);
  Writer writer(rx.port);
  std::vector<uint8_t> data;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (int cycle = 0; cycle < kWarmUp + kIntervals + 1; ++cycle) {
    deadline.tv_nsec += kCycleNs;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_nsec -= 1000000000;
      ++deadline.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    const bool measuring = cycle >= kWarmUp;
    writer.i32 = cycle;
    writer.f64 = cycle * 0.5;
    const uint64_t before = MxOsControl::AllocationCount();
    DZ_MUST(writer.codec.WriteUadpNetworkMessage(0, 0));
    writer.codec.Cycle();
    if (measuring) {
      run.publishAllocations += MxOsControl::AllocationCount() - before;
      run.sends.push_back(writer.lastSend);
    }
    int64_t at = 0;
    while (rx.Next(data, &at, MSG_DONTWAIT)) {
      const uint64_t b = MxOsControl::AllocationCount();
      // PublisherId (UInt16 after the two flag bytes) tells the sides apart.
      const bool fromPeer = data.size() > 3 && data[2] == 8;
      DZ_MUST((fromPeer ? peer : ours).codec.ProcessNetworkMessage(data.data(), static_cast<uint32_t>(data.size())));
      if (!measuring) continue;
      run.receiveAllocations += MxOsControl::AllocationCount() - b;
      ++run.received;
      (fromPeer ? run.peer : run.ours).push_back(at);
    }
  }
  if (ours.i32 < kWarmUp) run.received = 0;  // not read back: reported as an error
}

void ReportOurs(benchmark::State& state, const Run& run) {
  Report(state, "send_", Percentiles(Intervals(run.sends)));
  Report(state, "arrival_", Percentiles(Intervals(run.ours)));
  state.counters["allocs_per_publish"] = static_cast<double>(run.publishAllocations) / kIntervals;
  state.counters["allocs_per_receive"] =
      run.received != 0 ? static_cast<double>(run.receiveAllocations) / double(run.received) : -1;
}

void PublishJitterOurs(benchmark::State& state) {
  for (auto _ : state) {
    Receiver rx;
    if (!rx.ok) {
      state.SkipWithError("no loopback multicast");
      continue;
    }
    Run run;
    RunOurs(rx, run);
    if (run.received == 0) state.SkipWithError("our messages were not read back");
    ReportOurs(state, run);
  }
}
BENCHMARK(PublishJitterOurs)->Iterations(1)->Unit(benchmark::kMillisecond);

// Side by side under the same load: the open62541 publisher peer on its event loop
// at a 1 ms publishing interval runs while our writer runs its 1 ms cycles.
void PublishJitterBesideOpen62541(benchmark::State& state) {
  const std::string program = std::string(DZ_BINARY_DIR) + "/tests/peers/open62541_publisher";
  if (access(program.c_str(), X_OK) != 0) {
    state.SkipWithError("open62541 publisher peer not built");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    Receiver rx;
    if (!rx.ok) {
      state.SkipWithError("no loopback multicast");
      continue;
    }
    const std::string port = std::to_string(rx.port), opcPort = std::to_string(sidebyside::FreePort(SOCK_STREAM)),
                      mask = std::to_string(kMask);
    std::vector<std::string> args = {program,        "--port",  port,   "--opc-port",     opcPort,
                                     "--publisher-id", "8",     "--publisher-id-type", "uint16",
                                     "--writer-group-id", "3", "--writer-ids", "11",   "--types",
                                     "int32,double", "--interval", "1", "--nm-mask", mask, "--event-loop",
                                     "--address", kGroup, "--multicast"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError("the peer did not start");
      continue;
    }
    // Once the peer publishes, both sides run together.
    std::vector<uint8_t> data;
    int64_t at = 0;
    const bool started = rx.Next(data, &at, 0);
    Run run;
    if (started) RunOurs(rx, run);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!started || run.peer.size() < kIntervals / 2) {
      state.SkipWithError("the peer did not publish");
      continue;
    }
    if (run.received == 0) state.SkipWithError("our messages were not read back");
    ReportOurs(state, run);
    Report(state, "open62541_arrival_", Percentiles(Intervals(run.peer)));
    state.counters["open62541_received"] = static_cast<double>(run.peer.size());
  }
}
BENCHMARK(PublishJitterBesideOpen62541)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
