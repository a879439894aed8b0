// A real mosquitto broker for tests: /usr/sbin/mosquitto with a configuration in a
// temporary folder, one listener on 127.0.0.1 at a free port, no persistence. It can be
// killed and started again on the same port.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dztest {

class MosquittoBroker {
 public:
  MosquittoBroker() = default;
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker on a free port and waits until it accepts connections;
  // false with the reason in error.
  bool Start(std::string* error = nullptr);
  // Ends it with SIGTERM (Stop) or SIGKILL (Kill) and waits for it.
  void Stop();
  void Kill();
  // Starts it again on the port it had.
  bool Restart(std::string* error = nullptr);

  uint16_t Port() const { return m_port; }
  bool Running() const { return m_pid > 0; }
  // The broker's log (its own file in the temporary folder).
  std::string Log() const;

 private:
  bool Launch(std::string* error);
  void End(int signal);

  std::string m_dir;
  uint16_t m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace dztest
