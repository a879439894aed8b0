// The type system's values as the tests make and check them: a friend of the value
// classes, so that they keep no setters and views that only tests call. The module
// fills its values by decoding and reads them through what its interface offers.
#pragma once
#include <cstdint>
#include <cstring>

#include "opcua/types/opcua_extension_object.h"
#include "opcua/types/opcua_variant.h"

struct OpcUaTypeProbe {
  // ---- Variant
  // A scalar of n bytes (a number as the wire carries it, or a Guid) in the value field.
  static void SetInline(OpcUaVariant& v, uint8_t type, const void* bytes, uint32_t n) {
    v.Clear();
    v.m_encoding = type;
    std::memcpy(v.m_value.bytes, bytes, n);
  }
  template <typename T>
  static void SetNumber(OpcUaVariant& v, uint8_t type, T value) {
    uint8_t bytes[sizeof(T)];
    le::Put<T>(bytes, value);
    SetInline(v, type, bytes, sizeof(T));
  }
  // A value object of the class the type names; owned objects are freed with the Variant.
  static void SetObject(OpcUaVariant& v, uint8_t type, void* object, bool takeOwnership) {
    v.Clear();
    v.m_encoding = type;
    v.m_value.ptr = object;
    v.m_ownsValue = object != nullptr && takeOwnership ? 1 : 0;
  }
  static uint8_t Encoding(const OpcUaVariant& v) { return v.m_encoding; }
  static int32_t ArrayLength(const OpcUaVariant& v) { return v.IsArray() ? v.m_length : 0; }
  static bool OwnsValue(const OpcUaVariant& v) { return v.m_ownsValue != 0; }

  // ---- String, NodeId, DiagnosticInfo
  static bool IsBorrowed(const OpcUaString& s) { return s.m_borrowed == 1; }
  // The String identifier to write through; for a NodeId of another kind a scratch
  // string (writes change nothing).
  static OpcUaString& StringId(OpcUaNodeId& n) {
    static OpcUaString scratch;
    if (n.Kind() == kOpcUaIdString) return n.Str();
    scratch.Clear();
    return scratch;
  }
  static const OpcUaDiagnosticInfo* Inner(const OpcUaDiagnosticInfo& d) { return d.m_inner; }

  // ---- ExtensionObject and body-pointer fields
  static bool BodyInArena(const OpcUaExtensionObject& e) {
    return e.m_side != nullptr && e.m_side->ownsBody == kOpcUaInArena;
  }
  // The ids in their NodeId form (made on first use; a null NodeId without memory).
  static const OpcUaNodeId& TypeIdNode(const OpcUaExtensionObject& e) {
    static const OpcUaNodeId null;
    const OpcUaExtensionObject::NodeIds* ids = e.EnsureNodeIds();
    return ids != nullptr ? ids->typeId : null;
  }
  static OpcUaNodeId& EncodingIdNode(OpcUaExtensionObject& e) {
    static OpcUaNodeId scratch;  // only without memory
    OpcUaExtensionObject::NodeIds* ids = e.EnsureNodeIds();
    if (ids != nullptr) return ids->encodingId;
    scratch.SetNumeric(0, 0);
    return scratch;
  }
  static bool Owns(const OpcUaStructurePtr& p) { return p.m_owns != 0; }
};

namespace dztest {

// An owned copy of a NUL-terminated text (null: the null string).
inline OpcUaString UaString(const char* text) {
  OpcUaString s;
  if (MxFailed(s.AssignCString(text))) s.Clear();
  return s;
}

// Same node, same server index and namespace URI where present.
inline bool SameExpandedNodeId(const OpcUaExpandedNodeId& a, const OpcUaExpandedNodeId& b) {
  return a.nodeId.Equals(b.nodeId) && a.hasServerIndex == b.hasServerIndex &&
         a.hasNamespaceUri == b.hasNamespaceUri && (a.hasServerIndex == 0 || a.serverIndex == b.serverIndex) &&
         (a.hasNamespaceUri == 0 || a.namespaceUri.Equals(b.namespaceUri));
}

}  // namespace dztest
