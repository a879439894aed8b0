// Symbol paths: a static symbol's name followed by members (.name), array elements
// ([i,j] or a range [a-b] on the last dimension) and dereferences of pointers (^) and
// references, resolved into dynamic symbols of the installed table's pools.
//
// Parsing is bounded: names shorter than 500 bytes, at most 64 constructs, 8 pointer
// or reference links and 4 dimensions; every offset and size is computed in 64 bits
// and checked against the type it lies in.
#include <cstring>

#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_symbol_methods.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr size_t kMaxName = 500;
constexpr int kMaxConstructs = 64;
constexpr int kMaxLinks = 8;
constexpr uint32_t kMaxDims = 4;
constexpr uint32_t kPointerGroup = 0xF014;
constexpr uint32_t kReferenceGroup = 0xF016;

bool IsDelimiter(char c) { return c == '.' || c == '[' || c == '^' || c == '#' || c == '<'; }

bool StartsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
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
      return 0;
  }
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

struct PathState {
  uint32_t group;
  uint64_t offset;  // bytes, or bits in bit form
  uint64_t size;    // bytes, or bits in bit form
  bool bits;
  const LnkDataTypeEntry* type;
  const char* typeName;
  size_t typeNameLength;
};

struct PendingLink {
  uint32_t flags;
  uint32_t group;
  uint64_t offset;
  const LnkDataTypeEntry* pointed;
  const char* pointedName;
  size_t pointedNameLength;
  // A property link: its getter gives the object the rest of the path lies in.
  const uint8_t* method;
  const uint8_t* setter;
  const LnkDataTypeEntry* interfaceType;
  uint32_t size;
  // A pointer to an any-size array: where its lengths lie beside the pointer, and the
  // data of the array reached through it.
  uint32_t anyOpen;
  int32_t lengthDelta;
  uint32_t lengthSize;
  uint32_t anyIndex[3];
  uint32_t anyElementSize;
};

constexpr uint32_t kItemAnySize = 0x100000;
constexpr uint32_t kMaxAnyPointerDims = 2;
const char kArrayLengthIs[] = "MxArrayLengthIs";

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

// A type override "<T>" at text[at] (text[at] == '<'): the table's type T and the
// position behind '>'; null when T is empty, unclosed or not a type of the table.
const LnkDataTypeEntry* ReadTypeOverride(const CLnkSymbolData* data, const char* text, size_t length, size_t* at) {
  const size_t first = *at + 1;
  size_t end = first;
  while (end < length && text[end] != '>' && text[end] != '<') ++end;
  if (end == first || end >= length || text[end] != '>') return nullptr;
  const LnkDataTypeEntry* t = data->FindDataType(text + first, end - first);
  if (t != nullptr) *at = end + 1;
  return t;
}
}  // namespace

uint32_t CLnkWatchServerR0::GetHandleByName(CLnkSymbolData* data, const char* name, size_t length,
                                            uint32_t* handle) {
  *handle = 0;
  if (data == nullptr || !data->Loaded() || length == 0) return LnkErr::SymbolNotFound;
  if (length >= kMaxName) return LnkErr::SymbolNotFound;
  // A leading <T> gives the symbol an explicit type for the path behind it.
  const LnkDataTypeEntry* explicitType = nullptr;
  size_t start = 0;
  if (name[0] == '<') {
    explicitType = ReadTypeOverride(data, name, length, &start);
    if (explicitType == nullptr || start == length) return LnkErr::SymbolNotFound;
  }
  const size_t fullLength = length;
  name += start;
  length -= start;
  if (LnkSymbolIndexEntry* e = data->FindSymbol(name, length)) {
    *handle = e->handle;
    return 0;
  }
  // The first prefix up to a delimiter that names a symbol; the path goes on behind it.
  for (size_t cut = 1; cut < length; ++cut) {
    if (!IsDelimiter(name[cut])) continue;
    LnkSymbolIndexEntry* e = data->FindSymbol(name, cut);
    if (e == nullptr) continue;
    return ParseSymbolPath(data, e, name + cut, length - cut, fullLength, handle, explicitType);
  }
  return LnkErr::SymbolNotFound;
}

uint32_t CLnkWatchServerR0::ParseSymbolPath(CLnkSymbolData* data, LnkSymbolIndexEntry* symbol, const char* rest,
                                            size_t restLength, size_t nameLength, uint32_t* handle,
                                            const LnkDataTypeEntry* explicitType) {
  const LnkSymbolEntry* s = symbol->symbol;
  PathState st{s->IndexGroup(), s->IndexOffset(), s->Size(), (s->Flags() & LnkSymFlag::Bit) != 0,
               data->FindDataType(s->TypeName(), s->TypeNameLength()), s->TypeName(), s->TypeNameLength()};
  if (st.bits) return LnkErr::SymbolNotFound;  // a bit symbol has no parts
  if (explicitType != nullptr) {  // the symbol's memory seen as another type: its size still bounds the path
    st.type = explicitType;
    st.typeName = explicitType->Name();
    st.typeNameLength = explicitType->NameLength();
  }
  uint32_t dataFlags = 0;
  uint32_t derefSource = 0;
  uint32_t selectCount = 0, selectWord = 0;  // per-element selection
  // Flags of the item the path stands on (0x8: its place holds a pointer to the object),
  // and a method or property that ends the path.
  uint32_t itemFlags = (s->Flags() & 0x80) != 0 ? 0x8 : 0;
  LnkAccessorPath accessor{};
  bool endsInAccessor = false;
  bool accessorRequired = false;
  // The member the path stands on and the type it belongs to (for any-size pointers),
  // and the pointer link whose any-size array the path is in (-1: none).
  const LnkDataTypeEntry* member = nullptr;
  const LnkDataTypeEntry* memberParent = nullptr;
  int anyLink = -1;
  bool anyIndexed = false;
  PendingLink links[kMaxLinks];
  int linkCount = 0;
  size_t at = 0;
  int constructs = 0;
  // The name of the current type after renames, for the pointer and reference tests.
  auto effectiveName = [&](const char** n, size_t* l) {
    *n = st.typeName;
    *l = st.typeNameLength;
    const LnkDataTypeEntry* t = st.type;
    for (int i = 0; t != nullptr && i < 16; ++i) {
      if (t->TypeNameLength() == 0 || t->DimensionCount() != 0 || t->SubItemCount() != 0) break;
      *n = t->TypeName();
      *l = t->TypeNameLength();
      t = data->FindDataType(t->TypeName(), t->TypeNameLength());
    }
  };
  auto dereference = [&](uint32_t innerGroup, const char* prefix) -> uint32_t {
    const char* n;
    size_t l;
    effectiveName(&n, &l);
    const size_t p = std::strlen(prefix);
    if (!StartsWith(n, l, prefix) || st.bits) return LnkErr::SymbolNotFound;
    if (linkCount == kMaxLinks) return LnkErr::SymbolNotFound;
    PendingLink& link = links[linkCount++];
    link = PendingLink{};
    link.group = st.group;
    link.offset = st.offset;
    link.pointedName = n + p;
    link.pointedNameLength = l - p;
    link.pointed = data->FindDataType(link.pointedName, link.pointedNameLength);
    st.group = innerGroup;
    st.offset = 0;
    st.type = link.pointed;
    st.typeName = link.pointedName;
    st.typeNameLength = link.pointedNameLength;
    st.size = link.pointed != nullptr ? link.pointed->Size() : LnkPlainType_SizeOf(n + p);
    // A pointer member whose array lengths lie in a sibling member: an any-size array.
    const LnkDataTypeEntry* sibling = innerGroup == kPointerGroup ? LengthSibling(memberParent, member) : nullptr;
    if (sibling != nullptr && link.pointed != nullptr && link.pointed->DimensionCount() != 0) {
      const LnkDataTypeEntry* t = link.pointed;
      uint32_t open = 0;
      for (uint32_t d = 0; d < t->DimensionCount(); ++d) open += t->Dimension(d).elementCount == 0 ? 1 : 0;
      if (open > kMaxAnyPointerDims) return 0x721;
      // Only arrays whose dimensions are all open; one length of 1, 2, 4 or 8 bytes each.
      const uint32_t each = open != 0 ? sibling->Size() / open : 0;
      if (open != t->DimensionCount() || sibling->Size() % open != 0 ||
          (each != 1 && each != 2 && each != 4 && each != 8))
        return 0x721;
      if (anyLink >= 0) return LnkErr::TwoAnySizeArrays;
      const LnkDataTypeEntry* element = data->FindDataType(t->TypeName(), t->TypeNameLength());
      const uint64_t elementSize = element != nullptr ? element->Size() : LnkPlainType_SizeOf(t->TypeName());
      if (elementSize == 0 || elementSize > UINT32_MAX) return 0x721;
      link.anyOpen = open;
      link.lengthDelta = static_cast<int32_t>(int64_t(sibling->ItemOffset()) - int64_t(member->ItemOffset()));
      link.lengthSize = sibling->Size();
      for (uint32_t d = 0; d < 3; ++d) link.anyIndex[d] = 0xFFFFFFFFu;
      link.anyElementSize = static_cast<uint32_t>(elementSize);
      anyLink = linkCount - 1;
      anyIndexed = false;
      st.size = elementSize;
    }
    return 0;
  };

  while (at < restLength) {
    if (++constructs > kMaxConstructs) return LnkErr::SymbolNotFound;
    const char c = rest[at];
    const uint32_t objectFlags = itemFlags;
    itemFlags = 0;
    // A reference is followed implicitly when a member or element comes next.
    {
      const char* n;
      size_t l;
      effectiveName(&n, &l);
      if ((c == '.' || c == '[') && StartsWith(n, l, "REFERENCE TO ")) {
        if (uint32_t e = dereference(kReferenceGroup, "REFERENCE TO ")) return e;
        continue;
      }
    }
    if (c == '#' || (c == '.' && LnkIsPropertyAhead(st.type, rest + at, restLength - at))) {
      if (st.bits || anyLink >= 0) return LnkErr::SymbolNotFound;  // not inside any-size arrays
      if (uint32_t e = LnkParseAccessor(data, st.type, objectFlags, rest + at, restLength - at, &accessor)) return e;
      at += accessor.consumed;
      if (at == restLength) {
        endsInAccessor = true;
        continue;
      }
      // A property followed by more path: its getter answers the object that the rest
      // lies in, and that rest must end in a method or property again.
      if (c == '#' || rest[at] == '^' || linkCount == kMaxLinks) return LnkErr::SymbolNotFound;
      PendingLink& link = links[linkCount++];
      link = PendingLink{};
      link.flags = accessor.flags;
      link.group = st.group;
      link.offset = st.offset;
      link.pointed = accessor.objectType;
      link.pointedName = accessor.item->TypeName();
      link.pointedNameLength = accessor.item->TypeNameLength();
      link.method = accessor.method;
      link.setter = accessor.setter;
      link.interfaceType = accessor.interfaceType;
      link.size = accessor.item->Size();
      st.group = kReferenceGroup;
      st.offset = 0;
      st.typeName = accessor.item->TypeName();
      st.typeNameLength = accessor.item->TypeNameLength();
      st.type = data->FindDataType(st.typeName, st.typeNameLength);
      st.size = st.type != nullptr ? st.type->Size() : LnkPlainType_SizeOf(accessor.item->TypeName());
      itemFlags = accessor.item->Flags();
      accessorRequired = true;
      continue;
    }
    if (c == '^') {
      const char* n;
      size_t l;
      effectiveName(&n, &l);
      if (StartsWith(n, l, "POINTER TO ")) {
        const uint32_t e = dereference(kPointerGroup, "POINTER TO ");
        member = nullptr;
        if (e != 0) return e;
        ++at;
        if (at < restLength && rest[at] == '<') {  // the pointed data seen as T
          const LnkDataTypeEntry* t = ReadTypeOverride(data, rest, restLength, &at);
          if (t == nullptr) return LnkErr::SymbolNotFound;
          PendingLink& link = links[linkCount - 1];
          link.flags |= LnkDynFlag::OverridePointer;
          link.pointed = t;
          link.pointedName = t->Name();
          link.pointedNameLength = t->NameLength();
          st.type = t;
          st.typeName = t->Name();
          st.typeNameLength = t->NameLength();
          st.size = t->Size();
        }
        continue;
      }
      // Not a pointer: only a "DEREF OF" copy of the whole value ends a path with '^'.
      if (at + 1 < restLength) return constructs == 1 ? LnkErr::SymbolNotFound : LnkErr::NoMoreHandles;
      if (st.type == nullptr || st.bits || st.typeNameLength > kMaxName) return LnkErr::NoMoreHandles;
      char derefName[sizeof("DEREF OF ") + kMaxName];
      std::memcpy(derefName, "DEREF OF ", 9);
      std::memcpy(derefName + 9, st.typeName, st.typeNameLength);
      const LnkDataTypeEntry* deref = data->FindDataType(derefName, 9 + st.typeNameLength);
      if (deref == nullptr || (deref->Flags() & LnkTypeFlag::DerefList) == 0) return LnkErr::NoMoreHandles;
      derefSource = static_cast<uint32_t>(st.size);
      dataFlags |= LnkDynFlag::DerefOf;
      st.size = deref->Size();
      st.type = deref;
      st.typeName = deref->Name();
      st.typeNameLength = deref->NameLength();
      ++at;
      continue;
    }
    if (c == '.') {
      const LnkDataTypeEntry* t = st.type;
      size_t end = at + 1;
      while (end < restLength && !IsDelimiter(rest[end])) ++end;
      if (t == nullptr || t->SubItemCount() == 0 || end == at + 1) return LnkErr::SymbolNotFound;
      member = nullptr;
      for (uint32_t k = 0; k < t->SubItemCount() && member == nullptr; ++k) {
        const LnkDataTypeEntry* item = t->SubItem(k);
        if (lnkrec::CompareNames(item->Name(), item->NameLength(), rest + at + 1, end - at - 1) == 0) member = item;
      }
      if (member == nullptr) return LnkErr::SymbolNotFound;
      memberParent = t;
      const uint64_t parentBytes = st.bits ? (st.size + 7) / 8 : st.size;
      if ((member->Flags() & LnkTypeFlag::BitType) != 0) {
        // Offset and size count bits: the address takes the bit form of its group.
        if (uint64_t(member->ItemOffset()) + member->Size() > parentBytes * 8) return LnkErr::SymbolNotFound;
        if (!st.bits) {
          const uint32_t g = BitGroupOf(st.group);
          if (g == 0) return LnkErr::GroupNotServed;
          st.group = g;
          st.offset *= 8;
          st.bits = true;
        }
        st.offset += member->ItemOffset();
        st.size = member->Size();
      } else {
        if (st.bits || uint64_t(member->ItemOffset()) + member->Size() > parentBytes) return LnkErr::SymbolNotFound;
        st.offset += member->ItemOffset();
        st.size = member->Size();
      }
      st.typeName = member->TypeName();
      st.typeNameLength = member->TypeNameLength();
      st.type = data->FindDataType(st.typeName, st.typeNameLength);
      itemFlags = member->Flags();
      at = end;
      continue;
    }
    if (c == '[' && anyLink == linkCount - 1 && !anyIndexed && st.group == kPointerGroup && st.offset == 0) {
      // Indices into an any-size array: kept for the access, which knows the lengths;
      // dimensions without an index stay open.
      PendingLink& link = links[anyLink];
      const LnkDataTypeEntry* t = st.type;
      size_t i = at + 1;
      uint32_t given = 0;
      while (given < link.anyOpen) {
        int64_t index = 0;
        if (!ReadIndex(rest, restLength, &i, &index)) return LnkErr::SymbolNotFound;
        const int64_t k = index - int64_t(t->Dimension(given).lowerBound);
        if (k < 0 || k >= int64_t(UINT32_MAX)) return 0x721;
        link.anyIndex[given++] = static_cast<uint32_t>(k);
        if (i < restLength && rest[i] == ',' && given < link.anyOpen) {
          ++i;
          if (i < restLength && rest[i] == ' ') ++i;
          continue;
        }
        break;
      }
      if (i >= restLength || rest[i] != ']') return LnkErr::SymbolNotFound;
      at = i + 1;
      anyIndexed = true;
      member = nullptr;
      // Behind the element: its members, with every dimension given.
      st.typeName = t->TypeName();
      st.typeNameLength = t->TypeNameLength();
      st.type = data->FindDataType(st.typeName, st.typeNameLength);
      st.size = link.anyElementSize;
      if (at < restLength && given < link.anyOpen) return LnkErr::SymbolNotFound;
      continue;
    }
    if (c == '[') {
      member = nullptr;
      const LnkDataTypeEntry* t = st.type;
      if (t == nullptr || t->DimensionCount() == 0 || StartsWith(t->TypeName(), t->TypeNameLength(), "POINTER TO") ||
          st.bits)
        return LnkErr::SymbolNotFound;
      const uint32_t dims = t->DimensionCount();
      if (dims == 1 && at + 1 < restLength && (rest[at + 1] == 'T' || rest[at + 1] == 't')) {
        // Per-element selection: the whole array, sampled element by element.
        size_t close = at + 2;
        while (close < restLength && rest[close] != ']') ++close;
        const uint32_t n = t->Dimension(0).elementCount;
        if (close >= restLength || close + 1 != restLength || n == 0 || selectCount != 0) return LnkErr::SymbolNotFound;
        uint64_t element = t->Size() / n;
        if ((t->Flags() & LnkTypeFlag::BitType) != 0) element = (element + 7) / 8;
        if (element == 0 || element > kLnkElementSizeMask) return 0x721;
        selectCount = n;
        selectWord = uint32_t(element) | (rest[at + 1] == 't' ? kLnkElementLowerCase : 0) |
                     (close > at + 2 ? kLnkElementText : 0);
        at = close + 1;
        continue;
      }
      if (dims > kMaxDims) return 0x721;
      const uint64_t product = t->ElementCountProduct();
      if (product == 0 || product > UINT32_MAX) return 0x721;
      const bool bitArray = (t->Flags() & LnkTypeFlag::BitType) != 0;
      const uint64_t elementSize = t->Size() / product;  // bits for a bit array
      if (elementSize == 0) return 0x721;
      uint64_t strides[kMaxDims];
      strides[dims - 1] = elementSize;
      for (uint32_t d = dims - 1; d > 0; --d) strides[d - 1] = strides[d] * t->Dimension(d).elementCount;
      size_t i = at + 1;
      uint64_t offset = 0;
      uint64_t count = 1;
      bool range = false;
      for (uint32_t d = 0; d < dims; ++d) {
        int64_t index = 0;
        if (!ReadIndex(rest, restLength, &i, &index)) return LnkErr::SymbolNotFound;
        const LnkArrayBound b = t->Dimension(d);
        const uint64_t k = static_cast<uint64_t>(index - int64_t(b.lowerBound));
        if (index < int64_t(b.lowerBound) || k >= b.elementCount) return 0x721;
        offset += k * strides[d];
        if (d + 1 == dims && i < restLength && rest[i] == '-') {
          ++i;
          int64_t last = 0;
          if (!ReadIndex(rest, restLength, &i, &last)) return LnkErr::SymbolNotFound;
          const uint64_t kl = static_cast<uint64_t>(last - int64_t(b.lowerBound));
          if (last < index || kl >= b.elementCount) return 0x721;
          count = kl - k + 1;
          range = true;
        }
        if (d + 1 < dims) {
          if (i >= restLength || rest[i] != ',') return LnkErr::SymbolNotFound;
          ++i;
          if (i < restLength && rest[i] == ' ') ++i;
        }
      }
      if (i >= restLength || rest[i] != ']') return LnkErr::SymbolNotFound;
      ++i;
      if (range && i != restLength) return LnkErr::SymbolNotFound;  // a range ends the path
      const uint64_t size = elementSize * count;
      if (bitArray) {
        const uint64_t bitOffset = st.offset * 8 + offset;
        if (bitOffset % 8 == 0 && size % 8 == 0) {
          st.offset = bitOffset / 8;
          st.size = size / 8;
        } else {
          const uint32_t g = BitGroupOf(st.group);
          if (g == 0) return LnkErr::GroupNotServed;
          st.group = g;
          st.offset = bitOffset;
          st.size = size;
          st.bits = true;
        }
      } else {
        st.offset += offset;
        st.size = size;
      }
      st.typeName = t->TypeName();
      st.typeNameLength = t->TypeNameLength();
      st.type = data->FindDataType(st.typeName, st.typeNameLength);
      if (range) st.type = nullptr;  // a run of elements has no single type
      at = i;
      continue;
    }
    return LnkErr::SymbolNotFound;  // '#', '<' and anything else: not served
  }
  if (st.offset > UINT32_MAX || st.size > UINT32_MAX) return LnkErr::SymbolNotFound;
  if (accessorRequired && !endsInAccessor) return LnkErr::SymbolNotFound;  // a property has to be last

  // Entries: the innermost data first, then one per pending link outwards.
  CLnkDynSymbolPools& pools = data->Pools();
  pools.Lock();
  if (data->Replaced()) {  // an online change carried this table's symbols over meanwhile
    pools.Unlock();
    return LnkErr::NoMoreHandles;
  }
  LnkDynSymbolArrayEntry* chain[kMaxLinks + 1] = {};
  const int count = linkCount + 1;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = (chain[i] = pools.Alloc()) != nullptr;
  if (!ok) {
    for (int i = 0; i < count; ++i)
      if (chain[i] != nullptr) pools.Free(chain[i]);
    pools.Unlock();
    LnkIncreaseDynSymPool(data);
    return LnkErr::NoMoreHandles;
  }
  LnkDynSymbolArrayEntry* inner = chain[0];
  inner->iGroup = st.group;
  inner->iOffs = static_cast<uint32_t>(st.offset);
  inner->size = static_cast<uint32_t>(st.size);
  inner->pDType = st.type;
  inner->typeName = st.typeName;
  inner->typeNameLength = static_cast<uint32_t>(st.typeNameLength);
  inner->flags = (st.bits ? LnkDynFlag::Bit : 0) | dataFlags;
  inner->derefSourceSize = derefSource;
  inner->elementCount = selectCount;
  inner->elementWord = selectWord;
  if (endsInAccessor) {
    // Size: a property's value, 0 for a method; the type is the object's.
    inner->flags = accessor.flags;
    inner->size = accessor.item != nullptr ? accessor.item->Size() : 0;
    inner->pDType = accessor.objectType;
    inner->method = accessor.method;
    inner->setter = accessor.setter;
    inner->interfaceType = accessor.interfaceType;
    if (accessor.item != nullptr) {
      inner->typeName = accessor.item->TypeName();
      inner->typeNameLength = accessor.item->TypeNameLength();
    } else {
      const LnkMethodView m{accessor.method};
      inner->typeName = m.ReturnType();
      inner->typeNameLength = m.ReturnTypeLength();
    }
    if ((accessor.flags & LnkDynFlag::NotifyMethods) != 0) {
      // The object's place (8 bytes) and the entry's own record of the pair.
      inner->size = 8;
      inner->notify = LnkNewNotifyMethods(accessor.method, accessor.second, accessor.pair);
      if (inner->notify == nullptr) {
        for (int i = 0; i < count; ++i) pools.Free(chain[i]);
        pools.Unlock();
        return LnkErr::NoMemory;
      }
    }
  }
  for (int i = 1; i < count; ++i) {
    const PendingLink& link = links[linkCount - i];
    LnkDynSymbolArrayEntry* e = chain[i];
    e->iGroup = link.group;
    e->iOffs = static_cast<uint32_t>(link.offset);
    e->size = (link.flags & LnkDynFlag::Accessor) != 0 ? link.size : 8;
    e->flags = link.flags;
    e->method = link.method;
    e->setter = link.setter;
    e->interfaceType = link.interfaceType;
    if (link.anyOpen != 0) {
      // The entry reached through the pointer carries the array's data.
      LnkDynSymbolArrayEntry* target = chain[i - 1];
      target->flags |= link.anyOpen << LnkDynFlag::AnySizeShift;
      for (uint32_t d = 0; d < 3; ++d) target->any.index[d] = link.anyIndex[d];
      target->any.elementSize = link.anyElementSize;
      target->lengthDelta = link.lengthDelta;
      target->lengthSize = link.lengthSize;
    }
    e->pDType = link.pointed;
    e->typeName = link.pointedName;
    e->typeNameLength = static_cast<uint32_t>(link.pointedNameLength);
    e->pDeRef = chain[i - 1];
    e->depth = static_cast<uint32_t>(i);
  }
  LnkDynSymbolArrayEntry* outer = chain[count - 1];
  outer->pSym = symbol;
  outer->symNameLength = static_cast<uint32_t>(nameLength);
  // Equal paths share one entry.
  auto same = [](const LnkDynSymbolArrayEntry* a, const LnkDynSymbolArrayEntry* b) {
    for (; a != nullptr && b != nullptr; a = a->pDeRef, b = b->pDeRef)
      if (a->iGroup != b->iGroup || a->iOffs != b->iOffs || a->size != b->size || a->flags != b->flags ||
          a->pDType != b->pDType || a->symNameLength != b->symNameLength || a->elementCount != b->elementCount ||
          a->elementWord != b->elementWord || a->method != b->method ||
          ((a->flags & LnkDynFlag::NotifyMethods) != 0 ? !LnkSameNotifyMethods(a->notify, b->notify)
                                                         : a->setter != b->setter) ||
          a->interfaceType != b->interfaceType ||
          ((a->flags & LnkDynFlag::NotifyMethods) == 0 && std::memcmp(&a->any, &b->any, sizeof(a->any)) != 0) ||
          a->lengthDelta != b->lengthDelta || a->lengthSize != b->lengthSize)
        return false;
    return a == nullptr && b == nullptr;
  };
  for (auto* e = static_cast<LnkDynSymbolArrayEntry*>(symbol->dynamicRoot); e != nullptr; e = e->link1) {
    if (same(e, outer)) {
      ++e->refCnt;
      for (int i = 0; i < count; ++i) pools.Free(chain[i]);
      *handle = e->handle;
      pools.Unlock();
      return 0;
    }
  }
  outer->link1 = static_cast<LnkDynSymbolArrayEntry*>(symbol->dynamicRoot);
  symbol->dynamicRoot = outer;
  *handle = outer->handle;
  const bool grow = pools.Used() + 100 >= pools.Total();
  pools.Unlock();
  if (grow) LnkIncreaseDynSymPool(data);
  return 0;
}
