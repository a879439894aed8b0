// Device-messaging requests that the PubSub device serves itself, the routing of
// commands to its children's ports with the command queue, the port-1 list and the
// MQTT message store.
#include <cstring>

#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "module/factory/module_version.h"
#include "pubsub/pubsub_device.h"

namespace {
constexpr uint16_t kTaskServicePort = 12;
constexpr uint32_t kTaskDiagParam = 0x3010037;
constexpr uint32_t kTaskDiagWordParam = 0x3010038;
constexpr uint32_t kCallerValueParam = 0x30020A0;
constexpr uint32_t kUnknownPortError = 7;
constexpr LnkError kPort1BadCommand = LnkError::FromNumber(6u);
// Longest topic of an MQTT subscription (the protocol's own limit).
constexpr uint32_t kMaxTopicLength = 65535;
constexpr uint32_t kUdpDiagSize = 96;
constexpr uint32_t kMaxLogText = 255;

}  // namespace

// ---- routing -------------------------------------------------------------------------------

void COpcUaPubSubDevice::OnHopCommand(uint8_t* block) {
  if (block == nullptr) return;
  // In Op with separate images, commands are queued for CycleCommands, which routes them from
  // Cycle. In any other state, or with the combined layout, they are routed at once.
  if (State() == kMxStateOp && !m_bCombined && m_pCommands != nullptr) {
    // A full queue drops the command: it is counted in m_nDroppedCommands and answered with
    // kPubSubQueueFullError.
    if (!m_pCommands->Push(block)) {
      ++m_nDroppedCommands;
      Port().ReplyWithError(block, kPubSubQueueFullError);
    }
    return;
  }
  RouteCommand(block);
}

void COpcUaPubSubDevice::CycleCommands() {
  if (m_pCommands == nullptr) return;
  // Only what was queued when the cycle began: commands that arrive meanwhile wait.
  uint32_t n = m_pCommands->Count();
  void* item = nullptr;
  while (n-- != 0 && m_pCommands->Pop(&item)) RouteCommand(static_cast<uint8_t*>(item));
}

void COpcUaPubSubDevice::RouteCommand(uint8_t* block) {
  const HopAddr target = HopCmd_Target(block);
  // Same net id: port 0xFFFF is the device object itself, port 1 the port list, and any other port
  // a child keyed by its port number.
  if (HopAddr_NetIdEqual(target.netId, m_netId)) {
    if (target.port == 0xFFFF) return CMxDeviceObject::OnHopCommand(block);
    if (target.port == 1) {
      const LnkError e = HandlePort1(block);
      // HandlePort1 frees the block itself on success; on error the block is still here and is
      // answered with that error.
      if (e != LnkErr::None) Port().ReplyWithError(block, e.Number());
      return;
    }
    void* value = nullptr;
    if (m_pChildren != nullptr && m_pChildren->Find(target.port, &value) && value != nullptr) {
      auto* child = static_cast<IOpcUaPubSubBox*>(value);
      // The reference taken here keeps the child alive while RoutedCommand runs.
      child->AddRef();
      child->RoutedCommand(block);
      child->Release();
      return;
    }
    // No child on that port is answered with error 7.
    Port().ReplyWithError(block, kUnknownPortError);
    return;
  }
  // Other net ids are served only when the target is exactly this port's address.
  if (HopAddr_Equal(target, Port().GetAddress())) return CMxDeviceObject::OnHopCommand(block);
  Port().ReplyWithError(block, kUnknownPortError);
}

// The device's list of its ports: read requests only. LnkErr::None when it answered and
// freed the block, else the error to answer with.
LnkError COpcUaPubSubDevice::HandlePort1(uint8_t* block) {
  // Only a read request is accepted, with a 12-byte body of group, offset and length.
  if (HopCmd_CmdId(block) != LnkCmd::Read || HopCmd_IsResponse(block) || HopCmd_Length(block) != 12)
    return kPort1BadCommand;
  const uint8_t* d = block + kHopHeaderSize;
  const uint32_t group = HopGetU32(d), offset = HopGetU32(d + 4), length = HopGetU32(d + 8);
  const HopAddr source = HopCmd_Source(block);
  const uint32_t invokeId = HopCmd_InvokeId(block);
  const uint32_t children = ChildCount();
  // Groups 1 and 2 are served only at offset 1. Group 1 is a 32-byte header; group 2 is one
  // 48-byte entry per port, device first.
  if (group == 1 || group == 2) {
    if (offset != 1) return LnkErr::OffsetNotServed;
    if (group == 1) {
      if (length != 32) return LnkErr::SizeWrong;
      uint8_t answer[32] = {};
      // Example: 3 children give 5.
      HopPutU32(answer + 8, children + 2);
      AnswerRead(source, invokeId, 0, sizeof(answer), answer);
    } else {
      if (length == 0) return LnkErr::SizeWrong;
      // Example: 2 children give 144 bytes. The requested length only has to be nonzero and does
      // not limit the answer.
      const uint32_t size = 48 * (children + 1);
      uint8_t* buffer = AllocResponseBuffer(size, 0);
      if (buffer == nullptr) return LnkErr::NoMemory;
      uint8_t* out = buffer + kLnkResBufData;
      std::memset(out, 0, size);
      // Device entry: the net id word at byte 4, 4 at byte 8, and the object name at byte 16, cut
      // to 31 characters and a NUL.
      HopPutU16(out + 4, m_nNetIdWord);
      HopPutU32(out + 8, 4);
      MxSnprintf(reinterpret_cast<char*>(out + 16), 32, "%s", ObjectName());
      uint32_t i = 1;
      m_pChildren->Lock();
      uint32_t key = 0;
      void* value = nullptr;
      // i stops at the count taken before the lock, so a child added meanwhile gets no entry past
      // the buffer.
      for (bool more = m_pChildren->FirstLocked(&key, &value); more && i <= children;
           more = m_pChildren->NextLocked(&key, &value), ++i) {
        // Child entries carry the map key (the child's port) at byte 4 and the first 32 bytes of
        // its name at byte 16.
        uint8_t* e = out + 48ull * i;
        HopPutU16(e + 4, static_cast<uint16_t>(key));
        HopPutU32(e + 8, 4);
        IMxObject* obj = nullptr;
        auto* child = static_cast<IOpcUaPubSubBox*>(value);
        if (MxSucceeded(child->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) && obj != nullptr) {
          // Zeroed, so a failed GetObjectName leaves 32 zero bytes, and a 32-character name still
          // has room for its NUL.
          char name[33] = {};
          MxIgnore(obj->GetObjectName(name, sizeof(name)), "the buffer starts empty and stays so");
          std::memcpy(e + 16, name, 32);
          obj->Release();
        }
      }
      m_pChildren->Unlock();
      MxIgnore(SendResponseBuffer(false, source, invokeId, buffer), "the requester times out");
    }
  } else if (group == 3) {
    // Group 3: offset 1 answers empty; offset 2 answers four zero bytes and needs a requested
    // length of at least 4.
    if (offset == 1) {
      AnswerRead(source, invokeId, 0, 0, nullptr);
    } else if (offset == 2) {
      if (length <= 3) return LnkErr::SizeWrong;
      const uint8_t zero[4] = {};
      AnswerRead(source, invokeId, 0, 4, zero);
    } else {
      return LnkErr::OffsetNotServed;
    }
  } else {
    return LnkErr::GroupNotServed;
  }
  // Only answered requests reach here; error returns leave the block to the caller.
  Port().FreeCmd(block);
  return LnkErr::None;
}

// ---- reads ---------------------------------------------------------------------------------

void COpcUaPubSubDevice::SendTaskRequest(bool write, uint32_t paramId, uint32_t invokeId, uint32_t length) {
  // Requests go to the task object m_nTaskOid on local port 12; write requests carry no data.
  const HopAddr target = LocalAddress(kTaskServicePort);
  if (write)
    MxIgnore(LnkWriteReq(target, invokeId, m_nTaskOid, paramId, 0, nullptr), "an unsent request ends in its time-out");
  else
    MxIgnore(LnkReadReq(target, invokeId, m_nTaskOid, paramId, length), "an unsent request ends in its time-out");
}

void COpcUaPubSubDevice::AnswerRead(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                                    const void* data) {
  MxIgnore(LnkReadRes(source, invokeId, result, length, data), "the requester times out");
}

void COpcUaPubSubDevice::ReadChildRecords(const HopAddr& source, uint32_t invokeId, uint32_t kind,
                                          uint32_t recordSize) {
  // Counting and filling run under one lock, so n stays right for the buffer.
  uint32_t n = 0;
  m_pChildren->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  for (bool more = m_pChildren->FirstLocked(&key, &value); more; more = m_pChildren->NextLocked(&key, &value)) {
    const uint32_t k = static_cast<IOpcUaPubSubBox*>(value)->GetKind();
    // Kind 1 matches children of kind 1 only; any other kind matches publishers and subscribers.
    if (kind == 1 ? k == 1 : (k == OpcUaPsKind::Publisher || k == OpcUaPsKind::Subscriber)) ++n;
  }
  uint8_t* buffer = AllocResponseBuffer(n * recordSize, 0);
  // Out of memory is answered as success with no data.
  if (buffer == nullptr) {
    m_pChildren->Unlock();
    AnswerRead(source, invokeId, 0, 0, nullptr);
    return;
  }
  uint8_t* out = buffer + kLnkResBufData;
  uint32_t i = 0;
  for (bool more = m_pChildren->FirstLocked(&key, &value); more && i < n; more = m_pChildren->NextLocked(&key, &value)) {
    auto* child = static_cast<IOpcUaPubSubBox*>(value);
    const uint32_t k = child->GetKind();
    if (!(kind == 1 ? k == 1 : (k == OpcUaPsKind::Publisher || k == OpcUaPsKind::Subscriber))) continue;
    // A record is filled in a block of the full size, then cut to the answer's size.
    uint8_t record[kPubSubDiagnosticsSize] = {};
    MxIgnore(child->ReadDiagnostics(record), "a record not filled stays zero");
    // Each record is cut to recordSize, for example 84 bytes per provider record.
    std::memcpy(out + uint64_t(recordSize) * i, record, recordSize);
    ++i;
  }
  m_pChildren->Unlock();
  MxIgnore(SendResponseBuffer(false, source, invokeId, buffer), "the requester times out");
}

void COpcUaPubSubDevice::ReadObjectIds(const HopAddr& source, uint32_t invokeId, uint32_t kind, uint32_t length) {
  // kind 0: datasets; 3 or 4: children of that kind. 255 entries at most each.
  uint32_t ids[255];
  uint32_t n = 0;
  if (kind == 0) {
    m_pDataSets->Lock();
    HashMapKey key{};
    IMxBase* value = nullptr;
    for (bool more = m_pDataSets->FirstLocked(&key, &value); more && n < 255;
         more = m_pDataSets->NextLocked(&key, &value)) {
      IMxObject* obj = nullptr;
      if (MxSucceeded(value->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) && obj != nullptr) {
        // An object whose id cannot be read is left out of the list.
        if (MxSucceeded(obj->GetObjectId(&ids[n]))) ++n;
        obj->Release();
      }
    }
    m_pDataSets->Unlock();
  } else {
    m_pChildren->Lock();
    uint32_t key = 0;
    void* value = nullptr;
    for (bool more = m_pChildren->FirstLocked(&key, &value); more && n < 255;
         more = m_pChildren->NextLocked(&key, &value)) {
      auto* child = static_cast<IOpcUaPubSubBox*>(value);
      if (child->GetKind() != kind) continue;
      IMxObject* obj = nullptr;
      if (MxSucceeded(child->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) && obj != nullptr) {
        if (MxSucceeded(obj->GetObjectId(&ids[n]))) ++n;
        obj->Release();
      }
    }
    m_pChildren->Unlock();
  }
  // When the buffer is too small, the answer is MX_E_NO_MEMORY with the 4-byte count so the
  // requester learns the size to ask for. For example, 10 ids need 40 bytes, so a length of 32
  // gets the count 10.
  if (uint64_t(length) < 4ull * n) {
    uint8_t count[4];
    HopPutU32(count, n);
    AnswerRead(source, invokeId, MX_E_NO_MEMORY.Word(), 4, count);
    return;
  }
  uint8_t out[4 * 255];
  for (uint32_t i = 0; i < n; ++i) HopPutU32(out + 4 * i, ids[i]);
  AnswerRead(source, invokeId, 0, 4 * n, out);
}

void COpcUaPubSubDevice::ReadConfiguration(const HopAddr& source, uint32_t invokeId, uint32_t length) {
  // Busy while a load runs; no configuration at all is answered as an empty success.
  if (m_bLoading) return AnswerRead(source, invokeId, MxModuleError(LnkErr::Busy).Word(), 0, nullptr);
  if (m_pConfig == nullptr) return AnswerRead(source, invokeId, 0, 0, nullptr);
  uint32_t size = 0;
  // An Encode into no buffer yields the size; if it fails, the answer is MX_E_SIZE.
  if (MxFailed(m_pConfig->Encode(nullptr, &size, length)))
    return AnswerRead(source, invokeId, MX_E_SIZE.Word(), 0, nullptr);
  uint8_t* buffer = AllocResponseBuffer(size, 0);
  if (buffer == nullptr) return AnswerRead(source, invokeId, MX_E_NO_MEMORY.Word(), 0, nullptr);
  uint32_t offset = 0;
  // The second Encode must fill exactly the measured size; otherwise the buffer is freed and the
  // data reported invalid.
  if (MxFailed(m_pConfig->Encode(buffer + kLnkResBufData, &offset, size)) || offset != size) {
    Port().FreeCmd(buffer);
    return AnswerRead(source, invokeId, MX_E_DATA_INVALID.Word(), 0, nullptr);
  }
  MxIgnore(SendResponseBuffer(false, source, invokeId, buffer), "the requester times out");
}

void COpcUaPubSubDevice::ReadMqttStore(const HopAddr& source, uint32_t invokeId, uint32_t length) {
  // Not ready until a subscription has opened the store.
  if (m_pMqttStore == nullptr) return AnswerRead(source, invokeId, LnkErr::NotReady.Number(), 0, nullptr);
  // A length of exactly 4 reads the number of stored messages without removing any.
  if (length == 4) {
    uint8_t count[4];
    HopPutU32(count, m_pMqttStore->Count());
    return AnswerRead(source, invokeId, 0, 4, count);
  }
  void* item = nullptr;
  // Otherwise one block is popped and sent whole, in the layout OnMessage built, whatever length
  // was asked. The block is freed whatever AnswerRead returned; an empty store answers with no
  // data.
  if (!m_pMqttStore->Pop(&item)) return AnswerRead(source, invokeId, 0, 0, nullptr);
  auto* block = static_cast<uint8_t*>(item);
  const uint64_t size = 8ull + HopGetU32(block) + HopGetU32(block + 4);
  AnswerRead(source, invokeId, 0, static_cast<uint32_t>(size), block);
  ModuleMemFree(block);
}

void COpcUaPubSubDevice::LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                    uint32_t length) {
  // Groups 0xF000 to 0xFFFF go to the base device object in any state; all others are served only
  // in Op.
  if (group >= 0xF000 && group <= 0xFFFF)
    return CMxDeviceObject::LnkReadInd(source, invokeId, group, offset, length);
  if (State() != kMxStateOp) return AnswerRead(source, invokeId, LnkErr::InvalidState.Number(), 0, nullptr);
  const uint32_t notServed = MxModuleError(LnkErr::GroupNotServed).Word();
  switch (group) {
    case OpcUaPsGroup::Diagnostics: {
      char text[32];
      // The module version as four dotted numbers; n excludes the NUL.
      const int n = MxSnprintf(text, sizeof(text), "%u.%u.%u.%u", kModuleVersion[0], kModuleVersion[1],
                                  kModuleVersion[2], kModuleVersion[3]);
      return AnswerRead(source, invokeId, 0, static_cast<uint32_t>(n), text);
    }
    case OpcUaPsGroup::LogText: {
      // Answer layout: the 32-byte block, the 8-byte word, then 96 bytes of UDP diagnostics, which
      // stay zero without a UDP object.
      uint8_t answer[32 + 8 + kUdpDiagSize] = {};
      std::memcpy(answer, m_diagBlock, 32);
      HopPutU64(answer + 32, m_nDiagWord);
      if (m_pUdpObject != nullptr) {
        uint32_t n = kUdpDiagSize;
        void* p = answer + 40;
        // GetObjPara may fill the given buffer or return a pointer of its own; only the latter is
        // copied, at most 96 bytes.
        if (MxSucceeded(m_pUdpObject->GetObjPara(OpcUaPsTransport::PidUdpDiagnostics, &n, &p, 0)) &&
            p != answer + 40 && p != nullptr)
          std::memcpy(answer + 40, p, n < kUdpDiagSize ? n : kUdpDiagSize);
      }
      // Fresh values for the next read.
      SendTaskRequest(false, kTaskDiagParam, 5, 32);
      SendTaskRequest(false, kTaskDiagWordParam, 6, 8);
      return AnswerRead(source, invokeId, 0, sizeof(answer), answer);
    }
    // Connection records are sent at full size; provider records are cut to 84 bytes.
    case OpcUaPsGroup::ConnectionDiagnostics: return ReadChildRecords(source, invokeId, 3, kPubSubDiagnosticsSize);
    case OpcUaPsGroup::ProviderDiagnostics: return ReadChildRecords(source, invokeId, 1, 84);
    case OpcUaPsGroup::Publishers: return ReadObjectIds(source, invokeId, OpcUaPsKind::Publisher, length);
    case OpcUaPsGroup::Subscribers: return ReadObjectIds(source, invokeId, OpcUaPsKind::Subscriber, length);
    case OpcUaPsGroup::DataSets: return ReadObjectIds(source, invokeId, 0, length);
    case OpcUaPsGroup::ProviderList:
      // A length of 6 answers the requester's own net id; any other length gets the whole list, 16
      // bytes per provider, if it fits.
      if (length == 6) return AnswerRead(source, invokeId, 0, 6, source.netId);
      if (uint64_t(length) < 16ull * m_nProviderList)
        return AnswerRead(source, invokeId, MX_E_NO_MEMORY.Word(), 0, nullptr);
      return AnswerRead(source, invokeId, 0, 16 * m_nProviderList, m_pProviderList);
    case OpcUaPsGroup::IpAddress: {
      uint32_t ip = 0;
      // Without a UDP port the address stays 0 and reads 0.0.0.0.
      if (m_pUdpPort != nullptr && MxFailed(m_pUdpPort->GetLocalAddress(&ip)))
        return AnswerRead(source, invokeId, MX_E_CRYPTO.Word(), 0, nullptr);
      char text[16];
      // The most significant byte of ip is printed first.
      const int n = MxSnprintf(text, sizeof(text), "%d.%d.%d.%d", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                                  (ip >> 8) & 0xFF, ip & 0xFF);
      return AnswerRead(source, invokeId, 0, static_cast<uint32_t>(n), text);
    }
    case OpcUaPsGroup::CallerValue: {
      uint8_t value[4] = {};
      if (MxFailed(ReadImageOwnerValue(value)))
        return AnswerRead(source, invokeId, MX_E_CRYPTO.Word(), 0, nullptr);
      return AnswerRead(source, invokeId, 0, 4, value);
    }
    case OpcUaPsGroup::MqttSubscribe:
      if (length != 1) return AnswerRead(source, invokeId, MX_E_SIZE.Word(), 0, nullptr);
      // A read here answers the m_bAcceptConfig byte and needs a length of exactly 1.
      return AnswerRead(source, invokeId, 0, 1, &m_bAcceptConfig);
    // A read here drains the MQTT store through ReadMqttStore.
    case OpcUaPsGroup::MqttUnsubscribe: return ReadMqttStore(source, invokeId, length);
    case OpcUaPsGroup::Configuration: return ReadConfiguration(source, invokeId, length);
    default: return AnswerRead(source, invokeId, notServed, 0, nullptr);
  }
}

// Parameter 0x30020A0 of the object that owns the device's image I/O (the I/O
// caller): four bytes, or a failure when it cannot be read.
MxResult COpcUaPubSubDevice::ReadImageOwnerValue(uint8_t value[4]) {
  IMxObject* caller = nullptr;
  uint32_t n = 4;
  void* p = value;
  // A failure of the lookup or of the read is returned as it is.
  MxResult r = ObjectServer()->GetObject(IoCallerOid(), MxIids::Object, reinterpret_cast<void**>(&caller));
  if (MxSucceeded(r)) {
    r = caller->GetObjPara(kCallerValueParam, &n, &p, 0);
    caller->Release();
  }
  // A value that is not 4 bytes, or no pointer, is MX_E_SIZE.
  if (MxSucceeded(r) && (n != 4 || p == nullptr)) r = MX_E_SIZE;
  // Copied only when the object answered with a pointer of its own.
  if (MxSucceeded(r) && p != value) std::memcpy(value, p, 4);
  return r;
}

// ---- writes ----------------------------------------------------------------------------------

uint32_t COpcUaPubSubDevice::AddProviderOnline(const uint8_t* data, uint32_t length) {
  // The record is 16 bytes with the namespace index at byte 12; a namespace already present is
  // refused.
  if (length != 16 || data == nullptr) return MX_E_SIZE.Word();
  const uint16_t ns = HopGetU16(data + 12);
  if (m_pProviders->Contains(ns)) return MxModuleError(LnkErr::AlreadyPresent).Word();
  // The provider is created and raised through Preop to Safeop before it is added to the list.
  MxResult r = CreateProvider(data);
  if (MxSucceeded(r)) r = SetProvidersState(kMxStatePreop);
  if (MxSucceeded(r)) r = SetProvidersState(kMxStateSafeop);
  if (MxSucceeded(r)) {
    // The list grows by one 16-byte slot with the old entries copied first, so it keeps insertion
    // order.
    auto* list = static_cast<uint8_t*>(ModuleMemAlloc((m_nProviderList + 1ull) * 16));
    if (list == nullptr) {
      r = MX_E_NO_MEMORY;
    } else {
      if (m_nProviderList != 0) std::memcpy(list, m_pProviderList, 16ull * m_nProviderList);
      std::memcpy(list + 16ull * m_nProviderList, data, 16);
      ModuleMemFree(m_pProviderList);
      m_pProviderList = list;
      ++m_nProviderList;
      // Only this path answers 0.
      return 0;
    }
  }
  // Every failure, including a failed list allocation, takes all providers back through Preop to
  // Init and unregisters the new namespace, answered as a general error.
  MxIgnore(SetProvidersState(kMxStatePreop), "a provider that refuses is logged and unregistered");
  MxIgnore(SetProvidersState(kMxStateInit), "a provider that refuses is logged and unregistered");
  MxIgnore(UnregisterProvider(ns), "teardown: nothing left to undo");
  return MxModuleError(LnkErr::General).Word();
}

void COpcUaPubSubDevice::LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                     uint32_t length, const uint8_t* data) {
  if (group >= 0xF000 && group <= 0xFFFF)
    return CMxDeviceObject::LnkWriteInd(source, invokeId, group, offset, length, data);
  if (State() != kMxStateOp) {
    MxIgnore(LnkWriteRes(source, invokeId, LnkErr::InvalidState.Number()), "the requester times out");
    return;
  }
  const uint32_t general = MxModuleError(LnkErr::General).Word();
  uint32_t answer = 0;
  switch (group) {
    case OpcUaPsGroup::Diagnostics:
      // Clears the local diagnostic block and word, the UDP object's diagnostics, and the task's
      // two values.
      std::memset(m_diagBlock, 0, sizeof(m_diagBlock));
      m_nDiagWord = 0;
      if (m_pUdpObject != nullptr)
        MxIgnore(m_pUdpObject->SetObjPara(OpcUaPsTransport::PidUdpDiagnostics, 0, nullptr, 0),
                 "a transport without diagnostics has none to reset");
      SendTaskRequest(true, kTaskDiagParam, 0, 0);
      SendTaskRequest(true, kTaskDiagWordParam, 0, 0);
      break;
    case OpcUaPsGroup::LogText: {
      char text[kMaxLogText + 1];
      // The text is cut to 255 characters and NUL-terminated; 300 bytes written log the first 255.
      const uint32_t n = length < kMaxLogText ? length : kMaxLogText;
      if (n != 0) std::memcpy(text, data, n);
      text[n] = '\0';
      MxIgnore(ObjectServer()->Log(kMxLogError, "%s", text), "nowhere else to log to");
      break;
    }
    case OpcUaPsGroup::MqttSubscribe: {
      // The topic must be 1 to 65535 bytes with no NUL inside.
      if (length == 0 || length > kMaxTopicLength || std::memchr(data, 0, length) != nullptr) {
        answer = LnkErr::DataInvalid.Number();
        break;
      }
      char* topic = static_cast<char*>(ModuleMemAlloc(length + 1ull));
      if (m_pMqtt == nullptr || topic == nullptr) {
        ModuleMemFree(topic);
        answer = LnkErr::DataPointerMissing.Number();
        break;
      }
      std::memcpy(topic, data, length);
      topic[length] = '\0';
      // The store is opened before subscribing, so messages right after the subscribe are kept. On
      // failure it is freed only if this call opened it, so an existing store and its messages
      // stay.
      const bool hadStore = m_pMqttStore != nullptr;
      StartMqttStore();
      if (m_pMqttStore == nullptr || MxFailed(m_pMqtt->Subscribe(topic, 1))) {
        if (!hadStore) FreeMqttStore();
        answer = LnkErr::DataPointerMissing.Number();
      }
      ModuleMemFree(topic);
      break;
    }
    case OpcUaPsGroup::MqttUnsubscribe: {
      // The unsubscribe is tried when possible; the store and its queued messages are freed
      // whatever the result.
      if (m_pMqtt != nullptr && length != 0 && length <= kMaxTopicLength) {
        char* topic = static_cast<char*>(ModuleMemAlloc(length + 1ull));
        if (topic != nullptr) {
          std::memcpy(topic, data, length);
          topic[length] = '\0';
          const MxResult r = m_pMqtt->Unsubscribe(topic);
          if (MxFailed(r))
            Log(OpcUaPsLog::Warning, this, "Unsubscribing '%s' failed: %s.", topic, MxResultText(r).text);
          ModuleMemFree(topic);
        }
      }
      FreeMqttStore();
      break;
    }
    case OpcUaPsGroup::Configuration: {
      const MxResult r = LoadConfiguration(invokeId, source, data, length);
      // Started: the load answers when it ends.
      if (MxSucceeded(r)) return;
      // A refused load (not accepted, or one running) is answered as a general failure.
      answer = r == MxModuleError(LnkErr::Busy) ? general : MxLnkErrorOf(r).Number();
      break;
    }
    case OpcUaPsGroup::OnlineNoop: break;
    case OpcUaPsGroup::CreateOrUpdate:
    case OpcUaPsGroup::CreatePublisher:
    case OpcUaPsGroup::CreateSubscriber: {
      // At least one byte, so a zero length still gets a block. The callee gets this copy, which
      // is freed right after the call.
      auto* record = static_cast<uint8_t*>(ModuleMemAlloc(length != 0 ? length : 1));
      if (record == nullptr) {
        answer = LnkErr::NoMemory.Number();
        break;
      }
      if (length != 0) std::memcpy(record, data, length);
      const MxResult r = group == OpcUaPsGroup::CreateOrUpdate
                             ? CreateOrUpdateObject(record, length, offset, invokeId, source)
                             : CreateConnection(record, length, group == OpcUaPsGroup::CreatePublisher, invokeId, source);
      ModuleMemFree(record);
      // Pending: the create path answers later, so no answer is sent here.
      if (r == kPubSubPending) return;
      answer = MxLnkErrorOf(r).Number();
      break;
    }
    case OpcUaPsGroup::AddProvider: answer = AddProviderOnline(data, length); break;
    case OpcUaPsGroup::SecurityKeys: answer = MxLnkErrorOf(DistributeSecurityKeys(data, length)).Number(); break;
    case OpcUaPsGroup::PrepareApply: answer = MxFailed(PrepareApply()) ? general : 0; break;
    case OpcUaPsGroup::FinishApply: {
      const MxResult r = FinishApply(source, invokeId);
      if (r == kPubSubPending) return;
      answer = MxFailed(r) ? general : 0;
      break;
    }
    default: answer = MxModuleError(LnkErr::GroupNotServed).Word(); break;
  }
  MxIgnore(LnkWriteRes(source, invokeId, answer), "the requester times out");
}

// Every connection of the group takes the keys; one that refuses them is not left
// unreported: the write is answered with the first refusal. Bytes that are no key
// record reach no connection, and keys of a group that no connection uses are refused
// as unknown (0x9811070C); each with a line.
MxResult COpcUaPubSubDevice::DistributeSecurityKeys(const uint8_t* data, uint32_t length) {
  // Record layout: the id length (NUL included) at byte 24 and the id from byte 28. For example,
  // length 40 with id length 8 uses bytes 28 to 35, and byte 35 must be 0. A record shorter than
  // 28 bytes gives id length 0 and is refused.
  const uint32_t idLength = length >= 28 ? HopGetU32(data + 24) : 0;
  if (idLength == 0 || uint64_t{28} + idLength > length || data[28 + idLength - 1] != 0) {
    Log(OpcUaPsLog::Error, this,
        "Security keys refused: the %u bytes written are no key record (a security group id that ends in a NUL within "
        "them).",
        length);
    return MX_E_DATA_INVALID;
  }
  MxResult refused = MX_OK;
  bool taken = false;
  m_pChildren->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  for (bool more = m_pChildren->FirstLocked(&key, &value); more; more = m_pChildren->NextLocked(&key, &value)) {
    IOpcUaPubSubConnection* c = nullptr;
    if (MxSucceeded(static_cast<IOpcUaPubSubBox*>(value)->QueryInterface(OpcUaPsIids::Connection,
                                                                         reinterpret_cast<void**>(&c))) &&
        c != nullptr) {
      const MxResult r = c->SetSecurityKeys(data, length);
      // Only the first refusal is kept; every connection is still offered the keys.
      if (MxFailed(r) && MxSucceeded(refused)) refused = r;
      // Only MX_OK counts as taken; another success code neither takes nor refuses.
      if (r == MX_OK) taken = true;
      c->Release();
    }
  }
  m_pChildren->Unlock();
  // The lines below run only when no connection refused and none took the keys.
  if (MxFailed(refused) || taken) return refused;
  // No connection takes a group id longer than 255 bytes: shown cut, with its length.
  if (idLength > 256)
    Log(OpcUaPsLog::Error, this,
        "Security keys of unknown group %.64s... (%u bytes) refused: no connection uses it; a security group id has "
        "at most 255 bytes.",
        reinterpret_cast<const char*>(data + 28), idLength - 1);
  else
    Log(OpcUaPsLog::Error, this, "Security keys of unknown group %s refused: no connection uses it.",
        reinterpret_cast<const char*>(data + 28));
  return MX_E_NOT_FOUND;
}

void COpcUaPubSubDevice::LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                         uint32_t readLength, uint32_t writeLength, const uint8_t* data) {
  if (group >= 0xF000 && group <= 0xFFFF)
    return CMxDeviceObject::LnkReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
  // No read-write group is served here: outside Op the answer is invalid state, otherwise group
  // not served.
  const uint32_t e = State() != kMxStateOp ? LnkErr::InvalidState.Number()
                                           : MxModuleError(LnkErr::GroupNotServed).Word();
  MxIgnore(LnkReadWriteRes(source, invokeId, e, 0, nullptr), "the requester times out");
}
