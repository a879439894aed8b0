// The symbol entry record of a dynamic symbol (index groups 0xF024 and 0xF009): its
// location (the last link of its chain), the type that describes it and its path text,
// rebuilt from the static symbol's name and the offsets of its links.
#include <cstring>

#include "module/base/mx_format.h"
#include "watchserver/lnk_symbol_methods.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr int kMaxDepth = 16;

// Text appended to a bounded buffer; a piece that does not fit marks the text failed.
struct PathText {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool failed = false;
  void Add(const char* text, size_t n) {
    if (failed || n > capacity - length) {
      failed = true;
      return;
    }
    std::memcpy(out + length, text, n);
    length += n;
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
};

bool BeginsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// A per-element selection of the entry ("[T]"): the array it selects is the first
// one-dimensional array on the way whose element count and element bytes it carries,
// entered at its first element.
struct Selection {
  uint32_t count = 0;
  uint32_t word = 0;
  bool Matches(const LnkDataTypeEntry* type, uint64_t offset, bool bits) const {
    if (count == 0 || type->DimensionCount() != 1 || type->Dimension(0).elementCount != count) return false;
    const bool bitArray = (type->Flags() & LnkTypeFlag::BitType) != 0;
    uint64_t element = type->Size() / count;
    if (bitArray) element = (element + 7) / 8;
    const uint64_t bytes = bits && !bitArray ? offset / 8 : offset;
    return element == (word & kLnkElementSizeMask) && (bitArray || bytes < element);
  }
};

// Members and indices of the item at `offset` of `size` inside `type` (bits in bit mode,
// except in bit types, whose offsets count bits anyway). Stops at a pointer or reference.
// `named`, when given, follows the innermost item named so far.
void GetSubItemPath(const CLnkSymbolData* data, const LnkDataTypeEntry* type, uint64_t offset, uint64_t size, bool bits,
                    PathText* text, Selection select = {}, LnkNamedItem* named = nullptr) {
  auto name = [named](const char* typeName, size_t typeNameLength, uint64_t itemSize, uint64_t inside) {
    if (named != nullptr) *named = LnkNamedItem{typeName, typeNameLength, itemSize, inside};
  };
  for (int depth = 0; depth < kMaxDepth && type != nullptr && !text->failed; ++depth) {
    const uint64_t scale = bits && (type->Flags() & LnkTypeFlag::BitType) == 0 ? 8 : 1;
    const uint64_t typeSize = uint64_t(type->Size()) * scale;
    if (select.Matches(type, offset, bits)) {
      text->Add((select.word & kLnkElementLowerCase) != 0 ? "[t]" : "[T]");
      select.count = 0;
      if (offset == 0 && size >= typeSize) return;  // the whole array
      type = data->FindDataType(type->TypeName(), type->TypeNameLength());
      continue;
    }
    if (offset == 0 && size >= typeSize) return;
    if (BeginsWith(type->Name(), type->NameLength(), "POINTER TO ") ||
        BeginsWith(type->Name(), type->NameLength(), "REFERENCE TO "))
      return;
    const uint32_t dims = type->DimensionCount();
    if (dims != 0 && dims <= 4) {
      const uint64_t product = type->ElementCountProduct();
      if (product == 0 || product > UINT32_MAX || typeSize / product == 0) return;
      const uint64_t element = typeSize / product;
      uint64_t stride = element;
      uint64_t index[4];
      for (uint32_t d = dims; d-- > 0;) {
        const uint64_t count = type->Dimension(d).elementCount;
        index[d] = (offset / stride) % count;
        stride *= count;
      }
      text->Add("[");
      char number[48];
      for (uint32_t d = 0; d < dims; ++d) {
        if (d != 0) text->Add(",");
        FormatString(number, sizeof(number), "%lld", static_cast<long long>(index[d]) + type->Dimension(d).lowerBound);
        text->Add(number);
      }
      if (size > element) {  // a run of elements of the last dimension
        const uint64_t k = size / element;
        if (size % element != 0 || index[dims - 1] + k > type->Dimension(dims - 1).elementCount) {
          text->failed = true;
          return;
        }
        FormatString(number, sizeof(number), "-%lld",
                      static_cast<long long>(index[dims - 1] + k - 1) + type->Dimension(dims - 1).lowerBound);
        text->Add(number);
        text->Add("]");
        name(type->TypeName(), type->TypeNameLength(), size, offset % element);
        return;
      }
      text->Add("]");
      offset %= element;
      name(type->TypeName(), type->TypeNameLength(), element, offset);
      type = data->FindDataType(type->TypeName(), type->TypeNameLength());
      continue;
    }
    const LnkDataTypeEntry* found = nullptr;
    uint64_t itemOffset = 0;
    for (uint32_t i = 0; i < type->SubItemCount() && found == nullptr; ++i) {
      const LnkDataTypeEntry* item = type->SubItem(i);
      if ((item->Flags() & LnkTypeFlag::NoRoom) != 0) continue;
      const bool bitItem = (item->Flags() & LnkTypeFlag::BitType) != 0;
      const uint64_t at = bitItem ? item->ItemOffset() : uint64_t(item->ItemOffset()) * (bits ? 8 : 1);
      const uint64_t span = bitItem ? item->Size() : uint64_t(item->Size()) * (bits ? 8 : 1);
      if (offset >= at && offset - at < span) {
        found = item;
        itemOffset = at;
      }
    }
    if (found == nullptr) return;
    text->Add(".");
    text->Add(found->Name(), found->NameLength());
    if ((found->Flags() & LnkTypeFlag::BitType) != 0) {
      name(nullptr, 0, 0, 0);
      return;
    }
    offset -= itemOffset;
    name(found->TypeName(), found->TypeNameLength(), found->Size(), offset);
    type = data->FindDataType(found->TypeName(), found->TypeNameLength());
  }
}

// The indices an any-size array keeps (kept by the pointer that reaches it; open
// dimensions have none); whether every dimension has one.
bool AnySizeIndices(const LnkDynSymbolArrayEntry* pointer, const LnkDynSymbolArrayEntry* e,
                    const LnkDataTypeEntry* type, PathText* text) {
  const uint32_t open = (e->flags & LnkDynFlag::AnySizeMask) >> LnkDynFlag::AnySizeShift;
  uint32_t given = 0;
  while (given < open && given < 3 && given < type->DimensionCount() && pointer->any.index[given] != 0xFFFFFFFFu)
    ++given;
  if (given == 0) return false;
  char number[48];
  text->Add("[");
  for (uint32_t d = 0; d < given; ++d) {
    if (d != 0) text->Add(",");
    FormatString(number, sizeof(number), "%lld",
                  static_cast<long long>(pointer->any.index[d]) + type->Dimension(d).lowerBound);
    text->Add(number);
  }
  text->Add("]");
  return given == open;
}

// The path text of a dynamic symbol: its static symbol's name, then per link the
// members and indices inside the link's type, "^" for a pointer, "<T>" for a typed view.
void DynSymbolPath(const CLnkSymbolData* data, const LnkDynSymbolArrayEntry* entry, PathText* text) {
  const LnkSymbolEntry* s = entry->pSym->symbol;
  text->Add(s->Name(), s->NameLength());
  const LnkDataTypeEntry* type = data->FindDataType(s->TypeName(), s->TypeNameLength());
  bool outer = true;
  const LnkDynSymbolArrayEntry* pointer = nullptr;
  for (const LnkDynSymbolArrayEntry* e = entry; e != nullptr && !text->failed; pointer = e, e = e->pDeRef) {
    const bool bits = (e->flags & LnkDynFlag::Bit) != 0;
    uint64_t base = 0;
    if (outer) base = bits && (s->Flags() & LnkSymFlag::Bit) == 0 ? uint64_t(s->IndexOffset()) * 8 : s->IndexOffset();
    outer = false;
    const bool accessor = (e->flags & (LnkDynFlag::Accessor | LnkDynFlag::NotifyMethods)) != 0;
    const uint64_t size = e->pDeRef != nullptr                      ? 8
                          : (e->flags & LnkDynFlag::DerefOf) != 0 ? e->derefSourceSize
                                                                  : e->size;
    // The object a method or property belongs to.
    const uint64_t objectSize = (e->flags & LnkDynFlag::ObjectItemFlag) != 0 ? 8
                                : e->pDType != nullptr                     ? e->pDType->Size()
                                                                           : 0;
    Selection select;
    if (!accessor && e->pDeRef == nullptr) select = Selection{e->select.elementCount, e->select.elementWord};
    if ((e->flags & LnkDynFlag::AnySizeMask) != 0 && type != nullptr && pointer != nullptr) {
      // An array of any size behind a pointer: then the members inside the element
      // once every index is given.
      if (AnySizeIndices(pointer, e, type, text)) {
        const LnkDataTypeEntry* element = data->FindDataType(type->TypeName(), type->TypeNameLength());
        if (!accessor)
          GetSubItemPath(data, element, e->iOffs, size, bits, text, select);
        else if (objectSize != 0)
          GetSubItemPath(data, element, e->iOffs, objectSize, bits, text);
      }
    } else if (accessor) {
      if (e->iOffs >= base && objectSize != 0) GetSubItemPath(data, type, e->iOffs - base, objectSize, bits, text);
    } else if (e->iOffs >= base) {
      GetSubItemPath(data, type, e->iOffs - base, size, bits, text, select);
    }
    if (accessor) {
      // "#method" or ".property" behind its object.
      char name[600];
      const size_t n = LnkAccessorText(e, name, sizeof(name));
      if (n == 0) text->failed = true;
      text->Add(name, n);
    }
    if ((e->flags & LnkDynFlag::DerefOf) != 0) text->Add("^");
    const LnkDynSymbolArrayEntry* next = e->pDeRef;
    if (next == nullptr) break;
    if (next->iGroup == 0xF014 || next->iGroup == 0xF01A) text->Add("^");
    const uint32_t kind = e->flags & LnkDynFlag::OverrideKindMask;
    if ((kind == LnkDynFlag::OverridePointer || kind == LnkDynFlag::OverrideReference) && e->pDType != nullptr) {
      text->Add("<");
      text->Add(e->pDType->Name(), e->pDType->NameLength());
      text->Add(">");
    }
    // Behind a property link the path goes on in the object its getter answers.
    type = (e->flags & LnkDynFlag::Accessor) != 0 ? next->pDType : e->pDType;
  }
}
}  // namespace

bool GetDynSymbolPath(const CLnkSymbolData* data, const LnkDynSymbolArrayEntry* entry, char* out,
                          size_t capacity, size_t* length) {
  *length = 0;
  if (entry->pSym == nullptr) return false;
  PathText text{out, capacity};
  DynSymbolPath(data, entry, &text);
  if (text.failed) return false;
  *length = text.length;
  return true;
}

bool LnkSymbolNameByAddress(const CLnkSymbolData* data, uint32_t group, uint32_t offset, uint32_t size, char* out,
                            size_t capacity, size_t* length, LnkNamedItem* named) {
  *length = 0;
  for (uint32_t i = 0; i < data->SymbolCount(); ++i) {
    const LnkSymbolEntry* s = data->SymbolAt(i)->symbol;
    if ((group != 0 && s->IndexGroup() != group) || (s->Flags() & LnkSymFlag::Bit) != 0) continue;
    // The address lies inside the symbol: one of size 0 at a symbol's end is the next one's.
    const uint64_t end = uint64_t(s->IndexOffset()) + s->Size();
    if (offset < s->IndexOffset() || offset >= end || uint64_t(offset) + size > end) continue;
    PathText text{out, capacity};
    text.Add(s->Name(), s->NameLength());
    if (named != nullptr) *named = LnkNamedItem{s->TypeName(), s->TypeNameLength(), s->Size(), offset - s->IndexOffset()};
    GetSubItemPath(data, data->FindDataType(s->TypeName(), s->TypeNameLength()), offset - s->IndexOffset(), size,
                   false, &text, {}, named);
    if (text.failed) return false;
    *length = text.length;
    return true;
  }
  return false;
}

uint8_t* CLnkWatchServerR0::DynSymbolReadWrite(const CLnkSymbolData* data, const LnkDynSymbolArrayEntry* entry,
                                                 uint32_t readLength, LnkError* error) {
  *error = LnkErr::None;
  if (entry->pidOffs != 0) {
    *error = LnkErr::Incompatible;
    return nullptr;
  }
  const LnkDynSymbolArrayEntry* last = entry;
  while (last->pDeRef != nullptr) last = last->pDeRef;
  // The describing type: the last link's data type, else the type name it carries.
  const LnkDataTypeEntry* t = last->pDType;
  // A property is described by its getter's type, a method by its interface.
  if ((last->flags & LnkDynFlag::Accessor) != 0) t = LnkAccessorType(data, last);
  const bool property = (last->flags & LnkDynFlag::Property) != 0 && (last->flags & LnkDynFlag::Accessor) != 0;
  const char* typeName = last->typeName;
  size_t typeNameLength = typeName != nullptr ? last->typeNameLength : 0;
  uint32_t typeId = 0;
  uint32_t flags = 0;
  if (t != nullptr) {
    const bool typeField = (t->Flags() & 0x2) != 0;
    typeName = typeField ? t->TypeName() : t->Name();
    typeNameLength = typeField ? t->TypeNameLength() : t->NameLength();
    if (typeField && (t->Flags() & 0x100) != 0) flags |= 0x1;
    typeId = t->DataTypeId();
  } else {
    if (typeNameLength == 0 || typeNameLength > 80) {
      *error = LnkErr::SymbolNotFound;
      return nullptr;
    }
    char plain[81];
    std::memcpy(plain, typeName, typeNameLength);
    plain[typeNameLength] = 0;
    typeId = LnkPlainType_IdFromName(plain);
  }
  if (typeNameLength > 0xFFFF) typeNameLength = 0;
  if (entry->pSym != nullptr) flags |= entry->pSym->symbol->Flags() & 0xF00;
  const uint32_t commentLength = t != nullptr ? t->CommentLength() : 0;
  const uint8_t* guid = t != nullptr ? t->TypeGuid() : nullptr;
  if (guid != nullptr) flags |= LnkSymFlag::TypeGuid;
  const uint32_t nameLength = entry->symNameLength;
  uint64_t length = uint64_t(kLnkSymbolEntryHead) + nameLength + 1 + typeNameLength + 1 + commentLength + 1;
  if (guid != nullptr) length += 16;
  // Attributes only when all of them fit into the read length.
  uint64_t attributeBytes = 0;
  const uint32_t attributeCount = t != nullptr ? t->AttributeCount() : 0;
  if (attributeCount != 0) {
    attributeBytes = 2;
    LnkAttribute a;
    for (uint32_t i = 0; t->Attribute(i, &a); ++i) attributeBytes += 2u + a.nameLength + 1u + a.valueLength + 1u;
    if (length + attributeBytes <= readLength) {
      length += attributeBytes;
      flags |= LnkSymFlag::Attributes;
    } else {
      attributeBytes = 0;
    }
  }
  if (length > 0xFFFFFFF) {
    *error = LnkErr::SizeWrong;
    return nullptr;
  }
  const uint32_t answer = readLength < length ? readLength : static_cast<uint32_t>(length);
  uint8_t* buffer = AllocResponseBuffer(answer, 0);
  if (buffer == nullptr) {
    *error = LnkErr::NoMemory;
    return nullptr;
  }
  // Written up to the answer's length; what lies behind it is only counted.
  uint8_t* record = buffer + kLnkResBufData;
  std::memset(record, 0, answer);
  uint8_t head[kLnkSymbolEntryHead];
  HopPutU32(head, static_cast<uint32_t>(length));
  HopPutU32(head + 4, property ? LnkGroup::Incompatible : last->iGroup);
  HopPutU32(head + 8, property ? 0 : last->iOffs);
  HopPutU32(head + 12, last->size);
  HopPutU32(head + 16, typeId);
  HopPutU32(head + 20, flags);
  HopPutU16(head + 24, static_cast<uint16_t>(nameLength));
  HopPutU16(head + 26, static_cast<uint16_t>(typeNameLength));
  HopPutU16(head + 28, static_cast<uint16_t>(commentLength));
  size_t at = 0;
  auto put = [&](const void* bytes, size_t n) {
    if (at < answer) std::memcpy(record + at, bytes, n < answer - at ? n : answer - at);
    at += n;
  };
  put(head, sizeof(head));
  char name[600] = {};
  PathText text{name, nameLength < sizeof(name) ? nameLength : sizeof(name)};
  if (entry->pSym != nullptr) DynSymbolPath(data, entry, &text);
  if (text.failed) std::memset(name, 0, sizeof(name));
  for (uint32_t i = 0; i < nameLength; i += sizeof(name)) {
    const uint32_t n = nameLength - i < sizeof(name) ? nameLength - i : static_cast<uint32_t>(sizeof(name));
    put(name, n);
    std::memset(name, 0, sizeof(name));
  }
  const uint8_t zero = 0;
  put(&zero, 1);
  if (typeNameLength != 0) put(typeName, typeNameLength);
  put(&zero, 1);
  if (commentLength != 0) put(t->Comment(), commentLength);
  put(&zero, 1);
  if (guid != nullptr) put(guid, 16);
  if (attributeBytes != 0) {
    uint8_t count[2];
    HopPutU16(count, static_cast<uint16_t>(attributeCount));
    put(count, 2);
    LnkAttribute a;
    for (uint32_t i = 0; t->Attribute(i, &a); ++i) {
      const uint8_t lengths[2] = {a.nameLength, a.valueLength};
      put(lengths, 2);
      put(a.name, a.nameLength);
      put(&zero, 1);
      put(a.value, a.valueLength);
      put(&zero, 1);
    }
  }
  return buffer;
}
