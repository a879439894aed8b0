/*
 * Reads device-messaging data-type entries into bounds-checked views and turns a view plus array
 * dimensions into an OPC UA field type descriptor. LnkReadTypeEntry walks the entry's head, its
 * three NUL-ended texts and the dimension pairs, and, with a type GUID, the sub-items and the GUID
 * after them. LnkTypeToTypeDesc first sets the value rank and dimensions and derives the element
 * count. It then chooses the data type by type id and GUID, and rescales copySize where the OPC UA
 * form differs from the image bytes. The pointer overloads only read the view and pass it on.
 */
#include "pubsub/type_descriptor.h"

#include <cstring>

#include "module/messaging/hop_addr.h"
#include "pubsub/type_member.h"

namespace {


// Entry head: length word at 0, size 16, offset 20, type id 24, flags 28, then the u16 name,
// type-name and comment lengths and the dimension and sub-item counts at 32 to 40.
constexpr uint32_t kEntryHeadSize = 42;
constexpr MxResult kNotSupported = MxModuleError(LnkErr::NotSupported);
constexpr MxResult kUnresolved = MxModuleError(LnkErr::Aborted);

// A text of length bytes at pos followed by its NUL, inside total bytes.
bool TextFits(const uint8_t* entry, uint64_t pos, uint32_t length, uint64_t total) {
  // pos is 64-bit, so pos + length + 1 cannot wrap even for a 32-bit length near its maximum.
  return pos + length + 1 <= total && entry[pos + length] == 0;
}

// Checks a size word product against 32 bits.
bool FitsU32(uint64_t v) { return v <= 0xFFFFFFFFull; }

}  // namespace

LnkTypeEntryView LnkReadTypeEntry(const uint8_t* entry, uint32_t available) {
  LnkTypeEntryView v;
  if (entry == nullptr || available < kEntryHeadSize) return v;
  uint64_t total = HopGetU32(entry);
  // The entry's length word is clamped to the bytes given, so no later check can read past them.
  if (total > available) total = available;
  if (total < kEntryHeadSize) return v;

  v.size = HopGetU32(entry + 16);
  v.offset = HopGetU32(entry + 20);
  v.typeId = HopGetU32(entry + 24);
  v.flags = HopGetU32(entry + 28);
  v.nameLength = static_cast<uint16_t>(HopGetU16(entry + 32));
  v.typeNameLength = static_cast<uint16_t>(HopGetU16(entry + 34));
  const uint16_t commentLength = static_cast<uint16_t>(HopGetU16(entry + 36));
  v.dimensionCount = static_cast<uint16_t>(HopGetU16(entry + 38));
  v.subItemCount = static_cast<uint16_t>(HopGetU16(entry + 40));

  uint64_t pos = kEntryHeadSize;
  // Each refusal returns an empty view, whose null entry makes Valid() false, rather than the
  // half-filled one.
  if (!TextFits(entry, pos, v.nameLength, total)) return LnkTypeEntryView{};
  v.name = reinterpret_cast<const char*>(entry + pos);
  pos += v.nameLength + 1u;
  if (!TextFits(entry, pos, v.typeNameLength, total)) return LnkTypeEntryView{};
  v.typeName = reinterpret_cast<const char*>(entry + pos);
  pos += v.typeNameLength + 1u;
  if (!TextFits(entry, pos, commentLength, total)) return LnkTypeEntryView{};
  pos += commentLength + 1u;
  // The dimension pairs start after the comment's NUL, 8 bytes each: the lower bound word, then
  // the count word.
  v.dimensionPairs = entry + pos;
  pos += 8ull * v.dimensionCount;
  if (pos > total) return LnkTypeEntryView{};
  if ((v.flags & kLnkTypeFlagGuid) != 0) {
    // The GUID follows the sub-items; each is checked again when it is read.
    for (uint32_t i = 0; i < v.subItemCount; ++i) {
      if (pos + 4 > total) return LnkTypeEntryView{};
      const uint64_t itemLength = HopGetU32(entry + pos);
      // Each sub-item begins with its own length word and must hold at least a full head and end
      // inside the entry, which also keeps pos growing.
      if (itemLength < kEntryHeadSize || pos + itemLength > total) return LnkTypeEntryView{};
      pos += itemLength;
    }
    if (pos + 16 > total) return LnkTypeEntryView{};
    v.hasGuid = true;
    v.guid = MxGuid::Load(entry + pos);
  }
  // entry is set only after every check, so Valid() marks a view whose parts all lie inside
  // length.
  v.entry = entry;
  v.length = static_cast<uint32_t>(total);
  return v;
}

uint32_t LnkDimensionCount(const LnkTypeEntryView& view, uint32_t i) {
  // The count is the second word of pair i, 4 bytes after its lower bound.
  return HopGetU32(view.dimensionPairs + 8u * i + 4u);
}

uint64_t OpcUaFieldTypeDescElementCount(const OpcUaFieldTypeDesc& desc) {
  if (desc.valueRank < 1) return 1;
  // The first dimension counts even when 0, so an array with a first dimension of 0 yields 0;
  // dimensions {3, 0, 4} at rank 3 give 12.
  uint64_t count = desc.dimensions[0];
  for (int32_t i = 1; i < desc.valueRank && i < 3; ++i) {
    // Past the first, a zero dimension is one that is not used.
    if (desc.dimensions[i] != 0) count *= desc.dimensions[i];
  }
  return count;
}

uint32_t LnkValueSizeOfDataType(int32_t dataType, uint32_t stringLength) {
  switch (dataType) {
    case 1:
    case 2:
    case 3: return 1;
    case 4:
    case 5: return 2;
    case 6:
    case 7:
    case 10:
    case 19: return 4;
    case 8:
    case 9:
    case 11:
    case 13: return 8;
    // A String takes its length word plus 4 bytes; ids not listed give 0.
    case 12: return stringLength + 4;
    case 14: return 16;
    default: return 0;
  }
}

bool LnkElementTypeName(const char* typeName, uint32_t typeNameLength, char* buffer, uint32_t size) {
  if (typeName == nullptr || buffer == nullptr || size == 0) return false;
  uint32_t start = 0;
  // Every match moves start, so the last " OF " wins: "ARRAY [1..2] OF ARRAY [1..3] OF INT" gives
  // "INT"; names shorter than 4 bytes are copied whole.
  for (uint32_t i = 0; i + 4 <= typeNameLength; ++i) {
    if (std::memcmp(typeName + i, " OF ", 4) == 0) start = i + 4;
  }
  const uint32_t length = typeNameLength - start;
  // The buffer needs one byte more than the text for its NUL.
  if (length >= size) return false;
  std::memcpy(buffer, typeName + start, length);
  buffer[length] = 0;
  return true;
}

int32_t LnkNamedTypeDataType(const MxGuid& guid, uint32_t* flags) {
  if (guid == LnkGuid::Guid) return 14;
  // Only the first 12 bytes are compared, so any byte-string GUID matches whatever its last four
  // bytes hold.
  if (LnkGuidHeadEquals(guid, LnkGuid::UaByteString)) return 15;
  if (guid == LnkGuid::UaXmlElement) return 16;
  if (guid == LnkGuid::UaNodeId) return 17;
  if (guid == LnkGuid::UaLocalizedText) return 21;
  if (guid == LnkGuid::BaseData) {
    if (flags != nullptr) *flags = 1;
    return 24;
  }
  if (guid == LnkGuid::Int64Named) return 8;
  // -1 tells LnkTypeToTypeDesc to treat the named type as a structure.
  return -1;
}

MxResult LnkTypeToTypeDesc(ILnkTypeLookup* types, OpcUaFieldTypeDesc* desc, const uint8_t* entry, uint32_t entryLength,
           uint32_t dimensionCount, const uint32_t* dimensionPairs) {
  if (desc == nullptr || entry == nullptr) return MX_E_POINTER;
  return LnkTypeToTypeDesc(types, desc, LnkReadTypeEntry(entry, entryLength), dimensionCount, dimensionPairs);
}

MxResult LnkTypeToTypeDesc(ILnkTypeLookup* types, OpcUaFieldTypeDesc* desc, const LnkTypeEntryView& view,
           uint32_t dimensionCount, const uint32_t* dimensionPairs) {
  if (desc == nullptr) return MX_E_POINTER;

  // 1. Value rank and dimensions.
  if (dimensionCount == 0) {
    // Scalars take rank -1, which OpcUaFieldTypeDescElementCount counts as one element.
    desc->valueRank = -1;
  } else if (dimensionCount <= 3) {
    if (dimensionPairs == nullptr) return MX_E_POINTER;
    desc->valueRank = static_cast<int32_t>(dimensionCount);
    // Only the counts are taken; for example, pairs {1, 10} set dimensions[0] to 10 and ignore the
    // lower bound.
    for (uint32_t i = 0; i < dimensionCount; ++i) desc->dimensions[i] = dimensionPairs[2 * i + 1];
  } else {
    return kNotSupported;
  }
  // The count is taken before the type switch, because the size rescaling below multiplies or
  // subtracts by it.
  const uint64_t count = OpcUaFieldTypeDescElementCount(*desc);

  if (!view.Valid()) return MX_E_DATA_INVALID;
  // The descriptor points into the caller's entry bytes and does not copy them.
  desc->entry = view.entry;
  desc->entryLength = view.length;
  desc->lnkTypeId = view.typeId;

  // 2. The data type by type id, refined by the type GUID.
  const MxGuid& guid = desc->typeGuid;
  switch (view.typeId) {
    case LnkType::Void: desc->dataType = 0; break;
    case LnkType::Int: desc->dataType = 4; break;
    case LnkType::DInt: desc->dataType = 6; break;
    case LnkType::Real: desc->dataType = 10; break;
    case LnkType::LReal:
    case LnkType::LReal2: desc->dataType = 11; break;
    case LnkType::SInt: desc->dataType = 2; break;
    case LnkType::USInt: desc->dataType = 3; break;
    case LnkType::UInt: desc->dataType = 5; break;
    case LnkType::UDInt:
      desc->dataType = 7;
      if (LnkIsDateGuid(guid) || guid == LnkGuid::UDIntText) {
        // Carried as an 8-byte OPC UA value.
        if (!FitsU32(8 * count)) return MX_E_DATA_INVALID;
        desc->dataType = guid == LnkGuid::UDIntText ? 8 : 13;
        desc->copySize = static_cast<uint32_t>(8 * count);
      }
      break;
    // LINT holding DateTime ticks maps to 13, any other LINT to 8.
    case LnkType::LInt: desc->dataType = guid == LnkGuid::DateTime64 ? 13 : 8; break;
    case LnkType::ULInt: desc->dataType = 9; break;
    case LnkType::String:
    case LnkType::WString:
      desc->dataType = 12;
      desc->stringWord = 0;
      if (view.typeId == LnkType::String) {
        // The terminator of each element is not part of the text. A size smaller
        // than the count would wrap: such an entry is refused.
        if (desc->copySize < count) return MX_E_DATA_INVALID;
        // For example, a scalar STRING whose copySize is 81 becomes 80.
        desc->copySize -= static_cast<uint32_t>(count);
      }
      break;
    case LnkType::Bool: desc->dataType = 1; break;
    case LnkType::Named: {
      // BaseDataType also sets desc->flags to 1 through this call.
      const int32_t named = LnkNamedTypeDataType(guid, &desc->flags);
      if (named >= 0) {
        desc->dataType = named;
        break;
      }
      // 3. A structure: resolved through the type lookup only.
      if (types == nullptr) break;
      // Every member must resolve, starting at depth 0; any failure becomes kUnresolved.
      if (MxFailed(LnkResolveStructMembers(types, view, 0))) return kUnresolved;
      if ((view.flags & kLnkTypeFlagMarked) != 0) desc->flags = 1;
      desc->dataType = 22;
      char name[kLnkMaxTypeNameSize];
      if (!LnkLookupName(view, name, sizeof name)) return MX_E_DATA_INVALID;
      LnkTypeInfo info;
      const MxResult r = types->FindType(name, &info);
      // The lookup's own failure code is passed on unchanged.
      if (MxFailed(r)) return r;
      desc->encodingId = info.encodingId;
      break;
    }
    default:
      // Type ids outside the switch leave data type -1 and are refused.
      desc->dataType = -1;
      return kNotSupported;
  }

  // 4. Enumerations, whatever the base type: Int32 values.
  if ((view.flags & kLnkTypeFlagEnum) != 0) {
    if (!FitsU32(4 * count)) return MX_E_DATA_INVALID;
    desc->dataType = 29;
    desc->copySize = static_cast<uint32_t>(4 * count);
  }
  return MX_OK;
}

MxResult LnkTypeToTypeDesc(ILnkTypeLookup* types, OpcUaFieldTypeDesc* desc, const uint8_t* entry,
           uint32_t dimensionCount, const uint32_t* dimensionPairs) {
  if (entry == nullptr) return MX_E_POINTER;
  // The entry's own length word bounds the read.
  return LnkTypeToTypeDesc(types, desc, entry, HopGetU32(entry), dimensionCount, dimensionPairs);
}
