/*
 * Decides whether a parent is of a required kind. It compares the parent's class id with fixed
 * class ids and with this module's class table. It also gives each kind's text for messages. A
 * null parent stands for a runtime object that has no IMxObject.
 */
#include "module/object/mx_parent_kind.h"

#include "module/factory/module_class_factory.h"

namespace {

constexpr uint32_t kPubSubDevice = 0x0313007E;
constexpr uint32_t kSubscriber = 0x0313008D;
constexpr uint32_t kPublisher = 0x0313008E;
constexpr uint32_t kClient = 0x03130080;
constexpr uint32_t kRtClient = 0x031300A0;
constexpr uint32_t kFirstNode = 0x03130081;
constexpr uint32_t kLastNode = 0x0313008B;
constexpr uint32_t kMethod = 0x03130085;

bool IsModuleClass(const MxGuid& c) {
  const MxClassEntry* table = ModuleClassTable();
  for (uint32_t i = 0; i < kModuleClassCount; ++i)
    if (table[i].classId == c) return true;
  return false;
}

}  // namespace

bool MxParentIsOfKind(IMxObject* parent, MxParentKind kind) {
  // A null parent has no class id, so it passes RuntimeObject only; IoDevice needs a parent that
  // has IMxObject.
  if (parent == nullptr) return kind == MxParentKind::RuntimeObject;
  MxGuid c{};
  // A parent that cannot report its class id fails every kind.
  if (MxFailed(parent->GetClassId(&c))) return false;
  const bool module = IsModuleClass(c);
  switch (kind) {
    case MxParentKind::PubSubDevice:
      return c == MxClsid(kPubSubDevice);
    case MxParentKind::PubSubDeviceOrConnection:
      return c == MxClsid(kPubSubDevice) || c == MxClsid(kPublisher) || c == MxClsid(kSubscriber);
    case MxParentKind::ClientDeviceOrNode:
      // Nodes match by d1 lying in kFirstNode..kLastNode except kMethod: d1 0x03130083 passes,
      // 0x03130085 does not. The module check rejects an outside class whose d1 falls in that
      // range.
      return module && (c == MxClsid(kClient) || c == MxClsid(kRtClient) ||
                        (c.d1 >= kFirstNode && c.d1 <= kLastNode && c.d1 != kMethod));
    case MxParentKind::IoDevice:
    // Both kinds accept any class outside the module table, so they differ only for a null parent.
    case MxParentKind::RuntimeObject:
      return !module;
  }
  return false;
}

const char* MxParentKindText(MxParentKind kind) {
  switch (kind) {
    case MxParentKind::PubSubDevice: return "a PubSub device";
    case MxParentKind::PubSubDeviceOrConnection: return "a PubSub device or connection";
    case MxParentKind::ClientDeviceOrNode: return "a client device or one of its nodes";
    case MxParentKind::IoDevice: return "an I/O device of the runtime";
    case MxParentKind::RuntimeObject: return "a task or another object of the runtime";
  }
  // Reached only for a value outside the five named kinds.
  return "?";
}
