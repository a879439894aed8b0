// The connection base: parameters, object states, the start-up machine, the MQTT
// watch and the security keys. Datasets and images are in pubsub_connection_datasets.cpp.
#include "pubsub/pubsub_connection.h"

#include "module/base/mx_format.h"
#include "module/messaging/hop_addr.h"
#include "pubsub/pubsub_device.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "module/base/mx_result_text.h"
#include "module/object/mx_param_value.h"
#include "pubsub/pubsub_device.h"

namespace {
// Byte offset of the key mode word inside m_securitySettings. The constructor and an empty
// SecuritySettings write set it to kKeyModeNone, and OnInitToPreop installs the static key set
// only when it reads kKeyModeStatic here.
constexpr uint32_t kKeyModeOffset = 192;
// Byte offset of the key length selector inside m_securitySettings; LoadKeyLengthSelector reads it
// and OnInitToPreop passes it to the security provider.
constexpr uint32_t kKeyLengthOffset = 200;
constexpr uint32_t kKeyModeStatic = 2;
constexpr uint32_t kKeyModeNone = 3;
// Longest security group id text a key record may carry, not counting its terminator;
// SetSecurityKeys answers nothing-done for longer ids instead of searching the groups.
constexpr uint32_t kMaxKeyRecordText = 255;
}  // namespace

// Picks the transport from the end of the profile URI, so any prefix is accepted. An empty URI or
// one with another suffix falls back to UDP.
uint32_t PsTransportOfProfile(const OpcUaString& uri) {
  if (uri.Size() <= 0) return kPsTransportUdp;
  const char* s = uri.Data();
  const size_t n = static_cast<size_t>(uri.Size());
  // Suffix test: true only when the URI is at least as long as the tail and its last strlen(tail)
  // bytes equal it, e.g. "...:transport:pubsub-mqtt-json" ends in "pubsub-mqtt-json".
  auto ends = [&](const char* tail) {
    const size_t t = std::strlen(tail);
    return n >= t && std::memcmp(s + n - t, tail, t) == 0;
  };
  if (ends("pubsub-mqtt-uadp")) return kPsTransportMqttUadp;
  if (ends("pubsub-mqtt-json")) return kPsTransportMqttJson;
  return kPsTransportUdp;
}

// ---- helpers -------------------------------------------------------------------------------

MxResult SplitUrl(const char* url, uint32_t length, char* host, uint32_t hostSize, uint16_t* port) {
  if (url == nullptr || length == 0 || host == nullptr || hostSize == 0 || port == nullptr) return MX_E_INVALID_PARAM;
  uint32_t start = 0;
  // Looks for the first "://"; the host starts right after it, so a URL without a scheme leaves
  // start at 0 and is refused below.
  for (uint32_t i = 0; i + 2 < length; ++i)
    if (url[i] == ':' && url[i + 1] == '/' && url[i + 2] == '/') {
      start = i + 3;
      break;
    }
  if (start == 0) return MX_E_INVALID_PARAM;
  uint32_t colon = start;
  while (colon < length && url[colon] != ':') ++colon;
  if (colon >= length || colon == start) return MX_E_INVALID_PARAM;
  // The host and its terminator must fit hostSize, so a host of exactly hostSize bytes is refused
  // rather than cut.
  if (colon - start >= hostSize) return MX_E_INVALID_PARAM;
  std::memcpy(host, url + start, colon - start);
  host[colon - start] = 0;
  // The port: digits up to a "." or "/" or the end; anything else, an empty port or
  // a value outside 1..65535 is refused (never wrapped to another port).
  uint32_t value = 0, digits = 0;
  for (uint32_t i = colon + 1; i < length && url[i] != '.' && url[i] != '/'; ++i) {
    // At most five digits are read, so the value cannot overflow before the range check; e.g.
    // "4840" gives 4840, while "123456" fails at the sixth digit.
    if (url[i] < '0' || url[i] > '9' || ++digits > 5) return MX_E_INVALID_PARAM;
    value = value * 10 + static_cast<uint32_t>(url[i] - '0');
  }
  if (digits == 0 || value == 0 || value > 0xFFFF) return MX_E_INVALID_PARAM;
  *port = static_cast<uint16_t>(value);
  return MX_OK;
}

// Copies an OPC UA string into a C buffer as terminated text. It is false for an empty string, one
// that needs more than size - 1 bytes, or one with an embedded NUL, which strlen then reports as
// shorter than the string's size.
bool PsNameText(const OpcUaString& name, char* buffer, uint32_t size) {
  if (name.Size() <= 0 || static_cast<uint32_t>(name.Size()) >= size) return false;
  std::memcpy(buffer, name.Data(), static_cast<size_t>(name.Size()));
  buffer[name.Size()] = 0;
  return std::strlen(buffer) == static_cast<size_t>(name.Size());
}

uint32_t ParseIPv4(const char* text) {
  if (text == nullptr) return 0;
  if (std::strcmp(text, "localhost") == 0) text = "127.0.0.1";
  uint32_t address = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    uint32_t v = 0;
    int digits = 0;
    // Each part takes at most four digits and keeps only its low 8 bits. A character other than a
    // digit ends the part, and the loop ends at the first part not followed by a dot.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      ++digits;
    }
    address = address << 8 | (v & 0xFF);
    if (*p != '.') break;
    ++p;
  }
  return address;
}

// Turns a publishing or receive interval into a count of task cycles, rounded to the nearest whole
// count. With 10 ms and a cycle of 2,000,000 ns, the cycle is 2 ms and the result is 5.
uint32_t PsIntervalCycles(double intervalMs, uint64_t cycleTimeNs) {
  uint64_t cycleMs = cycleTimeNs / 1000000u;
  // Cycle times below 1 ms count as 1 ms, so the division never divides by zero.
  if (cycleMs == 0) cycleMs = 1;
  // A NaN, infinite, zero or negative interval yields one cycle, as does any ratio that rounds
  // below 1.
  if (!std::isfinite(intervalMs) || intervalMs <= 0) return 1;
  const double cycles = std::round(intervalMs / static_cast<double>(cycleMs));
  if (cycles < 1) return 1;
  // Capped at 0x3FFFFFFF, so any larger ratio is clamped rather than wrapped into a small count.
  if (cycles > 0x3FFFFFFF) return 0x3FFFFFFF;
  return static_cast<uint32_t>(cycles);
}

// ---- object ----------------------------------------------------------------------------------

COpcUaPubSubConnection::COpcUaPubSubConnection(const MxGuid& classId) : CMxComponentObject(classId) {
  // The connection always holds a configuration object, even before any Connection parameter
  // arrives; ReplaceConfiguration later swaps it.
  m_pConnection = MxNew<PubSubConnectionDataType>();
  // Security starts in key mode none until a SecuritySettings record says otherwise.
  HopPutU32(m_securitySettings + kKeyModeOffset, kKeyModeNone);
  // The timer starts out expired before any Start call.
  m_timer.expired = 1;
}

// Run state goes first, then the containers it refers to, then each interface reference and the
// raw buffers, and the configuration last.
COpcUaPubSubConnection::~COpcUaPubSubConnection() {
  ReleaseRelayObjects();
  ReleaseDataSetInfo();
  ReleaseDynSymbols();
  MxDelete(m_pRelays);
  MxDelete(m_pDynSymbols);
  MxDelete(m_pProviders);
  MxDelete(m_pPending);
  if (m_pMqtt != nullptr) m_pMqtt->Release();
  if (m_pMqttObject != nullptr) m_pMqttObject->Release();
  if (m_pUdp != nullptr) m_pUdp->Release();
  if (m_pUdpPort != nullptr) m_pUdpPort->Release();
  if (m_pDevice != nullptr) m_pDevice->Release();
  if (m_pParent != nullptr) m_pParent->Release();
  if (m_pImageProvider != nullptr) m_pImageProvider->Release();
  for (uint8_t* b : m_pBuffers) ModuleMemFree(b);
  ModuleMemFree(m_pAreaList);
  ModuleMemFree(m_pPendingConfig);
  ModuleMemFree(m_pDataSetIds);
  MxDelete(m_pConnection);
}

// Answers each interface implemented by the object itself with a reference counted by the AddRef
// at the end. Device and process image queries go to the parent only when one is attached, and
// they return its result directly, as the tools query does, without this object's AddRef.
MxResult COpcUaPubSubConnection::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == OpcUaPsIids::Box)
    *out = static_cast<IOpcUaPubSubBox*>(this);
  else if (iid == OpcUaPsIids::Connection)
    *out = static_cast<IOpcUaPubSubConnection*>(this);
  else if (iid == OpcUaPsIids::PubSubObject)
    *out = static_cast<IOpcUaPubSubObject*>(this);
  else if (iid == MxIids::IoCallback)
    *out = static_cast<IMxIoCallback*>(this);
  else if (iid == MxIids::CyclicCallback)
    *out = static_cast<IMxCyclicCallback*>(&m_cyclic);
  else if (iid == MxIids::SymbolInfoSink)
    *out = static_cast<IMxSymbolInfoSink*>(this);
  else if (iid == OpcUaPsTransport::MqttCallbackIid)
    *out = static_cast<IMqttClientCallback*>(this);
  else if ((iid == OpcUaPsIids::Device || iid == MxIids::ProcessImage) && m_pParent != nullptr)
    return m_pParent->QueryInterface(iid, out);
  else if (m_tools.Query(iid, out))
    return MX_OK;
  else
    return MxModuleError(LnkErr::InterfaceNotSupported);
  AddRef();
  return MX_OK;
}

// Formats into a buffer the size of m_lastLog, so longer texts are cut. A text equal to the
// previous one is dropped, which keeps a state that fails every cycle from flooding the device
// log.
void COpcUaPubSubConnection::Log(uint32_t level, const char* format, ...) {
  char text[sizeof(m_lastLog)];
  va_list a;
  va_start(a, format);
  MxVsnprintf(text, sizeof(text), format, a);
  va_end(a);
  if (std::strcmp(text, m_lastLog) == 0) return;
  std::memcpy(m_lastLog, text, sizeof(text));
  // Messages are only forwarded while a device is attached, which is from PREOP to SAFEOP on;
  // earlier texts still update m_lastLog.
  if (m_pDevice != nullptr) m_pDevice->Log(level, this, "%s", text);
}

// Status values used in this file: 0 when stopped or disabled, 2 when operational, 3 on error or
// lost broker.
void COpcUaPubSubConnection::SetStatus(uint16_t status) {
  m_nStatus = status;
  // A configured image area starts with the connection's status word.
  if (m_pImage != nullptr && !m_bImageOwned && m_nImageSize >= 2) HopPutU16(m_pImage, status);
}

// ---- parameters ----------------------------------------------------------------------------

MxResult COpcUaPubSubConnection::DecodeConnection(const uint8_t* data, uint32_t length, PubSubConnectionDataType* out) {
  // Decodes a binary PubSubConnectionDataType into out and checks the fields that later code uses
  // as sizes or topic text; out is left partly filled on failure, and the caller deletes it.
  uint32_t offset = 0;
  const MxResult r = out->Decode(data, &offset, length);
  if (MxFailed(r)) return r;
  // What is used as a length or a port is checked here, whoever wrote it.
  auto textOk = [](const OpcUaString& s) {
    // A queue name passes when it fits kPsMaxTopicLength and has no embedded NUL; an empty or null
    // string passes.
    return s.Size() <= static_cast<int32_t>(kPsMaxTopicLength) &&
           (s.Size() <= 0 || std::memchr(s.Data(), 0, static_cast<size_t>(s.Size())) == nullptr);
  };
  for (int32_t g = 0; g < out->WriterGroups.Count(); ++g) {
    const WriterGroupDataType& wg = out->WriterGroups[g];
    // Each writer and reader group's network message size must fit 16 bits; a larger value rejects
    // the whole configuration.
    if (wg.MaxNetworkMessageSize > 65535) return MX_E_DATA_INVALID;
    const OpcUaExtensionObject* t = wg.TransportSettings.Get();
    // Broker transport settings are checked only when the extension object carries the broker
    // encoding id; other transport settings pass unchecked.
    if (t != nullptr && t->GetBinaryEncodingId() == BrokerWriterGroupTransportDataType::kBinaryEncodingId &&
        !textOk(static_cast<const BrokerWriterGroupTransportDataType*>(t)->QueueName))
      return MX_E_DATA_INVALID;
    for (int32_t w = 0; w < wg.DataSetWriters.Count(); ++w) {
      const OpcUaExtensionObject* wt = wg.DataSetWriters[w].TransportSettings.Get();
      if (wt != nullptr && wt->GetBinaryEncodingId() == BrokerDataSetWriterTransportDataType::kBinaryEncodingId &&
          (!textOk(static_cast<const BrokerDataSetWriterTransportDataType*>(wt)->QueueName) ||
           !textOk(static_cast<const BrokerDataSetWriterTransportDataType*>(wt)->MetaDataQueueName)))
        return MX_E_DATA_INVALID;
    }
  }
  for (int32_t g = 0; g < out->ReaderGroups.Count(); ++g) {
    if (out->ReaderGroups[g].MaxNetworkMessageSize > 65535) return MX_E_DATA_INVALID;
    for (int32_t k = 0; k < out->ReaderGroups[g].DataSetReaders.Count(); ++k) {
      const OpcUaExtensionObject* t = out->ReaderGroups[g].DataSetReaders[k].TransportSettings.Get();
      if (t != nullptr && t->GetBinaryEncodingId() == BrokerDataSetReaderTransportDataType::kBinaryEncodingId &&
          !textOk(static_cast<const BrokerDataSetReaderTransportDataType*>(t)->QueueName))
        return MX_E_DATA_INVALID;
    }
  }
  return MX_OK;
}

// Only context 0 is served. A non-zero length needs data; a zero length with null data is allowed
// and means clear for the variable-size parameters.
MxResult COpcUaPubSubConnection::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Fixed-size parameters must match their size exactly, e.g. BoxId needs length 2; any other
  // length is refused with MX_E_SIZE.
  auto fixed = [&](auto* target, uint32_t size) -> MxResult {
    if (length != size) return MX_E_SIZE;
    mxparam::Read(target, data, size);
    return MX_OK;
  };
  // Bit 31 marks direct process image access. Bits 24 to 29 name the area, which must equal the
  // area id word at offset 4 of the first 16-byte image area record, and the image must be
  // present, i.e. only while in OP.
  if ((paramId & 0x80000000u) != 0) {
    const uint32_t area = (paramId >> 24) & 0x3F;
    if (m_pImage == nullptr || (m_nAreaListSize >= 16 ? HopGetU32(m_pAreaList + 4) : 0) != area) return MX_E_INVALID_PARAM;
    uint8_t* p = nullptr;
    // Bit 30 selects single-bit access, with the bit number in the low 24 bits. Bit 13, for
    // example, is byte 1, mask 1 << 5, and any non-zero first data byte sets it.
    if ((paramId & 0x40000000u) != 0) {
      uint32_t one = 1;
      const uint32_t bit = paramId & 0xFFFFFF;
      if (length < 1 || MxFailed(GetAreaPointer(m_pImage, m_nImageSize, bit >> 3, &one, &p, 0))) return MX_E_SIZE;
      if (bytes[0] != 0)
        *p = static_cast<uint8_t>(*p | (1u << (bit & 7)));
      else
        *p = static_cast<uint8_t>(*p & ~(1u << (bit & 7)));
      return MX_OK;
    }
    uint32_t n = length;
    if (n == 0) return MX_E_SIZE;
    // Byte access uses the low 24 bits as the byte offset, and GetAreaPointer checks the range
    // against the image size.
    const MxResult r = GetAreaPointer(m_pImage, m_nImageSize, paramId & 0xFFFFFF, &n, &p, 0);
    if (MxFailed(r)) return r;
    std::memcpy(p, data, length);
    return MX_OK;
  }
  // MQTT client parameters go to the connection's client object and need one; without it they are
  // refused as unsupported.
  if (OpcUaPsTransport::IsMqttParam(paramId)) {
    if (m_pMqttObject == nullptr) return MxModuleError(LnkErr::InterfaceNotSupported);
    return m_pMqttObject->SetObjPara(paramId, length, data, 0);
  }
  switch (paramId) {
    case OpcUaConnPid::BoxId: return fixed(&m_nBoxId, 2);
    case OpcUaConnPid::IoTask: return fixed(&m_nIoTask, 4);
    case OpcUaConnPid::Managed: return fixed(&m_bManaged, 1);
    case OpcUaConnPid::ImageAreas: {
      // The area list is a sequence of 16-byte records; a new list is copied before the old one is
      // freed, so a failed allocation keeps the previous list.
      if (length % 16 != 0) return MX_E_SIZE;
      uint8_t* copy = nullptr;
      if (length != 0) {
        copy = static_cast<uint8_t*>(ModuleMemAlloc(length));
        if (copy == nullptr) return MX_E_NO_MEMORY;
        std::memcpy(copy, data, length);
      }
      ModuleMemFree(m_pAreaList);
      m_pAreaList = copy;
      m_nAreaListSize = length;
      return MX_OK;
    }
    case OpcUaConnPid::Buffer10: case OpcUaConnPid::Buffer11: case OpcUaConnPid::Buffer12:
    case OpcUaConnPid::StaticKeys: {
      // The slot index is the offset from Buffer10; the static key data written here lands in slot
      // 3, which OnInitToPreop hands to the key set.
      const uint32_t i = paramId - OpcUaConnPid::Buffer10;
      // Every write replaces the slot, and a zero length leaves it empty.
      ModuleMemFree(m_pBuffers[i]);
      m_pBuffers[i] = nullptr;
      m_nBuffers[i] = 0;
      if (length == 0) return MX_OK;
      m_pBuffers[i] = static_cast<uint8_t*>(ModuleMemAlloc(length));
      if (m_pBuffers[i] == nullptr) return MX_E_NO_MEMORY;
      std::memcpy(m_pBuffers[i], data, length);
      m_nBuffers[i] = length;
      return MX_OK;
    }
    case OpcUaConnPid::SecuritySettings:
      // An empty write resets all settings and puts the key mode back to none, the same start as
      // the constructor.
      if (length == 0) {
        std::memset(m_securitySettings, 0, sizeof(m_securitySettings));
        HopPutU32(m_securitySettings + kKeyModeOffset, kKeyModeNone);
        return MX_OK;
      }
      return fixed(m_securitySettings, kPsSecuritySettingsSize);
    case OpcUaConnPid::OwnMqttClient: return fixed(&m_bOwnMqtt, 1);
    case OpcUaConnPid::Connection: {
      // Before OP the configuration is decoded and swapped at once. The transport comes from the
      // profile URI unless a TransportKind write has already chosen it.
      if (!InOp()) {
        auto* fresh = MxNew<PubSubConnectionDataType>();
        if (fresh == nullptr) return MX_E_NO_MEMORY;
        const MxResult r = DecodeConnection(bytes, length, fresh);
        if (MxFailed(r)) {
          MxDelete(fresh);
          return r;
        }
        ReplaceConfiguration(fresh, !m_bTransportSet);
        return MX_OK;
      }
      // In OP only the raw bytes are kept: one pending copy at a time, decoded later by
      // ApplyPendingConfiguration. An empty configuration still gets a one-byte allocation, so a
      // non-null pointer always marks a pending write.
      if (m_pPendingConfig != nullptr) return MxModuleError(LnkErr::Busy);
      m_pPendingConfig = static_cast<uint8_t*>(ModuleMemAlloc(length != 0 ? length : 1));
      if (m_pPendingConfig == nullptr) return MX_E_NO_MEMORY;
      if (length != 0) std::memcpy(m_pPendingConfig, data, length);
      m_nPendingConfig = length;
      return MX_OK;
    }
    case OpcUaConnPid::TransportKind: {
      if (length != 4) return MX_E_SIZE;
      return SetTransportKind(HopGetU32(bytes));
    }
    // Unknown ids with bit 0x8000 set are answered with nothing-done instead of not-served.
    default: return (paramId & 0x8000u) != 0 ? MX_S_NOTHING_DONE : MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaPubSubConnection::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  // The caller supplies the buffer in *data and its size in *length; on success *length becomes
  // the bytes written.
  if (length == nullptr || data == nullptr || *data == nullptr) return MX_E_POINTER;
  if ((paramId & 0x80000000u) != 0) {
    const uint32_t area = (paramId >> 24) & 0x3F;
    if (m_pImage == nullptr || (m_nAreaListSize >= 16 ? HopGetU32(m_pAreaList + 4) : 0) != area) return MX_E_INVALID_PARAM;
    uint8_t* p = nullptr;
    if ((paramId & 0x40000000u) != 0) {
      uint32_t one = 1;
      const uint32_t bit = paramId & 0xFFFFFF;
      if (*length < 1 || MxFailed(GetAreaPointer(m_pImage, m_nImageSize, bit >> 3, &one, &p, 0))) return MX_E_SIZE;
      *static_cast<uint8_t*>(*data) = static_cast<uint8_t>((*p >> (bit & 7)) & 1);
      *length = 1;
      return MX_OK;
    }
    uint32_t n = *length;
    if (n == 0) return MX_E_SIZE;
    const MxResult r = GetAreaPointer(m_pImage, m_nImageSize, paramId & 0xFFFFFF, &n, &p, 0);
    if (MxFailed(r)) return r;
    std::memcpy(*data, p, n);
    *length = n;
    return MX_OK;
  }
  // The cycle time is reported in 32 bits, so a value of 2^32 ns or more shows only its low 32
  // bits.
  const uint32_t cycle = static_cast<uint32_t>(m_nCycleTimeNs);
  switch (paramId) {
    case OpcUaConnPid::BoxId: return GetCopy(length, data, &m_nBoxId, 2);
    case OpcUaConnPid::IoTask: return GetCopy(length, data, &m_nIoTask, 4);
    case OpcUaConnPid::CycleTime: return GetCopy(length, data, &cycle, 4);
    case OpcUaConnPid::Managed: return GetCopy(length, data, &m_bManaged, 1);
    case OpcUaConnPid::ImageAreas: return GetCopy(length, data, m_pAreaList, m_nAreaListSize);
    case OpcUaConnPid::Buffer10: case OpcUaConnPid::Buffer11: case OpcUaConnPid::Buffer12:
    case OpcUaConnPid::StaticKeys: {
      const uint32_t i = paramId - OpcUaConnPid::Buffer10;
      return GetCopy(length, data, m_pBuffers[i], m_nBuffers[i]);
    }
    case OpcUaConnPid::SecuritySettings: return GetCopy(length, data, m_securitySettings, kPsSecuritySettingsSize);
    case OpcUaConnPid::TransportKind: return GetCopy(length, data, &m_nTransport, 4);
    default: return MX_E_PARAM_NOT_SERVED;
  }
}

// Accepts the kinds from UDP up to MQTT JSON. For an MQTT kind with OwnMqttClient set, it creates
// this connection's own client object once, so OwnMqttClient must be written before TransportKind
// to take effect.
MxResult COpcUaPubSubConnection::SetTransportKind(uint32_t kind) {
  if (kind > kPsTransportMqttJson) return MX_E_INVALID_PARAM;
  // Reception reads the kind under the dataset lock.
  m_dataSetLock.Lock();
  m_nTransport = kind;
  m_dataSetLock.Unlock();
  // Marks the kind as chosen, so a later Connection write keeps it instead of reading it from the
  // profile.
  m_bTransportSet = 1;
  // Nothing more is created for UDP, without the own-client flag, when a client already exists, or
  // before an object server is known.
  if (kind == kPsTransportUdp || !m_bOwnMqtt || m_pMqtt != nullptr || ObjectServer() == nullptr) return MX_OK;
  IMxObjectFactory* factory = nullptr;
  MxResult r = ObjectServer()->QueryInterface(MxIids::ObjectFactory, reinterpret_cast<void**>(&factory));
  if (MxFailed(r) || factory == nullptr) {
    // When the client cannot be made, the own flag is dropped, and OnPreopToSafeop then looks for
    // the device's client instead.
    m_bOwnMqtt = 0;
    return MxFailed(r) ? r : MX_E_NOINTERFACE;
  }
  char name[64];
  MxSnprintf(name, sizeof(name), kMqttClientObjectNameFormat, static_cast<int>(m_nBoxId) - 999);
  void* p = nullptr;
  // The own client is created under this object's id and starts in PREOP; the object interface
  // queried below is what the state steps drive.
  r = factory->CreateObject(OpcUaPsTransport::MqttClientClass, OpcUaPsTransport::MqttClientIid, &p, name, ObjectId(),
                            0xFFFFFFFFu, kMxStatePreop);
  factory->Release();
  if (MxFailed(r) || p == nullptr) {
    m_bOwnMqtt = 0;
    return MxFailed(r) ? r : MX_E_NOINTERFACE;
  }
  m_pMqtt = static_cast<IMqttClient*>(p);
  if (MxFailed(m_pMqtt->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&m_pMqttObject))))
    m_pMqttObject = nullptr;
  return MX_OK;
}

// Sets the own client's id only when it has none. An id that cannot be read counts as empty, and
// the id written is cut to 255 characters.
MxResult COpcUaPubSubConnection::SetMqttClientIdWhenEmpty(const char* id) {
  if (m_pMqttObject == nullptr || id == nullptr || id[0] == 0) return MX_OK;  // the device's client is left as it is
  char current[256];
  uint32_t length = sizeof(current);
  void* p = current;
  if (MxSucceeded(m_pMqttObject->GetObjPara(OpcUaPsTransport::PidMqttClientId, &length, &p, 0)) && length != 0) return MX_OK;
  const MxResult r =
      m_pMqttObject->SetObjPara(OpcUaPsTransport::PidMqttClientId, static_cast<uint32_t>(strnlen(id, 255)), id, 0);
  if (MxFailed(r)) Log(OpcUaPsLog::Error, "Error setting the MQTT client id: %s.", MxResultText(r).text);
  return r;
}

// Only an own client follows the connection's states; with the device's client this is a no-op
// that succeeds.
MxResult COpcUaPubSubConnection::SetMqttClientState(uint32_t state) {
  if (!m_bOwnMqtt) return MX_OK;
  if (m_pMqttObject == nullptr) return MX_E_CRYPTO;
  return m_pMqttObject->SetObjState(state, ObjectServer(), nullptr, 0);
}

// Used on teardown paths, where a refused step is only logged.
void COpcUaPubSubConnection::StepMqttClientDown(uint32_t state) {
  const MxResult r = SetMqttClientState(state);
  if (MxFailed(r)) Log(OpcUaPsLog::Error, "The MQTT client refused state %u: %s.", state, MxResultText(r).text);
}

// ---- states ----------------------------------------------------------------------------------

MxResult COpcUaPubSubConnection::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  // Order matters here: the routing port and parent come first, the security provider next, the
  // buffers and keys after it, and the transport last. A failure undoes the steps in reverse, back
  // to the base's INIT.
  if (server == nullptr) return MX_E_POINTER;
  MxResult r = CMxComponentObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  r = AttachRoutingPort(server);
  if (MxSucceeded(r)) r = GetParentOfKind(MxParentKind::PubSubDevice, &m_pParent);
  if (MxSucceeded(r)) r = m_security.Init(MxComPtr<IMxObjectServer>(), 0);
  // A full 256-byte text buffer is cut to its text and terminator (never past the buffer).
  if (MxSucceeded(r) && m_nBuffers[0] == 256)
    m_nBuffers[0] = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(m_pBuffers[0]), 255)) + 1;
  // The key lengths come from the selector in the security settings written beforehand.
  if (MxSucceeded(r)) r = m_security.SetPubSubKeyLengths(LoadKeyLengthSelector());
  if (MxSucceeded(r) && HopGetU32(m_securitySettings + kKeyModeOffset) == kKeyModeStatic) {
    // The static key set: the token id peers are configured with; it never runs
    // out (the connection does not rotate it), so secured traffic does not stop
    // after the lifetime the record can express.
    SecurityKeySet* set = SecurityKeySetCreate(0x7FFFFFFF, kPsStaticTokenId, m_pBuffers[3], m_nBuffers[3]);
    if (set == nullptr) r = MX_E_NO_MEMORY;
    if (MxSucceeded(r)) r = m_security.SetSecurityKeys(set, nullptr);
    // Remembers that the static set is in use; the first group keys written later replace it and,
    // for a publisher, switch on rotation.
    if (MxSucceeded(r)) m_bStaticKeys = 1;
  }
  if (MxSucceeded(r)) r = SetupTransport();
  if (MxFailed(r)) {
    StepMqttClientDown(kMxStateInit);
    if (m_pParent != nullptr) m_pParent->Release();
    m_pParent = nullptr;
    DetachRoutingPort();
    MxIgnore(CMxComponentObject::OnPreopToInit(), "the base's teardown cannot fail");
  }
  return r;
}

// Needs the parent from OnInitToPreop. It takes the device interface, the transport endpoint and a
// box port, then prepares; fail() gives back what was taken, so SAFEOP is reached either whole or
// not at all.
MxResult COpcUaPubSubConnection::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r)) return r;
  r = m_pParent->QueryInterface(OpcUaPsIids::Device, reinterpret_cast<void**>(&m_pDevice));
  if (MxFailed(r) || m_pDevice == nullptr) {
    m_pDevice = nullptr;
    return MxFailed(r) ? r : MX_E_NOINTERFACE;
  }
  auto fail = [&](MxResult result) {
    StepMqttClientDown(kMxStatePreop);
    if (m_pUdp != nullptr) m_pUdp->Release();
    if (m_pUdpPort != nullptr) m_pUdpPort->Release();
    m_pUdp = nullptr;
    m_pUdpPort = nullptr;
    m_pDevice->Release();
    m_pDevice = nullptr;
    return result;
  };
  // UDP needs both the endpoint and the port interface of the parent; MQTT uses the own client
  // when there is one, and the device's client otherwise.
  if (m_nTransport == kPsTransportUdp) {
    if (MxFailed(m_pParent->QueryInterface(OpcUaPsTransport::UdpEndpointIid, reinterpret_cast<void**>(&m_pUdp))))
      m_pUdp = nullptr;
    if (MxFailed(m_pParent->QueryInterface(OpcUaPsTransport::UdpPortIid, reinterpret_cast<void**>(&m_pUdpPort))))
      m_pUdpPort = nullptr;
    if (m_pUdp == nullptr || m_pUdpPort == nullptr) {
      Log(OpcUaPsLog::Error, "Invalid network adapter configuration for UDP transport.");
      return fail(MX_E_CRYPTO);
    }
  } else if (m_pMqtt == nullptr) {
    if (MxFailed(m_pParent->QueryInterface(OpcUaPsTransport::MqttClientIid, reinterpret_cast<void**>(&m_pMqtt))))
      m_pMqtt = nullptr;
    if (m_pMqtt == nullptr) {
      Log(OpcUaPsLog::Error, "MQTT transport is configured, but no MQTT client was found!");
      return fail(MX_E_CRYPTO);
    }
  } else {
    r = SetMqttClientState(kMxStateSafeop);
    if (MxFailed(r)) {
      Log(OpcUaPsLog::Error, "The MQTT client refused state %u: %s.", kMxStateSafeop, MxResultText(r).text);
      return fail(r);
    }
  }
  // Box id 0 asks the device for the next free port; the id found is kept for later starts.
  if (m_nBoxId == 0) {
    r = m_pDevice->NextFreePort(&m_nBoxId);
    if (MxFailed(r)) return fail(r);
  }
  r = m_pDevice->RegisterChild(m_nBoxId, static_cast<IOpcUaPubSubBox*>(this));
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Error adding publisher/subscriber to box list.");
    return fail(r);
  }
  m_bBoxRegistered = 1;
  SetRoutingAddress();
  // The security buffer size is read once from the parent; when the parent has no 4-byte answer or
  // answers 0, it defaults to 1472.
  if (m_nSecurityBufferSize == 0) {
    uint32_t size = 4, value = 0;
    void* p = &value;
    if (MxSucceeded(m_pParent->GetObjPara(0x3130007, &size, &p, 0)) && size == 4) m_nSecurityBufferSize = value;
    if (m_nSecurityBufferSize == 0) m_nSecurityBufferSize = 1472;
  }
  IMxReadiness* ready = nullptr;
  if (MxSucceeded(ObjectServer()->GetObject(kMxReadinessOid, MxIids::Readiness, reinterpret_cast<void**>(&ready))) &&
      ready != nullptr) {
    // The readiness answer is kept for LearnCycleTime, which stretches a publisher's cycle by
    // m_nCycleTimeFactor only when it was positive.
    m_bReadinessAnswered = MxSucceeded(ready->IsReady()) ? 1 : 0;
    ready->Release();
  }
  r = Prepare();
  if (MxFailed(r)) {
    // A failed Prepare undoes the registration before fail() releases the rest, so the device
    // keeps no entry for this box.
    MxIgnore(m_pDevice->UnregisterChild(m_nBoxId, static_cast<IOpcUaPubSubBox*>(this)),
             "teardown: nothing left to undo");
    m_bBoxRegistered = 0;
    return fail(r);
  }
  return MX_OK;
}

// A task that cannot tell its cycle time leaves it unknown (0): the schedule then counts
// in 1 ms cycles and the next call asks again; the first failure of a start is logged.
void COpcUaPubSubConnection::LearnCycleTime() {
  // Asks only once per start: a known time or a missing I/O caller returns at once, and
  // OnSafeopToOp clears the time before calling.
  if (m_nCycleTimeNs != 0 || m_io.ioCaller == nullptr) return;
  uint64_t cycleTimeNs = 0;
  const MxResult r = m_io.ioCaller->GetCycleTimeNs(&cycleTimeNs);
  if (MxFailed(r)) {
    if (!m_bCycleTimeFailLogged)
      Log(OpcUaPsLog::Error, "Error reading the task's cycle time: %s.", MxResultText(r).text);
    m_bCycleTimeFailLogged = 1;
    return;
  }
  m_nCycleTimeNs = cycleTimeNs;
  if (GetKind() == OpcUaPsKind::Publisher && m_bReadinessAnswered) m_nCycleTimeNs *= m_nCycleTimeFactor;
}

// The own MQTT client goes to OP first; then the start-up machine waits 2000 ms before it
// prepares.
MxResult COpcUaPubSubConnection::OnSafeopToOp() {
  if (m_nTransport != kPsTransportUdp) {
    const MxResult r = SetMqttClientState(kMxStateOp);
    if (MxFailed(r)) return r;
  }
  m_timer.Start(2000);
  SetStartup(PsStartup::Wait);
  if (m_pImageProvider == nullptr &&
      MxFailed(m_pParent->QueryInterface(MxIids::ProcessImage, reinterpret_cast<void**>(&m_pImageProvider))))
    m_pImageProvider = nullptr;
  // The first area record gives the image: the size at offset 12, the area id at offset 4, and the
  // word at offset 8 is passed on as is. A size of 0 means no image is allocated.
  if (m_nAreaListSize >= 16 && HopGetU32(m_pAreaList + 12) != 0) {
    const MxResult r = m_pImageProvider != nullptr
                           ? m_pImageProvider->AllocArea(HopGetU32(m_pAreaList + 12), HopGetU32(m_pAreaList + 8),
                                                         HopGetU32(m_pAreaList + 4), &m_pImage)
                           : MX_E_NOINTERFACE;
    if (MxFailed(r)) {
      Log(OpcUaPsLog::Error, "Error getting image pointer.");
      StepMqttClientDown(kMxStateSafeop);
      return r;
    }
    m_nImageSize = HopGetU32(m_pAreaList + 12);
    // An area from the provider is not owned, which lets SetStatus write the status word into its
    // first two bytes.
    m_bImageOwned = 0;
  }
  uint32_t task = m_nIoTask;
  // Task 0 takes the parent's task; when the parent has none or answers 0, the default task is
  // used.
  if (task == 0) {
    uint32_t size = 4;
    void* p = &task;
    if (MxFailed(m_pParent->GetObjPara(OpcUaConnPid::IoTask, &size, &p, 0)) || size != 4) task = 0;
    if (task == 0) task = kMxDefaultTaskOid;
  }
  const MxResult r = RegisterIoCallback(task, static_cast<IMxIoCallback*>(this), &m_io);
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Error adding io driver.");
    StepMqttClientDown(kMxStateSafeop);
    if (m_pImage != nullptr && m_pImageProvider != nullptr)
      MxIgnore(m_pImageProvider->FreeArea(m_pImage), "teardown: nothing left to undo");
    m_pImage = nullptr;
    m_nImageSize = 0;
    return r;
  }
  // The cycle time is learnt afresh with each start, since the task may have changed.
  m_nCycleTimeNs = 0;
  m_bCycleTimeFailLogged = 0;
  LearnCycleTime();
  return MX_OK;
}

// Stops in the reverse order of the start: marks, transport, I/O callback, run state, image, own
// client. The status goes to 0 last, while the image is already gone, so it is not written there.
MxResult COpcUaPubSubConnection::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) {
  m_bResolved = 0;
  m_bOperational = 0;
  CloseTransport();
  UnregisterCallback(&m_io);
  ReleaseRunState();
  if (m_pImage != nullptr && m_pImageProvider != nullptr)
    MxIgnore(m_pImageProvider->FreeArea(m_pImage), "teardown: nothing left to undo");
  m_pImage = nullptr;
  m_nImageSize = 0;
  if (m_pImageProvider != nullptr) m_pImageProvider->Release();
  m_pImageProvider = nullptr;
  OnStopped();
  StepMqttClientDown(kMxStateSafeop);
  SetStatus(0);
  return MX_OK;
}

// Gives back what OnPreopToSafeop took. The own MQTT client stays until INIT, because it was made
// in SetTransportKind, while the device's client is released here.
MxResult COpcUaPubSubConnection::OnSafeopToPreop() {
  if (m_bBoxRegistered && m_pDevice != nullptr)
    MxIgnore(m_pDevice->UnregisterChild(m_nBoxId, static_cast<IOpcUaPubSubBox*>(this)),
             "teardown: nothing left to undo");
  m_bBoxRegistered = 0;
  if (m_pDevice != nullptr) m_pDevice->Release();
  m_pDevice = nullptr;
  StepMqttClientDown(kMxStatePreop);
  if (m_pUdp != nullptr) m_pUdp->Release();
  if (m_pUdpPort != nullptr) m_pUdpPort->Release();
  m_pUdp = nullptr;
  m_pUdpPort = nullptr;
  if (!m_bOwnMqtt && m_pMqtt != nullptr) {
    m_pMqtt->Release();
    m_pMqtt = nullptr;
  }
  return MX_OK;
}

// A pending configuration that was never applied is dropped here.
MxResult COpcUaPubSubConnection::OnPreopToInit() {
  ModuleMemFree(m_pPendingConfig);
  m_pPendingConfig = nullptr;
  m_nPendingConfig = 0;
  StepMqttClientDown(kMxStateInit);
  if (m_pMqtt != nullptr) m_pMqtt->Release();
  if (m_pMqttObject != nullptr) m_pMqttObject->Release();
  m_pMqtt = nullptr;
  m_pMqttObject = nullptr;
  if (m_pParent != nullptr) m_pParent->Release();
  m_pParent = nullptr;
  // A connection at INIT holds no keys: they go with the provider's contexts, which the
  // next start sets up again.
  m_security.FreeContexts();
  m_bStaticKeys = 0;
  DetachRoutingPort();
  return CMxComponentObject::OnPreopToInit();
}

// Only UDP uses the connection address. A parse failure leaves address and port 0 and returns the
// error, which fails the start or moves the machine to Error.
MxResult COpcUaPubSubConnection::SetupTransport() {
  uint32_t address = 0;
  uint16_t port = 0;
  MxResult r = MX_OK;
  const OpcUaExtensionObject* a = m_pConnection->Address.Get();
  const OpcUaString* url = a != nullptr && a->GetBinaryEncodingId() == NetworkAddressUrlDataType::kBinaryEncodingId
                               ? &static_cast<const NetworkAddressUrlDataType*>(a)->Url
                               : nullptr;
  // The broker's address belongs to the MQTT client.
  if (url != nullptr && url->Size() > 0 && m_nTransport == kPsTransportUdp) {
    char host[256];
    r = SplitUrl(url->Data(), static_cast<uint32_t>(url->Size()), host, sizeof(host), &port);
    // The host must be numeric IPv4 or "localhost"; other names give address 0.
    address = MxSucceeded(r) ? ParseIPv4(host) : 0;
    if (MxFailed(r)) port = 0;
  }
  // A subscriber's reception matches datagrams against them under the dataset lock.
  m_dataSetLock.Lock();
  m_nAddress = address;
  m_nPort = port;
  m_dataSetLock.Unlock();
  return r;
}

// ---- the device's interfaces -----------------------------------------------------------------

MxResult COpcUaPubSubConnection::ReadDiagnostics(uint8_t* record) {
  // The record is kPubSubDiagnosticsSize bytes: the counters from offset 0, zeros after them, and
  // the start-up state in the last word.
  if (record == nullptr) return MX_E_POINTER;
  // The counters in their order, one 32-bit word each.
  constexpr size_t kCounterWords = sizeof(UadpCounters) / 4;
  static_assert(sizeof(UadpCounters) == 4 * kCounterWords && sizeof(UadpCounters) <= kPubSubDiagnosticsSize - 4,
                "counters fit the record");
  // Called in the messaging context while the cycle and reception count: a copy taken
  // under the lock they count under, so one record shows one moment.
  m_dataSetLock.Lock();
  // The counters struct is copied as an array of 32-bit words while the lock is held; the record
  // is written after the lock is released.
  const auto counters = std::bit_cast<std::array<uint32_t, kCounterWords>>(m_counters);
  const uint32_t startup = m_nStartup;
  m_dataSetLock.Unlock();
  std::memset(record, 0, kPubSubDiagnosticsSize);
  le::PutArray(record, counters.data(), kCounterWords);
  HopPutU32(record + kPubSubDiagnosticsSize - 4, startup);
  return MX_OK;
}

// The start-up state is read in ReadDiagnostics under the same lock, so it is written under it
// too.
void COpcUaPubSubConnection::SetStartup(uint32_t state) {
  m_dataSetLock.Lock();
  m_nStartup = state;
  m_dataSetLock.Unlock();
}

// Runs in the messaging context: fault counts first, then any broker loss reported by the client
// thread, then one step of the start-up machine.
MxResult COpcUaPubSubConnection::Cycle() {
  ReportDueFaultCounts();
  TakeMqttClientReport();
  MxIgnore(StartupStateMachine(), "the machine logs and keeps its own failures");
  return MX_OK;
}

MxResult COpcUaPubSubConnection::SetStarted(uint32_t started) {
  m_bStarted = started != 0 ? 1 : 0;
  return MX_OK;
}

// Providers are keyed by namespace index; a second provider for the same index is refused and the
// first one stays.
MxResult COpcUaPubSubConnection::AddProvider(IOpcUaProvider* provider) {
  if (provider == nullptr) return MX_E_INVALID_PARAM;
  const uint16_t ns = provider->GetNamespaceIndex();
  if (m_pProviders == nullptr) {
    // Made with the first provider: the device may hand providers over before INIT to PREOP.
    m_pProviders = MxNew<HashMapU32>(kPsProviderNodes, kPsMapBuckets);
    if (m_pProviders == nullptr || !m_pProviders->IsValid()) {
      MxDelete(m_pProviders);
      m_pProviders = nullptr;
      return MX_E_NO_MEMORY;
    }
  }
  if (m_pProviders->Contains(ns)) return MxModuleError(LnkErr::AlreadyPresent);
  return m_pProviders->SetAt(ns, provider, kPsProviderNodes);
}

MxResult COpcUaPubSubConnection::RemoveProvider(uint16_t namespaceIndex) {
  return m_pProviders != nullptr && m_pProviders->RemoveRef(namespaceIndex) ? MX_OK : MX_E_NOT_FOUND;
}

// Moves the machine to Stopped and marks Prepare and the transport setup to run again on the next
// start.
MxResult COpcUaPubSubConnection::StopForUpdate() {
  SetStartup(PsStartup::Stopped);
  m_bResolved = 0;
  m_bOperational = 0;
  m_bPrepareAgain = 1;
  m_bTransportAgain = 1;
  return MX_OK;
}

// Called after an update. restart asks for a new start; in OP the machine then goes through
// Reconfigure, and InputUpdate applies any pending configuration first.
MxResult COpcUaPubSubConnection::EndUpdate(bool restart) {
  // A connection that the update enables starts again; one it disables shows status 0.
  const uint8_t enabled = m_pConnection->Enabled != 0 ? 1 : 0;
  if (m_bStarted != enabled) {
    m_bStarted = enabled;
    if (enabled) restart = true;
    else SetStatus(0);
  }
  m_bApplyPending = restart ? 1 : 0;
  if (restart && InOp()) SetStartup(PsStartup::Reconfigure);
  return MX_OK;
}

uint32_t COpcUaPubSubConnection::LoadKeyLengthSelector() const { return HopGetU32(m_securitySettings + kKeyLengthOffset); }

// The record's id length counts its terminator: group id "G1" (2 bytes) matches only a record id
// length of 3 with the same first two bytes. An empty group id never matches.
bool COpcUaPubSubConnection::MatchesSecurityGroup(const OpcUaString& groupId, const char* id, uint32_t length) const {
  const uint32_t n = groupId.Size() > 0 ? static_cast<uint32_t>(groupId.Size()) : 0;
  return n != 0 && n + 1 == length && std::memcmp(groupId.Data(), id, n) == 0;
}

// Installs group keys pushed for one security group; a record for a group this connection does not
// use is answered with nothing-done and changes nothing.
MxResult COpcUaPubSubConnection::SetSecurityKeys(const uint8_t* record, uint32_t length) {
  // count, token id, value A, value B, id length, id, current key length and data,
  // next key length and data: every inner length is checked against the record.
  if (record == nullptr || length < 28) return MX_E_DATA_INVALID;
  const uint32_t count = HopGetU32(record);
  const uint32_t token = HopGetU32(record + 4);
  const uint64_t valueA = HopGetU64(record + 8);
  const uint64_t valueB = HopGetU64(record + 16);
  const uint32_t idLength = HopGetU32(record + 24);
  // The read position is 64-bit, so adding an inner length from the record cannot wrap around the
  // bounds checks. The id must end with its terminator inside the record.
  uint64_t pos = 28;
  if (idLength == 0 || pos + idLength > length || record[pos + idLength - 1] != 0) return MX_E_DATA_INVALID;
  // No group of the connection has a longer id (a configuration with one is refused):
  // the record is another group's, as one of a shorter unknown id is.
  if (idLength > kMaxKeyRecordText + 1) return MX_S_NOTHING_DONE;
  const char* id = reinterpret_cast<const char*>(record + pos);
  pos += idLength;
  bool match = false;
  const uint32_t kind = GetKind();
  // A publisher searches its writer groups; a subscriber searches its reader groups and each of
  // their readers. Other kinds never match.
  if (kind == OpcUaPsKind::Publisher) {
    for (int32_t g = 0; g < m_pConnection->WriterGroups.Count() && !match; ++g)
      match = MatchesSecurityGroup(m_pConnection->WriterGroups[g].SecurityGroupId, id, idLength);
  } else if (kind == OpcUaPsKind::Subscriber) {
    for (int32_t g = 0; g < m_pConnection->ReaderGroups.Count() && !match; ++g) {
      const ReaderGroupDataType& rg = m_pConnection->ReaderGroups[g];
      match = MatchesSecurityGroup(rg.SecurityGroupId, id, idLength);
      for (int32_t k = 0; k < rg.DataSetReaders.Count() && !match; ++k)
        match = MatchesSecurityGroup(rg.DataSetReaders[k].SecurityGroupId, id, idLength);
    }
  }
  if (!match) return MX_S_NOTHING_DONE;
  SecurityKeySet* current = nullptr;
  SecurityKeySet* next = nullptr;
  // The current set lives for value A, the next one for value B.
  const uint32_t lifetime = static_cast<uint32_t>(valueA);
  const uint32_t nextLifetime = static_cast<uint32_t>(valueB);
  uint32_t mode = 0;
  uint32_t pastKeys = 1;
  if (count >= 1) {
    // Worked layout for count 2, id "G1" and 32-byte keys: the id is at 28 to 30, the current
    // length at 31, the current key at 35 to 66, the next length at 67 and the next key at 71 to
    // 102, so the record needs at least 103 bytes.
    const uint32_t k1 = pos + 4 <= length ? HopGetU32(record + pos) : 0;
    if (pos + 4 > length || pos + 4 + k1 > length) {
      Log(OpcUaPsLog::Error, "Security keys of group %s refused: the record of %u bytes ends inside its current key.",
          id, length);
      return MX_E_DATA_INVALID;
    }
    pos += 4;
    // The group's policy gives the key lengths; key data of other lengths is refused
    // before anything changes.
    MxResult r = GroupKeySettings(id, k1, &mode, &pastKeys);
    if (MxSucceeded(r) && k1 != PubSubKeyDataLength(mode)) r = MX_E_SIZE;
    if (MxSucceeded(r) && count >= 2 && pos + k1 + 4 <= length && HopGetU32(record + pos + k1) != k1) r = MX_E_SIZE;
    if (MxFailed(r)) {
      Log(OpcUaPsLog::Error, "Security keys of group %s refused: %s.", id, MxResultText(r).text);
      return r;
    }
    current = SecurityKeySetCreate(lifetime, token, record + pos, k1);
    if (current == nullptr) return MX_E_NO_MEMORY;
    pos += k1;
  }
  if (count >= 2) {
    MxResult r = MX_OK;
    if (pos + 4 > length) r = MX_E_DATA_INVALID;
    const uint32_t k2 = MxSucceeded(r) ? HopGetU32(record + pos) : 0;
    pos += 4;
    if (MxSucceeded(r) && pos + k2 > length) r = MX_E_DATA_INVALID;
    if (MxSucceeded(r)) {
      // The next set takes the token after the current one.
      next = SecurityKeySetCreate(nextLifetime, token + 1, record + pos, k2);
      if (next == nullptr) r = MX_E_NO_MEMORY;
    }
    if (MxFailed(r)) {
      if (r == MX_E_DATA_INVALID)
        Log(OpcUaPsLog::Error, "Security keys of group %s refused: the record of %u bytes ends inside its next key.",
            id, length);
      else
        Log(OpcUaPsLog::Error, "Security keys of group %s refused: %s.", id, MxResultText(r).text);
      // Nothing of a refused record is installed; the key bytes do not stay behind.
      volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(current);
      // Only reached with count of at least 2, so the current set exists. It is wiped through a
      // volatile pointer, including its key data, before it is freed.
      for (uint64_t i = 0; i < sizeof(SecurityKeySet) + uint64_t{current->keyDataLength}; ++i) p[i] = 0;
      MxMemFree(current);
      return r;
    }
  }
  // Under the dataset lock, which reception holds while it checks a message: a
  // connection's own MQTT client receives on its own thread, and the provider's key sets
  // and the replay records that decide which past keys stay are that thread's as well.
  // The records are ready beforehand, so nothing is allocated while the lock is held.
  m_dataSetLock.Lock();
  // A publisher that started on a static key set rotates group keys from now on.
  if (m_bStaticKeys && kind == OpcUaPsKind::Publisher) m_security.EnableKeyRotation();
  m_bStaticKeys = 0;
  if (count >= 1) {
    // Only a record with a current key changes the key lengths and the past-key limit; a count of
    // 0 just passes two null sets.
    MxIgnore(m_security.SetPubSubKeyLengths(mode), "the key length above matched the mode");
    m_security.SetPastKeyLimit(pastKeys);
  }
  const MxResult r = m_security.SetSecurityKeys(current, next);
  m_dataSetLock.Unlock();
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Security keys of group %s refused: %s.", id, MxResultText(r).text);
  } else if (count > 2) {
    // Keys further ahead come again in a later write, as that write's next key.
    Log(OpcUaPsLog::Warning,
        "Security keys of group %s: %u future keys after the next (tokens %u to %u) not taken; a connection holds the "
        "current and the next key only.",
        id, count - 2, token + 2, token + count - 1);
  }
  return r;
}

// ---- start-up machine ------------------------------------------------------------------------

MxResult COpcUaPubSubConnection::StartupStateMachine() {
  // Outside OP the machine does nothing. Each call does one step, so a start takes several cycles.
  if (!InOp()) return MX_E_NOT_READY;
  switch (m_nStartup) {
    case PsStartup::Wait:
      // The wait set by OnSafeopToOp (2000 ms) ends before the first Prepare.
      if (m_timer.IsExpired()) SetStartup(PsStartup::Prepare);
      break;
    case PsStartup::Prepare:
      StartupPrepare();
      break;
    case PsStartup::DataSets:
      StartupDataSets();
      break;
    case PsStartup::Resolving:
    case PsStartup::ResolvingFailed:
      // StartupDataSets gives resolving 5000 ms; after that, unanswered servers are forgotten and
      // the start begins again from Prepare.
      if (m_timer.IsExpired()) {
        Log(OpcUaPsLog::Error, "Timeout resolving symbol info.");
        if (m_pPending != nullptr) m_pPending->Reset();
        SetStartup(PsStartup::Prepare);
      }
      break;
    case PsStartup::Resolved:
      m_bResolved = 1;
      SetStartup(PsStartup::Images);
      break;
    case PsStartup::Images:
      StartupImages();
      break;
    case PsStartup::Operational:
      Log(OpcUaPsLog::Info, "Now operational.");
      // OnOperational runs before the status becomes 2 and the operational mark is set.
      OnOperational();
      SetStatus(2);
      m_bOperational = 1;
      SetStartup(PsStartup::Running);
      break;
    case PsStartup::MqttConnect:
      StartupMqttConnect();
      break;
    case PsStartup::MqttWait:
      StartupMqttWait();
      break;
    case PsStartup::Running:
      // Without an own client the device's connection watch tells when the broker is lost.
      if (m_nTransport != kPsTransportUdp && !m_bOwnMqtt && m_pDevice != nullptr &&
          !m_pDevice->IsTransportReady(m_nTransport)) {
        Log(OpcUaPsLog::Error, "MQTT connection lost (%s).", MqttErrorToString(kMqttErrConnLost));
        OnMqttDisconnected();
      }
      break;
    case PsStartup::Lost:
      m_bOperational = 0;
      // Lost goes through status 3 to Error, which holds until something moves the machine on,
      // e.g. a Reconfigure from EndUpdate.
      SetStatus(3);
      SetStartup(PsStartup::Error);
      break;
    case PsStartup::Error:
      m_bStarted = 0;
      SetStatus(3);
      break;
    case PsStartup::Reconfigure:
      StartupReconfigure();
      break;
    case PsStartup::WaitServers:
      // After Reconfigure, the start waits until no symbol server answer is still pending, so late
      // answers cannot meet the new datasets.
      if (PendingCount() == 0) SetStartup(PsStartup::Prepare);
      break;
    default:
      break;
  }
  return MX_OK;
}

// Each pass drops the dataset id list, redoes Prepare and the transport only when an update asked
// for it, and stays here with status 0 while the connection is not started.
void COpcUaPubSubConnection::StartupPrepare() {
  m_bResolved = 0;
  m_bConnectRequest = 0;
  ModuleMemFree(m_pDataSetIds);
  m_pDataSetIds = nullptr;
  m_nDataSetIds = 0;
  if (m_bPrepareAgain) {
    m_bPrepareAgain = 0;
    if (MxFailed(Prepare())) {
      SetStartup(PsStartup::Error);
      return;
    }
  }
  if (m_bTransportAgain) {
    m_bTransportAgain = 0;
    if (MxFailed(SetupTransport())) {
      SetStartup(PsStartup::Error);
      return;
    }
  }
  if (!m_bStarted) {
    SetStatus(0);
    return;
  }
  SetStartup(PsStartup::DataSets);
}

void COpcUaPubSubConnection::StartupDataSets() {
  // The list and its information are built under the dataset lock, because reception reads them.
  m_dataSetLock.Lock();
  MxResult r = BuildDataSetList();
  const bool listBuilt = MxSucceeded(r);
  if (listBuilt) r = AllocDataSetInfo();
  m_dataSetLock.Unlock();
  if (!listBuilt)
    Log(OpcUaPsLog::Error,
        "Dataset list not built: %s; no memory, or a dataset name that is no valid text or names no dataset.",
        MxResultText(r).text);
  // A failed list or information allocation ends in Error; a start with no servers to ask goes
  // straight to Resolved.
  if (MxFailed(r)) {
    m_timer.Start(500);
    SetStartup(PsStartup::Error);
    return;
  }
  if (PendingCount() == 0) {
    SetStartup(PsStartup::Resolved);
    return;
  }
  m_timer.Start(5000);
  SetStartup(PsStartup::Resolving);
  RequestPendingSymbolInfo();
}

void COpcUaPubSubConnection::RequestPendingSymbolInfo() {
  // The ids first: a server may answer inside the request, which changes the set.
  uint32_t servers[kPsMaxPendingServers];
  // The server ids are copied out before any request is sent.
  const uint32_t count = PendingServerIds(servers);
  for (uint32_t i = 0; i < count; ++i) {
    IMxSymbolInfoRequest* request = nullptr;
    if (MxFailed(ObjectServer()->GetObject(servers[i], MxIids::SymbolInfoRequest, reinterpret_cast<void**>(&request))) ||
        request == nullptr) {
      Log(OpcUaPsLog::Error, "Invalid symbol server configuration");
      SetStartup(PsStartup::Error);
      return;
    }
    // Requests that get no answer end in the resolve timeout, which restarts from Prepare.
    MxIgnore(request->RequestSymbolInfo(ObjectId(), servers[i], 0, 0), "no answer ends in the logged resolve time-out");
    request->Release();
  }
}

void COpcUaPubSubConnection::StartupImages() {
  m_dataSetLock.Lock();
  // Images and codec are made under the lock, the transport is opened outside it; MQTT kinds still
  // need a broker connection before Operational.
  MxResult r = AllocDataSetImages();
  if (MxSucceeded(r)) r = PrepareCodec();
  m_dataSetLock.Unlock();
  if (MxSucceeded(r)) r = OpenTransport();
  if (MxFailed(r)) {
    SetStartup(PsStartup::Error);
    return;
  }
  SetStartup(m_nTransport != kPsTransportUdp ? PsStartup::MqttConnect : PsStartup::Operational);
}

void COpcUaPubSubConnection::StartupMqttConnect() {
  if (!m_bOwnMqtt) {
    SetStartup(PsStartup::MqttWait);
    return;
  }
  // The request flag is raised with the first connect attempt and passed to the client on each
  // poll.
  if (m_bConnectRequest == 0) m_bConnectRequest = 1;
  int32_t state = -1;
  if (m_pMqtt == nullptr ||
      MxFailed(m_pMqtt->GetConnectionState(static_cast<IMqttClientCallback*>(this), m_bConnectRequest, &state))) {
    SetStartup(PsStartup::Error);
    return;
  }
  m_nMqttState = state;
  // State 0 is connected; -1 and kMqttErrNoConn mean still connecting and keep polling. Any other
  // code is logged, sets status 3 and retries after 3000 ms through MqttWait.
  if (state == 0) {
    SetStartup(PsStartup::Operational);
  } else if (state != -1 && state != kMqttErrNoConn) {
    Log(OpcUaPsLog::Error, "Error connecting MQTT client (%s).", MqttErrorToString(state));
    m_timer.Start(3000);
    SetStartup(PsStartup::MqttWait);
    SetStatus(3);
    m_bOperational = 0;
  }
}

void COpcUaPubSubConnection::StartupMqttWait() {
  if (!m_bOwnMqtt) {
    // With the device's client, this waits until the device reports the transport ready.
    if (m_pDevice != nullptr && m_pDevice->IsTransportReady(m_nTransport)) {
      m_bConnectRequest = 1;
      SetStartup(PsStartup::Operational);
    }
    return;
  }
  // With an own client, the request flag is cleared while waiting, and MqttConnect raises it again
  // after the timer.
  m_bConnectRequest = 0;
  if (m_timer.IsExpired()) SetStartup(PsStartup::MqttConnect);
}

// What a run holds besides its transport: relay objects, symbols of the servers, the
// codec, the datasets' information and the dynamic symbols.
void COpcUaPubSubConnection::ReleaseRunState() {
  ReleaseRelayObjects();
  ReleaseServerSymbols();
  // Codec and dataset information are freed under the lock, because reception reads them.
  m_dataSetLock.Lock();
  ReleaseCodec();
  ReleaseDataSetInfo();
  m_dataSetLock.Unlock();
  ReleaseDynSymbols();
}

// Tears the run down in the same order as OnOpToSafeop but stays in OP, with the transport and
// callbacks gone, until the servers are quiet.
void COpcUaPubSubConnection::StartupReconfigure() {
  m_bOperational = 0;
  CloseTransport();
  ReleaseRunState();
  ModuleMemFree(m_pDataSetIds);
  m_pDataSetIds = nullptr;
  m_nDataSetIds = 0;
  SetStartup(PsStartup::WaitServers);
}

// Runs with the I/O cycle. An own MQTT client is polled while operational, and any failure or
// non-zero state sends the machine back to MqttConnect.
MxResult COpcUaPubSubConnection::InputUpdate(void*) {
  if (m_bOperational && m_nTransport != kPsTransportUdp && m_bOwnMqtt && m_pMqtt != nullptr) {
    int32_t state = 0;
    const MxResult r = m_pMqtt->GetConnectionState(nullptr, m_bConnectRequest, &state);
    if (MxFailed(r) || state != 0) {
      m_bConnectRequest = 0;
      SetStartup(PsStartup::MqttConnect);
      m_bOperational = 0;
      Log(OpcUaPsLog::Error, "MQTT connection lost (%s).", MqttErrorToString(MxFailed(r) ? kMqttErrConnLost : state));
    }
  }
  // Symbols of other tasks reach the dataset images once their relays know the place.
  if (m_bOperational) EnableRelayedSymbols();
  // The pending configuration waits for this point, so the swap never happens inside the start-up
  // machine's step.
  if (m_bApplyPending) ApplyPendingConfiguration();
  return MX_OK;
}

// Reception on an own MQTT client's thread, or from a device poller in another task,
// reads the configuration under the dataset lock: only the swap is made under it, and the
// old configuration is freed after it. The operational mark goes with the swap, so
// nothing prepared for the old configuration takes a message matched against the new one.
void COpcUaPubSubConnection::ReplaceConfiguration(PubSubConnectionDataType* fresh, bool transportOfProfile) {
  // The transport is taken from the new profile only when asked; otherwise the current kind stays.
  const uint32_t transport = transportOfProfile ? PsTransportOfProfile(fresh->TransportProfileUri) : m_nTransport;
  m_dataSetLock.Lock();
  PubSubConnectionDataType* old = m_pConnection;
  m_pConnection = fresh;
  m_nTransport = transport;
  m_bOperational = 0;
  m_dataSetLock.Unlock();
  MxDelete(old);
}

// A pending configuration that fails to decode is dropped and the old one stays; either way the
// machine reconfigures.
void COpcUaPubSubConnection::ApplyPendingConfiguration() {
  if (m_pPendingConfig != nullptr) {
    auto* fresh = MxNew<PubSubConnectionDataType>();
    if (fresh != nullptr && MxSucceeded(DecodeConnection(m_pPendingConfig, m_nPendingConfig, fresh)))
      ReplaceConfiguration(fresh, false);
    else
      MxDelete(fresh);
    ModuleMemFree(m_pPendingConfig);
    m_pPendingConfig = nullptr;
    m_nPendingConfig = 0;
  }
  m_bApplyPending = 0;
  SetStartup(PsStartup::Reconfigure);
}

// Only states numbered at or above Running step back to MqttConnect; an earlier start-up state
// keeps its place, with status 3 set.
void COpcUaPubSubConnection::OnMqttDisconnected() {
  SetStatus(3);
  m_bOperational = 0;
  m_bConnectRequest = 0;
  if (m_nStartup >= PsStartup::Running) SetStartup(PsStartup::MqttConnect);
}

// Called on the client's thread, so it only sets the atomic flag; Cycle takes it with
// TakeMqttClientReport.
MxResult COpcUaPubSubConnection::OnConnectionState(uint32_t connected, int32_t) {
  if (connected == 0) m_bMqttLost.store(true);
  return MX_OK;
}

void COpcUaPubSubConnection::TakeMqttClientReport() {
  // The exchange clears the flag even outside OP, so a loss reported while stopped is not acted on
  // later.
  if (m_bMqttLost.exchange(false) && InOp()) OnMqttDisconnected();
}

MxResult COpcUaPubSubConnection::OnSymbolInfo(uint32_t server, int32_t code, const uint32_t* words) {
  // A non-zero code ends this server's answer. For a code outside 0 to 3, with words given, code /
  // 4 handles are given back, e.g. code 12 releases words[0] to words[2].
  if (code != 0) {
    IMxSymbolServer* s = nullptr;
    if ((code < 0 || code > 3) && words != nullptr &&
        MxSucceeded(ObjectServer()->GetObject(server, MxIids::SymbolServer, reinterpret_cast<void**>(&s))) &&
        s != nullptr) {
      for (uint32_t i = 0; i < (static_cast<uint32_t>(code) >> 2); ++i)
        MxIgnore(s->ReleaseHandle(words[i]), "giving a handle back: nothing left to undo");
      s->Release();
    }
    if (m_pPending != nullptr) m_pPending->Remove(server);
    return MX_OK;
  }
  // A success from a server that is not pending is refused.
  if (m_pPending == nullptr || !m_pPending->Contains(server)) return MX_E_CRYPTO;
  MxResult r = MX_OK;
  m_dataSetLock.Lock();
  for (uint32_t d = 0; d < m_nDataSets && MxSucceeded(r); ++d) r = ResolveFieldInfo(m_pDataSets[d], server);
  m_dataSetLock.Unlock();
  // A failed field resolve marks ResolvingFailed; the machine ends in Error after the last answer,
  // or by the timeout if answers are missing.
  if (MxFailed(r)) SetStartup(PsStartup::ResolvingFailed);
  m_pPending->Remove(server);
  // The last answer decides: Resolved if resolving went well, otherwise Error with a 1000 ms
  // timer.
  if (PendingCount() == 0) {
    if (m_nStartup == PsStartup::Resolving) {
      SetStartup(PsStartup::Resolved);
    } else {
      m_timer.Start(1000);
      SetStartup(PsStartup::Error);
    }
  }
  return MX_OK;
}

// Maps the variant's integer types to the UADP id of the same width. A string id points into the
// variant's own data, so the result is valid only while the variant lives; other types leave the
// id as default-constructed.
UadpPublisherId COpcUaPubSubConnection::PublisherIdOf(const OpcUaVariant& v) const {
  UadpPublisherId id;
  switch (v.Type()) {
    case kOpcUaTypeByte: id.type = kUadpPublisherIdByte; id.number = v.Scalar<uint8_t>(); break;
    case kOpcUaTypeUInt16: id.type = kUadpPublisherIdUInt16; id.number = v.Scalar<uint16_t>(); break;
    case kOpcUaTypeUInt32: id.type = kUadpPublisherIdUInt32; id.number = v.Scalar<uint32_t>(); break;
    case kOpcUaTypeUInt64: id.type = kUadpPublisherIdUInt64; id.number = v.Scalar<uint64_t>(); break;
    case kOpcUaTypeString: {
      id.type = kUadpPublisherIdString;
      auto* s = static_cast<const OpcUaString*>(v.Object());
      if (s != nullptr && s->Size() > 0) {
        id.string = reinterpret_cast<const uint8_t*>(s->Data());
        id.stringLength = static_cast<uint32_t>(s->Size());
      }
      break;
    }
    default: break;
  }
  return id;
}
