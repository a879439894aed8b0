#include "pubsub/type_member.h"

#include "module/messaging/hop_addr.h"
#include "os/le_bytes.h"

LnkSubItemCursor::LnkSubItemCursor(const LnkTypeEntryView& parent) {
  if (!parent.Valid()) return;
  m_entry = parent.entry;
  m_length = parent.length;
  m_pos = static_cast<uint64_t>(parent.dimensionPairs - parent.entry) + 8ull * parent.dimensionCount;
  m_left = parent.subItemCount;
}

bool LnkSubItemCursor::Next(LnkTypeEntryView* item) {
  if (m_left == 0 || m_pos + 4 > m_length) return false;
  const uint64_t itemLength = HopGetU32(m_entry + m_pos);
  if (m_pos + itemLength > m_length) return false;
  *item = LnkReadTypeEntry(m_entry + m_pos, static_cast<uint32_t>(itemLength));
  if (!item->Valid()) return false;
  m_pos += itemLength;
  --m_left;
  return true;
}

bool LnkLookupName(const LnkTypeEntryView& view, char* buffer, uint32_t size) {
  if (view.typeNameLength != 0) return LnkElementTypeName(view.typeName, view.typeNameLength, buffer, size);
  return LnkElementTypeName(view.name, view.nameLength, buffer, size);
}

MxResult LnkMemberTypeDesc(const OpcUaFieldTypeDesc& parent, const LnkTypeEntryView& member, OpcUaFieldTypeDesc* child,
           uint64_t* elementCount) {
  if (child == nullptr || !member.Valid()) return MX_E_POINTER;
  if (parent.nested >= kLnkMaxStructDepth) return MX_E_DATA_INVALID;

  uint64_t count = 1;
  for (uint32_t i = 0; i < member.dimensionCount; ++i) {
    count *= LnkDimensionCount(member, i);
    if (count > 0xFFFFFFFFull) return MX_E_DATA_INVALID;
  }
  // Every element takes at least one byte (one bit for bit types), so that the
  // count of values is bounded by the bytes they lie in.
  if (member.dimensionCount != 0 && count > member.size) return MX_E_DATA_INVALID;
  const uint32_t size = count == 0 ? 0 : static_cast<uint32_t>(member.size / count);

  *child = parent;
  child->nested = parent.nested + 1;
  child->dataType = -1;
  child->valueRank = -1;
  child->dimensions[0] = child->dimensions[1] = child->dimensions[2] = 0;
  child->elementSize = child->copySize = child->totalSize = size;
  child->symbolHandle = 0;
  child->lnkTypeId = member.typeId;
  // A member without a GUID of its own has none: the parent's would misname it.
  child->typeGuid = member.hasGuid ? member.guid : MxGuid{};
  // A BOOL whose sizes count bits is a bit, GUID or not (else it would be read as a byte).
  if (member.typeId == LnkType::Bool && !member.hasGuid && (member.flags & kLnkTypeFlagBitType) != 0)
    child->typeGuid = LnkGuid::Bit;
  child->encodingId = nullptr;
  child->flags = 0;

  if (member.typeId == LnkType::Named && (!member.hasGuid || LnkNamedTypeDataType(member.guid, nullptr) < 0)) {
    // A named type: its own entry holds its members, GUID and encoding.
    if (child->types == nullptr) return MX_E_NOT_FOUND;
    char name[kLnkMaxTypeNameSize];
    if (!LnkLookupName(member, name, sizeof name)) return MX_E_DATA_INVALID;
    LnkTypeInfo info;
    const MxResult r = child->types->FindType(name, &info);
    if (MxFailed(r)) return r;
    const LnkTypeEntryView type = LnkReadTypeEntry(info.entry, info.entryLength);
    if (!type.Valid()) return MX_E_DATA_INVALID;
    child->encodingId = info.encodingId;
    if (!member.hasGuid && type.hasGuid) child->typeGuid = type.guid;
    if (elementCount != nullptr) *elementCount = count;
    return LnkTypeToTypeDesc(nullptr, child, type, 0, nullptr);
  }
  if (elementCount != nullptr) *elementCount = count;
  // Completed without lookup and dimensions: a structure stays as it is here.
  return LnkTypeToTypeDesc(nullptr, child, member, 0, nullptr);
}

namespace {

MxResult ResolveMembers(ILnkTypeLookup* types, const LnkTypeEntryView& structure, uint32_t depth,
                        uint32_t* budget) {
  if (!structure.Valid()) return MX_E_DATA_INVALID;
  OpcUaFieldTypeDesc parent;
  parent.types = types;
  parent.nested = depth;
  LnkSubItemCursor cursor(structure);
  LnkTypeEntryView member;
  for (uint32_t i = 0; i < structure.subItemCount; ++i) {
    if (!cursor.Next(&member)) return MX_E_DATA_INVALID;
    if (*budget == 0) return MX_E_DATA_INVALID;
    --*budget;
    OpcUaFieldTypeDesc child;
    MxResult r = LnkMemberTypeDesc(parent, member, &child, nullptr);
    if (MxFailed(r)) return r;
    if (LnkIsStructure(child)) {
      r = ResolveMembers(types, LnkReadTypeEntry(child.entry, child.entryLength), child.nested, budget);
      if (MxFailed(r)) return r;
    }
  }
  return MX_OK;
}

}  // namespace

MxResult LnkResolveStructMembers(ILnkTypeLookup* types, const LnkTypeEntryView& structure, uint32_t depth) {
  uint32_t budget = kLnkMaxStructMembers;
  return ResolveMembers(types, structure, depth, &budget);
}

bool LnkBitPosition(const OpcUaFieldTypeDesc& desc, uint32_t* position) {
  if (desc.entry == nullptr || desc.entryLength < 24) return false;
  *position = le::U32(desc.entry + 20);
  return true;
}
