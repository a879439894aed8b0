// What the side-by-side benchmarks share: the processors they pin the compared
// processes to, the pinning, a process's whole CPU time read from outside, free
// loopback ports and the median of rounds.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace sidebyside {

inline int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The first three processors the benchmark may run on (fewer: the last one again): one
// for what both sides talk to or hear from (a server, a sender), one for ours, one for
// the peer.
struct Processors {
  int common = 0;
  int ours = 0;
  int peer = 0;
};
inline const Processors& Cpus() {
  static const Processors cpus = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> list;
    for (int cpu = 0; cpu < CPU_SETSIZE && list.size() < 3; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) list.push_back(cpu);
    while (!list.empty() && list.size() < 3) list.push_back(list.back());
    return list.empty() ? Processors{} : Processors{list[0], list[1], list[2]};
  }();
  return cpus;
}

// Pins the calling thread (pid 0), or every thread of process pid, to processor cpu.
inline bool Pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pid == 0) return sched_setaffinity(0, sizeof set, &set) == 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return false;
  bool pinned = true;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') pinned = sched_setaffinity(pid_t(std::atoi(e->d_name)), sizeof set, &set) == 0 && pinned;
  closedir(dir);
  return pinned;
}

// The whole CPU time of process pid so far (user and system, all its threads, those
// ended too), in ns; -1 when it cannot be read.
inline int64_t ProcessCpuNs(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A loopback port of the given socket type (SOCK_DGRAM, SOCK_STREAM) that was free a
// moment ago.
inline uint16_t FreePort(int type) {
  const int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace sidebyside
