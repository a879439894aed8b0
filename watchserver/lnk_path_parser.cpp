#include "watchserver/lnk_path_parser.h"

#include <cstring>

#include "watchserver/lnk_dyn_symbols.h"

namespace {
constexpr int kMaxConstructs = 64;
constexpr uint32_t kMaxDims = 4;
constexpr uint32_t kMaxAnyPointerDims = 2;
constexpr size_t kMaxTypeName = 500;
// The error number of an array index or size out of its bounds.
constexpr LnkError kArrayBoundsWrong = LnkError::FromNumber(0x721u);
constexpr uint32_t kPointerGroup = 0xF014;
constexpr uint32_t kReferenceGroup = 0xF016;
constexpr uint32_t kSymReference = 0x4;
constexpr uint32_t kItemReference = 0x4;
constexpr uint32_t kItemProperty = 0x40;
constexpr uint32_t kItemOwned = 0x20000;
constexpr uint32_t kItemAnySize = 0x100000;
const char kReferenceTo[] = "REFERENCE TO ";
const char kDataItemOwner[] = "MxDataItemOwner";
const char kArrayLengthIs[] = "MxArrayLengthIs";

const char* const kInvalidIndex = "CLnkWatchServerR0::LnkParseSymbol('%s') invalid array index!";
const char* const kInvalidSize = "CLnkWatchServerR0::LnkParseSymbol('%s') invalid array size!";
const char* const kInvalidBitIndex = "CLnkWatchServerR0::LnkParseSymbol('%s') invalid index!";
const char* const kAnyDims = "CLnkWatchServerR0::LnkParseSymbol('%s') anysize array to much dimensions!";

bool IsDelimiter(char c) { return c == '.' || c == '[' || c == '^' || c == '#' || c == '<'; }

bool StartsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

struct TypeText {
  const char* text;
  size_t length;
};

// A type name after the types that only rename another one.
TypeText EffectiveTypeName(const CLnkSymbolData* data, const char* name, size_t length,
                           const LnkDataTypeEntry* type = nullptr) {
  TypeText n{name, length};
  if (type == nullptr) type = data->FindDataType(name, length);
  for (int i = 0; type != nullptr && i < 16; ++i) {
    if (type->TypeNameLength() == 0 || type->DimensionCount() != 0 || type->SubItemCount() != 0) break;
    n = TypeText{type->TypeName(), type->TypeNameLength()};
    type = data->FindDataType(type->TypeName(), type->TypeNameLength());
  }
  return n;
}

// The owner path of a member ("MxDataItemOwner"), else the type the member lies in.
TypeText OwnerOf(const LnkDataTypeEntry* member, const char* typeName, size_t typeNameLength) {
  for (uint32_t i = 0; i < member->AttributeCount(); ++i) {
    LnkAttribute a{};
    if (member->Attribute(i, &a) && a.nameLength == sizeof(kDataItemOwner) - 1 &&
        std::memcmp(a.name, kDataItemOwner, a.nameLength) == 0)
      return TypeText{a.value, a.valueLength};
  }
  return TypeText{typeName, typeNameLength};
}

// The bit form of a byte group; 0 when the group has none.
uint32_t BitGroupOf(uint32_t group) {
  switch (group) {
    case 0xF020: return 0xF021;
    case 0xF030: return 0xF031;
    case 0x4020: return 0x4021;
    case 0x4030: return 0x4031;
    case 0x4040: return 0x4041;
    case 0xF014: return 0xF01A;
    case 0xF016: return 0xF01B;
    case 0xF01A: case 0xF01B: case 0xF021: case 0xF031: case 0x4021: case 0x4031: case 0x4041:
      return group;
    default:
      // Groups already in bit form.
      if ((group >= 0xF028 && group <= 0xF02F) || (group >= 0xF038 && group <= 0xF03F) ||
          (group >= 0x4028 && group <= 0x402F) || (group >= 0x4038 && group <= 0x403F) ||
          (group >= 0x4048 && group <= 0x404F))
        return group;
      return 0;
  }
}

// The bit address of a byte address: the group's bit form with the offset in bits; in
// a process-image group (0x100000 and above) a byte-form offset (bits 30..31 = 10) turns
// into its bit form (11) and a bit-form offset stays. False when it has none.
bool ToBitForm(uint32_t* group, uint64_t* offset) {
  if (*group >= 0x100000) {
    const uint64_t form = *offset & 0xC0000000u;
    if (*offset > UINT32_MAX || form < 0x80000000u) return false;
    if (form == 0x80000000u) *offset = (*offset & 0x3F000000u) + (*offset & 0xFFFFFFu) * 8 + 0xC0000000u;
    return true;
  }
  const uint32_t g = BitGroupOf(*group);
  if (g == 0) return false;
  *group = g;
  *offset *= 8;
  return true;
}

// A canonical signed decimal (as "%lld" prints it) at text[*at..]; false otherwise.
bool ReadIndex(const char* text, size_t length, size_t* at, int64_t* value) {
  size_t i = *at;
  bool negative = false;
  if (i < length && text[i] == '-') {
    negative = true;
    ++i;
  }
  const size_t first = i;
  uint64_t v = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    if (i - first >= 19) return false;
    v = v * 10 + uint64_t(text[i] - '0');
    ++i;
  }
  const size_t digits = i - first;
  if (digits == 0 || (digits > 1 && text[first] == '0') || (negative && v == 0)) return false;
  if (v > uint64_t(INT64_MAX)) return false;
  *value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  *at = i;
  return true;
}

// The sibling member that holds the lengths of an any-size pointer member, or null.
const LnkDataTypeEntry* LengthSibling(const LnkDataTypeEntry* parent, const LnkDataTypeEntry* member) {
  if (parent == nullptr || member == nullptr || (member->Flags() & kItemAnySize) == 0) return nullptr;
  for (uint32_t i = 0; i < member->AttributeCount(); ++i) {
    LnkAttribute a{};
    if (!member->Attribute(i, &a) || a.nameLength != sizeof(kArrayLengthIs) - 1 ||
        std::memcmp(a.name, kArrayLengthIs, a.nameLength) != 0)
      continue;
    for (uint32_t k = 0; k < parent->SubItemCount(); ++k) {
      const LnkDataTypeEntry* item = parent->SubItem(k);
      if (item != member && lnkrec::CompareNames(item->Name(), item->NameLength(), a.value, a.valueLength) == 0)
        return item;
    }
  }
  return nullptr;
}

// Position of a sub-item among its type's sub-items, in record order.
uint32_t SubItemPosition(const LnkDataTypeEntry* parent, const LnkDataTypeEntry* item) {
  const uint32_t n = parent->SubItemCount();
  const uint8_t* p = n != 0 ? parent->SubItem(0)->Raw() : nullptr;
  for (uint32_t k = 0; k < n; ++k, p += lnkrec::U32(p, 0))
    if (p == item->Raw()) return k;
  return 0;
}
}  // namespace

const LnkDataTypeEntry* LnkReadTypeOverride(const CLnkSymbolData* data, const char* text, size_t length, size_t* at) {
  const size_t first = *at + 1;
  size_t end = first;
  while (end < length && text[end] != '>' && text[end] != '<') ++end;
  if (end == first || end >= length || text[end] != '>') return nullptr;
  const LnkDataTypeEntry* t = data->FindDataType(text + first, end - first);
  if (t != nullptr) *at = end + 1;
  return t;
}

bool LnkIsReferenceType(const CLnkSymbolData* data, const char* name, size_t length) {
  const TypeText t = EffectiveTypeName(data, name, length);
  return StartsWith(t.text, t.length, kReferenceTo);
}

CLnkPathParser::CLnkPathParser(const CLnkSymbolData* data, const LnkSymbolEntry* s,
                               const LnkDataTypeEntry* explicitType, const char* rest, size_t length,
                               LnkPathFault* fault)
    : m_data(data), m_rest(rest), m_length(length), m_fault(fault) {
  m_place.group = s->IndexGroup();
  m_place.offset = s->IndexOffset();
  m_place.size = s->Size();
  m_place.bits = (s->Flags() & LnkSymFlag::Bit) != 0;
  m_place.type = data->FindDataType(s->TypeName(), s->TypeNameLength());
  m_place.typeName = s->TypeName();
  m_place.typeNameLength = s->TypeNameLength();
  if (explicitType != nullptr) {  // the symbol's memory seen as another type: its size still bounds the path
    m_place.type = explicitType;
    m_place.typeName = explicitType->Name();
    m_place.typeNameLength = explicitType->NameLength();
  }
  m_itemFlags = ((s->Flags() & 0x80) != 0 ? 0x8 : 0) | ((s->Flags() & 0x10) != 0 ? 0x400 : 0);
  m_referenceItem = (s->Flags() & kSymReference) != 0;
}

LnkError CLnkPathParser::Fail(LnkError error, const char* text, const char* arg, size_t argLength) {
  m_fault->text = text;
  m_fault->arg = arg;
  m_fault->argLength = argLength;
  return error;
}

LnkError CLnkPathParser::NotFound() {
  return Fail(LnkErr::SymbolNotFound,
              m_behindMember ? "CLnkWatchServerR0::LnkParseSymbol('%s') method symbol not found!" : nullptr);
}

void CLnkPathParser::EffectiveName(const char** name, size_t* length) const {
  const TypeText t = m_place.type != nullptr
                         ? EffectiveTypeName(m_data, m_place.typeName, m_place.typeNameLength, m_place.type)
                         : TypeText{m_place.typeName, m_place.typeNameLength};
  *name = t.text;
  *length = t.length;
}

bool CLnkPathParser::InAnySizeArray() const { return m_anyLink >= 0; }

LnkPathLink* CLnkPathParser::PushLink() {
  if (m_linkCount == kMaxLinks) return nullptr;
  LnkPathLink* link = &m_links[m_linkCount++];
  *link = LnkPathLink{};
  link->group = m_place.group;
  link->offset = m_place.offset;
  // The members named so far belong to the link's level; the next level starts anew.
  link->subMultiplier = m_place.subMultiplier;
  link->subIndex = m_place.subIndex;
  m_place.subMultiplier = m_place.subIndex = 0;
  m_place.subLost = false;
  return link;
}

void CLnkPathParser::AddSubItem(const LnkDataTypeEntry* parent, const LnkDataTypeEntry* item) {
  if (parent == nullptr || item == nullptr || m_place.subLost) return;
  const uint64_t position = SubItemPosition(parent, item);
  if (m_place.subMultiplier == 0) {
    m_place.subIndex = position;
    m_place.subMultiplier = 1;
    return;
  }
  const uint64_t count = parent->SubItemCount();
  uint64_t multiplier = 0, index = 0;
  if (__builtin_mul_overflow(m_place.subMultiplier, count, &multiplier) ||
      __builtin_mul_overflow(m_place.subIndex, count, &index) || __builtin_add_overflow(index, position, &index)) {
    m_place.subMultiplier = m_place.subIndex = 0;
    m_place.subLost = true;
    return;
  }
  m_place.subMultiplier = multiplier;
  m_place.subIndex = index;
}

LnkError CLnkPathParser::Parse() {
  if (m_place.bits) return LnkErr::SymbolNotFound;  // a bit symbol has no parts
  int constructs = 0;
  while (m_at < m_length || m_referenceItem) {
    if (++constructs > kMaxConstructs) return LnkErr::SymbolNotFound;
    LnkError e = LnkErr::None;
    if (m_referenceItem) {
      e = Reference();
    } else {
      const char c = m_rest[m_at];
      const uint32_t objectFlags = m_itemFlags;
      m_itemFlags = 0;
      m_lastWasArray = false;
      if (c == '#' || (c == '.' && LnkIsPropertyAhead(m_place.type, m_rest + m_at, m_length - m_at))) {
        e = Accessor(c, objectFlags);
      } else if (c == '^') {
        e = Pointer();
      } else if (c == '.') {
        e = Member();
      } else if (c == '[' && InAnySizeArray() && !m_anyIndexed && m_place.group == kPointerGroup &&
                 m_place.offset == 0 && m_anyLink == m_linkCount - 1) {
        e = AnySizeIndices();
      } else if (c == '[') {
        e = Indices();
      } else {
        e = NotFound();  // '<' and anything else: not served
      }
    }
    if (e != LnkErr::None) return e;
  }
  if (m_place.offset > UINT32_MAX || m_place.size > UINT32_MAX) return LnkErr::SymbolNotFound;
  if (m_accessorRequired && !m_endsInAccessor)
    return Fail(LnkErr::SymbolNotFound, "CLnkWatchServerR0::LnkParseSymbol('%s') property has to be last subitem!");
  return LnkErr::None;
}

// Symbol flag 0x4 or member item flag 0x4: the rest (or nothing) lies in the
// referenced data. An item without the flag is no reference, whatever its type.
LnkError CLnkPathParser::Reference() {
  m_referenceItem = false;
  if (m_selectCount != 0) return NotFound();  // the elements of a selection hold no links
  if (LnkError e = Dereference(kReferenceGroup, kReferenceTo); e != LnkErr::None) return e;
  if (LnkError e = TakeOverride(LnkDynFlag::OverrideReference); e != LnkErr::None) return e;
  m_behindMember = false;
  m_member = nullptr;
  return LnkErr::None;
}

LnkError CLnkPathParser::Dereference(uint32_t innerGroup, const char* prefix) {
  const char* n;
  size_t l;
  EffectiveName(&n, &l);
  const size_t p = std::strlen(prefix);
  if (!StartsWith(n, l, prefix) || m_place.bits) return NotFound();
  LnkPathLink* link = PushLink();
  if (link == nullptr) return LnkErr::SymbolNotFound;
  link->pointedName = n + p;
  link->pointedNameLength = l - p;
  link->pointed = m_data->FindDataType(link->pointedName, link->pointedNameLength);
  m_place.group = innerGroup;
  m_place.offset = 0;
  m_place.type = link->pointed;
  m_place.typeName = link->pointedName;
  m_place.typeNameLength = link->pointedNameLength;
  m_place.size = link->pointed != nullptr ? link->pointed->Size() : LnkPlainType_SizeOf(n + p);
  // A pointer member whose array lengths lie in a sibling member: an any-size array.
  const LnkDataTypeEntry* sibling = innerGroup == kPointerGroup ? LengthSibling(m_memberParent, m_member) : nullptr;
  if (sibling != nullptr && link->pointed != nullptr && link->pointed->DimensionCount() != 0)
    return AnySizeLink(*link, sibling);
  return LnkErr::None;
}

LnkError CLnkPathParser::AnySizeLink(LnkPathLink& link, const LnkDataTypeEntry* sibling) {
  const LnkDataTypeEntry* t = link.pointed;
  uint32_t open = 0;
  for (uint32_t d = 0; d < t->DimensionCount(); ++d) open += t->Dimension(d).elementCount == 0 ? 1 : 0;
  if (open > kMaxAnyPointerDims) return Fail(kArrayBoundsWrong, kAnyDims);
  // Only arrays whose dimensions are all open; one length of 1, 2, 4 or 8 bytes each.
  const uint32_t each = open != 0 ? sibling->Size() / open : 0;
  if (open != t->DimensionCount() || sibling->Size() % open != 0 ||
      (each != 1 && each != 2 && each != 4 && each != 8))
    return Fail(kArrayBoundsWrong, kInvalidSize);
  if (m_anyLink >= 0)
    return Fail(LnkErr::TwoAnySizeArrays, "CLnkWatchServerR0::LnkParseSymbol('%s') double anysize array detected!");
  const LnkDataTypeEntry* element = m_data->FindDataType(t->TypeName(), t->TypeNameLength());
  const uint64_t elementSize = element != nullptr ? element->Size() : LnkPlainType_SizeOf(t->TypeName());
  if (elementSize == 0 || elementSize > UINT32_MAX) return Fail(kArrayBoundsWrong, kInvalidSize);
  link.anyOpen = open;
  link.lengthDelta = static_cast<int32_t>(int64_t(sibling->ItemOffset()) - int64_t(m_member->ItemOffset()));
  link.lengthSize = sibling->Size();
  for (uint32_t d = 0; d < 3; ++d) link.anyIndex[d] = 0xFFFFFFFFu;
  link.anyElementSize = static_cast<uint32_t>(elementSize);
  m_anyLink = m_linkCount - 1;
  m_anyIndexed = false;
  m_place.size = elementSize;
  return LnkErr::None;
}

LnkError CLnkPathParser::TakeOverride(uint32_t kind) {
  if (m_at >= m_length || m_rest[m_at] != '<') return LnkErr::None;
  const LnkDataTypeEntry* t = LnkReadTypeOverride(m_data, m_rest, m_length, &m_at);
  if (t == nullptr) return LnkErr::SymbolNotFound;
  LnkPathLink& link = m_links[m_linkCount - 1];
  link.flags = (link.flags & ~LnkDynFlag::OverrideKindMask) | kind;
  link.pointed = t;
  link.pointedName = t->Name();
  link.pointedNameLength = t->NameLength();
  m_place.type = t;
  m_place.typeName = t->Name();
  m_place.typeNameLength = t->NameLength();
  m_place.size = t->Size();
  return LnkErr::None;
}

// A method ('#') or a property ('.'): it ends the path, or, for a property, its getter
// answers the object the rest lies in.
LnkError CLnkPathParser::Accessor(char c, uint32_t objectFlags) {
  if (m_place.bits || m_selectCount != 0) return NotFound();  // bits and selected elements hold no objects
  if (InAnySizeArray() && !m_anyIndexed) return NotFound();   // one element of an any-size array, not all
  const LnkDataTypeEntry* objectType = m_place.type;
  if (LnkError e = LnkParseAccessor(m_data, objectType, objectFlags, m_member != nullptr, m_rest + m_at,
                                    m_length - m_at, &m_accessor); e != LnkErr::None)
    return Fail(e, m_accessor.fault, m_accessor.faultArg, m_accessor.faultArgLength);
  m_at += m_accessor.consumed;
  if (m_accessor.item != nullptr) AddSubItem(m_accessor.objectType, m_accessor.item);
  if (m_accessor.item != nullptr && (m_accessor.item->Flags() & kItemReference) != 0) {
    // A reference property: its getter answers the reference, whose data the rest
    // (or nothing) names.
    const TypeText t = EffectiveTypeName(m_data, m_accessor.item->TypeName(), m_accessor.item->TypeNameLength());
    if (!StartsWith(t.text, t.length, kReferenceTo))
      return Fail(LnkErr::NotFound, "CLnkWatchServerR0::LnkParseSymbol invalid type name ('%s' missing REFERENCE TO)!",
                  m_accessor.item->TypeName(), m_accessor.item->TypeNameLength());
    const size_t p = sizeof(kReferenceTo) - 1;
    const LnkPathLink* link =
        PushAccessorLink(m_data->FindDataType(t.text + p, t.length - p), t.text + p, t.length - p);
    if (link == nullptr) return LnkErr::SymbolNotFound;
    m_place.type = link->pointed;
    m_place.size = link->pointed != nullptr ? link->pointed->Size() : LnkPlainType_SizeOf(link->pointedName);
    if (LnkError e = TakeOverride(LnkDynFlag::OverrideReference); e != LnkErr::None) return e;
    m_member = nullptr;
    m_behindMember = false;
    return LnkErr::None;
  }
  if (m_at == m_length) {
    m_endsInAccessor = true;
    return LnkErr::None;
  }
  // A property followed by more path: its getter answers the object that the rest
  // lies in, and that rest must end in a method or property again.
  if (c == '#' || m_rest[m_at] == '^') return NotFound();
  return AccessorLink();
}

// A link through the accessor just parsed, to data of the type named (`pointed` when the
// download describes it); the place is then that data, reached through the accessor.
const LnkPathLink* CLnkPathParser::PushAccessorLink(const LnkDataTypeEntry* pointed, const char* name, size_t length) {
  LnkPathLink* link = PushLink();
  if (link == nullptr) return nullptr;
  link->flags = m_accessor.flags;
  link->pointed = pointed;
  link->pointedName = name;
  link->pointedNameLength = length;
  link->method = m_accessor.method;
  link->setter = m_accessor.setter;
  link->interfaceType = m_accessor.interfaceType;
  link->size = m_accessor.item->Size();
  m_place.group = kReferenceGroup;
  m_place.offset = 0;
  m_place.typeName = name;
  m_place.typeNameLength = length;
  return link;
}

LnkError CLnkPathParser::AccessorLink() {
  if (PushAccessorLink(m_accessor.objectType, m_accessor.item->TypeName(), m_accessor.item->TypeNameLength()) ==
      nullptr)
    return LnkErr::SymbolNotFound;
  m_place.type = m_data->FindDataType(m_place.typeName, m_place.typeNameLength);
  m_place.size = m_place.type != nullptr ? m_place.type->Size() : LnkPlainType_SizeOf(m_accessor.item->TypeName());
  m_itemFlags = m_accessor.item->Flags();
  m_accessorRequired = true;
  m_behindMember = true;
  return LnkErr::None;
}

LnkError CLnkPathParser::Pointer() {
  if (m_selectCount != 0) return NotFound();  // the elements of a selection hold no links
  const char* n;
  size_t l;
  EffectiveName(&n, &l);
  if (StartsWith(n, l, "POINTER TO ")) {
    const LnkError e = Dereference(kPointerGroup, "POINTER TO ");
    m_member = nullptr;
    if (e != LnkErr::None) return e;
    ++m_at;
    return TakeOverride(LnkDynFlag::OverridePointer);
  }
  // Not a pointer: only a "DEREF OF" copy of the whole value ends a path with '^'.
  if (m_at + 1 < m_length) {
    if (m_at == 0 && m_linkCount == 0) return LnkErr::SymbolNotFound;
    return Fail(LnkErr::NoMoreHandles, "CLnkWatchServerR0::LnkParseSymbol pointer type starts not with 'POINTER TO '!");
  }
  return DerefOf();
}

LnkError CLnkPathParser::DerefOf() {
  if (m_place.type == nullptr || m_place.bits || m_place.typeNameLength > kMaxTypeName)
    return Fail(LnkErr::NoMoreHandles, "CLnkWatchServerR0::LnkParseSymbol data type not found!");
  char derefName[sizeof("DEREF OF ") + kMaxTypeName];
  std::memcpy(derefName, "DEREF OF ", 9);
  std::memcpy(derefName + 9, m_place.typeName, m_place.typeNameLength);
  const LnkDataTypeEntry* deref = m_data->FindDataType(derefName, 9 + m_place.typeNameLength);
  if (deref == nullptr || (deref->Flags() & LnkTypeFlag::DerefList) == 0)
    return Fail(LnkErr::NoMoreHandles,
                "CLnkWatchServerR0::LnkParseSymbol corresponding data type starts with 'DEREF OF ' not found!");
  m_derefSource = static_cast<uint32_t>(m_place.size);
  m_dataFlags |= LnkDynFlag::DerefOf;
  m_place.size = deref->Size();
  m_place.type = deref;
  m_place.typeName = deref->Name();
  m_place.typeNameLength = deref->NameLength();
  ++m_at;
  return LnkErr::None;
}

LnkError CLnkPathParser::Member() {
  const LnkDataTypeEntry* t = m_place.type;
  size_t end = m_at + 1;
  while (end < m_length && !IsDelimiter(m_rest[end])) ++end;
  if (t == nullptr || t->SubItemCount() == 0 || end == m_at + 1) return NotFound();
  m_member = m_data->FindSubItem(t, m_rest + m_at + 1, end - m_at - 1);
  if (m_member == nullptr) return NotFound();
  if ((m_member->Flags() & kItemOwned) != 0) {
    // Owned by another item: the data is named by the owner's path, which the
    // caller resolves instead ("MxDataItemOwner", else the type it lies in).
    const TypeText owner = OwnerOf(m_member, m_place.typeName, m_place.typeNameLength);
    const size_t tail = m_length - (m_at + 1);
    if (owner.length != 0 && owner.length + 1 + tail < kLnkPathRedirectSize) {
      std::memcpy(m_fault->redirect, owner.text, owner.length);
      m_fault->redirect[owner.length] = '.';
      std::memcpy(m_fault->redirect + owner.length + 1, m_rest + m_at + 1, tail);
      m_fault->redirectLength = owner.length + 1 + tail;
    }
    return LnkErr::SymbolNotFound;
  }
  m_memberParent = t;
  const uint64_t parentBytes = m_place.bits ? (m_place.size + 7) / 8 : m_place.size;
  if ((m_member->Flags() & LnkTypeFlag::BitType) != 0) {
    // Offset and size count bits: the address takes the bit form of its group.
    if (uint64_t(m_member->ItemOffset()) + m_member->Size() > parentBytes * 8) return NotFound();
    if (!m_place.bits) {
      if (!ToBitForm(&m_place.group, &m_place.offset)) return Fail(LnkErr::GroupNotServed, kInvalidBitIndex);
      m_place.bits = true;
    }
  } else if (m_place.bits || uint64_t(m_member->ItemOffset()) + m_member->Size() > parentBytes) {
    return NotFound();
  }
  m_place.offset += m_member->ItemOffset();
  m_place.size = m_member->Size();
  m_place.typeName = m_member->TypeName();
  m_place.typeNameLength = m_member->TypeNameLength();
  m_place.type = m_data->FindDataType(m_place.typeName, m_place.typeNameLength);
  AddSubItem(t, m_member);
  m_itemFlags = m_member->Flags();
  m_referenceItem = (m_itemFlags & (kItemReference | kItemProperty)) == kItemReference;
  m_behindMember = true;
  m_at = end;
  return LnkErr::None;
}

// Indices into an any-size array: kept for the access, which knows the lengths;
// dimensions without an index stay open.
LnkError CLnkPathParser::AnySizeIndices() {
  LnkPathLink& link = m_links[m_anyLink];
  const LnkDataTypeEntry* t = m_place.type;
  // An element that is an array itself adds its dimensions to the open ones.
  const LnkDataTypeEntry* element = m_data->FindDataType(t->TypeName(), t->TypeNameLength());
  if (element != nullptr && uint64_t(t->DimensionCount()) + element->DimensionCount() > kMaxDims)
    return Fail(kArrayBoundsWrong, "CLnkWatchServerR0::LnkParseSymbol('%s') array dimensions to high!");
  size_t i = m_at + 1;
  uint32_t given = 0;
  while (given < link.anyOpen) {
    int64_t index = 0;
    if (!ReadIndex(m_rest, m_length, &i, &index)) return NotFound();
    const int64_t k = index - int64_t(t->Dimension(given).lowerBound);
    if (k < 0 || k >= int64_t(UINT32_MAX)) return Fail(kArrayBoundsWrong, kInvalidIndex);
    link.anyIndex[given++] = static_cast<uint32_t>(k);
    if (i < m_length && m_rest[i] == ',' && given < link.anyOpen) {
      ++i;
      if (i < m_length && m_rest[i] == ' ') ++i;
      continue;
    }
    break;
  }
  if (i >= m_length || m_rest[i] != ']') return NotFound();
  m_at = i + 1;
  m_lastWasArray = true;
  m_member = nullptr;
  // Behind the element: its members, methods and properties, with every dimension given.
  if (m_at < m_length && given < link.anyOpen) return NotFound();
  m_anyIndexed = true;
  m_place.typeName = t->TypeName();
  m_place.typeNameLength = t->TypeNameLength();
  m_place.type = m_data->FindDataType(m_place.typeName, m_place.typeNameLength);
  m_place.size = link.anyElementSize;
  return LnkErr::None;
}

LnkError CLnkPathParser::Indices() {
  m_member = nullptr;
  const LnkDataTypeEntry* t = m_place.type;
  if (t == nullptr || t->DimensionCount() == 0 || StartsWith(t->TypeName(), t->TypeNameLength(), "POINTER TO") ||
      m_place.bits)
    return NotFound();
  const uint32_t dims = t->DimensionCount();
  m_lastWasArray = true;
  if (dims == 1 && m_at + 1 < m_length && (m_rest[m_at + 1] == 'T' || m_rest[m_at + 1] == 't')) return Selection(t);
  if (dims > kMaxDims) return Fail(kArrayBoundsWrong, kInvalidSize);
  const uint64_t product = t->ElementCountProduct();
  if (product == 0 || product > UINT32_MAX) return Fail(kArrayBoundsWrong, kInvalidSize);
  const bool bitArray = (t->Flags() & LnkTypeFlag::BitType) != 0;
  const uint64_t elementSize = t->Size() / product;  // bits for a bit array
  if (elementSize == 0) return Fail(kArrayBoundsWrong, kInvalidSize);
  uint64_t strides[kMaxDims];
  strides[dims - 1] = elementSize;
  for (uint32_t d = dims - 1; d > 0; --d) strides[d - 1] = strides[d] * t->Dimension(d).elementCount;
  size_t i = m_at + 1;
  uint64_t offset = 0;
  uint64_t count = 1;
  bool range = false;
  for (uint32_t d = 0; d < dims; ++d) {
    int64_t index = 0;
    if (!ReadIndex(m_rest, m_length, &i, &index)) return NotFound();
    const LnkArrayBound b = t->Dimension(d);
    const uint64_t k = static_cast<uint64_t>(index - int64_t(b.lowerBound));
    if (index < int64_t(b.lowerBound) || k >= b.elementCount) return Fail(kArrayBoundsWrong, kInvalidIndex);
    offset += k * strides[d];
    if (d + 1 == dims && i < m_length && m_rest[i] == '-') {
      ++i;
      int64_t last = 0;
      if (!ReadIndex(m_rest, m_length, &i, &last)) return NotFound();
      const uint64_t kl = static_cast<uint64_t>(last - int64_t(b.lowerBound));
      if (last < index || kl >= b.elementCount) return Fail(kArrayBoundsWrong, kInvalidIndex);
      count = kl - k + 1;
      range = true;
    }
    if (d + 1 < dims) {
      if (i >= m_length || m_rest[i] != ',') return NotFound();
      ++i;
      if (i < m_length && m_rest[i] == ' ') ++i;
    }
  }
  if (i >= m_length || m_rest[i] != ']') return NotFound();
  ++i;
  if (range && i != m_length) return NotFound();  // a range ends the path
  const uint64_t size = elementSize * count;
  if (!bitArray) {
    m_place.offset += offset;
    m_place.size = size;
  } else if (offset % 8 == 0 && size % 8 == 0) {
    m_place.offset += offset / 8;
    m_place.size = size / 8;
  } else {
    if (!ToBitForm(&m_place.group, &m_place.offset)) return Fail(LnkErr::GroupNotServed, kInvalidBitIndex);
    m_place.offset += offset;
    m_place.size = size;
    m_place.bits = true;
  }
  m_place.typeName = t->TypeName();
  m_place.typeNameLength = t->TypeNameLength();
  m_place.type = m_data->FindDataType(m_place.typeName, m_place.typeNameLength);
  if (range) m_place.type = nullptr;  // a run of elements has no single type
  m_at = i;
  return LnkErr::None;
}

// Per-element selection ("[T]", "[t]", text up to ']' passed over): the whole array,
// sampled element by element; a path behind it names the same part of every element
// and stands on the first one.
LnkError CLnkPathParser::Selection(const LnkDataTypeEntry* t) {
  size_t close = m_at + 2;
  while (close < m_length && m_rest[close] != ']') ++close;
  const uint32_t n = t->Dimension(0).elementCount;
  if (close >= m_length || n == 0) return NotFound();
  // The samples of a path are the elements of one array.
  if (m_selectCount != 0)
    return Fail(LnkErr::SymbolNotFound,
                "CLnkWatchServerR0::LnkParseSymbol('%s') per-element selection behind a per-element selection!");
  const bool bitArray = (t->Flags() & LnkTypeFlag::BitType) != 0;
  uint64_t element = t->Size() / n;
  if (bitArray) element = (element + 7) / 8;
  if (element == 0 || element > kLnkElementSizeMask) return Fail(kArrayBoundsWrong, kInvalidSize);
  m_selectCount = n;
  m_selectWord = uint32_t(element) | (m_rest[m_at + 1] == 't' ? kLnkElementLowerCase : 0) |
                 (close > m_at + 2 ? kLnkElementText : 0);
  m_at = close + 1;
  if (m_at == m_length) return LnkErr::None;
  // The parts of the first element; the elements of a bit array have none.
  if (bitArray || uint64_t(element) * n > m_place.size) return NotFound();
  m_selectedPart = true;
  m_place.size = element;
  m_place.typeName = t->TypeName();
  m_place.typeNameLength = t->TypeNameLength();
  m_place.type = m_data->FindDataType(m_place.typeName, m_place.typeNameLength);
  return LnkErr::None;
}
