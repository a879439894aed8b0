// The host's PubSub demo: the runtime pieces a PubSub device needs (process-image
// object, readiness object, deferred calls, system ports, a task's symbol server), the
// configuration file written to the device, and a look at the values that travel
// from the publisher's image to the subscriber's image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mxrt {
class CRuntime;
}

struct PubSubDemoSetup {
  bool enabled = false;
  uint32_t imageObject = 0;
  uint32_t symbolServer = 0;
  uint32_t device = 0;                 // the PubSub device's object id
  std::vector<uint8_t> symbols;        // symbol table of the task (symbol entries)
  std::vector<uint8_t> types;          // its data-type entries
  std::string configurationPath;       // the configuration file written to the device
  std::vector<uint8_t> configuration;  // its bytes (LoadPubSubConfiguration)
  uint32_t publisherOffset = 0;        // a DINT in the publisher's image that the host counts up
  uint32_t subscriberOffset = 0;       // where the subscriber puts it
  uint32_t headerMask = 0;             // the subscriber's reader-group header outputs (0: none)
  uint32_t timestampOffset = 0;        // where it shows the network message's Timestamp
  uint32_t every = 10;
  // A key set written to the device's security keys once the configuration is applied.
  std::string keyGroup;                // security group id ("" : none written)
  uint32_t keyToken = 1;
  uint32_t keyLifetimeMs = 3600000;
  uint32_t keyLength = 68;             // bytes of a new key file (signing, encrypting, nonce)
  bool keyLengthGiven = false;         // the project sets keyLength
  std::string keyFile;                 // hex text; made with random bytes when missing
};

constexpr uint32_t kPubSubKeyMax = 256;                 // bytes of a key file's key data
constexpr size_t kPubSubGroupIdMax = 255;               // bytes of a security group id
constexpr size_t kPubSubConfigurationMax = 16u << 20;  // a configuration file read whole

class PubSubDemo {
 public:
  PubSubDemo(mxrt::CRuntime& rt, const PubSubDemoSetup& setup);
  ~PubSubDemo();
  // Before the project's objects are created.
  void Start();
  // After every task cycle (cycle number c), with the tasks between two cycles: the
  // configuration and the keys written, the counter published, the subscribers read.
  void Cycle(long c);
  // Before the project's objects are destroyed.
  void Stop();
  int Failures() const { return m_failures; }

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  int m_failures = 0;
};

// Reads the configuration file of the setup (a regular file of at most
// kPubSubConfigurationMax bytes, not empty) and checks the key file when there is one;
// false with the member of the project that names the file and the reason.
bool LoadPubSubFiles(PubSubDemoSetup* setup, std::string* member, std::string* why);
