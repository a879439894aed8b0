// Receive CPU of our secured UADP subscriber beside open62541's. One sender (this
// program, with our writer) sends the same SignAndEncrypt network messages to two
// receiver processes on loopback, each datagram to both: AES-128-CTR or AES-256-CTR,
// token 1 with the same keys, a DINT and 15 LREALs, the sequence number rising by one
// per message, one message a millisecond, a rate both take in full. The receivers,
// each run as an application runs it:
// - ours, in a child process: a PubSub device with a security group object and a
//   configuration written to it, the group's keys written through the device, its task
//   stepped every millisecond as the runtime runs it (the task polls the socket);
// - the open62541 subscriber peer (tests/peers/open62541_subscriber.c, --count), waiting
//   in its server's event loop on its socket and timers.
// Each runs on a processor of its own, the sender on a third: the first three the
// benchmark may run on (`taskset -c 5-7 ...` keeps them off processors others use); every
// other round the receivers swap processors (and which of them is sent to first). Each
// round reads each receiver's whole process CPU time (user and system, all threads) from
// outside over a stretch of messages, from before the first is sent until both have
// taken the last, and divides it by the messages each took: nothing is subtracted. A
// quiet stretch before it gives each receiver's CPU per second without messages, shown
// beside (not taken off). The rounds go in pairs, each receiver on each processor once,
// so that a processor busier than the other (a loaded machine) weighs on both alike: a
// pair's figure is the mean of its rounds' figures, its ratio the geometric mean of their
// ratios (both receivers measured over the same stretches); a pair with a round in which
// a receiver missed a message is not counted. Reported are the medians of the counted
// pairs and the machine's load average before and after.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../side_by_side.h"
#include "connection_bench_environment.h"
#include "pubsub_group_record.h"
#include "pubsub_key_record.h"
#include "secured_writer.h"

extern char** environ;

namespace {

using namespace psbench;
using namespace sidebyside;

constexpr int kExtra = 14;                // LREALs beyond the first two: 16 fields, the peer's most
constexpr int kPairs = 21;                // of rounds, the receivers on swapped processors in the second
constexpr int64_t kQuietNs = 500000000;   // the quiet stretch of a round
constexpr int64_t kGapNs = 1000000;       // between two messages
constexpr int kStretchMessages = 1000;    // the messages of a round (1 s)
constexpr int kWarmUp = 100;              // sent before the rounds; both must take them

// A receiver process: commands on its standard input, answers on its standard output,
// one line each.
struct Receiver {
  pid_t pid = -1;
  int commands = -1;
  int answers = -1;
  std::string pending;  // read, not yet a whole line

  // The next line, empty when none came within timeoutMs.
  std::string Line(int timeoutMs) {
    const int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
    for (;;) {
      const size_t newline = pending.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        return line;
      }
      const int64_t left = (end - MonotonicNs()) / 1000000;
      pollfd p{answers, POLLIN, 0};
      char buffer[256];
      ssize_t n = 0;
      if (left <= 0 || poll(&p, 1, int(left)) <= 0 || (n = read(answers, buffer, sizeof buffer)) <= 0) return {};
      pending.append(buffer, size_t(n));
    }
  }
  // The messages taken so far; -1 when it does not answer.
  long Taken() {
    if (write(commands, "count\n", 6) != 6) return -1;
    for (std::string line = Line(2000); !line.empty(); line = Line(2000)) {
      long n = -1;
      if (std::sscanf(line.c_str(), "OK count %ld", &n) == 1) return n;
    }
    return -1;
  }
  // Opens the two pipes; the receiver's ends are commands[0] and answers[1].
  bool OpenPipes(int (&commands)[2], int (&answers)[2]) {
    if (pipe(commands) != 0) return false;
    if (pipe(answers) == 0) return true;
    close(commands[0]);
    close(commands[1]);
    return false;
  }
  // Once the receiver has its ends: keeps the others.
  void KeepPipes(const int (&commands)[2], const int (&answers)[2]) {
    close(commands[0]);
    close(answers[1]);
    this->commands = commands[1];
    this->answers = answers[0];
  }
  // Asks it to end and waits for it; true when it ended by itself with status 0.
  bool Stop() {
    bool ended = false;
    if (pid > 0) {
      const bool asked = write(commands, "quit\n", 5) == 5 && !Line(5000).empty();
      if (!asked) kill(pid, SIGKILL);
      int status = 0;
      ended = waitpid(pid, &status, 0) == pid && asked && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    for (int fd : {commands, answers})
      if (fd >= 0) close(fd);
    pid = -1;
    commands = answers = -1;
    return ended;
  }
};

// Our receiver, in the child process: the device, the security group object SG1 of the
// policy, the configuration (connection C0 reading dataset "Set" of publisher 100 into
// the image, SignAndEncrypt in group SG1) and the keys written to it; then the task every
// millisecond, the commands answered between cycles. "READY <port>" once operational.
[[noreturn]] void RunOurReceiver(uint32_t aesBits, int commands, int answers) {
  std::srand(unsigned(getpid()));  // ports of its own (NextPort)
  int status = 1;
  {
    Environment env(Configuration(1, 0, true, kExtra, kUadpSecuritySignAndEncrypt, false), kExtra);
    env.AddSecurityGroup("SG1", dztest::SecurityGroupRecord("SG1", dztest::PubSubPolicyUri(aesBits)));
    COpcUaPubSubConnection* sub = env.First(OpcUaPsKind::Subscriber);
    const Bytes keys = dztest::PubSubKeyRecord("SG1", 1, 0x7FFFFFFF, KeyData(aesBits));
    if (sub != nullptr && env.Write(OpcUaPsGroup::SecurityKeys, keys) == 0)
      for (int i = 0; i < 300 && !sub->IsOperational(); ++i) env.Step();
    if (sub == nullptr || !sub->IsOperational()) {
      for (const auto& l : env.rt.Server().LogEntries()) std::fprintf(stderr, "%s\n", l.text.c_str());
      _exit(status);
    }
    dprintf(answers, "READY %u\n", sub->GetConnectionPort());
    fcntl(commands, F_SETFL, O_NONBLOCK);
    std::string pending;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (bool running = true; running;) {
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      env.Step();
      char buffer[64];
      const ssize_t n = read(commands, buffer, sizeof buffer);
      if (n == 0) break;  // the benchmark is gone
      if (n > 0) pending.append(buffer, size_t(n));
      for (size_t newline; running && (newline = pending.find('\n')) != std::string::npos;) {
        const std::string command = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        const UadpCounters& c = sub->Counters();
        if (command == "count")
          dprintf(answers, "OK count %u refused %u\n", c.received,
                  c.receiveErrors + c.verificationsFailed + c.replayDropped + c.lateDropped);
        if (command == "quit") {
          dprintf(answers, "OK quit\n");
          running = false;
        }
      }
    }
    status = 0;
  }
  _exit(status);
}

Receiver StartOurs(uint32_t aesBits, int cpu, uint16_t* port) {
  int commands[2], answers[2];
  Receiver r;
  if (!r.OpenPipes(commands, answers)) return r;
  r.pid = fork();
  if (r.pid == 0) {
    close(commands[1]);
    close(answers[0]);
    Pin(0, cpu);
    RunOurReceiver(aesBits, commands[0], answers[1]);
  }
  r.KeepPipes(commands, answers);
  unsigned p = 0;
  if (r.pid > 0 && std::sscanf(r.Line(30000).c_str(), "READY %u", &p) == 1) *port = uint16_t(p);
  return r;
}

// The open62541 subscriber peer reading the same messages on port, its output in count
// mode only; "READY" once it listens.
Receiver StartPeer(const std::string& program, uint32_t aesBits, int cpu, uint16_t port) {
  std::string types = "int32", key;
  for (int f = 0; f < 1 + kExtra; ++f) types += ",double";
  for (uint8_t b : KeyData(aesBits)) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  std::vector<std::string> args = {program,
                                   "--address", "127.0.0.1",
                                   "--port", std::to_string(port),
                                   "--opc-port", std::to_string(FreePort(SOCK_STREAM)),
                                   "--publisher-id", "100",
                                   "--publisher-id-type", "uint16",
                                   "--writer-group-id", "1",
                                   "--writer-ids", "1",
                                   "--types", types,
                                   "--security", "encrypt",
                                   "--aes", std::to_string(aesBits),
                                   "--key", key,
                                   "--token", "1",
                                   "--count"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int commands[2], answers[2];
  Receiver r;
  if (!r.OpenPipes(commands, answers)) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
  posix_spawn_file_actions_adddup2(&actions, answers[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, commands[1]);
  posix_spawn_file_actions_addclose(&actions, answers[0]);
  if (posix_spawn(&r.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  r.KeepPipes(commands, answers);
  if (r.pid > 0 && (!Pin(r.pid, cpu) || r.Line(30000) != "READY")) r.Stop();
  return r;
}

// Sends every network message of our writer to both receivers, in the order of `first`.
struct Wire {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to[2]{};
  int first = 0;
  uint32_t size = 0;
  bool sizesDiffer = false;
  uint32_t failures = 0;
  Wire(uint16_t ours, uint16_t peer) {
    for (int i = 0; i < 2; ++i) {
      to[i].sin_family = AF_INET;
      to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to[i].sin_port = htons(i == 0 ? ours : peer);
    }
  }
  ~Wire() { close(fd); }
  static MxResult Send(void* context, const uint8_t* data, uint32_t length, uint32_t, uint32_t, uint32_t) {
    auto* w = static_cast<Wire*>(context);
    w->sizesDiffer = w->sizesDiffer || (w->size != 0 && length != w->size);
    w->size = length;
    for (int i = 0; i < 2; ++i) {
      const sockaddr_in& a = w->to[(w->first + i) % 2];
      if (sendto(w->fd, data, length, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) != ssize_t(length))
        ++w->failures;
    }
    return MX_OK;
  }
};

// count messages, one every kGapNs.
void SendPaced(SecuredWriter& writer, int count, int32_t* value) {
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (int i = 0; i < count; ++i) {
    DZ_MUST(writer.Write((*value)++));
    due.tv_nsec += kGapNs;
    if (due.tv_nsec >= 1000000000) {
      due.tv_nsec -= 1000000000;
      ++due.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
  }
}

// Asks both receivers until each has taken its target, or the one behind has taken
// nothing more for a second (on a loaded machine a receiver may wait that long for its
// processor); their counts.
void WaitTaken(Receiver& a, Receiver& b, long targetA, long targetB, long* takenA, long* takenB) {
  int64_t progress = MonotonicNs();
  *takenA = a.Taken();
  *takenB = b.Taken();
  while ((*takenA < targetA || *takenB < targetB) && MonotonicNs() - progress < 1000000000) {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    const long nowA = a.Taken(), nowB = b.Taken();
    if (nowA < 0 || nowB < 0) return;
    if (nowA != *takenA || nowB != *takenB) progress = MonotonicNs();
    *takenA = nowA;
    *takenB = nowB;
  }
}

// Both receivers' whole process CPU time over a stretch, and its length.
struct Stretch {
  int64_t cpuNs[2] = {}, ns = 0;
  void Begin(Receiver* const (&r)[2]) {
    ns = MonotonicNs();
    for (int i = 0; i < 2; ++i) cpuNs[i] = ProcessCpuNs(r[i]->pid);
  }
  void End(Receiver* const (&r)[2]) {
    for (int i = 0; i < 2; ++i) cpuNs[i] = ProcessCpuNs(r[i]->pid) - cpuNs[i];
    ns = MonotonicNs() - ns;
  }
};

void SecuredReceiveCpuBesideOpen62541(benchmark::State& state) {
  const uint32_t aesBits = uint32_t(state.range(0));
  const std::string program = std::string(DZ_BINARY_DIR) + "/tests/peers/open62541_subscriber";
  if (access(program.c_str(), X_OK) != 0) {
    state.SkipWithError("open62541 subscriber peer not built");
    for (auto _ : state) {
    }
    return;
  }
  const Processors& cpus = Cpus();
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  double loadBefore[3] = {}, loadAfter[3] = {};
  getloadavg(loadBefore, 3);
  std::fprintf(stderr, "AES-%u, load average before: %.2f %.2f %.2f\n", aesBits, loadBefore[0], loadBefore[1],
               loadBefore[2]);
  std::vector<double> cpu[2], idle[2], ratio;
  double bytes = 0, takenLeast = 1;
  for (auto _ : state) {
    Pin(0, cpus.common);
    uint16_t ourPort = 0;
    Receiver ours = StartOurs(aesBits, cpus.ours, &ourPort);
    const uint16_t peerPort = FreePort(SOCK_DGRAM);
    Receiver peer = StartPeer(program, aesBits, cpus.peer, peerPort);
    Receiver* receivers[2] = {&ours, &peer};
    if (ourPort == 0 || peer.pid <= 0) {
      state.SkipWithError(ourPort == 0 ? "our subscriber did not start" : "the open62541 subscriber did not start");
      ours.Stop();
      peer.Stop();
      break;
    }
    Wire wire(ourPort, peerPort);
    SecuredWriter writer(aesBits, kExtra, &Wire::Send, &wire);
    int32_t value = 0;
    long taken[2] = {};
    // Both take what is sent before anything is measured.
    SendPaced(writer, kWarmUp, &value);
    WaitTaken(ours, peer, kWarmUp, kWarmUp, &taken[0], &taken[1]);
    if (taken[0] < kWarmUp || taken[1] < kWarmUp) {
      state.SkipWithError("a receiver did not take the first messages");
      ours.Stop();
      peer.Stop();
      break;
    }
    double pairCpu[2] = {}, pairIdle[2] = {}, pairRatio = 1;
    bool pairWhole = true;
    for (int round = 0; round < 2 * kPairs; ++round) {
      // Every other round the receivers swap processors and the order of the sends.
      const bool swapped = round % 2 == 1;
      Pin(ours.pid, swapped ? cpus.peer : cpus.ours);
      Pin(peer.pid, swapped ? cpus.ours : cpus.peer);
      wire.first = swapped ? 1 : 0;
      Stretch quiet, busy;
      quiet.Begin(receivers);
      const int64_t end = MonotonicNs() + kQuietNs;
      const timespec quietEnd{time_t(end / 1000000000), long(end % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &quietEnd, nullptr);
      quiet.End(receivers);
      long first[2];
      for (int r = 0; r < 2; ++r) first[r] = receivers[r]->Taken();
      busy.Begin(receivers);
      SendPaced(writer, kStretchMessages, &value);
      WaitTaken(ours, peer, first[0] + kStretchMessages, first[1] + kStretchMessages, &taken[0], &taken[1]);
      busy.End(receivers);
      long roundTaken[2];
      double roundCpu[2], roundIdle[2];
      for (int r = 0; r < 2; ++r) {
        roundTaken[r] = taken[r] - first[r];
        roundCpu[r] = double(busy.cpuNs[r]) / double(std::max(roundTaken[r], 1L)) / 1000;
        roundIdle[r] = double(quiet.cpuNs[r]) / double(quiet.ns) * 1000;
        takenLeast = std::min(takenLeast, double(roundTaken[r]) / kStretchMessages);
      }
      // A round in which a receiver missed messages (its processor taken from it for
      // longer than its socket buffer lasts) also holds the wait for the missing ones:
      // it is shown, its pair not counted.
      const bool whole = roundTaken[0] == kStretchMessages && roundTaken[1] == kStretchMessages;
      pairWhole = pairWhole && whole;
      pairRatio *= roundCpu[1] / roundCpu[0];
      for (int r = 0; r < 2; ++r) {
        pairCpu[r] += roundCpu[r] / 2;
        pairIdle[r] += roundIdle[r] / 2;
      }
      std::fprintf(stderr,
                   "round %d%s: ours %.2f us/msg (idle %.2f ms/s), open62541 %.2f us/msg (idle %.2f ms/s), "
                   "ratio %.2f, taken %ld and %ld of %d in %.2f s%s\n",
                   round + 1, swapped ? " swapped" : "", roundCpu[0], roundIdle[0], roundCpu[1], roundIdle[1],
                   roundCpu[1] / roundCpu[0], roundTaken[0], roundTaken[1], kStretchMessages, double(busy.ns) / 1e9,
                   whole ? "" : " (its pair not counted)");
      if (!swapped) continue;
      if (pairWhole) {
        for (int r = 0; r < 2; ++r) {
          cpu[r].push_back(pairCpu[r]);
          idle[r].push_back(pairIdle[r]);
        }
        ratio.push_back(std::sqrt(pairRatio));
      }
      pairCpu[0] = pairCpu[1] = pairIdle[0] = pairIdle[1] = 0;
      pairRatio = 1;
      pairWhole = true;
    }
    if (ratio.empty()) state.SkipWithError("in no pair of rounds did both receivers take every message");
    std::string line;
    if (write(ours.commands, "count\n", 6) == 6) line = ours.Line(2000);
    unsigned oursTaken = 0, refused = 0;
    if (std::sscanf(line.c_str(), "OK count %u refused %u", &oursTaken, &refused) != 2 || refused != 0)
      state.SkipWithError("our subscriber refused messages");
    if (wire.failures != 0 || wire.sizesDiffer)
      state.SkipWithError("not every message went out, or not all the same size");
    bytes = wire.size;
    if (!ours.Stop()) state.SkipWithError("our subscriber did not end cleanly");
    peer.Stop();
  }
  sched_setaffinity(0, sizeof before, &before);
  getloadavg(loadAfter, 3);
  std::fprintf(stderr, "AES-%u, load average after: %.2f %.2f %.2f\n", aesBits, loadAfter[0], loadAfter[1],
               loadAfter[2]);
  const char* names[2] = {"ours ", "open62541 "};
  for (int r = 0; r < 2; ++r) {
    state.counters[std::string(names[r]) + "cpu us/msg"] = Median(cpu[r]);
    state.counters[std::string(names[r]) + "idle ms/s"] = Median(idle[r]);
  }
  state.counters["open62541/ours cpu"] = Median(ratio);
  state.counters["bytes"] = bytes;
  state.counters["least taken share"] = takenLeast;
  state.counters["pairs counted"] = double(ratio.size());
  state.counters["load 1m before"] = loadBefore[0];
  state.counters["load 1m after"] = loadAfter[0];
}
BENCHMARK(SecuredReceiveCpuBesideOpen62541)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
