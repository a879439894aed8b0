// A UA TCP proxy between a client under test and an OPC UA server, both on
// 127.0.0.1, that spoils what the server answers: delays each answer, stalls in the
// middle of a message, goes silent, closes after the ACK, answers the HEL with garbage
// or with an ERR, or changes the SecureChannelId of the OPN answer's header. A hook
// may rewrite, split or drop each whole message of the server, and another may cut
// the connection at a message of the client (which otherwise passes unchanged). Runs
// on its own thread; the fault and the hooks can be changed at any time and hold for
// every message after that.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dztest {

class UaFaultProxy {
 public:
  enum class Fault {
    None,
    Delay,           // every answer held back for the delay
    StallMidMessage, // the next answer (of each connection) is cut after half its bytes, then nothing more
    Silent,          // nothing more reaches the client; the connection stays open
    CloseAfterAck,   // the ACK passes, then both connections are closed
    Garbage,         // the ACK is replaced by bytes that are no UA TCP message
    Error,           // the ACK is replaced by an ERR message (BadTcpEndpointUrlInvalid)
    WrongChannelId,  // the OPN answer's header names another secure channel than its token
  };

  UaFaultProxy() = default;
  UaFaultProxy(const UaFaultProxy&) = delete;
  UaFaultProxy& operator=(const UaFaultProxy&) = delete;
  ~UaFaultProxy() { Stop(); }

  // The server's messages to pass on in place of one (whole messages, each with its
  // header; none: dropped). Called on the proxy's thread.
  using ServerHook = std::function<std::vector<std::string>(std::string message)>;
  // True: the client's message is not passed on, and both connections are closed.
  using ClientHook = std::function<bool(const std::string& message)>;

  // Listens on listenPort of the loopback address (0: a free one; ipv6: of ::1) and
  // forwards to 127.0.0.1:upstreamPort.
  bool Start(uint16_t upstreamPort, uint16_t listenPort = 0, bool ipv6 = false);
  void Stop();

  void SetFault(Fault fault, uint32_t delayMs = 0);
  // The message types that Fault::Delay holds back, as "ACK OPN" (empty: every message).
  void SetDelayedTypes(const std::string& types);
  // The reason text of the ERR that Fault::Error sends.
  void SetErrorReason(const std::string& reason);
  void SetServerHook(ServerHook hook);
  void SetClientHook(ClientHook hook);
  // Connections closed by the client hook.
  uint32_t Cuts() const { return m_cuts.load(); }
  uint16_t Port() const { return m_port; }
  std::string Url(const std::string& path = "") const {
    return std::string(m_ipv6 ? "opc.tcp://[::1]:" : "opc.tcp://127.0.0.1:") + std::to_string(m_port) + path;
  }
  // Connections the client opened, and HEL messages it sent (one per attempt).
  uint32_t Connections() const { return m_connections.load(); }
  uint32_t Hellos() const { return ClientMessages("HEL"); }
  // Messages of a type ("HEL", "OPN", "MSG", "CLO") the client sent.
  uint32_t ClientMessages(const char* type) const;
  // Client connections open at the moment.
  uint32_t OpenConnections() const { return m_open.load(); }

 private:
  void Run();
  void Wake();

  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  uint16_t m_upstream = 0;
  bool m_ipv6 = false;
  std::string m_delayedTypes;
  std::mutex m_lock;
  Fault m_fault = Fault::None;
  uint32_t m_delayMs = 0;
  uint32_t m_faultEpoch = 0;  // counts SetFault calls: a stall cuts one message per call
  std::string m_errorReason = "endpoint refused by the proxy";
  ServerHook m_serverHook;
  ClientHook m_clientHook;
  std::atomic<uint32_t> m_cuts{0};
  std::atomic<uint32_t> m_connections{0};
  std::atomic<uint32_t> m_sent[4] = {};  // HEL, OPN, MSG, CLO
  std::atomic<uint32_t> m_open{0};
};

}  // namespace dztest
