// Structures of the process image as JSON objects, member by member.
#include <cstring>
#include <utility>

#include "opcua/json/process_text.h"
#include "opcua/types/opcua_nodeid.h"
#include "pubsub/process_value_json.h"
#include "pubsub/type_member.h"

namespace {

bool IsBit(const OpcUaFieldTypeDesc& desc) { return desc.lnkTypeId == LnkType::Bool && desc.typeGuid == LnkGuid::Bit; }

// One member: a value, or a JSON array of its elements for a member with bounds.
// *end gets the image offset after the member.
MxResult WriteMember(const JsonWriterPtr& w, const OpcUaFieldTypeDesc& child,
                     const LnkTypeEntryView& member, uint64_t count, const uint8_t* image,
                     uint32_t imageSize, uint32_t start, bool withTypeId, uint64_t* end) {
  // A bit member lies at its bit position counted from the structure's first byte.
  const bool bit = IsBit(child);
  const uint64_t memberAt = bit ? start : static_cast<uint64_t>(start) + member.offset;
  if (memberAt > 0xFFFFFFFFull) return MX_E_DATA_INVALID;
  // Member names are the symbol table's bytes: a name that is not UTF-8 is given
  // its Latin-1 reading, as texts are; one that does not fit whole is refused, as a
  // cut name could be another member's.
  const char* key = member.name;
  char keyText[kProcessTextSize];
  const size_t nameBytes = strnlen(member.name, member.nameLength);
  if (!IsValidUtf8(reinterpret_cast<const uint8_t*>(member.name), nameBytes)) {
    size_t consumed = 0;
    ProcessTextToUtf8(reinterpret_cast<const uint8_t*>(member.name), static_cast<uint32_t>(nameBytes), keyText,
                      sizeof keyText, &consumed);
    if (consumed != nameBytes) return MX_E_DATA_INVALID;
    key = keyText;
  }
  MxResult r = w->Key(key);
  if (MxFailed(r)) return r;

  if (member.dimensionCount == 0) {
    uint32_t at = static_cast<uint32_t>(memberAt);
    r = Json_WriteProcessValue(child, image, imageSize, &at, w, withTypeId);
    *end = bit ? memberAt + (static_cast<uint64_t>(member.offset) + member.size + 7) / 8 : at;
    return r;
  }

  r = w->StartArray();
  for (uint64_t i = 0; i < count && MxSucceeded(r); ++i) {
    if (bit) {
      // Bit elements follow each other at the element size in bits.
      const uint64_t position = member.offset + i * child.elementSize;
      if (position > 0xFFFFFFFFull) return MX_E_DATA_INVALID;
      r = Json_WriteProcessBit(w, image, imageSize, static_cast<uint32_t>(memberAt), static_cast<uint32_t>(position),
                               child.copySize);
    } else {
      const uint64_t elementAt = memberAt + i * child.elementSize;
      if (elementAt > 0xFFFFFFFFull) return MX_E_DATA_INVALID;
      uint32_t at = static_cast<uint32_t>(elementAt);
      r = Json_WriteProcessValue(child, image, imageSize, &at, w, withTypeId);
    }
  }
  if (MxFailed(r)) return r;
  *end = bit ? memberAt + (static_cast<uint64_t>(member.offset) + member.size + 7) / 8 : memberAt + member.size;
  return w->EndArray();
}

}  // namespace

MxResult Json_WriteProcessStruct(JsonWriterPtr writer, const OpcUaFieldTypeDesc& desc, const uint8_t* image,
                 uint32_t imageSize, uint32_t* offset, bool withTypeId) {
  if (!writer) return MX_E_POINTER;
  if (image == nullptr || offset == nullptr) return MX_E_POINTER;
  const LnkTypeEntryView view = LnkReadTypeEntry(desc.entry, desc.entryLength);
  if (!view.Valid()) return MX_E_DATA_INVALID;
  const uint32_t start = *offset;

  MxResult r = writer->StartObject();
  if (MxFailed(r)) return r;
  const bool body = desc.encodingId != nullptr && desc.nested == 0 && withTypeId;
  if (body) {
    r = writer->Key("TypeId");
    if (MxSucceeded(r)) r = desc.encodingId->WriteJson(JsonHandOn(writer));
    if (MxSucceeded(r)) r = writer->Key("Body");
    if (MxSucceeded(r)) r = writer->StartObject();
    if (MxFailed(r)) return r;
  }

  uint64_t walkEnd = start;
  LnkSubItemCursor cursor(view);
  LnkTypeEntryView member;
  for (uint32_t i = 0; i < view.subItemCount; ++i) {
    if (!cursor.Next(&member)) return MX_E_DATA_INVALID;
    OpcUaFieldTypeDesc child;
    uint64_t count = 1;
    r = LnkMemberTypeDesc(desc, member, &child, &count);
    if (MxFailed(r)) return r;
    // A member without a JSON form is left out together with its key.
    if (!Json_ProcessValueHasForm(child)) continue;
    r = WriteMember(writer, child, member, count, image, imageSize, start, withTypeId, &walkEnd);
    if (MxFailed(r)) return r;
  }

  if (body) {
    r = writer->EndObject();
    if (MxFailed(r)) return r;
  }
  r = writer->EndObject();
  if (MxFailed(r)) return r;
  // The next value follows the whole structure, padding included.
  const uint64_t end = desc.elementSize != 0 ? static_cast<uint64_t>(start) + desc.elementSize : walkEnd;
  if (end > 0xFFFFFFFFull) return MX_E_DATA_INVALID;
  *offset = static_cast<uint32_t>(end);
  return r;
}
