// Creators of the classes that are not part of this build yet: they answer like an
// unknown class id, so the runtime sees a clean refusal instead of a missing class.
#include "module/factory/module_class_factory.h"

namespace {
MxResult NotYetBuilt(void** out) {
  if (out != nullptr) *out = nullptr;
  return MX_E_CLASS_NOT_SERVED;
}
}  // namespace

MxResult CreateOpcUaRtClient(const MxGuid&, const MxGuid&, void** out) { return NotYetBuilt(out); }
MxResult CreateOpcUaRtSession(const MxGuid&, const MxGuid&, void** out) { return NotYetBuilt(out); }
