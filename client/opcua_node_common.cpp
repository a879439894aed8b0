#include "client/opcua_node_common.h"

namespace opcua_item {

namespace {
constexpr uint32_t kBitAccess = 0x40000000u;
constexpr uint32_t kOffsetMask = 0x00FFFFFFu;
}  // namespace

MxResult ImageParamGet(const ImageArea* area, uint32_t paramId, uint32_t* length, void** data) {
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  if (area == nullptr) return MX_E_INVALID_PARAM;
  uint32_t offset = paramId & kOffsetMask;
  uint8_t* p = nullptr;
  if (paramId & kBitAccess) {
    if (*data == nullptr) return MX_E_POINTER;
    if (*length < 1) {
      *length = 1;
      return MX_E_SIZE;
    }
    uint32_t one = 1;
    MxResult r = GetAreaPointer(area->base, area->size, offset / 8, &one, &p, kAreaClamp);
    if (MxFailed(r)) return r;
    *static_cast<uint8_t*>(*data) = (*p >> (offset % 8)) & 1u;
    *length = 1;
    return MX_OK;
  }
  if (*data == nullptr) {
    // No buffer: the caller gets the address in the image.
    uint32_t n = *length;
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
  if (n == 0) return MX_E_SIZE;
  MxResult r = GetAreaPointer(area->base, area->size, offset, &n, &p, kAreaClamp);
  if (MxFailed(r)) return r;
  std::memcpy(*data, p, n);
  *length = n;
  return MX_OK;
}

MxResult ImageParamSet(const ImageArea* area, uint32_t paramId, uint32_t length, const void* data) {
  if (area == nullptr) return MX_E_INVALID_PARAM;
  if (data == nullptr) return MX_E_POINTER;
  if (length == 0) return MX_E_SIZE;
  uint32_t offset = paramId & kOffsetMask;
  uint8_t* p = nullptr;
  if (paramId & kBitAccess) {
    uint32_t one = 1;
    MxResult r = GetAreaPointer(area->base, area->size, offset / 8, &one, &p, 0);
    if (MxFailed(r)) return r;
    uint8_t mask = static_cast<uint8_t>(1u << (offset % 8));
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

}  // namespace opcua_item
