// Object parameters of the PubSub device and the access to its process image by
// parameter id.
#include <cstring>

#include "module/object/mx_param_value.h"
#include "pubsub/pubsub_device.h"

namespace {
// Replaces an owned block of fixed-size entries with a copy of data. The old block is freed only
// after the copy succeeds, so on any error the old block and count stay. A length of 0 frees the
// block and sets the count to 0. Example: entrySize 16 and length 32 give a count of 2; length 33
// gives MX_E_SIZE.
MxResult ReplaceBlock(uint8_t** block, uint32_t* count, uint32_t entrySize, uint32_t length,
                      const void* data) {
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  // Whole entries only: a block a byte off would lose its last entry unseen.
  if (length % entrySize != 0) return MX_E_SIZE;
  uint8_t* copy = nullptr;
  if (length != 0) {
    copy = static_cast<uint8_t*>(ModuleMemAlloc(length));
    if (copy == nullptr) return MX_E_NO_MEMORY;
    std::memcpy(copy, data, length);
  }
  ModuleMemFree(*block);
  *block = copy;
  *count = length / entrySize;
  return MX_OK;
}
}  // namespace

MxResult COpcUaPubSubDevice::GetAreaPointer(uint32_t area, uint32_t offset, uint32_t* length, uint8_t** pointer,
                                           uint32_t flags) {
  // Each entry of m_pImageSizes is 8 bytes with the size at byte 4; an index past m_nImageSizes
  // gives 0.
  auto entrySize = [this](uint32_t i) -> uint32_t {
    return i < m_nImageSizes ? HopGetU32(m_pImageSizes + 8ull * i + 4) : 0;
  };
  uint8_t* base = nullptr;
  uint64_t size = 0;
  // Separate layout: area 0 is the input image and area 1 the output image.
  if (!m_bCombined) {
    if (area == 0) {
      base = m_pInput;
      size = entrySize(0);
    } else if (area == 1) {
      base = m_pOutput;
      size = entrySize(1);
    } else {
      return MX_E_INVALID_PARAM;
    }
  } else if (area == 0) {
    base = m_pInput;
    size = entrySize(0);
  } else if (area == 1) {
    base = m_pInput;
    size = uint64_t(entrySize(0)) + entrySize(1);
  } else if (area == 2) {
    base = m_pOutput;
    size = entrySize(2);
  } else {
    return MX_E_INVALID_PARAM;
  }
  if (size > UINT32_MAX) return MX_E_SIZE;
  return ::GetAreaPointer(base, static_cast<uint32_t>(size), offset, length, pointer, flags);
}

// Ids from 0x80000000: bits 24-29 area, bit 30 bit access, bits 0-23 offset.
MxResult COpcUaPubSubDevice::ImageAccess(bool write, uint32_t paramId, uint32_t* length, void* data) {
  // Example: 0xC1000013 gives area 1 with bit access at offset 19, so byte 2 and bit 19 & 7 = 3.
  const uint32_t area = (paramId >> 24) & 0x3F;
  const bool bit = (paramId & 0x40000000u) != 0;
  const uint32_t offset = paramId & 0xFFFFFF;
  const uint32_t byteOffset = bit ? offset / 8 : offset;
  if (data == nullptr || length == nullptr) return MX_E_POINTER;
  // Bit access always asks for one byte. n is passed by address, and the copies below use the n
  // that GetAreaPointer leaves.
  uint32_t n = bit ? 1 : *length;
  if (n == 0) return MX_E_SIZE;
  uint8_t* p = nullptr;
  MxResult r = GetAreaPointer(area, byteOffset, &n, &p, 0);
  if (MxFailed(r)) return r;
  auto* bytes = static_cast<uint8_t*>(data);
  if (write) {
    if (bit) {
      // The bit number is the id's low three bits, the same as offset % 8.
      const uint8_t mask = static_cast<uint8_t>(1u << (paramId & 7));
      // Any nonzero byte sets the bit; only 0 clears it.
      if (bytes[0] != 0)
        p[0] |= mask;
      else
        p[0] &= static_cast<uint8_t>(~mask);
    } else {
      std::memcpy(p, bytes, n);
    }
  } else if (bit) {
    // A bit read answers one byte holding 0 or 1.
    bytes[0] = (p[0] >> (paramId & 7)) & 1;
    *length = 1;
  } else {
    std::memcpy(bytes, p, n);
    *length = n;
  }
  return MX_OK;
}

MxResult COpcUaPubSubDevice::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  // Only context 0 is served.
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  // Ids from ImageBase write the process image; the local n keeps the caller's length out of the
  // write.
  if (paramId >= OpcUaPsPid::ImageBase) {
    uint32_t n = length;
    return ImageAccess(true, paramId, &n, const_cast<void*>(data));
  }
  // MQTT parameters are passed to the MQTT object unchanged; without that object they are not
  // supported.
  if (OpcUaPsTransport::IsMqttParam(paramId)) {
    if (m_pMqttObject == nullptr) return MX_E_IF_NOT_SUPPORTED;
    return m_pMqttObject->SetObjPara(paramId, length, data, 0);
  }
  switch (paramId) {
    case OpcUaPsPid::NetId:
      if (length != 6) return MX_E_SIZE;
      std::memcpy(m_netId, data, 6);
      // Setting a net id resets m_nNetIdWord, the word the port-1 list reports, to 0xFFFF.
      m_nNetIdWord = 0xFFFF;
      return MX_OK;
    case OpcUaPsPid::ImageSizes:
      // 8-byte entries, the layout GetAreaPointer reads.
      return ReplaceBlock(&m_pImageSizes, &m_nImageSizes, 8, length, data);
    case OpcUaPsPid::IoCaller: return SetScalar(&m_nIoCallerOid, length, data);
    case OpcUaPsPid::ImageObject: return SetScalar(&m_nImageOid, length, data);
    case OpcUaPsPid::TaskObject: return SetScalar(&m_nTaskOid, length, data);
    case OpcUaPsPid::Adapter:
      if (length != sizeof(m_adapter)) return MX_E_SIZE;
      std::memcpy(m_adapter, data, sizeof(m_adapter));
      return MX_OK;
    case OpcUaPsPid::RuntimeValue60: return SetScalar(&m_n3002060, length, data);
    case OpcUaPsPid::Mode: return SetScalar(&m_nMode, length, data);
    case OpcUaPsPid::RuntimeValue111: return SetScalar(&m_n3002111, length, data);
    case OpcUaPsPid::RuntimeValue112: return SetScalar(&m_n3002112, length, data);
    case OpcUaPsPid::OwnNamespaceIndex: return SetScalar(&m_nOwnNsIndex, length, data);
    case OpcUaPsPid::ProviderList:
      // 16-byte provider records, the size AddProviderOnline appends.
      return ReplaceBlock(&m_pProviderList, &m_nProviderList, 16, length, data);
    case PID_PubSubMaxMessageSize: return SetScalar(&m_nMaxMessageSize, length, data);
    case PID_PubSubUdpPort: return SetScalar(&m_nUdpPort, length, data);
    case PID_PubSubAcceptConfiguration: return SetScalar(&m_bAcceptConfig, length, data);
    case PID_PubSubCreateMqttClient: {
      const MxResult r = SetScalar(&m_bMqttWanted, length, data);
      if (MxFailed(r)) return r;
      // The client is created right after the flag is stored. A failed creation fails the write,
      // but the flag keeps its new value.
      return CreateMqttClient();
    }
    case PID_PubSubNamespaceArray: {
      OpcUaArray<OpcUaString> decoded;
      uint32_t offset = 0;
      const MxResult r = decoded.Decode(static_cast<const uint8_t*>(data), &offset, length);
      if (MxFailed(r)) return r;
      // Element-wise copy: the decoded strings live in the decoded block.
      if (MxFailed(m_namespaces.Resize(decoded.Count()))) return MX_E_NO_MEMORY;
      for (int32_t i = 0; i < decoded.Count(); ++i) m_namespaces[i] = decoded[i];
      return MX_OK;
    }
    case PID_PubSubConfiguration: {
      auto* file = MxNew<UABinaryFileDataType>();
      if (file == nullptr) return MX_E_NO_MEMORY;
      uint32_t offset = 0;
      const MxResult r = file->Decode(static_cast<const uint8_t*>(data), &offset, length);
      // Decoding into a fresh object means a bad configuration leaves the current one in place.
      if (MxFailed(r)) {
        MxDelete(file);
        return r;
      }
      MxDelete(m_pConfig);
      m_pConfig = file;
      return MX_OK;
    }
    // Unknown ids with bit 0x8000 are accepted and ignored; all others are not served.
    default: return (paramId & 0x8000u) != 0 ? MX_S_NOTHING_DONE : MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaPubSubDevice::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  if (paramId >= OpcUaPsPid::ImageBase) {
    // Image reads need a caller buffer in *data; *length is set to the number of bytes read.
    if (*data == nullptr) return MX_E_POINTER;
    return ImageAccess(false, paramId, length, *data);
  }
  if (OpcUaPsTransport::IsMqttParam(paramId)) {
    if (m_pMqttObject == nullptr) return MX_E_IF_NOT_SUPPORTED;
    return m_pMqttObject->GetObjPara(paramId, length, data, 0);
  }
  switch (paramId) {
    case OpcUaPsPid::NetId: return GetParamValue(m_netId, 6, length, data);
    // Answer sizes follow the stored counts: 8 bytes per image size and 16 per provider.
    case OpcUaPsPid::ImageSizes: return GetParamValue(m_pImageSizes, m_nImageSizes * 8, length, data);
    case OpcUaPsPid::IoCaller: return GetParamValue(&m_nIoCallerOid, 4, length, data);
    case OpcUaPsPid::ImageObject: return GetParamValue(&m_nImageOid, 4, length, data);
    case OpcUaPsPid::TaskObject: return GetParamValue(&m_nTaskOid, 4, length, data);
    case OpcUaPsPid::Adapter: return GetParamValue(m_adapter, 16, length, data);
    case OpcUaPsPid::RuntimeValue60: return GetParamValue(&m_n3002060, 4, length, data);
    case OpcUaPsPid::Mode: return GetParamValue(&m_nMode, 4, length, data);
    // RuntimeValue111 and OwnNamespaceIndex read as 2 bytes; AcceptConfiguration and
    // CreateMqttClient below read as 1.
    case OpcUaPsPid::RuntimeValue111: return GetParamValue(&m_n3002111, 2, length, data);
    case OpcUaPsPid::RuntimeValue112: return GetParamValue(&m_n3002112, 4, length, data);
    case OpcUaPsPid::OwnNamespaceIndex: return GetParamValue(&m_nOwnNsIndex, 2, length, data);
    case OpcUaPsPid::ProviderList: return GetParamValue(m_pProviderList, m_nProviderList * 16, length, data);
    case PID_PubSubMaxMessageSize: return GetParamValue(&m_nMaxMessageSize, 4, length, data);
    case PID_PubSubUdpPort: return GetParamValue(&m_nUdpPort, 2, length, data);
    case PID_PubSubAcceptConfiguration: return GetParamValue(&m_bAcceptConfig, 1, length, data);
    case PID_PubSubCreateMqttClient: return GetParamValue(&m_bMqttWanted, 1, length, data);
    default: return MX_E_PARAM_NOT_SERVED;
  }
}
