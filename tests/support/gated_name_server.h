// A name server for tests of the TCP object's look-up: every look-up waits until the test
// opens the gate, so a test decides when an answer comes instead of guessing how long a
// slow name server takes. `known` is 127.0.0.1, any other name is not known.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/tcp_client.h"

namespace dztest {

class GatedNameServer {
 public:
  // Installs the server as the TCP object's resolver. The look-up thread may outlive the
  // test, so it holds the server's state by a shared pointer.
  explicit GatedNameServer(std::string known) : m_state(std::make_shared<State>()) {
    m_state->known = std::move(known);
    SetTcpNameResolver([state = m_state](const char* host, uint16_t port, sockaddr_storage* address,
                                         socklen_t* length) { return state->Answer(host, port, address, length); });
  }
  ~GatedNameServer() {
    Open();
    SetTcpNameResolver(nullptr);
  }
  GatedNameServer(const GatedNameServer&) = delete;
  GatedNameServer& operator=(const GatedNameServer&) = delete;

  void Open() {
    {
      std::lock_guard<std::mutex> g(m_state->lock);
      m_state->open = true;
    }
    m_state->opened.notify_all();
  }
  // Look-ups asked for so far, and whether one waits at the gate now.
  int Lookups() const { return m_state->lookups.load(); }
  bool Waiting() const { return m_state->waiting.load() > 0; }

 private:
  struct State {
    std::string known;
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> lookups{0}, waiting{0};

    int Answer(const char* host, uint16_t port, sockaddr_storage* address, socklen_t* length) {
      ++lookups;
      {
        ++waiting;
        std::unique_lock<std::mutex> g(lock);
        // Bounded, so that a test that ends early leaves no look-up waiting for good.
        const bool wasOpened = opened.wait_for(g, std::chrono::seconds(30), [this] { return open; });
        --waiting;
        if (!wasOpened) return EAI_AGAIN;
      }
      if (known != host) return EAI_NONAME;
      auto* a = reinterpret_cast<sockaddr_in*>(address);
      *a = sockaddr_in{};
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      *length = sizeof(sockaddr_in);
      return 0;
    }
  };
  std::shared_ptr<State> m_state;
};

}  // namespace dztest
