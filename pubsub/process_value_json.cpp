#include "pubsub/process_value_json.h"

#include <cstring>
#include <utility>

#include "module/base/bit_copy.h"
#include "opcua/json/json_text.h"
#include "opcua/json/process_text.h"
#include "os/le_bytes.h"
#include "pubsub/process_value_from_json.h"
#include "pubsub/type_member.h"

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kSeconds1601To1970 = 11644473600;
constexpr int64_t kTicksPerSecond = 10000000;
// Bit copy of any alignment into a local word (the image is only read).
constexpr uint32_t kBitCopyAnyAlignment = 10;

// The n bytes at image + at lie inside the image.
inline bool Inside(uint32_t imageSize, uint32_t at, uint64_t n) {
  return static_cast<uint64_t>(at) + n <= imageSize;
}

bool IsWide(const OpcUaFieldTypeDesc& desc) {
  // A WSTRING always holds 16-bit characters; a STRING when its GUID says so.
  return desc.lnkTypeId == LnkType::WString || desc.typeGuid == LnkGuid::WideChars;
}

// Bytes the value occupies in the image, read before anything is written: a text its
// whole copy, every other value the width it is read from JSON with.
uint64_t ReadWidth(const OpcUaFieldTypeDesc& desc) {
  if (desc.lnkTypeId == LnkType::String || desc.lnkTypeId == LnkType::WString) return desc.copySize;
  return Json_ProcessValueWidth(desc);
}

MxResult WriteReal(const JsonWriterPtr& w, double value, bool single) {
  if (const char* text = Json_NonFiniteText(value)) return w->String(text);
  return single ? w->Float(static_cast<float>(value)) : w->Double(value);
}

MxResult WriteString(const JsonWriterPtr& w, const OpcUaFieldTypeDesc& desc, const uint8_t* p) {
  char text[kProcessTextSize];
  if (IsWide(desc))
    ProcessWideTextToUtf8(p, desc.copySize / 2, text, sizeof text);
  else
    ProcessTextToUtf8(p, desc.copySize, text, sizeof text);
  return w->String(text);
}

// The forms of the values that are not structures; the value lies inside the image.
// The writer reference is handed on (moved) to the text writers that own one.
MxResult WriteScalar(JsonWriterPtr& w, const OpcUaFieldTypeDesc& desc, const uint8_t* image,
                     uint32_t imageSize, uint32_t at) {
  const uint8_t* p = image + at;
  switch (desc.lnkTypeId) {
    case LnkType::Int: return w->Int(le::Get<int16_t>(p));
    case LnkType::DInt: return w->Int(le::Get<int32_t>(p));
    case LnkType::Real: return WriteReal(w, le::Get<float>(p), true);
    case LnkType::LReal:
    case LnkType::LReal2: return WriteReal(w, le::Get<double>(p), false);
    case LnkType::SInt: return w->Int(static_cast<int8_t>(p[0]));
    case LnkType::USInt: return w->Uint(p[0]);
    case LnkType::UInt: return w->Uint(le::Get<uint16_t>(p));
    case LnkType::UDInt: {
      if (LnkIsDateGuid(desc.typeGuid)) {
        const int64_t seconds = le::Get<uint32_t>(p);
        const int64_t ticks =
            (desc.typeGuid == LnkGuid::Time1601 ? seconds : seconds + kSeconds1601To1970) * kTicksPerSecond;
        return Json_WriteDateTime(std::move(w), ticks);
      }
      if (desc.typeGuid == LnkGuid::UDIntText) return Json_WriteInt64(std::move(w), le::Get<uint32_t>(p));
      return w->Uint(static_cast<uint32_t>(le::Unsigned(p, desc.copySize < 4 ? desc.copySize : 4)));
    }
    case LnkType::LInt:
      // Its field is a DateTime in the metadata: the ISO text, as every DateTime.
      if (desc.typeGuid == LnkGuid::DateTime64) return Json_WriteDateTime(std::move(w), le::Get<int64_t>(p));
      return Json_WriteInt64(std::move(w), le::Get<int64_t>(p));
    case LnkType::ULInt: return Json_WriteUInt64Text(std::move(w), le::Get<uint64_t>(p));
    case LnkType::String:
    case LnkType::WString: return WriteString(w, desc, p);
    case LnkType::Bool:
      if (desc.typeGuid == LnkGuid::Bit) {
        uint32_t position = 0;
        if (!LnkBitPosition(desc, &position)) return MX_E_DATA_INVALID;
        return Json_WriteProcessBit(std::move(w), image, imageSize, at, position, desc.copySize);
      }
      // A byte holding a boolean, with or without its GUID: a plain BOOL is one too.
      return w->Bool(p[0] != 0);
    case LnkType::Named: {
      const MxGuid guid = MxGuid::Load(p);
      return Json_WriteGuid(std::move(w), &guid);
    }
    default: return MX_OK;
  }
}

}  // namespace

bool Json_ProcessValueHasForm(const OpcUaFieldTypeDesc& desc) {
  switch (desc.lnkTypeId) {
    case LnkType::Int:
    case LnkType::DInt:
    case LnkType::Real:
    case LnkType::LReal:
    case LnkType::LReal2:
    case LnkType::SInt:
    case LnkType::USInt:
    case LnkType::UInt:
    case LnkType::UDInt:
    case LnkType::LInt:
    case LnkType::ULInt:
    case LnkType::String:
    case LnkType::WString:
    case LnkType::Bool: return true;
    case LnkType::Named: return !LnkGuidHeadEquals(desc.typeGuid, LnkGuid::UaByteString);
    default: return false;
  }
}

MxResult Json_WriteProcessBit(JsonWriterPtr writer, const uint8_t* image, uint32_t imageSize, uint32_t byteOffset,
              uint32_t bitPosition, uint32_t bits) {
  if (!writer) return MX_E_POINTER;
  if (image == nullptr) return MX_E_POINTER;
  if (bits > 32) bits = 32;
  const uint64_t lastBit = static_cast<uint64_t>(bitPosition) + bits;
  if (!Inside(imageSize, byteOffset, (lastBit + 7) / 8)) return MX_E_DATA_INVALID;
  uint32_t word = 0;
  if (bits != 0) {
    const MxResult r = CopyProcessImageBits(bits, kBitCopyAnyAlignment, reinterpret_cast<uint8_t*>(&word),
                                            image + byteOffset, 0, bitPosition);
    if (MxFailed(r)) return r;
  }
  return writer->Bool((word & 1u) != 0);
}

MxResult Json_WriteProcessValue(const OpcUaFieldTypeDesc& desc, const uint8_t* image, uint32_t imageSize, uint32_t* offset,
                JsonWriterPtr writer, bool withTypeId) {
  if (!writer) return MX_E_POINTER;
  if (image == nullptr || offset == nullptr) return MX_E_POINTER;
  const uint32_t at = *offset;
  // Every named type but the Guid and the byte string is written member by member.
  if (desc.lnkTypeId == LnkType::Named && desc.typeGuid != LnkGuid::Guid &&
      !LnkGuidHeadEquals(desc.typeGuid, LnkGuid::UaByteString)) {
    return Json_WriteProcessStruct(std::move(writer), desc, image, imageSize, offset, withTypeId);
  }
  const uint64_t next = static_cast<uint64_t>(at) + desc.elementSize;
  if (next > 0xFFFFFFFFull || !Inside(imageSize, at, ReadWidth(desc))) return MX_E_DATA_INVALID;
  MxResult r = MX_OK;
  if (Json_ProcessValueHasForm(desc)) {
    r = WriteScalar(writer, desc, image, imageSize, at);
    if (MxFailed(r)) return r;
  }
  *offset = static_cast<uint32_t>(next);
  return r;
}
