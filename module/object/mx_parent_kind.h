// The kind of parent a module object lives under, checked before the object asks its
// parent for an interface. Interface ids do not tell the kinds apart: {03130002} is the
// PubSub device's service interface to its children and also the I/O device's registry
// of cyclic interfaces, and {03130001} the child interface registered with either. An
// object that took one for the other would call through the wrong table, so a child
// looks at its parent's class first and refuses a parent of another kind.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

enum class MxParentKind : uint8_t {
  PubSubDevice,              // connections, security groups, namespace providers
  PubSubDeviceOrConnection,  // datasets
  ClientDeviceOrNode,        // nodes and methods (a folder node passes its device on)
  IoDevice,                  // client devices: a runtime object, none of this module's classes
  RuntimeObject,             // the PubSub device: a task or another object of the runtime
};

// Whether the parent is of the kind (by its class id); null stands for an object of the
// runtime that has no states (no IMxObject), such as a task.
bool MxParentIsOfKind(IMxObject* parent, MxParentKind kind);
// "a PubSub device", "a PubSub device or connection", ...
const char* MxParentKindText(MxParentKind kind);
