// Helpers shared by the node and method objects: owned byte blocks and texts,
// node-id block checks, parameter copies, image-parameter access, and the base that
// ties a child to its parent, its client device and its image areas.
#pragma once
#include <cstdint>
#include <cstring>

#include "client/opcua_client_device_if.h"
#include "client/opcua_client_item_if.h"
#include "module/base/mx_alloc.h"
#include "module/base/timeout.h"
#include "module/messaging/hop_addr.h"
#include "module/object/mx_component_object.h"
#include "module/object/mx_param_value.h"
#include "os/mx_result.h"

namespace opcua_item {

// An owned copy of bytes.
struct Bytes {
  uint8_t* data = nullptr;
  uint32_t length = 0;

  void Free() {
    ModuleMemFree(data);
    data = nullptr;
    length = 0;
  }
  bool Equals(const void* other, uint32_t otherLength) const {
    if (otherLength != length) return false;
    return length == 0 || std::memcmp(data, other, length) == 0;
  }
  // Replaces the bytes by a copy; on failure the old bytes stay.
  MxResult Assign(const void* src, uint32_t srcLength) {
    uint8_t* copy = nullptr;
    if (srcLength != 0) {
      copy = static_cast<uint8_t*>(ModuleMemAlloc(srcLength));
      if (copy == nullptr) return MX_E_NO_MEMORY;
      std::memcpy(copy, src, srcLength);
    }
    Free();
    data = copy;
    length = srcLength;
    return MX_OK;
  }
};

// A text kept with its terminator: length = characters before the first NUL + 1,
// or 0 (and no copy) for empty data or data that starts with NUL.
struct Text {
  char* text = nullptr;
  uint32_t length = 0;

  void Free() {
    ModuleMemFree(text);
    text = nullptr;
    length = 0;
  }
  static uint32_t CharCount(const void* src, uint32_t srcLength) {
    if (src == nullptr) return 0;
    const void* nul = std::memchr(src, 0, srcLength);
    return nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - static_cast<const char*>(src)) : srcLength;
  }
  bool Equals(const void* src, uint32_t srcLength) const {
    uint32_t n = CharCount(src, srcLength);
    if (n == 0) return length == 0;
    return length == n + 1 && std::memcmp(text, src, n) == 0;
  }
  MxResult Assign(const void* src, uint32_t srcLength) {
    uint32_t n = CharCount(src, srcLength);
    char* copy = nullptr;
    if (n != 0) {
      copy = static_cast<char*>(ModuleMemAlloc(uint64_t(n) + 1));
      if (copy == nullptr) return MX_E_NO_MEMORY;
      std::memcpy(copy, src, n);
      copy[n] = '\0';
    }
    Free();
    text = copy;
    length = n ? n + 1 : 0;
    return MX_OK;
  }
};

// A node-id block holds its 12-byte head and the identifier that the head announces.
inline bool NodeIdBlockValid(const void* block, uint32_t length) {
  if (block == nullptr || length < kNodeIdBlockHead) return false;
  uint64_t idLength = HopGetU32(static_cast<const uint8_t*>(block) + 8);
  return kNodeIdBlockHead + idLength <= length;
}
// Length of the block proper (head and identifier); 0 when there is none.
inline uint32_t NodeIdBlockLength(const Bytes& b) {
  return NodeIdBlockValid(b.data, b.length) ? kNodeIdBlockHead + HopGetU32(b.data + 8) : 0;
}

// Image area of a child, described by the runtime context entry.
struct ImageArea {
  uint8_t* base = nullptr;
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Areas from the runtime context: entry 0 input, entry 1 output, each
// {reserved, area id, offset, size}.
inline void AreasFromContext(const uint8_t* context, uint32_t contextLength, ImageArea* input, ImageArea* output) {
  input->offset = contextLength >= 16 ? HopGetU32(context + 8) : 0;
  input->size = contextLength >= 16 ? HopGetU32(context + 12) : 0;
  output->offset = contextLength >= 32 ? HopGetU32(context + 24) : 0;
  output->size = contextLength >= 32 ? HopGetU32(context + 28) : 0;
}

// Image access by parameter id (bits 24-29 area, bit 30 bit access, bits 0-23
// offset). area is the area the id names (null: not served). Get clamps, set does not.
MxResult ImageParamGet(const ImageArea* area, uint32_t paramId, uint32_t* length, void** data);
MxResult ImageParamSet(const ImageArea* area, uint32_t paramId, uint32_t length, const void* data);
inline uint32_t ImageParamArea(uint32_t paramId) { return (paramId >> 24) & 0x3Fu; }

// A text parameter of a client device: replaces *text by a NUL-terminated copy of data;
// *length = characters before the first NUL + 1, or 0. On failure the old text stays.
MxResult SetTextParam(char** text, uint32_t* length, const void* data, uint32_t size);

}  // namespace opcua_item

// A child item of a client device (node or method): the parent, the name entered in the
// parent's registry, the registration with the device and the image areas.
class COpcUaChildObject : public CMxComponentObject, public IOpcUaClientItem {
 public:
  explicit COpcUaChildObject(const MxGuid& classId) : CMxComponentObject(classId) {}

 protected:
  // The item interface, and the device and image provider of the parent (a child
  // under a folder node reaches them this way).
  MxResult QueryInterfaceEx(const MxGuid& iid, void** out) override;
  // Leaves the device and gives the image areas back.
  MxResult OnOpToSafeop(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                        uint32_t paramsSize) override;

  // The parent object, a client device or a node of one (null when the server has none;
  // a parent of another kind is refused with a line).
  MxResult AttachParent();
  // Whether the name can be entered in the parent's registry.
  bool NameRegistrable() const;
  MxResult RegisterName();
  void UnregisterName();
  void ReleaseParent();
  // The parent's client device (null on failure).
  MxResult QueryDevice();
  // Registers with the device; on failure the device is let go.
  MxResult RegisterWithDevice();
  // Allocates the input area (cleared) and, when withOutput, the output area from the
  // parent's image provider; on failure the child leaves the device again.
  MxResult AllocateAreas(bool withOutput);
  void ReleaseAreas();
  // The area an image parameter id names (null: not served).
  opcua_item::ImageArea* ImageAreaOf(uint32_t paramId) {
    uint32_t area = opcua_item::ImageParamArea(paramId);
    return area == 0 ? &m_input : area == 1 ? &m_output : nullptr;
  }
  void Count(uint32_t index) {
    if (m_pCounters != nullptr) ++m_pCounters[index];
  }

  opcua_item::ImageArea m_input;
  opcua_item::ImageArea m_output;
  IMxImageProvider* m_pImageProvider = nullptr;
  IMxObject* m_pParent = nullptr;
  IOpcUaClientDevice* m_pDevice = nullptr;
  INamedItemRegistry* m_pParentRegistry = nullptr;  // where the child's name is entered
  uint32_t* m_pCounters = nullptr;
};
