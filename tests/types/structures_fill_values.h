// Deterministic values for the value-class members of structures; used by the
// generated Fill functions (structures_gen_fill.cpp). Every value takes a form that
// survives a binary round trip unchanged, and varies with the seed so that fields
// written to the wrong place show up as different bytes.
#pragma once
#include <cstdint>
#include <cstdio>

#include "module/base/mx_alloc.h"
#include "structures_gen_fill.h"
#include "tests/support/must.h"
#include "tests/support/variant_builders.h"

namespace dztest {

// Arrays get two elements near the top and one deeper down, which keeps nested
// configuration structures small but still exercises element order.
inline int32_t Elements(int depth) { return depth < 2 ? 2 : 1; }

// A DateTime in 2024 plus whole seconds: other stacks keep such values exactly.
inline int64_t TestTime(uint32_t seed) { return 133485408000000000ll + int64_t(seed) * 10000000; }

inline void FillValue(OpcUaString& v, uint32_t seed, int) {
  char text[24];
  int n = std::snprintf(text, sizeof(text), "s%u", seed);
  DZ_MUST(v.Assign(text, n));
}
inline void FillValue(OpcUaByteString& v, uint32_t seed, int) {
  const uint8_t bytes[3] = {uint8_t(seed), uint8_t(seed >> 8), 0xA5};
  DZ_MUST(v.Assign(bytes, 3));
}
inline void FillValue(OpcUaLocalizedText& v, uint32_t seed, int depth) {
  FillValue(static_cast<OpcUaString&>(v), seed, depth);
  DZ_MUST(v.locale.AssignCString("en"));
  v.mask = OpcUaLocalizedText::kHasLocale | OpcUaLocalizedText::kHasText;
}
inline void FillValue(OpcUaQualifiedName& v, uint32_t seed, int depth) {
  FillValue(static_cast<OpcUaString&>(v), seed, depth);
  v.namespaceIndex = uint16_t(seed % 7);
}
// The four identifier kinds and the three numeric forms in turn.
inline void FillValue(OpcUaNodeId& v, uint32_t seed, int) {
  switch (seed % 5) {
    case 0: v.SetNumeric(0, seed % 200); break;
    case 1: v.SetNumeric(uint16_t(seed % 200), 1000 + seed); break;
    case 2: v.SetNumeric(300, 70000 + seed); break;
    case 3:
      DZ_MUST(dztest::SetString(v, 2, "node"));
      break;
    default: v.SetGuid(1, MxGuid{seed, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}); break;
  }
}
// Namespace URI and server index are left out: stacks differ in the NodeId form
// they pick when those flags are set (both forms are valid).
inline void FillValue(OpcUaExpandedNodeId& v, uint32_t seed, int depth) { FillValue(v.nodeId, seed, depth); }
inline void FillValue(OpcUaStatusCode& v, uint32_t seed, int) { v.value = 0x80340000u | (seed & 0xFFFF); }
inline void FillValue(OpcUaUInt32Mask& v, uint32_t seed, int) { v.value = seed * 3u; }
// DataSetFieldFlags, whose only bit is PromotedField.
inline void FillValue(OpcUaUInt16Mask& v, uint32_t seed, int) { v.value = uint16_t(seed & 1u); }
inline void FillValue(OpcUaDiagnosticInfo& v, uint32_t seed, int) {
  v.mask = OpcUaDiagnosticInfo::kSymbolicId;
  v.symbolicId = int32_t(seed);
}
inline void FillValue(OpcUaVariant& v, uint32_t seed, int) { dztest::SetInt32(v, int32_t(seed)); }
inline void FillValue(OpcUaDataValue& v, uint32_t seed, int) {
  v.mask = OpcUaDataValue::kValue | OpcUaDataValue::kStatusCode | OpcUaDataValue::kSourceTimestamp;
  dztest::SetUInt16(v.value, uint16_t(seed));
  v.status.value = 0x40000000u;
  v.sourceTimestamp = TestTime(seed);
}
inline void FillValue(MxGuid& v, uint32_t seed, int) { v = MxGuid{seed * 11u, uint16_t(seed), 0xBEEF, {1, 2, 3, 4, 5, 6, 7, uint8_t(seed)}}; }

// A body of a small concrete type, owned by the field or element.
inline OpcUaExtensionObject* MakeBody(uint32_t seed) {
  auto* body = MxNew<::RationalNumber>();
  if (body != nullptr) Fill(*body, seed, 8);
  return body;
}
inline void FillValue(OpcUaStructurePtr& v, uint32_t seed, int) { v.Reset(MakeBody(seed), true); }
inline void FillValue(OpcUaExtensionObject& v, uint32_t seed, int) { DZ_MUST(v.SetBody(MakeBody(seed), true)); }

}  // namespace dztest
