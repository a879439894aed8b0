// The client device's children as the tests check them: a friend of the node and the
// method, so that neither keeps views that only tests call.
#pragma once
#include <cstdint>

#include "client/opcua_method.h"
#include "client/opcua_node.h"

struct ClientItemProbe {
  // Element layout of an array node.
  static uint32_t ElementCount(const COpcUaNode* n) { return n->m_nElementCount; }
  static uint32_t ElementSize(const COpcUaNode* n) { return n->m_nElementSize; }
  // Where the method's call stands (OpcUaCallStep).
  static uint32_t CallStep(const COpcUaMethod* m) { return m->m_nCallStep; }
};
