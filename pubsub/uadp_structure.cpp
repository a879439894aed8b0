/*
 * Turns the type description of a structure into a flat list of member steps, stored in one block
 * the caller provides, and uses those steps to encode and decode a structure image. The image goes
 * out either raw or wrapped as an ExtensionObject (TypeId, a body byte, an Int32 length, then the
 * body). A nested structure becomes one Structure step followed by its members' steps, and its
 * children field counts them. EncodeSteps and DecodeSteps recurse over that run once per array
 * element and then skip past it. UadpBuildStructure runs BuildMembers twice: once to count steps
 * and size the block, and once to fill the block. Both passes must see the same description.
 */
#include "pubsub/uadp_structure.h"

#include <cstring>
#include <new>

#include "opcua/types/opcua_nodeid.h"
#include "pubsub/type_member.h"

namespace {

// kNoForm is for a member type with no OPC UA form here. kOtherType is for an ExtensionObject
// whose TypeId names some other type.
constexpr MxResult kNoForm = MxModuleError(LnkErr::NotSupported);
constexpr MxResult kOtherType = MxModuleError(LnkErr::Incompatible);

bool IsWide(const OpcUaFieldTypeDesc& d) { return d.lnkTypeId == LnkType::WString || d.typeGuid == LnkGuid::WideChars; }

// The OPC UA form of a member that is not a structure. A BOOL member whose sizes
// count bits (or that carries the bit GUID) is a bit.
MxResult MemberValue(const OpcUaFieldTypeDesc& d, uint32_t memberFlags, UadpMemberStep* step) {
  // For a bit member, elementSize is the stride in bits between elements, and the offset also
  // counts bits.
  step->elementSize = d.elementSize;
  if (d.dataType == 29) {  // an enumeration of any base type: Int32
    step->conversion = UadpConversion::Enumeration;
    step->builtInType = kUaInt32;
    return MX_OK;
  }
  switch (d.lnkTypeId) {
    case LnkType::Bool:
      step->builtInType = kUaBoolean;
      if (d.typeGuid == LnkGuid::Bit || (memberFlags & kLnkTypeFlagBitType) != 0) {
        step->bit = 1;
        // A zero stride would put every element on the same bit, so it is rejected.
        return d.elementSize != 0 ? MX_OK : MX_E_DATA_INVALID;
      }
      // A BOOL that is not a bit must take exactly one byte.
      return d.elementSize == 1 ? MX_OK : kNoForm;
    case LnkType::String:
    case LnkType::WString:
      step->builtInType = kUaString;
      step->conversion = IsWide(d) ? UadpConversion::WideString : UadpConversion::String;
      break;
    case LnkType::UDInt:
      // A UDInt keeps its dataType as the built-in type. DateTime adds a conversion from Unix
      // seconds, and Int64 adds a widening from 32 bits.
      if (d.dataType == kUaDateTime) {
        step->conversion = UadpConversion::UnixSeconds;
      } else if (d.dataType == kUaInt64) {
        step->conversion = UadpConversion::Widen32;
      }
      step->builtInType = static_cast<uint8_t>(d.dataType);
      break;
    case LnkType::Named:
      // Of the named types, only ByteString and Guid have a form here.
      if (d.dataType == kUaByteString) {
        step->builtInType = kUaByteString;
        step->conversion = UadpConversion::ByteString;
      } else if (d.dataType == kUaGuid) {
        step->builtInType = kUaGuid;
      } else {
        return kNoForm;
      }
      break;
    case LnkType::Int: case LnkType::DInt: case LnkType::Real: case LnkType::LReal: case LnkType::LReal2:
    case LnkType::SInt: case LnkType::USInt: case LnkType::UInt: case LnkType::LInt: case LnkType::ULInt:
      step->builtInType = static_cast<uint8_t>(d.dataType);
      break;
    default:
      return kNoForm;
  }
  // The chosen form is checked as a one-element field, and any rejection becomes kNoForm.
  UadpField f;
  f.builtInType = step->builtInType;
  f.conversion = step->conversion;
  f.elementSize = step->elementSize;
  f.totalSize = step->elementSize;
  return MxSucceeded(UadpCheckField(f)) ? MX_OK : kNoForm;
}

// Collects the steps (or, without a place for them, only counts them).
struct Builder {
  // With steps null the builder only counts, which is how the first pass of UadpBuildStructure
  // sizes the block.
  UadpMemberStep* steps = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  // visited counts members across all nesting levels of one pass, which bounds the total walk by
  // kLnkMaxStructMembers.
  uint32_t visited = 0;

  MxResult Add(const UadpMemberStep& s) {
    if (steps != nullptr) {
      // This fails only if the second pass yields more steps than the first one counted.
      if (count >= capacity) return MX_E_SIZE;
      steps[count] = s;
    }
    ++count;
    return MX_OK;
  }
};

// The members of the structure described by parent (image size bytes) in order;
// *maxSize gets the largest encoded size of the members.
MxResult BuildMembers(const OpcUaFieldTypeDesc& parent, uint64_t size, Builder& b, uint64_t* maxSize) {
  const LnkTypeEntryView view = LnkReadTypeEntry(parent.entry, parent.entryLength);
  if (!view.Valid()) return MX_E_DATA_INVALID;
  LnkSubItemCursor cursor(view);
  LnkTypeEntryView member;
  *maxSize = 0;
  // Each member adds its encoded maximum to *maxSize, plus four bytes for the Int32 count of an
  // array.
  for (uint32_t i = 0; i < view.subItemCount; ++i) {
    if (!cursor.Next(&member)) return MX_E_DATA_INVALID;
    if (++b.visited > kLnkMaxStructMembers) return MX_E_DATA_INVALID;
    OpcUaFieldTypeDesc child;
    uint64_t count = 1;
    MxResult r = LnkMemberTypeDesc(parent, member, &child, &count);
    if (MxFailed(r)) return r;
    UadpMemberStep step;
    step.offset = member.offset;
    step.array = member.dimensionCount != 0 ? 1 : 0;
    // Counts that do not fit 32 bits are refused before the narrowing.
    if (count > 0xFFFFFFFFu) return MX_E_DATA_INVALID;
    step.count = static_cast<uint32_t>(count);
    uint64_t elementMax = 0;
    if (LnkIsStructure(child)) {
      step.conversion = UadpConversion::Structure;
      step.builtInType = kUaExtensionObject;
      step.elementSize = child.elementSize;
      // at remembers the Structure step's index so its children can be counted after the
      // recursion. For example, at = 3 and two scalar members take count to 6, so children = 6 - 3
      // - 1 = 2.
      const uint32_t at = b.count;
      r = b.Add(step);
      if (MxFailed(r)) return r;
      // Nested members are bounded by the nested structure's own element size, not the parent's.
      r = BuildMembers(child, child.elementSize, b, &elementMax);
      if (MxFailed(r)) return r;
      if (b.steps != nullptr) b.steps[at].children = b.count - at - 1;
    } else {
      r = MemberValue(child, member.flags, &step);
      if (MxFailed(r)) return r;
      if (step.bit) {
        // A bit is sent as one byte.
        elementMax = 1;
      } else {
        UadpField f;
        f.builtInType = step.builtInType;
        f.conversion = step.conversion;
        f.elementSize = step.elementSize;
        elementMax = UadpMaxElementSize(f);
      }
      r = b.Add(step);
      if (MxFailed(r)) return r;
    }
    // The member lies inside its structure (bits counted from its first byte).
    const uint64_t span = uint64_t{step.offset} + uint64_t{step.count} * step.elementSize;
    // For a bit member the span counts bits and is rounded up to bytes. For example, offset 3,
    // count 10 and stride 1 give 13 bits, which is 2 bytes and must be at most size.
    if ((step.bit ? (span + 7) / 8 : span) > size) return MX_E_DATA_INVALID;
    *maxSize += (step.array ? 4 : 0) + uint64_t{step.count} * elementMax;
  }
  return MX_OK;
}

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16.
uint32_t Align8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~uint64_t{7}); }

MxResult EncodeSteps(const UadpMemberStep* steps, uint32_t n, const uint8_t* base,
                     UadpWriteCursor& out) {
  for (uint32_t i = 0; i < n;) {
    const UadpMemberStep& s = steps[i];
    // An array's Int32 length is always its fixed count.
    if (s.array) out.I32(static_cast<int32_t>(s.count));
    if (s.conversion == UadpConversion::Structure) {
      for (uint32_t e = 0; e < s.count; ++e) {
        const MxResult r = EncodeSteps(steps + i + 1, s.children, base + s.offset + uint64_t{e} * s.elementSize, out);
        if (MxFailed(r)) return r;
      }
      // The Structure step and its children were all handled by the recursion above.
      i += 1 + s.children;
      continue;
    }
    if (s.bit) {
      for (uint32_t e = 0; e < s.count; ++e) {
        const uint64_t position = s.offset + uint64_t{e} * s.elementSize;
        // Bits are read LSB first. For example, position 11 reads bit 3 of byte 1.
        out.U8(static_cast<uint8_t>((base[position / 8] >> (position % 8)) & 1));
      }
    } else {
      UadpField f;
      f.builtInType = s.builtInType;
      f.conversion = s.conversion;
      f.elementSize = s.elementSize;
      for (uint32_t e = 0; e < s.count; ++e) {
        const MxResult r = EncodeProcessValue(f, base + s.offset + uint64_t{e} * s.elementSize, out);
        if (MxFailed(r)) return r;
      }
    }
    ++i;
  }
  // Writes are not checked one by one, so an overrun recorded in the cursor shows up only here.
  return out.failed ? MX_E_SIZE : MX_OK;
}

MxResult DecodeSteps(const UadpMemberStep* steps, uint32_t n, UadpReadCursor& in, uint8_t* base) {
  for (uint32_t i = 0; i < n;) {
    const UadpMemberStep& s = steps[i];
    if (s.array) {
      const int32_t count = in.I32();
      // A received array must have exactly the fixed count, because the image has room for no
      // other.
      if (in.failed || count < 0 || static_cast<uint32_t>(count) != s.count) return MX_E_DATA_INVALID;
    }
    if (s.conversion == UadpConversion::Structure) {
      for (uint32_t e = 0; e < s.count; ++e) {
        const MxResult r = DecodeSteps(steps + i + 1, s.children, in, base + s.offset + uint64_t{e} * s.elementSize);
        if (MxFailed(r)) return r;
      }
      i += 1 + s.children;
      continue;
    }
    if (s.bit) {
      for (uint32_t e = 0; e < s.count; ++e) {
        const uint8_t v = in.U8();
        if (in.failed) return MX_E_DATA_INVALID;
        const uint64_t position = s.offset + uint64_t{e} * s.elementSize;
        const uint8_t mask = static_cast<uint8_t>(1u << (position % 8));
        // Only the member's own bit changes, and neighbouring bits in the same byte keep their
        // values.
        base[position / 8] = static_cast<uint8_t>(v != 0 ? base[position / 8] | mask : base[position / 8] & ~mask);
      }
    } else {
      UadpField f;
      f.builtInType = s.builtInType;
      f.conversion = s.conversion;
      f.elementSize = s.elementSize;
      for (uint32_t e = 0; e < s.count; ++e) {
        const MxResult r = DecodeProcessValue(f, s.builtInType, in, base + s.offset + uint64_t{e} * s.elementSize);
        if (MxFailed(r)) return r;
      }
    }
    ++i;
  }
  return MX_OK;
}

// Reads the TypeId of an ExtensionObject: whether it names the structure's
// encoding (a numeric NodeId in any of its three forms, others byte for byte).
MxResult MatchTypeId(const UadpStructure& s, UadpReadCursor& in) {
  // The numeric forms 0x00, 0x01 and 0x02 are read into namespace and id. Any other form is
  // compared byte for byte with the stored encoded TypeId, its first byte included through form.
  const uint8_t form = in.U8();
  if (in.failed) return MX_E_DATA_INVALID;
  uint32_t ns = 0, id = 0;
  switch (form) {
    case 0x00: id = in.U8(); break;
    case 0x01: ns = in.U8(); id = in.U16(); break;
    case 0x02: ns = in.U16(); id = in.U32(); break;
    default: {
      // A stored numeric id never matches a non-numeric form, and an empty stored id matches
      // nothing.
      if (s.numericTypeId || s.typeIdLength == 0 || form != s.typeId[0]) return kOtherType;
      const uint8_t* rest = in.Take(s.typeIdLength - 1);
      if (rest == nullptr) return MX_E_DATA_INVALID;
      return std::memcmp(rest, s.typeId + 1, s.typeIdLength - 1) == 0 ? MX_OK : kOtherType;
    }
  }
  if (in.failed) return MX_E_DATA_INVALID;
  // A numeric id matches by value, so a four-byte form received for an id stored in the two-byte
  // form still matches.
  return s.numericTypeId && ns == s.typeNamespace && id == s.typeNumeric ? MX_OK : kOtherType;
}

}  // namespace

// With place null, only *needed is set. The block holds the header, then the steps at an 8-aligned
// offset, then the encoded TypeId. The header points into the block, so the block must stay where
// it is while the structure is used.
MxResult UadpBuildStructure(const OpcUaFieldTypeDesc& desc, void* place, uint32_t capacity, uint32_t* needed,
            const UadpStructure** structure) {
  if (needed == nullptr) return MX_E_POINTER;
  if (!LnkIsStructure(desc)) return MX_E_INVALID_PARAM;
  // Steps first counted, then built behind the header.
  Builder counter;
  uint64_t maxSize = 0;
  MxResult r = BuildMembers(desc, desc.elementSize, counter, &maxSize);
  if (MxFailed(r)) return r;
  const OpcUaNodeId null;
  // Without an encoding id, the null NodeId is encoded as the TypeId.
  const OpcUaNodeId& typeId = desc.encodingId != nullptr ? *desc.encodingId : null;
  uint32_t idLength = 0;
  // The null buffer makes Encode measure the TypeId's length only.
  r = typeId.Encode(nullptr, &idLength, kOpcUaMeasureUnbounded);
  if (MxFailed(r)) return r;
  const uint64_t stepsAt = Align8(sizeof(UadpStructure));
  const uint64_t idAt = stepsAt + Align8(uint64_t{counter.count} * sizeof(UadpMemberStep));
  const uint64_t total = Align8(idAt + idLength);
  // Each part is aligned in 64 bits and the total is checked here, because Align8 narrows to 32
  // bits.
  if (total > 0xFFFFFFFFu) return MX_E_SIZE;
  *needed = static_cast<uint32_t>(total);
  if (place == nullptr) return MX_OK;
  if (capacity < total) return MX_E_SIZE;

  auto* block = static_cast<uint8_t*>(place);
  // The header is built in the caller's block, and nothing here destroys it.
  auto* s = new (block) UadpStructure();
  Builder builder;
  builder.steps = reinterpret_cast<UadpMemberStep*>(block + stepsAt);
  builder.capacity = counter.count;
  // Every slot is default-constructed before the second pass writes the steps.
  for (uint32_t i = 0; i < counter.count; ++i) new (&builder.steps[i]) UadpMemberStep();
  // The second pass works out the same maxSize as the first and stores it in the header.
  r = BuildMembers(desc, desc.elementSize, builder, &maxSize);
  if (MxFailed(r)) return r;
  uint32_t offset = 0;
  r = typeId.Encode(block + idAt, &offset, idLength);
  if (MxFailed(r)) return r;
  s->steps = builder.steps;
  s->stepCount = builder.count;
  s->typeId = block + idAt;
  s->typeIdLength = idLength;
  // numericTypeId, typeNamespace and typeNumeric feed the numeric match in MatchTypeId.
  s->numericTypeId = typeId.Kind() == kOpcUaIdNumeric;
  s->typeNamespace = typeId.NamespaceIndex();
  s->typeNumeric = typeId.Numeric();
  s->maxMembersSize = maxSize;
  if (structure != nullptr) *structure = s;
  return MX_OK;
}

// The sum is the TypeId bytes, the body byte, the Int32 length and the members' maximum. For
// example, a 4-byte TypeId and 20 member bytes give 29.
uint64_t UadpStructureMaxSize(const UadpStructure& s) { return uint64_t{s.typeIdLength} + 1 + 4 + s.maxMembersSize; }

MxResult UadpEncodeStructure(const UadpField& field, const uint8_t* element, UadpWriteCursor& out, bool raw) {
  const UadpStructure* s = field.structure;
  if (s == nullptr) return MX_E_INVALID_PARAM;
  if (raw) return EncodeSteps(s->steps, s->stepCount, element, out);
  out.Bytes(s->typeId, s->typeIdLength);
  out.U8(0x01);  // a binary body
  // The length is reserved before the body and filled in afterwards. If Reserve returns null, that
  // is caught after encoding.
  uint8_t* length = out.Reserve(4);
  const uint32_t bodyStart = out.pos;
  const MxResult r = EncodeSteps(s->steps, s->stepCount, element, out);
  if (MxFailed(r)) return r;
  if (out.failed || length == nullptr) return MX_E_SIZE;
  // n is the body length alone, excluding the TypeId, body byte and length.
  const uint32_t n = out.pos - bodyStart;
  HopPutU32(length, n);
  return MX_OK;
}

MxResult UadpDecodeStructure(const UadpField& field, UadpReadCursor& in, bool raw, uint8_t* element) {
  const UadpStructure* s = field.structure;
  if (s == nullptr) return MX_E_INVALID_PARAM;
  if (raw) return DecodeSteps(s->steps, s->stepCount, in, element);
  MxResult r = MatchTypeId(*s, in);
  if (MxFailed(r)) return r;
  const uint8_t encoding = in.U8();
  const int32_t length = in.I32();
  // Only a binary body is taken, and its whole length must be present in the message.
  if (in.failed || encoding != 0x01 || length < 0 || !in.Has(static_cast<uint32_t>(length))) return MX_E_DATA_INVALID;
  // The members are read inside the body alone; the message goes on after it.
  UadpReadCursor body(in.data, in.pos + static_cast<uint32_t>(length), in.pos);
  r = DecodeSteps(s->steps, s->stepCount, body, element);
  if (MxFailed(r)) return r;
  // The cursor moves past the full body, so any bytes the members did not use are skipped.
  in.pos += static_cast<uint32_t>(length);
  return MX_OK;
}
