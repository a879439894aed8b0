#include "pubsub_demo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "host_files.h"
#include "host_port.h"
#include "os/mx_os.h"
#include "os/le_bytes.h"
#include "runtime/project_reader.h"
#include "runtime/pubsub_runtime.h"
#include "runtime/port_record.h"
#include "runtime/router.h"
#include "runtime/runtime.h"
#include "runtime/symbol_server.h"

namespace {
constexpr uint16_t kHostPort = 29001;
constexpr uint32_t kHeader = mxrt::kCmdHeaderSize;
constexpr uint32_t kConfigurationGroup = 0x8000000D;
const MxGuid kPublisherClass = MxClsid(0x0313008E);
const MxGuid kSubscriberClass = MxClsid(0x0313008D);
constexpr uint32_t kReaderGroupMessage = 0x3130017;  // the subscriber's header outputs
constexpr uint32_t kSecurityKeysGroup = 0x80010005;
constexpr uint32_t kKeysInvokeId = 2;

using le::Put32;
using le::U32;
// The key data of an existing key file (hex text, a line end or a few spaces after
// it); *missing set when there is no such file.
bool ReadKeyFile(const std::string& path, std::vector<uint8_t>* key, bool* missing, std::string* error) {
  std::string text;
  if (!ReadBoundedFile(path, 2 * kPubSubKeyMax + 16, &text, error, missing)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  key->clear();
  const bool ok = !text.empty() && text.find(' ') == std::string::npos &&
                  mxrt::ReadProjectHex(text.data(), text.size(), key) && key->size() <= kPubSubKeyMax;
  std::fill(text.begin(), text.end(), 0);
  if (!ok) *error = "it holds no hex key of at most " + std::to_string(kPubSubKeyMax) + " bytes";
  return ok;
}

// The key data of a key file; a missing file is made with random bytes, readable by
// its owner only, so that a peer of the group can be given the same keys.
bool LoadKeyFile(const std::string& path, uint32_t newLength, std::vector<uint8_t>* key, bool* made,
                 std::string* error) {
  bool missing = false;
  if (ReadKeyFile(path, key, &missing, error)) return true;
  if (!missing) return false;
  key->resize(newLength);
  size_t got = 0;
  if (!OsGetRandomData(nullptr, key->data(), newLength, &got) || got != newLength) {
    *error = "no random bytes for a new key file";
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string hex;
  char pair[3];
  for (uint8_t b : *key) hex.append(pair, std::snprintf(pair, sizeof pair, "%02x", b));
  hex += "\n";
  const bool written = fd >= 0 && write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size());
  if (fd >= 0) close(fd);
  std::fill(hex.begin(), hex.end(), 0);
  if (!written) {
    *error = "a new key file could not be written";
    return false;
  }
  *made = true;
  return true;
}

}  // namespace

bool LoadPubSubFiles(PubSubDemoSetup* setup, std::string* member, std::string* why) {
  std::string bytes;
  *member = "pubsubDemo.configuration";
  if (!ReadBoundedFile(setup->configurationPath, kPubSubConfigurationMax, &bytes, why)) {
    *why = setup->configurationPath + ": " + *why;
    return false;
  }
  if (bytes.empty()) {
    *why = setup->configurationPath + ": it is empty";
    return false;
  }
  setup->configuration.assign(bytes.begin(), bytes.end());
  if (setup->keyFile.empty()) return true;
  // A key file that is there must hold a key; a missing one is made when the keys are written.
  *member = "pubsubDemo.securityKeys.keyFile";
  std::vector<uint8_t> key;
  bool missing = false;
  const bool ok = ReadKeyFile(setup->keyFile, &key, &missing, why) || missing;
  const size_t held = key.size();
  std::fill(key.begin(), key.end(), 0);
  if (!ok) {
    *why = setup->keyFile + ": " + *why;
    return false;
  }
  // The length is that of a new key file: beside one that holds another, it would be
  // passed over.
  if (!missing && setup->keyLengthGiven && held != setup->keyLength) {
    *member = "pubsubDemo.securityKeys.keyLength";
    *why = std::to_string(setup->keyLength) + ", but " + setup->keyFile + " holds a key of " + std::to_string(held) +
           " bytes; the length is that of a new key file (delete the file to have one made)";
    return false;
  }
  return true;
}

struct PubSubDemo::Impl {
  Impl(mxrt::CRuntime& r, const PubSubDemoSetup& s) : rt(r), setup(s), ports(r.Server(), r.Router()) {}
  static void Receive(void* port, uint8_t* block) { static_cast<Impl*>(port)->Take(block); }
  void Take(uint8_t* block) {
    const uint32_t invokeId = U32(block + 28);
    if ((block[18] & 1) != 0) {
      const uint32_t r = U32(block + 24) != 0 ? U32(block + 24) : (U32(block + 20) >= 4 ? U32(block + kHeader) : 0);
      if (invokeId == 1) {
        answered = true;
        result = r;
      } else if (invokeId == kKeysInvokeId) {
        keysAnswered = true;
        keysResult = r;
      } else if ((invokeId >> 16) == 1 && r == 0 && devicePort == 0) {
        devicePort = static_cast<uint16_t>(invokeId);
      }
    }
    rt.Router().FreeCmd(block);
  }
  bool OpenPort() {
    record = HopReceiveRecord{this, &Impl::Receive};
    uint8_t r[mxrt::kPortRecordSize];
    mxrt::FillPortRecord(r, kHostPort, "HostPubSub", &record);
    return portOpen = rt.Router().OpenPort(r) != 0;
  }
  // The device's routing port: the PubSub device announces its port under a name
  // ending in "OpcUa"; each such port (and each port without a name) is asked for the
  // PubSub device's diagnostics (index group 0x80000000), which only the PubSub device
  // answers (in its cycle).
  void ProbeDevicePort() {
    for (uint32_t p = 1; p < 0xFFFF; ++p) {
      const uint16_t port = static_cast<uint16_t>(p);
      const std::string announced = rt.Router().AnnouncedName(port);
      const bool named = announced.size() >= 5 && announced.compare(announced.size() - 5, 5, "OpcUa") == 0;
      if (rt.Router().IsPortOpen(port) && (named || rt.Router().PortName(port).empty()))
        Send(port, 2, 0x10000u | port, 0x80000000u, 4, nullptr, 0);
    }
    probed = true;
  }
  void Send(uint16_t port, uint16_t cmd, uint32_t invokeId, uint32_t group, uint32_t readLength, const uint8_t* data,
            uint32_t dataLength) {
    const uint32_t length = 12 + dataLength;
    uint8_t* block = rt.Router().AllocCmd(kHeader + length);
    if (block == nullptr) return;
    uint8_t netId[6] = {};
    rt.Router().GetLocalNetId(netId);
    mxrt::FillLocalRequestHeader(block, netId, port, kHostPort, cmd, length, invokeId);
    Put32(block + kHeader, group);
    Put32(block + kHeader + 4, 0);
    Put32(block + kHeader + 8, cmd == 2 ? readLength : dataLength);
    if (dataLength != 0) std::memcpy(block + kHeader + 12, data, dataLength);
    MxIgnore(rt.Router().Route(block), "the router answers or frees a block it cannot deliver");
  }
  // The key record of the device's security keys: one current key set.
  void WriteKeys(uint16_t port, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> r(28);
    Put32(r.data(), 1);
    Put32(r.data() + 4, setup.keyToken);
    Put32(r.data() + 8, setup.keyLifetimeMs);  // value A: the lifetime
    Put32(r.data() + 24, static_cast<uint32_t>(setup.keyGroup.size() + 1));
    r.insert(r.end(), setup.keyGroup.begin(), setup.keyGroup.end());
    r.push_back(0);
    uint8_t length[4];
    Put32(length, static_cast<uint32_t>(key.size()));
    r.insert(r.end(), length, length + 4);
    r.insert(r.end(), key.begin(), key.end());
    Send(port, 3, kKeysInvokeId, kSecurityKeysGroup, 0, r.data(), static_cast<uint32_t>(r.size()));
    std::fill(r.begin(), r.end(), 0);
  }
  void WriteConfiguration(uint16_t port) {
    Send(port, 3, 1, kConfigurationGroup, 0, setup.configuration.data(),
         static_cast<uint32_t>(setup.configuration.size()));
    written = true;
  }
  template <typename F>
  void ForEachCreated(const MxGuid& cls, F f) {
    for (uint32_t id : ports.Created()) {
      void* p = nullptr;
      if (MxFailed(rt.Server().GetObject(id, MxIids::Object, &p)) || p == nullptr) continue;
      auto* o = static_cast<IMxObject*>(p);
      MxGuid c{};
      MxIgnore(o->GetClassId(&c), "outputs preset: no class, which matches none");
      if (c == cls) f(o);
      o->Release();
    }
  }
  IMxObject* Created(const MxGuid& cls) {
    for (uint32_t id : ports.Created()) {
      void* p = nullptr;
      if (MxFailed(rt.Server().GetObject(id, MxIids::Object, &p)) || p == nullptr) continue;
      auto* o = static_cast<IMxObject*>(p);
      MxGuid c{};
      MxIgnore(o->GetClassId(&c), "outputs preset: no class, which matches none");
      o->Release();
      if (c == cls) return o;  // the runtime keeps its own reference
    }
    return nullptr;
  }

  mxrt::CRuntime& rt;
  PubSubDemoSetup setup;
  mxrt::CProcessImage image;
  mxrt::CReadinessObject ready;
  mxrt::CDeferredCalls deferred;
  mxrt::CSystemPorts ports;
  std::unique_ptr<mxrt::CSymbolServer> symbols;
  HopReceiveRecord record{};
  bool headerSet = false;
  bool portOpen = false, written = false, answered = false, reported = false, probed = false;
  bool keysWritten = false, keysAnswered = false, keysReported = false;
  uint32_t result = 0, keysResult = 0;
  uint16_t devicePort = 0;
};

PubSubDemo::PubSubDemo(mxrt::CRuntime& rt, const PubSubDemoSetup& setup) : m_impl(new Impl(rt, setup)) {}

PubSubDemo::~PubSubDemo() {
  Impl& d = *m_impl;
  if (d.portOpen) MxIgnore(d.rt.Router().ClosePort(kHostPort), "teardown: nothing left to undo");
  d.rt.Server().SetServiceInterface(MxIids::DeferredCall, nullptr);
  MxIgnore(d.rt.Server().UnregisterObject(d.setup.imageObject), "teardown: nothing left to undo");
  MxIgnore(d.rt.Server().UnregisterObject(kMxReadinessOid), "teardown: nothing left to undo");
}

void PubSubDemo::Start() {
  Impl& d = *m_impl;
  // A demo whose image or readiness object cannot be registered shows it in the log of
  // every object that looks for them.
  MxIgnore(d.rt.Server().RegisterObject(d.setup.imageObject, static_cast<IMxProcessImage*>(&d.image)),
           "the objects that need it log its absence");
  MxIgnore(d.rt.Server().RegisterObject(kMxReadinessOid, &d.ready), "the objects that need it log its absence");
  d.rt.Server().SetServiceInterface(MxIids::DeferredCall, &d.deferred);
  if (MxFailed(d.ports.Open())) {
    std::printf("pubsub: the system ports 10, 12 and 10000 could not be opened\n");
    ++m_failures;
  }
  if (d.setup.symbolServer != 0) {
    d.symbols = std::make_unique<mxrt::CSymbolServer>(&d.rt.Server(), d.setup.symbolServer);
    if (MxFailed(d.symbols->Attach()) || !d.symbols->SetTables(d.setup.symbols, d.setup.types)) ++m_failures;
  }
  if (!d.OpenPort()) ++m_failures;
}

void PubSubDemo::Cycle(long c) {
  Impl& d = *m_impl;
  d.deferred.Pump();
  if (!d.probed) d.ProbeDevicePort();
  if (!d.written && d.devicePort != 0) {
    std::printf("pubsub: writing the configuration (%zu bytes) to the PubSub device on port %u\n",
                d.setup.configuration.size(), d.devicePort);
    d.WriteConfiguration(d.devicePort);
  }
  if (!d.written && c == 50) {
    std::printf("pubsub: no routing port of the PubSub device found\n");
    ++m_failures;
    d.written = true;
  }
  if (d.answered && !d.reported) {
    d.reported = true;
    if (d.result == 0) {
      std::printf("pubsub: configuration applied\n");
    } else {
      std::printf("pubsub: configuration refused by the PubSub device: %s (its log says why)\n",
                  hostport::ErrorText(d.result).c_str());
      ++m_failures;
    }
  }
  if (d.reported && d.result == 0 && !d.setup.keyGroup.empty() && !d.keysWritten) {
    d.keysWritten = true;
    std::vector<uint8_t> key;
    bool made = false;
    std::string error;
    if (!LoadKeyFile(d.setup.keyFile, d.setup.keyLength, &key, &made, &error)) {
      std::printf("pubsub: no key set for security group %s: %s (%s)\n", d.setup.keyGroup.c_str(), error.c_str(),
                  d.setup.keyFile.c_str());
      ++m_failures;
    } else {
      if (made) std::printf("pubsub: new key file %s (%zu random bytes)\n", d.setup.keyFile.c_str(), key.size());
      d.WriteKeys(d.devicePort, key);
      std::fill(key.begin(), key.end(), 0);
    }
  }
  if (d.keysAnswered && !d.keysReported) {
    d.keysReported = true;
    std::printf("pubsub: key set of security group %s (token %u, from %s) %s\n", d.setup.keyGroup.c_str(),
                d.setup.keyToken, d.setup.keyFile.c_str(),
                d.keysResult == 0 ? "written" : ("refused: " + hostport::ErrorText(d.keysResult)).c_str());
    if (d.keysResult != 0) ++m_failures;
  }
  IMxObject* pub = d.Created(kPublisherClass);
  IMxObject* sub = d.Created(kSubscriberClass);
  if (pub == nullptr || sub == nullptr) return;
  if (!d.headerSet && d.setup.headerMask != 0) {
    d.headerSet = true;
    d.ForEachCreated(kSubscriberClass, [&](IMxObject* o) {
      d.headerSet = MxSucceeded(o->SetObjPara(kReaderGroupMessage, 4, &d.setup.headerMask, 0)) && d.headerSet;
    });
  }
  const int32_t counter = static_cast<int32_t>(c);
  // Every publisher (the UDP loopback one, the secured multicast one and the JSON one
  // over MQTT) counts.
  d.ForEachCreated(kPublisherClass, [&](IMxObject* o) {
    MxIgnore(o->SetObjPara(0x80000000u | d.setup.publisherOffset, 4, &counter, 0),
             "a counter not written shows as a repeated value");
  });
  if (c % d.setup.every != d.setup.every - 1) return;
  d.ForEachCreated(kSubscriberClass, [&](IMxObject* o) {
    int32_t received = 0;
    uint32_t length = 4;
    void* p = &received;
    uint64_t stamp = 0;
    uint32_t stampLength = 8;
    void* s = &stamp;
    char name[64] = {};
    MxIgnore(o->GetObjectName(name, sizeof name), "the buffer starts empty and stays so");
    const bool header =
        d.headerSet && MxSucceeded(o->GetObjPara(0x80000000u | d.setup.timestampOffset, &stampLength, &s, 0));
    if (MxSucceeded(o->GetObjPara(0x80000000u | d.setup.subscriberOffset, &length, &p, 0))) {
      std::printf("cycle %ld: published counter %d, subscriber %s received %d", c + 1, counter, name, received);
      // A group whose messages carry no Timestamp leaves the output at 0.
      if (header && stamp != 0) std::printf(", network timestamp %llu", static_cast<unsigned long long>(stamp));
      std::printf("\n");
    }
  });
}

void PubSubDemo::Stop() {
  Impl& d = *m_impl;
  // As the runtime stops: the device leaves OP first, then its children go down.
  void* p = nullptr;
  if (d.setup.device != 0 && MxSucceeded(d.rt.Server().GetObject(d.setup.device, MxIids::Object, &p)) && p != nullptr) {
    auto* device = static_cast<IMxObject*>(p);
    MxIgnore(device->SetObjState(kMxStateSafeop, &d.rt.Server(), nullptr, 0), "the device logs a refused state");
    device->Release();
  }
  d.ports.ShutdownCreated();
  d.deferred.Pump();
}
