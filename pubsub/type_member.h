// Members of structure types: the walk over a data-type entry's sub-items, the
// descriptor of one member, and the check that every member of a structure
// resolves. Shared by the type conversion and by the value writers, so that a
// structure is read the same way wherever it is read.
#pragma once
#include <cstdint>

#include "pubsub/type_descriptor.h"

// Longest type name looked up, NUL included.
constexpr uint32_t kLnkMaxTypeNameSize = 1024;

// The sub-items of an entry in order, each checked to lie inside the entry.
class LnkSubItemCursor {
 public:
  explicit LnkSubItemCursor(const LnkTypeEntryView& parent);
  // The next sub-item; false when none is left or it does not fit the entry.
  bool Next(LnkTypeEntryView* item);

 private:
  const uint8_t* m_entry = nullptr;
  uint64_t m_length = 0;
  uint64_t m_pos = 0;
  uint32_t m_left = 0;
};

// The bit position of a bit value: the offset word of its entry. False without an entry.
bool LnkBitPosition(const OpcUaFieldTypeDesc& desc, uint32_t* position);

// The name under which the type of an entry is looked up: the element type of its
// type name, or its own name when it has no type name (an entry of the type itself).
// False when the name does not fit size bytes.
bool LnkLookupName(const LnkTypeEntryView& view, char* buffer, uint32_t size);

// A structure in the sense of the value writers: type id 65 and a type GUID that
// names none of the OPC UA types the runtime holds.
inline bool LnkIsStructure(const OpcUaFieldTypeDesc& desc) {
  return desc.lnkTypeId == LnkType::Named && LnkNamedTypeDataType(desc.typeGuid, nullptr) < 0;
}

// The descriptor of one structure member: a copy of the parent's (the type lookup
// with it), one level deeper, with the member's type id, type GUID (none when the
// member carries none) and entry. A member of a named type gets the entry and
// encoding NodeId of its type from the lookup. A member with array bounds is
// described by one element: its size words are the member's size divided by the
// element count (*elementCount, the product of the bounds' counts; 0 for an empty
// array); 1 for a member without bounds. LnkTypeToTypeDesc then completes the
// child without lookup and without dimensions.
// Results: 0; the lookup's failure; MX_E_NOT_FOUND without a lookup for
// a named member; MX_E_DATA_INVALID past kLnkMaxStructDepth or for bounds whose
// product does not fit 32 bits or exceeds the member's size; the failures of LnkTypeToTypeDesc.
MxResult LnkMemberTypeDesc(const OpcUaFieldTypeDesc& parent, const LnkTypeEntryView& member,
                           OpcUaFieldTypeDesc* child, uint64_t* elementCount);

// Members visited when a structure is resolved, nested ones included: a type
// table whose structures fan out beyond this is refused.
constexpr uint32_t kLnkMaxStructMembers = 65536;

// Whether every member of the structure resolves, nested structures included, at
// the given depth of the structure itself (0 for a top-level one). At most
// kLnkMaxStructMembers members are visited (MX_E_DATA_INVALID past that).
MxResult LnkResolveStructMembers(ILnkTypeLookup* types, const LnkTypeEntryView& structure,
                                 uint32_t depth);
