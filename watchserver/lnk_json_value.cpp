/*
 * Turns the raw bytes of device values into JSON through IJsonSaxWriter, guided by the symbol
 * table's data-type entries, describes a data type as JSON, and stores parsed JSON scalars back
 * into value bytes. Writing enters at WriteAt, which unfolds array dimensions, hands structures to
 * WriteStruct (members, bit fields, and properties through WriteProperty and m_getters), follows
 * named aliases and pointers (targets checked by m_server's CheckPointerTarget), writes plain ids
 * through WritePlain and falls back to base64. Each step into a member, alias or pointer target
 * raises depth, and past kMaxTypeDepth the walk stops with MX_E_DATA_INVALID. Storing goes through
 * LnkJsonStore and StoreScalar, which pick a bit-field, integer, real, string, time or base64
 * store by the target's type and report in taken whether the value was kept.
 */
#include "watchserver/lnk_json_value.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "module/base/date_time.h"
#include "os/mx_os.h"
#include "module/base/mx_alloc.h"
#include "watchserver/lnk_json_text.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_symbol_values.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Types inside types (members, elements, aliases, pointer targets) are followed this
// deep at most: a table may describe a type that contains itself.
constexpr int kMaxTypeDepth = 32;
// Compared byte for byte by memcmp, so case and the trailing space must match.
constexpr char kPointerPrefix[] = "POINTER TO ";
constexpr size_t kPointerPrefixLength = sizeof(kPointerPrefix) - 1;
// Base64 texts of values up to this many bytes are made on the stack.
constexpr size_t kShortText = 33;

bool StartsWithPointer(const char* name, size_t length) {
  return length >= kPointerPrefixLength && std::memcmp(name, kPointerPrefix, kPointerPrefixLength) == 0;
}

using lnkrec::Load;
using lnkrec::Store;

// Bytes of a plain value of that id; 0 for ids without a fixed width.
uint32_t WidthOf(uint32_t id) {
  // A Bit value occupies one whole byte here: WritePlain and StoreInteger read and write p[0] for
  // it.
  switch (id) {
    case LnkTypeId::Int8:
    case LnkTypeId::UInt8:
    case LnkTypeId::Bit:
      return 1;
    case LnkTypeId::Int16:
    case LnkTypeId::UInt16:
      return 2;
    case LnkTypeId::Int32:
    case LnkTypeId::UInt32:
    case LnkTypeId::Real32:
      return 4;
    case LnkTypeId::Int64:
    case LnkTypeId::UInt64:
    case LnkTypeId::Real64:
      return 8;
    default:
      return 0;
  }
}

// None and String have no fixed width but WritePlain still handles them.
bool IsPlainId(uint32_t id) { return id == LnkTypeId::None || id == LnkTypeId::String || WidthOf(id) != 0; }

// Writes n bytes as padded standard base64; texts of up to 33 bytes, that is values of up to 24
// bytes, stay on the stack, and a failed allocation or encoding writes null instead of failing the
// document.
MxResult WriteBase64(IJsonSaxWriter* w, const uint8_t* p, uint64_t n) {
  const uint64_t need = Base64EncodedLength(n, false);
  char small[kShortText];
  char* text = need <= sizeof(small) ? small : static_cast<char*>(MxMemAllocate(need, nullptr, 0));
  if (text == nullptr) return w->Null();
  const MxResult r = Base64Encode(p, n, text, need, false) < 0 ? w->Null() : w->String(text);
  if (text != small) MxMemFree(text);
  return r;
}

// The text of a time value, or false when it has none.
bool TimeText(LnkTimeKind kind, const uint8_t* p, uint64_t n, char* text, size_t size) {
  // The byte count is checked before any load, so a value shorter than its time kind has no text;
  // negative tick counts have none either.
  switch (kind) {
    case LnkTimeKind::Seconds:
      return n >= 4 && FormatDateTimeSeconds(Load<uint32_t>(p), text, size);
    case LnkTimeKind::Nanoseconds:
      return n >= 8 && FormatDateTimeFraction(Load<int64_t>(p), text, size);
    case LnkTimeKind::Ticks: {
      if (n < 8) return false;
      const int64_t ticks = Load<int64_t>(p);
      return ticks >= 0 && FormatDateTime(static_cast<uint64_t>(ticks), text, size);
    }
    default:
      return false;
  }
}
}  // namespace

// ---- types --------------------------------------------------------------------------------

LnkJsonType LnkJsonTypeOf(const LnkDataTypeEntry* type) {
  LnkJsonType t;
  t.type = type;
  t.id = type->DataTypeId();
  t.guid = type->TypeGuid();
  t.name = type->Name();
  t.nameLength = type->NameLength();
  return t;
}

// A type named in the table wins; otherwise only name, guid and id are known, and an id of 0 is
// looked up among the plain type names.
LnkJsonType LnkJsonTypeOfName(const CLnkSymbolData* data, const char* name, size_t length, uint32_t id,
                              const uint8_t* guid) {
  if (const LnkDataTypeEntry* e = data != nullptr ? data->FindDataType(name, length) : nullptr)
    return LnkJsonTypeOf(e);
  LnkJsonType t;
  t.name = name;
  t.nameLength = length;
  t.guid = guid;
  if (id == 0 && length < 64) {  // plain type names are short
    char text[64];
    // The lookup needs a NUL-terminated name, which the source text need not have, hence the copy
    // and the length bound.
    std::memcpy(text, name, length);
    text[length] = 0;
    id = LnkPlainType_IdFromName(text);
  }
  t.id = id;
  return t;
}

LnkJsonType LnkJsonTypeOfSymbol(const CLnkSymbolData* data, const LnkSymbolEntry* symbol) {
  return LnkJsonTypeOfName(data, symbol->TypeName(), symbol->TypeNameLength(), symbol->DataTypeId(),
                           symbol->TypeGuid());
}

LnkTimeKind LnkJsonTimeKind(const uint8_t* guid) {
  static const uint8_t kHead[15] = {0x95, 0x19, 0x07, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The first 15 bytes must match the fixed head exactly; the kind is then chosen by the last byte
  // alone, two of its values giving Seconds.
  if (guid == nullptr || std::memcmp(guid, kHead, sizeof(kHead)) != 0) return LnkTimeKind::None;
  switch (guid[15]) {
    case 0x4C:
    case 0x4D:
      return LnkTimeKind::Seconds;
    case 0x47:
      return LnkTimeKind::Nanoseconds;
    case 0x46:
      return LnkTimeKind::Ticks;
    default:
      return LnkTimeKind::None;
  }
}

const LnkDataTypeEntry* LnkJsonFindMember(const LnkDataTypeEntry* type, const char* name, size_t length, bool cut) {
  if (type == nullptr) return nullptr;
  if (cut) {
    // With cut, the name ends at its first path character, so "a.b", "a[3]" and "a^" all look up
    // "a".
    for (size_t i = 0; i < length; ++i) {
      const char c = name[i];
      if (c == '.' || c == '[' || c == '^' || c == '#' || c == '<') {
        length = i;
        break;
      }
    }
  }
  // Linear search in table order; the first member whose name compares equal is returned.
  for (uint32_t k = 0; k < type->SubItemCount(); ++k) {
    const LnkDataTypeEntry* item = type->SubItem(k);
    if (lnkrec::CompareNames(item->Name(), item->NameLength(), name, length) == 0) return item;
  }
  return nullptr;
}

// ---- writing ------------------------------------------------------------------------------

MxResult CLnkJsonValueWriter::WriteBits(IJsonSaxWriter* w, const uint8_t* p, uint64_t bit, uint64_t bits) {
  // Copies bits bits from bit offset bit into a zeroed 8-byte value; one bit is written as true or
  // false, wider fields as an unsigned number, and widths of 0 or over 64 as null.
  if (p == nullptr || bits == 0 || bits > 64) return w->Null();
  uint8_t value[8] = {};
  CopyBits(bits, value, p, 0, bit);
  if (bits == 1) return w->Bool(value[0] != 0);
  return w->Uint64(Load<uint64_t>(value));
}

MxResult CLnkJsonValueWriter::WritePlain(IJsonSaxWriter* w, const LnkJsonType& type, const uint8_t* p, uint64_t n) {
  if (type.id == LnkTypeId::None) return w->Null();
  if (type.id == LnkTypeId::String) {
    // A string value ends at its first NUL within n bytes, or takes all n bytes when there is
    // none.
    const void* nul = n != 0 ? std::memchr(p, 0, n) : nullptr;
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n;
    // Short texts are copied to the stack; longer ones to a heap copy, and a refused allocation
    // writes null.
    if (length < kShortText) {
      char text[kShortText];
      std::memcpy(text, p, length);
      text[length] = 0;
      return w->String(text);
    }
    char* text = static_cast<char*>(MxMemAllocate(length + 1, nullptr, 0));
    if (text == nullptr) return w->Null();
    std::memcpy(text, p, length);
    text[length] = 0;
    const MxResult r = w->String(text);
    MxMemFree(text);
    return r;
  }
  if (WidthOf(type.id) > n) return w->Null();  // the value is shorter than its type
  // The guid's time kind changes only the UInt32 and Int64 forms below; other ids ignore it.
  const LnkTimeKind time = LnkJsonTimeKind(type.guid);
  char text[kShortText];
  switch (type.id) {
    case LnkTypeId::Int16:
      return w->Int(Load<int16_t>(p));
    case LnkTypeId::Int32:
      return w->Int(Load<int32_t>(p));
    case LnkTypeId::Int8:
      return w->Int(Load<int8_t>(p));
    case LnkTypeId::UInt8:
      return w->Uint(p[0]);
    case LnkTypeId::UInt16:
      return w->Uint(Load<uint16_t>(p));
    case LnkTypeId::UInt32:
      // A seconds time value is written as its date-time text, or null when it has none.
      if (time == LnkTimeKind::Seconds) return TimeText(time, p, n, text, sizeof(text)) ? w->String(text) : w->Null();
      return w->Uint(Load<uint32_t>(p));
    case LnkTypeId::Int64:
      if (time == LnkTimeKind::Nanoseconds || time == LnkTimeKind::Ticks)
        return TimeText(time, p, n, text, sizeof(text)) ? w->String(text) : w->Null();
      return w->Int64(Load<int64_t>(p));
    case LnkTypeId::UInt64:
      return w->Uint64(Load<uint64_t>(p));
    case LnkTypeId::Real32:
      // m_realAsDouble writes the float with a double's digits; otherwise Float writes the short
      // FormatFloat text.
      return m_realAsDouble ? w->Double(static_cast<double>(Load<float>(p))) : w->Float(Load<float>(p));
    case LnkTypeId::Real64:
      return w->Double(Load<double>(p));
    case LnkTypeId::Bit:
      return w->Bool(p[0] != 0);
    default:
      return w->Null();
  }
}

// Finds the pointed-to type: the pointer entry's own type name first, else the text behind
// "POINTER TO ". Its size comes from the table entry or, for plain names under 64 bytes, from the
// plain type's size; false only when no target name is found or the plain name is too long.
bool CLnkJsonValueWriter::PointeeOf(const LnkJsonType& pointer, LnkJsonType* to, uint64_t* size) const {
  const char* name = nullptr;
  size_t length = 0;
  if (pointer.type != nullptr && pointer.type->TypeNameLength() != 0) {
    name = pointer.type->TypeName();
    length = pointer.type->TypeNameLength();
  } else if (StartsWithPointer(pointer.name, pointer.nameLength)) {
    name = pointer.name + kPointerPrefixLength;
    length = pointer.nameLength - kPointerPrefixLength;
  }
  if (name == nullptr || length == 0) return false;
  *to = LnkJsonTypeOfName(m_data, name, length, 0, nullptr);
  *size = to->type != nullptr ? to->type->Size() : 0;
  if (to->type == nullptr) {
    if (length >= 64) return false;
    char text[64];
    std::memcpy(text, name, length);
    text[length] = 0;
    *size = LnkPlainType_SizeOf(text);
  }
  return true;
}

// The value behind a pointer of `pointer`'s type at p: the type it points to is the
// pointer type's own type name, else the name behind "POINTER TO ". Targets outside
// the memory the device serves are not read.
MxResult CLnkJsonValueWriter::WritePointer(IJsonSaxWriter* w, const LnkJsonType& pointer, const uint8_t* p,
                                           uint64_t n, int depth) {
  // The pointer value itself must fit in the bytes given, else null.
  if (n < sizeof(void*)) return w->Null();
  const uint8_t* target = Load<const uint8_t*>(p);
  if (target == nullptr) return w->Null();
  LnkJsonType to;
  uint64_t size = 0;
  // A pointer without a target type is a data error, not a null value.
  if (!PointeeOf(pointer, &to, &size)) return MX_E_DATA_INVALID;
  // The target range is checked before a single byte behind the pointer is read.
  if (m_server == nullptr || !m_server->CheckPointerTarget(target, size)) return w->Null();
  return WriteAt(w, to, target, size, 0, depth + 1);
}

MxResult CLnkJsonValueWriter::WriteStruct(IJsonSaxWriter* w, const LnkDataTypeEntry* type, const uint8_t* p,
                                          uint64_t n, int depth) {
  // One key per sub-item in table order. After the first failure no further member is written, but
  // the object is still closed, and the first failure is returned over the result of EndObject.
  MxResult r = w->StartObject();
  for (uint32_t k = 0; MxSucceeded(r) && k < type->SubItemCount(); ++k) {
    const LnkDataTypeEntry* item = type->SubItem(k);
    r = w->Key(item->Name());  // record texts end in their NUL
    if (MxFailed(r)) break;
    // A property has no bytes in the structure; its value comes from the getter.
    if ((item->Flags() & kLnkItemProperty) != 0) {
      r = WriteProperty(w, type, item, p, n);
      continue;
    }
    const uint64_t offset = item->ItemOffset();
    const uint64_t size = item->Size();
    if ((item->Flags() & LnkTypeFlag::BitType) != 0) {  // offset and size count bits
      // Offset 13, size 3 reads bits 5..7 of byte 1 and needs n * 8 of at least 16.
      r = offset + size <= n * 8 ? WriteBits(w, p + offset / 8, offset % 8, size) : w->Null();
      continue;
    }
    if (offset + size > n) {  // a member outside the value is not read
      r = w->Null();
      continue;
    }
    const LnkJsonType member =
        LnkJsonTypeOfName(m_data, item->TypeName(), item->TypeNameLength(), item->DataTypeId(), item->TypeGuid());
    // A member is a pointer by its item flag or by its type name's prefix.
    if ((item->Flags() & kLnkTypeFlagPointer) != 0 || StartsWithPointer(member.name, member.nameLength)) {
      r = WritePointer(w, member, p + offset, size, depth);
    } else {
      r = WriteAt(w, member, p + offset, size, 0, depth + 1);
    }
  }
  const MxResult end = w->EndObject();
  return MxFailed(r) ? r : end;
}

// A property member: its getter's answer, called on the structure itself, or, when the
// property's item says that the structure's place holds a pointer to its object (item
// flag 0x8), on that object; null without a getter, without someone to call it, for a
// null pointer or one outside the device's memory.
MxResult CLnkJsonValueWriter::WriteProperty(IJsonSaxWriter* w, const LnkDataTypeEntry* type,
                                            const LnkDataTypeEntry* item, const uint8_t* object, uint64_t n) {
  // The getter name is "__get" plus the property's name in a fixed 505-byte buffer, so names over
  // kMaxName bytes are written as null.
  constexpr size_t kMaxName = 500;
  constexpr uint32_t kMaxAnswer = 1u << 20;
  constexpr uint32_t kItemObjectPointer = 0x8;
  if (m_getters == nullptr || m_server == nullptr || item->NameLength() > kMaxName) return w->Null();
  uint8_t* on = ObjectAt(object);
  // With the flag, the structure's place holds the object's address, which is loaded and checked
  // first.
  if ((item->Flags() & kItemObjectPointer) != 0) {
    if (n < sizeof(void*)) return w->Null();
    // The object begins with its interface table: at least a pointer's bytes of it
    // must lie in memory the device serves.
    on = Load<uint8_t*>(on);
    if (on == nullptr || !m_server->CheckPointerTarget(on, sizeof(void*))) return w->Null();
  }
  char name[5 + kMaxName];
  std::memcpy(name, "__get", 5);
  std::memcpy(name + 5, item->Name(), item->NameLength());
  const uint8_t* getter = LnkFindMethod(type, name, 5 + item->NameLength());
  if (getter == nullptr) return w->Null();
  const LnkMethodView g{getter};
  const uint32_t size = g.ReturnSize();
  // Getters answering nothing or more than 1 MiB are written as null.
  if (size == 0 || size > kMaxAnswer) return w->Null();
  const LnkJsonType t = LnkJsonTypeOfName(m_data, g.ReturnType(), g.ReturnTypeLength(), g.ReturnTypeId(), nullptr);
  return m_getters->WriteGetterAnswer(w, getter, on, t, size);
}

MxResult CLnkJsonValueWriter::WriteAt(IJsonSaxWriter* w, const LnkJsonType& type, const uint8_t* p, uint64_t n,
                                      uint32_t dim, int depth) {
  // Checked before anything is written, so a type that contains itself ends in an error and not in
  // endless recursion.
  if (depth > kMaxTypeDepth) return MX_E_DATA_INVALID;
  if (p == nullptr) return w->Null();
  const LnkDataTypeEntry* e = type.type;
  // Dimension dim is unfolded into a JSON array whose elements recurse with dim + 1 at the same
  // depth: ARRAY of 2 by 3 four-byte values in 24 bytes gives spans 12, then 4. Bytes past count *
  // span are ignored, and a count of 0 gives an empty array.
  if (e != nullptr && dim < e->DimensionCount()) {
    const uint64_t count = e->Dimension(dim).elementCount;
    const uint64_t span = count != 0 ? n / count : 0;
    if (count != 0 && span == 0) return MX_E_DATA_INVALID;  // more elements than bytes
    MxResult r = w->StartArray();
    for (uint64_t i = 0; MxSucceeded(r) && i < count; ++i) r = WriteAt(w, type, p + i * span, span, dim + 1, depth);
    return MxFailed(r) ? r : w->EndArray();
  }
  if (e != nullptr && e->SubItemCount() != 0) return WriteStruct(w, e, p, n, depth);
  // The entry's type name is looked up in the table; finding the same entry again is not followed,
  // so it cannot recurse on itself.
  const LnkDataTypeEntry* named =
      e != nullptr && e->TypeNameLength() != 0 ? m_data->FindDataType(e->TypeName(), e->TypeNameLength()) : nullptr;
  if (named == e) named = nullptr;
  // An alias of an array type unfolds with the named entry's dimensions from the first one.
  if (named != nullptr && named->DimensionCount() != 0) return WriteAt(w, LnkJsonTypeOf(named), p, n, 0, depth + 1);
  // Plain ids take precedence over the pointer prefix and over named types.
  if (IsPlainId(type.id)) return WritePlain(w, type, p, n);
  if (StartsWithPointer(type.name, type.nameLength)) return WritePointer(w, type, p, n, depth);
  if (named != nullptr) {
    if ((named->Flags() & kLnkTypeFlagPointer) != 0 || StartsWithPointer(named->Name(), named->NameLength()))
      return WritePointer(w, LnkJsonTypeOf(named), p, n, depth);
    return WriteAt(w, LnkJsonTypeOf(named), p, n, 0, depth + 1);
  }
  // A type no rule above knows is written as base64 of its raw bytes.
  return WriteBase64(w, p, n);
}

// ---- data-type description ------------------------------------------------------------------

namespace {
// An enum value of `size` bytes as a number (signed by the type's id), else base64.
MxResult WriteEnumValue(IJsonSaxWriter* w, uint32_t id, const uint8_t* value, uint32_t size) {
  // Signed only for the signed integer ids; sizes other than 1, 2, 4 and 8 are written as base64.
  const bool isSigned = id == LnkTypeId::Int8 || id == LnkTypeId::Int16 || id == LnkTypeId::Int32 ||
                        id == LnkTypeId::Int64;
  switch (size) {
    case 1:
      return isSigned ? w->Int(Load<int8_t>(value)) : w->Uint(value[0]);
    case 2:
      return isSigned ? w->Int(Load<int16_t>(value)) : w->Uint(Load<uint16_t>(value));
    case 4:
      return isSigned ? w->Int(Load<int32_t>(value)) : w->Uint(Load<uint32_t>(value));
    case 8:
      return isSigned ? w->Int64(Load<int64_t>(value)) : w->Uint64(Load<uint64_t>(value));
    default:
      return WriteBase64(w, value, size);
  }
}
}  // namespace

MxResult LnkJsonWriteAttributes(IJsonSaxWriter* w, uint32_t count, bool (*get)(const void*, uint32_t, LnkAttribute*),
                const void* owner) {
  MxResult r = w->StartArray();
  LnkAttribute a{};
  // The loop also ends at the first attribute get cannot deliver; each object always has "name",
  // and "value" only when it has length.
  for (uint32_t k = 0; MxSucceeded(r) && k < count && get(owner, k, &a); ++k) {
    r = w->StartObject();
    if (MxSucceeded(r)) r = w->KeyString("name", a.name);
    if (MxSucceeded(r) && a.valueLength != 0) r = w->KeyString("value", a.value);
    if (MxSucceeded(r)) r = w->EndObject();
  }
  return MxFailed(r) ? r : w->EndArray();
}

namespace {
bool TypeAttribute(const void* owner, uint32_t k, LnkAttribute* a) {
  return static_cast<const LnkDataTypeEntry*>(owner)->Attribute(k, a);
}
}  // namespace

// Keys come in the order name, type, comment, array, items, enums, size, attributes; the optional
// ones are left out when empty and "size" is always written. Unlike WriteStruct, the object is
// closed only when every step succeeded.
MxResult LnkJsonDescribeType(IJsonSaxWriter* w, const LnkDataTypeEntry* t) {
  MxResult r = w->StartObject();
  if (MxSucceeded(r)) r = w->KeyString("name", t->Name());
  if (MxSucceeded(r) && t->TypeNameLength() != 0) r = w->KeyString("type", t->TypeName());
  if (MxSucceeded(r) && t->CommentLength() != 0) r = w->KeyString("comment", t->Comment());
  if (MxSucceeded(r) && t->DimensionCount() != 0) {
    r = w->Key("array");
    if (MxSucceeded(r)) r = w->StartArray();
    for (uint32_t d = 0; MxSucceeded(r) && d < t->DimensionCount(); ++d) {
      const LnkArrayBound b = t->Dimension(d);
      r = w->StartObject();
      if (MxSucceeded(r)) r = w->KeyInt("lBound", b.lowerBound);
      if (MxSucceeded(r)) r = w->Key("elements");
      if (MxSucceeded(r)) r = w->Uint(b.elementCount);
      if (MxSucceeded(r)) r = w->EndObject();
    }
    if (MxSucceeded(r)) r = w->EndArray();
  }
  if (MxSucceeded(r) && t->SubItemCount() != 0) {
    r = w->Key("items");
    if (MxSucceeded(r)) r = w->StartArray();
    for (uint32_t k = 0; MxSucceeded(r) && k < t->SubItemCount(); ++k) {
      const LnkDataTypeEntry* item = t->SubItem(k);
      r = w->StartObject();
      if (MxSucceeded(r)) r = w->KeyString("name", item->Name());
      if (MxSucceeded(r)) r = w->KeyString("type", item->TypeName());
      if (MxSucceeded(r)) r = w->Key("offs");
      if (MxSucceeded(r)) r = w->Uint(item->ItemOffset());
      if (MxSucceeded(r)) r = w->Key("size");
      if (MxSucceeded(r)) r = w->Uint(item->Size());
      if (MxSucceeded(r)) r = w->EndObject();
    }
    if (MxSucceeded(r)) r = w->EndArray();
  }
  if (MxSucceeded(r) && t->EnumCount() != 0) {
    r = w->Key("enums");
    if (MxSucceeded(r)) r = w->StartObject();
    const char* name = nullptr;
    const uint8_t* value = nullptr;
    // The enum list stops at the first value EnumValue cannot deliver; each value is encoded with
    // the type's own id and size.
    for (uint32_t k = 0; MxSucceeded(r) && k < t->EnumCount() && t->EnumValue(k, &name, &value); ++k) {
      r = w->Key(name);
      if (MxSucceeded(r)) r = WriteEnumValue(w, t->DataTypeId(), value, t->Size());
    }
    if (MxSucceeded(r)) r = w->EndObject();
  }
  if (MxSucceeded(r)) r = w->Key("size");
  if (MxSucceeded(r)) r = w->Uint(t->Size());
  if (MxSucceeded(r) && t->AttributeCount() != 0) {
    r = w->Key("attributes");
    if (MxSucceeded(r)) r = LnkJsonWriteAttributes(w, t->AttributeCount(), TypeAttribute, t);
  }
  return MxFailed(r) ? r : w->EndObject();
}

// ---- storing --------------------------------------------------------------------------------

namespace {
// An integer (negative: i, else u) into the plain type id of n bytes at p.
LnkError StoreInteger(uint32_t id, uint8_t* p, uint64_t n, bool negative, int64_t i, uint64_t u, bool* taken) {
  // No width, or a value smaller than the width, leaves taken false and reports no error.
  const uint32_t width = WidthOf(id);
  if (width == 0 || width > n) return LnkErr::None;  // a type that takes no numbers, or no room for it
  *taken = true;  // every id with a width takes numbers
  auto inRange = [&](int64_t low, uint64_t high) {
    // A negative number needs a signed type (low below 0) and i of at least low; others compare u
    // with high. Int8 takes -128 but refuses -129; UInt8 refuses -1 because its low is 0.
    return negative ? low < 0 && i >= low : u <= high;
  };
  switch (id) {
    case LnkTypeId::Int8:
      if (!inRange(INT8_MIN, INT8_MAX)) return LnkErr::DataInvalid;
      Store<int8_t>(p, static_cast<int8_t>(negative ? i : int64_t(u)));
      return LnkErr::None;
    case LnkTypeId::UInt8:
      if (!inRange(0, UINT8_MAX)) return LnkErr::DataInvalid;
      p[0] = static_cast<uint8_t>(u);
      return LnkErr::None;
    case LnkTypeId::Bit:
      // Only 0 and 1 are accepted for a Bit.
      if (!inRange(0, 1)) return LnkErr::DataInvalid;
      p[0] = static_cast<uint8_t>(u);
      return LnkErr::None;
    case LnkTypeId::Int16:
      if (!inRange(INT16_MIN, INT16_MAX)) return LnkErr::DataInvalid;
      Store<int16_t>(p, static_cast<int16_t>(negative ? i : int64_t(u)));
      return LnkErr::None;
    case LnkTypeId::UInt16:
      if (!inRange(0, UINT16_MAX)) return LnkErr::DataInvalid;
      Store<uint16_t>(p, static_cast<uint16_t>(u));
      return LnkErr::None;
    case LnkTypeId::Int32:
      if (!inRange(INT32_MIN, INT32_MAX)) return LnkErr::DataInvalid;
      Store<int32_t>(p, static_cast<int32_t>(negative ? i : int64_t(u)));
      return LnkErr::None;
    case LnkTypeId::UInt32:
      if (!inRange(0, UINT32_MAX)) return LnkErr::DataInvalid;
      Store<uint32_t>(p, static_cast<uint32_t>(u));
      return LnkErr::None;
    case LnkTypeId::Int64:
      if (!inRange(INT64_MIN, INT64_MAX)) return LnkErr::DataInvalid;
      Store<int64_t>(p, negative ? i : static_cast<int64_t>(u));
      return LnkErr::None;
    case LnkTypeId::UInt64:
      if (negative) return LnkErr::DataInvalid;
      Store<uint64_t>(p, u);
      return LnkErr::None;
    // Real ids accept any integer, converted to the nearest float or double.
    case LnkTypeId::Real32:
      Store<float>(p, negative ? static_cast<float>(i) : static_cast<float>(u));
      return LnkErr::None;
    case LnkTypeId::Real64:
      Store<double>(p, negative ? static_cast<double>(i) : static_cast<double>(u));
      return LnkErr::None;
    default:
      return LnkErr::None;
  }
}

LnkError StoreTime(LnkTimeKind kind, uint8_t* p, uint64_t n, const char* text, bool* taken) {
  // The text is checked before anything else, so an invalid date-time is an error whatever the
  // room.
  if (!IsValidDateTimeText(text)) return LnkErr::DataInvalid;
  *taken = n >= (kind == LnkTimeKind::Seconds ? 4u : 8u);
  switch (kind) {
    case LnkTimeKind::Seconds: {
      if (n < 4) return LnkErr::None;
      const int64_t seconds = ParseDateTimeSeconds(text);
      if (seconds < 0 || seconds > int64_t(UINT32_MAX)) return LnkErr::DataInvalid;
      Store<uint32_t>(p, static_cast<uint32_t>(seconds));
      return LnkErr::None;
    }
    case LnkTimeKind::Nanoseconds:
      if (n >= 8) Store<int64_t>(p, ParseDateTime(text));
      return LnkErr::None;
    case LnkTimeKind::Ticks:
      if (n >= 8) Store<int64_t>(p, ParseDateTimeTicks(text));
      return LnkErr::None;
    default:
      return LnkErr::None;
  }
}
}  // namespace

namespace {
LnkError StoreScalar(const LnkJsonTarget& target, const LnkJsonScalar& v, bool* taken);
}

// taken is optional for callers; StoreScalar always gets a local flag to set.
LnkError LnkJsonStore(const LnkJsonTarget& target, const LnkJsonScalar& v, bool* taken) {
  bool stored = false;
  const LnkError error = StoreScalar(target, v, &stored);
  if (taken != nullptr) *taken = stored;
  return error;
}

namespace {
LnkError StoreScalar(const LnkJsonTarget& target, const LnkJsonScalar& v, bool* taken) {
  // A null target stores nothing and reports not taken.
  if (target.p == nullptr) return LnkErr::None;
  // A JSON null counts as taken and leaves the bytes as they are.
  if (v.kind == LnkJsonScalar::Null) {
    *taken = true;
    return LnkErr::None;
  }
  const bool integer = v.kind == LnkJsonScalar::Bool || v.kind == LnkJsonScalar::Signed ||
                       v.kind == LnkJsonScalar::Unsigned;
  const bool negative = v.kind == LnkJsonScalar::Signed;
  // A Bool arrives through v.i and is stored as the unsigned number it holds.
  const uint64_t u = v.kind == LnkJsonScalar::Bool ? uint64_t(v.i) : v.u;
  // With target.n 3, the number 7 fits and 8 gives DataInvalid since 8 >> 3 is 1. Reals and texts
  // are not taken by a bit field.
  if (target.bit >= 0) {  // a bit field: an unsigned number that fits its bits
    if (!integer || target.n == 0 || target.n > 64) return LnkErr::None;
    if (negative || (target.n < 64 && (u >> target.n) != 0)) return LnkErr::DataInvalid;
    uint8_t bits[8];
    Store<uint64_t>(bits, u);
    CopyBits(target.n, target.p, bits, static_cast<uint64_t>(target.bit), 0);
    *taken = true;
    return LnkErr::None;
  }
  const uint32_t id = target.type.id;
  if (integer) return StoreInteger(id, target.p, target.n, negative, v.i, u, taken);
  if (v.kind == LnkJsonScalar::Real) {
    // A real goes only into Real32 or Real64 with room for it; a magnitude over FLT_MAX, or NaN,
    // which fails the comparison, is DataInvalid for Real32.
    if (id == LnkTypeId::Real32 && target.n >= 4) {
      if (!(std::fabs(v.d) <= FLT_MAX)) return LnkErr::DataInvalid;
      Store<float>(target.p, static_cast<float>(v.d));
      *taken = true;
    } else if (id == LnkTypeId::Real64 && target.n >= 8) {
      Store<double>(target.p, v.d);
      *taken = true;
    }
    return LnkErr::None;
  }
  // A text.
  if (id == LnkTypeId::String) {
    // The text and its NUL must fit: a 10-byte target takes at most 9 characters, and a longer
    // text is simply not taken.
    if (v.length < target.n) {
      std::memcpy(target.p, v.text, v.length + 1);
      *taken = true;
    }
    return LnkErr::None;
  }
  // Texts for other types are read as a date-time when the guid names a time kind, else as base64.
  const LnkTimeKind time = LnkJsonTimeKind(target.type.guid);
  if (time != LnkTimeKind::None) return StoreTime(time, target.p, target.n, v.text, taken);
  // Decoded only when the decoded length equals the target exactly: a 4-byte target takes an
  // 8-character standard text ending in two '='. The first call sizes, the second writes.
  if (Base64Decode(v.text, v.length, nullptr, 0, false) == int64_t(target.n)) {
    Base64Decode(v.text, v.length, target.p, target.n, false);
    *taken = true;
  }
  return LnkErr::None;
}
}  // namespace

// Compares the type's size in bytes of value with each enum constant and returns the first
// matching name; null when the value is shorter than the type or nothing matches.
const char* LnkJsonEnumName(const LnkDataTypeEntry* type, const uint8_t* value, uint64_t size) {
  if (type == nullptr || value == nullptr || type->Size() > size) return nullptr;
  const char* name = nullptr;
  const uint8_t* bytes = nullptr;
  for (uint32_t k = 0; k < type->EnumCount() && type->EnumValue(k, &name, &bytes); ++k)
    if (std::memcmp(value, bytes, type->Size()) == 0) return name;
  return nullptr;
}
