/*
 * Reads and writes a child's image areas by parameter id, replaces text parameters, and carries
 * the COpcUaChildObject steps that bind a child to its parent, its name registry, its client
 * device and its image areas. ImageParamGet and ImageParamSet split the id into a bit flag and an
 * offset and reach the bytes through GetAreaPointer; Get passes kAreaClamp, Set passes no flag.
 * QueryDevice, RegisterWithDevice and AllocateAreas dereference m_pParent and m_pDevice, so
 * AttachParent and QueryDevice must have succeeded before them. AllocateAreas on failure undoes
 * RegisterWithDevice as well, and OnOpToSafeop, UnregisterName and ReleaseParent undo the rest.
 */
#include "client/opcua_node_common.h"

#include "module/base/mx_result_text.h"

namespace opcua_item {

namespace {
// Bit 30 of the id selects single-bit access; the offset then counts bits, not bytes.
constexpr uint32_t kBitAccess = 0x40000000u;
// Only the low 24 bits are the offset; the area bits (24-29) and the bit flag are masked out, so
// the caller must already have picked the area from the id.
constexpr uint32_t kOffsetMask = 0x00FFFFFFu;
}  // namespace

// Works in three modes: one bit into the caller's byte, the address inside the image when *data is
// null, or a byte copy into the caller's buffer.
MxResult ImageParamGet(const ImageArea* area, uint32_t paramId, uint32_t* length, void** data) {
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  // A null area means the id names no area that is served, so it gives MX_E_INVALID_PARAM rather
  // than a pointer error.
  if (area == nullptr) return MX_E_INVALID_PARAM;
  uint32_t offset = paramId & kOffsetMask;
  uint8_t* p = nullptr;
  if (paramId & kBitAccess) {
    // Bit access has no address mode: it always needs a buffer of its own.
    if (*data == nullptr) return MX_E_POINTER;
    // A zero length gets back the needed size 1 together with MX_E_SIZE, so the caller can retry
    // with that size.
    if (*length < 1) {
      *length = 1;
      return MX_E_SIZE;
    }
    uint32_t one = 1;
    // The bit lives in byte offset/8 at position offset%8; for example offset 13 reads byte 1, bit
    // 5.
    MxResult r = GetAreaPointer(area->base, area->size, offset / 8, &one, &p, kAreaClamp);
    if (MxFailed(r)) return r;
    *static_cast<uint8_t*>(*data) = (*p >> (offset % 8)) & 1u;
    *length = 1;
    return MX_OK;
  }
  if (*data == nullptr) {
    // No buffer: the caller gets the address in the image.
    uint32_t n = *length;
    // A zero length is first passed through GetAreaPointer with no pointer out and no clamp, and
    // its failure is returned; only after it succeeds does the clamped call below fill in the
    // address and length.
    if (n == 0) {
      MxResult r = GetAreaPointer(area->base, area->size, offset, &n, nullptr, 0);
      if (MxFailed(r)) return r;
    }
    MxResult r = GetAreaPointer(area->base, area->size, offset, &n, &p, kAreaClamp);
    if (MxFailed(r)) return r;
    *data = p;
    *length = n;
    return MX_OK;
  }
  uint32_t n = *length;
  // Unlike address mode, copy mode refuses a zero length.
  if (n == 0) return MX_E_SIZE;
  MxResult r = GetAreaPointer(area->base, area->size, offset, &n, &p, kAreaClamp);
  if (MxFailed(r)) return r;
  // Copies only n, the clamped count, and *length then tells the caller how many bytes arrived.
  std::memcpy(*data, p, n);
  *length = n;
  return MX_OK;
}

// Passes no clamp flag, so a write is not shortened to fit the area as a read is.
MxResult ImageParamSet(const ImageArea* area, uint32_t paramId, uint32_t length, const void* data) {
  if (area == nullptr) return MX_E_INVALID_PARAM;
  if (data == nullptr) return MX_E_POINTER;
  // A zero length is refused even for bit access, where only the first byte of data is read.
  if (length == 0) return MX_E_SIZE;
  uint32_t offset = paramId & kOffsetMask;
  uint8_t* p = nullptr;
  if (paramId & kBitAccess) {
    uint32_t one = 1;
    MxResult r = GetAreaPointer(area->base, area->size, offset / 8, &one, &p, 0);
    if (MxFailed(r)) return r;
    // For example offset 13 gives byte 1 and mask 1<<5 = 0x20.
    uint8_t mask = static_cast<uint8_t>(1u << (offset % 8));
    // Any nonzero first byte sets the bit; zero clears it.
    if (*static_cast<const uint8_t*>(data) != 0)
      *p |= mask;
    else
      *p &= static_cast<uint8_t>(~mask);
    return MX_OK;
  }
  uint32_t n = length;
  MxResult r = GetAreaPointer(area->base, area->size, offset, &n, &p, 0);
  if (MxFailed(r)) return r;
  std::memcpy(p, data, n);
  return MX_OK;
}

// The copy is allocated one byte longer than size and zeroed, so it is always terminated even when
// data holds no NUL; for example data "ab\0cd" with size 5 gives length 3, and size 0 gives an
// empty one-byte text with length 0.
MxResult SetTextParam(char** text, uint32_t* length, const void* data, uint32_t size) {
  if (size != 0 && data == nullptr) return MX_E_POINTER;
  // Widening before adding 1 keeps size 0xFFFFFFFF from wrapping round to an allocation of 0
  // bytes.
  char* copy = static_cast<char*>(ModuleMemAlloc(static_cast<size_t>(size) + 1));
  if (copy == nullptr) return MX_E_NO_MEMORY;
  std::memset(copy, 0, size_t(size) + 1);
  if (size != 0) std::memcpy(copy, data, size);
  // The old text (maybe a password) does not stay behind in freed memory.
  if (*text != nullptr) std::memset(*text, 0, *length);
  // The old text is freed only after the new copy exists, so an allocation failure leaves it
  // untouched.
  ModuleMemFree(*text);
  *text = copy;
  const uint32_t chars = static_cast<uint32_t>(std::strlen(copy));
  *length = chars != 0 ? chars + 1 : 0;
  return MX_OK;
}

}  // namespace opcua_item

namespace {
// Registrable names run from 1 to 126 characters.
constexpr uint32_t kMaxRegisteredNameLength = 127;
}  // namespace

// Device and cyclic registry requests go on to the parent, so a child under a folder node reaches
// the device's own; the only interface the child hands out itself is IOpcUaClientItem, and only
// that one gets an AddRef here.
MxResult COpcUaChildObject::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == OpcUaIids::ClientDevice || iid == OpcUaIids::CyclicRegistry) {
    if (m_pParent == nullptr) return MX_E_IF_NOT_SUPPORTED;
    return m_pParent->QueryInterface(iid, out);
  }
  if (iid != MxIids::OpcUaClientItem) return MX_E_IF_NOT_SUPPORTED;
  *out = static_cast<IOpcUaClientItem*>(this);
  CMxComponentObject::AddRef();
  return MX_OK;
}

MxResult COpcUaChildObject::AttachParent() {
  return GetParentOfKind(MxParentKind::ClientDeviceOrNode, &m_pParent);
}

bool COpcUaChildObject::NameRegistrable() const {
  size_t nameLength = std::strlen(ObjectName());
  return nameLength != 0 && nameLength < kMaxRegisteredNameLength;
}

MxResult COpcUaChildObject::RegisterName() {
  INamedItemRegistry* reg = nullptr;
  // Needs m_pParent set by AttachParent; the registry reference is kept only while the name stays
  // registered.
  MxResult r = m_pParent->QueryInterface(OpcUaIids::NamedItemRegistry, reinterpret_cast<void**>(&reg));
  if (MxSucceeded(r)) {
    r = reg->Register(ObjectName(), static_cast<IOpcUaClientItem*>(this));
    if (MxSucceeded(r))
      m_pParentRegistry = reg;
    else
      reg->Release();
  }
  // The message picks its reason from the result, so the log tells a name clash from a parent that
  // cannot hold children.
  if (MxFailed(r))
    LogServer(kMxLogError, "'%s' (0x%08X) not started: %s (%s)", ObjectName(), ObjectId(),
              r == MxModuleError(LnkErr::AlreadyPresent) ? "its parent has a child of that name already"
              : r == MX_E_NOT_INITIALISED ? "its parent is a node that is no folder; only a folder node holds children"
                                          : "its parent does not take its name",
              MxResultText(r).text);
  return r;
}

void COpcUaChildObject::UnregisterName() {
  // Without a successful RegisterName there is nothing to undo; a second call also ends here
  // because the pointer is cleared.
  if (m_pParentRegistry == nullptr) return;
  MxIgnore(m_pParentRegistry->Unregister(ObjectName()), "teardown: nothing left to undo");
  m_pParentRegistry->Release();
  m_pParentRegistry = nullptr;
}

void COpcUaChildObject::ReleaseParent() {
  // The device is released before the parent, and both pointers are cleared, so a repeated call
  // does nothing more.
  if (m_pDevice != nullptr) m_pDevice->Release();
  m_pDevice = nullptr;
  if (m_pParent != nullptr) m_pParent->Release();
  m_pParent = nullptr;
}

MxResult COpcUaChildObject::QueryDevice() {
  MxResult r = m_pParent->QueryInterface(OpcUaIids::ClientDevice, reinterpret_cast<void**>(&m_pDevice));
  // Cleared on failure so later teardown checks for null skip it.
  if (MxFailed(r)) m_pDevice = nullptr;
  return r;
}

MxResult COpcUaChildObject::RegisterWithDevice() {
  // The device keys its children by ObjectId; a null m_pDevice afterwards means the child is not
  // registered.
  MxResult r = m_pDevice->RegisterChild(ObjectId(), static_cast<IOpcUaClientItem*>(this));
  if (MxFailed(r)) {
    m_pDevice->Release();
    m_pDevice = nullptr;
  }
  return r;
}

MxResult COpcUaChildObject::AllocateAreas(bool withOutput) {
  IOpcUaCyclicRegistry* reg = nullptr;
  // The image provider is reached through the parent's cyclic registry; the registry reference is
  // released at once and only the provider is kept.
  MxResult r = m_pParent->QueryInterface(OpcUaIids::CyclicRegistry, reinterpret_cast<void**>(&reg));
  if (MxSucceeded(r)) {
    r = reg->QueryInterface(OpcUaIids::ImageProvider, reinterpret_cast<void**>(&m_pImageProvider));
    if (MxFailed(r)) m_pImageProvider = nullptr;
    reg->Release();
  }
  // Each step runs only when the one before succeeded, and a zero-size area is skipped, leaving
  // its base null.
  if (MxSucceeded(r) && m_input.size != 0) {
    r = m_pImageProvider->AllocArea(m_input.size, m_input.offset, kImageInput, &m_input.base);
    if (MxSucceeded(r))
      std::memset(m_input.base, 0, m_input.size);
    else
      m_input.base = nullptr;
  }
  if (MxSucceeded(r) && withOutput && m_output.size != 0) {
    r = m_pImageProvider->AllocArea(m_output.size, m_output.offset, kImageOutput, &m_output.base);
    if (MxFailed(r)) m_output.base = nullptr;
  }
  if (MxFailed(r)) {
    // A null provider means the failure came from getting it, not from the area sizes.
    if (m_pImageProvider == nullptr)
      LogServer(kMxLogError, "'%s' (0x%08X) not started: its parent gives it no process image (%s)", ObjectName(),
                ObjectId(), MxResultText(r).text);
    else
      LogServer(kMxLogError,
                "'%s' (0x%08X) not started: its areas (input %u bytes at %u, output %u bytes at %u) do not fit the "
                "image of its device (%s)",
                ObjectName(), ObjectId(), m_input.size, m_input.offset, withOutput ? m_output.size : 0u,
                m_output.offset, MxResultText(r).text);
    // Areas are given back first, then the child leaves the device, so after a failure nothing of
    // this step or RegisterWithDevice stays held.
    ReleaseAreas();
    MxIgnore(m_pDevice->UnregisterChild(ObjectId(), static_cast<IOpcUaClientItem*>(this)),
             "teardown: nothing left to undo");
    m_pDevice->Release();
    m_pDevice = nullptr;
    // A null counter block makes Count do nothing.
    m_pCounters = nullptr;
    return r;
  }
  return MX_OK;
}

void COpcUaChildObject::ReleaseAreas() {
  if (m_pImageProvider != nullptr) {
    // Only areas that were actually allocated are freed; the bases below are cleared even when no
    // provider was ever obtained.
    if (m_input.base != nullptr) MxIgnore(m_pImageProvider->FreeArea(m_input.base), "teardown: nothing left to undo");
    if (m_output.base != nullptr) MxIgnore(m_pImageProvider->FreeArea(m_output.base), "teardown: nothing left to undo");
    m_pImageProvider->Release();
    m_pImageProvider = nullptr;
  }
  m_input.base = nullptr;
  m_output.base = nullptr;
}

// Leaves the device and gives the areas back, but keeps the parent and the name registration,
// which UnregisterName and ReleaseParent undo.
MxResult COpcUaChildObject::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) {
  if (m_pDevice != nullptr) {
    MxIgnore(m_pDevice->UnregisterChild(ObjectId(), static_cast<IOpcUaClientItem*>(this)),
             "teardown: nothing left to undo");
    m_pDevice->Release();
    m_pDevice = nullptr;
  }
  ReleaseAreas();
  m_pCounters = nullptr;
  return MX_OK;
}
