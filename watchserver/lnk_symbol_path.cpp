// Symbol paths: a static symbol's name followed by members (.name), array elements
// ([i,j] or a range [a-b] on the last dimension) and dereferences of pointers (^) and
// references, resolved into dynamic symbols of the installed table's pools.
//
// Parsing is bounded: names shorter than 500 bytes, at most 64 constructs, 8 pointer
// or reference links and 4 dimensions; every offset and size is computed in 64 bits
// and checked against the type it lies in.
#include <cstdio>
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

constexpr size_t kRedirectSize = 256;
constexpr int kMaxRedirects = 8;
constexpr uint32_t kSymReference = 0x4;
constexpr uint32_t kLongestPrefix = 0x10;  // table flag: the longest symbol-name prefix wins
constexpr uint32_t kItemReference = 0x4;
constexpr uint32_t kItemProperty = 0x40;
constexpr uint32_t kItemOwned = 0x20000;
const char kReferenceTo[] = "REFERENCE TO ";
const char kDataItemOwner[] = "MxDataItemOwner";

bool IsDelimiter(char c) { return c == '.' || c == '[' || c == '^' || c == '#' || c == '<'; }

bool StartsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

struct TypeText {
  const char* text;
  size_t length;
};
bool StartsWith(TypeText t, const char* prefix) { return StartsWith(t.text, t.length, prefix); }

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

// Groups an entry addresses as they are: the pointer and reference targets, the
// served byte groups and their bit forms.
bool IsServedGroup(uint32_t g) {
  switch (g) {
    case 0xF014: case 0xF016: case 0xF01F: case 0xF020: case 0xF021: case 0xF030: case 0xF031:
    case 0x4020: case 0x4030: case 0x4040: case 0xF01A: case 0xF01B: case 0x4021: case 0x4031: case 0x4041:
      return true;
    default:
      return (g >= 0xF028 && g <= 0xF02F) || (g >= 0xF038 && g <= 0xF03F) || (g >= 0x4028 && g <= 0x402F) ||
             (g >= 0x4038 && g <= 0x403F) || (g >= 0x4048 && g <= 0x404F);
  }
}

// The address a new entry keeps: a served group as it is; in a process-image group
// (0x100000 and above) a bit-form offset as it is and an offset inside the static
// symbol's group as the symbol's offset plus `pidOffs`; anything else group 0xF019,
// which every access refuses.
void CheckAddress(const LnkSymbolEntry* symbol, LnkDynSymbolArrayEntry* e) {
  if (IsServedGroup(e->iGroup)) return;
  if (e->iGroup >= 0x100000) {
    if ((e->iOffs & 0x80000000u) != 0) return;
    if (e->iOffs < 0x40000000u && e->iGroup == symbol->IndexGroup() && e->iOffs >= symbol->IndexOffset()) {
      e->pidOffs = e->iOffs - symbol->IndexOffset();
      e->iOffs = symbol->IndexOffset();
      return;
    }
  }
  e->iGroup = LnkGroup::Incompatible;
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

// What a failed path leaves behind: the message to log (its '%s' the path text, or
// `arg` when set) and the text of an owner redirect.
struct LnkPathFault {
  const char* text;
  const char* arg;
  size_t argLength;
  char redirect[kRedirectSize];
  size_t redirectLength;
};

uint32_t CLnkWatchServerR0::GetHandleByName(CLnkSymbolData* data, const char* name, size_t length,
                                            uint32_t* handle, bool noShare) {
  LnkPathFault fault{};
  uint32_t error = ResolveSymbolName(data, name, length, handle, noShare, &fault);
  // A member owned by another item names its data through the owner's path. Owners
  // that name each other in a ring are cut off.
  char text[kRedirectSize];
  for (int hops = 0; error != 0 && fault.redirectLength != 0; ++hops) {
    if (hops == kMaxRedirects) {
      fault.text = "CLnkWatchServerR0::LnkParseSymbol('%s') symbol not found!";
      fault.arg = nullptr;
      error = LnkErr::SymbolNotFound;
      break;
    }
    std::memcpy(text, fault.redirect, fault.redirectLength);
    name = text;
    length = fault.redirectLength;
    fault = LnkPathFault{};
    error = ResolveSymbolName(data, name, length, handle, noShare, &fault);
  }
  // Once per failing request; not while saved values are put back. A kind that
  // repeats within a minute is counted, and its next line says how often.
  if (error != 0 && fault.text != nullptr && m_nRestoreCount == 0) {
    CLnkLogSink* log = GetLogSink();
    uint32_t repeats = 0;
    if (log != nullptr && m_pathFaults.Admit(fault.text, GetCurrentTime(nullptr), &repeats)) {
      char arg[kMaxName + 1];
      const char* from = fault.arg != nullptr ? fault.arg : name;
      size_t n = fault.arg != nullptr ? fault.argLength : length;
      while (n > 0 && from[n - 1] == 0) --n;
      if (n > kMaxName) n = kMaxName;
      std::memcpy(arg, from, n);
      arg[n] = 0;
      const bool hasArg = std::strstr(fault.text, "%s") != nullptr;
      char format[kLnkLogFormatMax];
      if (repeats == 0) {
        LnkLogFmt(log, kLnkLogError, fault.text, arg);
      } else if (std::snprintf(format, sizeof(format), "%s (%%u more since the last report)", fault.text) <
                 int(sizeof(format))) {
        if (hasArg) {
          LnkLogFmt(log, kLnkLogError, format, arg, repeats);
        } else {
          LnkLogFmt(log, kLnkLogError, format, repeats);
        }
      }
    }
  }
  return error;
}

uint32_t CLnkWatchServerR0::ResolveSymbolName(CLnkSymbolData* data, const char* name, size_t length,
                                              uint32_t* handle, bool noShare, LnkPathFault* fault) {
  *handle = 0;
  if (data == nullptr || !data->Loaded() || length == 0) return LnkErr::SymbolNotFound;
  while (length > 0 && name[length - 1] == 0) --length;  // trailing NULs are not counted
  if (length == 0 || length >= kMaxName) return LnkErr::SymbolNotFound;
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
    // A reference symbol named in full reaches the data it refers to.
    if ((e->symbol->Flags() & kSymReference) == 0 || explicitType != nullptr ||
        !StartsWith(EffectiveTypeName(data, e->symbol->TypeName(), e->symbol->TypeNameLength()), kReferenceTo)) {
      *handle = e->handle;
      return 0;
    }
    return ParseSymbolPath(data, e, name + length, 0, fullLength, handle, nullptr, noShare, fault);
  }
  // The first prefix up to a delimiter that names a symbol; a table that asks for it
  // takes the longest such prefix instead. The path goes on behind it.
  const bool longest = (data->FlagsWord() & kLongestPrefix) != 0;
  LnkSymbolIndexEntry* found = nullptr;
  size_t foundCut = 0;
  for (size_t cut = 1; cut < length; ++cut) {
    if (!IsDelimiter(name[cut])) continue;
    LnkSymbolIndexEntry* e = data->FindSymbol(name, cut);
    if (e == nullptr) continue;
    found = e;
    foundCut = cut;
    if (!longest) break;
  }
  if (found == nullptr) return LnkErr::SymbolNotFound;
  return ParseSymbolPath(data, found, name + foundCut, length - foundCut, fullLength, handle, explicitType, noShare,
                         fault);
}

uint32_t CLnkWatchServerR0::ParseSymbolPath(CLnkSymbolData* data, LnkSymbolIndexEntry* symbol, const char* rest,
                                            size_t restLength, size_t nameLength, uint32_t* handle,
                                            const LnkDataTypeEntry* explicitType, bool noShare, LnkPathFault* fault) {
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
  // Flags of the item the path stands on (0x8: its place holds a pointer to the object;
  // 0x400: an interface pointer), and a method or property that ends the path.
  uint32_t itemFlags = ((s->Flags() & 0x80) != 0 ? 0x8 : 0) | ((s->Flags() & 0x10) != 0 ? 0x400 : 0);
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
    const TypeText t = st.type != nullptr ? EffectiveTypeName(data, st.typeName, st.typeNameLength, st.type)
                                          : TypeText{st.typeName, st.typeNameLength};
    *n = t.text;
    *l = t.length;
  };
  // Failures: the error number, and the message logged for it (null: none).
  auto fail = [&](uint32_t error, const char* text, const char* arg = nullptr, size_t argLength = 0) {
    fault->text = text;
    fault->arg = arg;
    fault->argLength = argLength;
    return error;
  };
  // A construct that does not parse: the caller reports 0x710; behind a member or a
  // property the member's own resolution fails with its message.
  bool behindMember = false;
  auto notFound = [&]() {
    return fail(LnkErr::SymbolNotFound,
                behindMember ? "CLnkWatchServerR0::LnkParseSymbol('%s') method symbol not found!" : nullptr);
  };
  const char* const kInvalidIndex = "CLnkWatchServerR0::LnkParseSymbol('%s') invalid array index!";
  const char* const kInvalidSize = "CLnkWatchServerR0::LnkParseSymbol('%s') invalid array size!";
  const char* const kInvalidBitIndex = "CLnkWatchServerR0::LnkParseSymbol('%s') invalid index!";
  const char* const kAnyDims = "CLnkWatchServerR0::LnkParseSymbol('%s') anysize array to much dimensions!";
  // The item the path stands on is a reference (symbol flag 0x4, member item flag 0x4):
  // whatever follows, and a path that ends there, reaches the referenced data.
  bool referenceItem = (s->Flags() & kSymReference) != 0;
  bool lastWasArray = false;
  auto dereference = [&](uint32_t innerGroup, const char* prefix) -> uint32_t {
    const char* n;
    size_t l;
    effectiveName(&n, &l);
    const size_t p = std::strlen(prefix);
    if (!StartsWith(n, l, prefix) || st.bits) return notFound();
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
      if (open > kMaxAnyPointerDims) return fail(0x721, kAnyDims);
      // Only arrays whose dimensions are all open; one length of 1, 2, 4 or 8 bytes each.
      const uint32_t each = open != 0 ? sibling->Size() / open : 0;
      if (open != t->DimensionCount() || sibling->Size() % open != 0 ||
          (each != 1 && each != 2 && each != 4 && each != 8))
        return fail(0x721, kInvalidSize);
      if (anyLink >= 0)
        return fail(LnkErr::TwoAnySizeArrays, "CLnkWatchServerR0::LnkParseSymbol('%s') double anysize array detected!");
      const LnkDataTypeEntry* element = data->FindDataType(t->TypeName(), t->TypeNameLength());
      const uint64_t elementSize = element != nullptr ? element->Size() : LnkPlainType_SizeOf(t->TypeName());
      if (elementSize == 0 || elementSize > UINT32_MAX) return fail(0x721, kInvalidSize);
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

  // An optional <T> behind a pointer or reference: the data reached through the last
  // link seen as T (override kind 2 or 3).
  auto takeOverride = [&](uint32_t kind) -> uint32_t {
    if (at >= restLength || rest[at] != '<') return 0;
    const LnkDataTypeEntry* t = ReadTypeOverride(data, rest, restLength, &at);
    if (t == nullptr) return LnkErr::SymbolNotFound;
    PendingLink& link = links[linkCount - 1];
    link.flags = (link.flags & ~LnkDynFlag::OverrideKindMask) | kind;
    link.pointed = t;
    link.pointedName = t->Name();
    link.pointedNameLength = t->NameLength();
    st.type = t;
    st.typeName = t->Name();
    st.typeNameLength = t->NameLength();
    st.size = t->Size();
    return 0;
  };

  while (at < restLength || referenceItem) {
    if (++constructs > kMaxConstructs) return LnkErr::SymbolNotFound;
    if (referenceItem) {
      // Symbol flag 0x4 or member item flag 0x4: the rest (or nothing) lies in the
      // referenced data.
      referenceItem = false;
      if (uint32_t e = dereference(kReferenceGroup, kReferenceTo)) return e;
      if (uint32_t e = takeOverride(LnkDynFlag::OverrideReference)) return e;
      behindMember = false;
      member = nullptr;
      continue;
    }
    const char c = rest[at];
    const uint32_t objectFlags = itemFlags;
    itemFlags = 0;
    lastWasArray = false;
    // A reference is followed implicitly when a member or element comes next.
    {
      const char* n;
      size_t l;
      effectiveName(&n, &l);
      const bool typed = c == '<' && !(at + 1 < restLength && rest[at + 1] == '<');
      if ((c == '.' || c == '[' || typed) && StartsWith(n, l, kReferenceTo)) {
        if (uint32_t e = dereference(kReferenceGroup, kReferenceTo)) return e;
        if (uint32_t e = takeOverride(LnkDynFlag::OverrideReference)) return e;
        behindMember = false;
        continue;
      }
    }
    if (c == '#' || (c == '.' && LnkIsPropertyAhead(st.type, rest + at, restLength - at))) {
      if (st.bits || anyLink >= 0) return notFound();  // not inside any-size arrays
      if (uint32_t e = LnkParseAccessor(data, st.type, objectFlags, member != nullptr, rest + at, restLength - at,
                                        &accessor))
        return fail(e, accessor.fault, accessor.faultArg, accessor.faultArgLength);
      at += accessor.consumed;
      if (accessor.item != nullptr && (accessor.item->Flags() & kItemReference) != 0) {
        // A reference property: its getter answers the reference, whose data the rest
        // (or nothing) names.
        const TypeText t = EffectiveTypeName(data, accessor.item->TypeName(), accessor.item->TypeNameLength());
        if (!StartsWith(t, kReferenceTo))
          return fail(LnkErr::NotFound,
                      "CLnkWatchServerR0::LnkParseSymbol invalid type name ('%s' missing REFERENCE TO)!",
                      accessor.item->TypeName(), accessor.item->TypeNameLength());
        if (linkCount == kMaxLinks) return LnkErr::SymbolNotFound;
        const size_t p = sizeof(kReferenceTo) - 1;
        PendingLink& link = links[linkCount++];
        link = PendingLink{};
        link.flags = accessor.flags;
        link.group = st.group;
        link.offset = st.offset;
        link.pointedName = t.text + p;
        link.pointedNameLength = t.length - p;
        link.pointed = data->FindDataType(link.pointedName, link.pointedNameLength);
        link.method = accessor.method;
        link.setter = accessor.setter;
        link.interfaceType = accessor.interfaceType;
        link.size = accessor.item->Size();
        st.group = kReferenceGroup;
        st.offset = 0;
        st.type = link.pointed;
        st.typeName = link.pointedName;
        st.typeNameLength = link.pointedNameLength;
        st.size = link.pointed != nullptr ? link.pointed->Size() : LnkPlainType_SizeOf(link.pointedName);
        if (uint32_t e = takeOverride(LnkDynFlag::OverrideReference)) return e;
        member = nullptr;
        behindMember = false;
        continue;
      }
      if (at == restLength) {
        endsInAccessor = true;
        continue;
      }
      // A property followed by more path: its getter answers the object that the rest
      // lies in, and that rest must end in a method or property again.
      if (c == '#' || rest[at] == '^') return notFound();
      if (linkCount == kMaxLinks) return LnkErr::SymbolNotFound;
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
      behindMember = true;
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
        if (uint32_t e = takeOverride(LnkDynFlag::OverridePointer)) return e;
        continue;
      }
      // Not a pointer: only a "DEREF OF" copy of the whole value ends a path with '^'.
      if (at + 1 < restLength) {
        if (at == 0 && linkCount == 0) return LnkErr::SymbolNotFound;
        return fail(LnkErr::NoMoreHandles,
                    "CLnkWatchServerR0::LnkParseSymbol pointer type starts not with 'POINTER TO '!");
      }
      if (st.type == nullptr || st.bits || st.typeNameLength > kMaxName)
        return fail(LnkErr::NoMoreHandles, "CLnkWatchServerR0::LnkParseSymbol data type not found!");
      char derefName[sizeof("DEREF OF ") + kMaxName];
      std::memcpy(derefName, "DEREF OF ", 9);
      std::memcpy(derefName + 9, st.typeName, st.typeNameLength);
      const LnkDataTypeEntry* deref = data->FindDataType(derefName, 9 + st.typeNameLength);
      if (deref == nullptr || (deref->Flags() & LnkTypeFlag::DerefList) == 0)
        return fail(LnkErr::NoMoreHandles,
                    "CLnkWatchServerR0::LnkParseSymbol corresponding data type starts with 'DEREF OF ' not found!");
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
      if (t == nullptr || t->SubItemCount() == 0 || end == at + 1) return notFound();
      member = data->FindSubItem(t, rest + at + 1, end - at - 1);
      if (member == nullptr) return notFound();
      if ((member->Flags() & kItemOwned) != 0) {
        // Owned by another item: the data is named by the owner's path, which the
        // caller resolves instead ("MxDataItemOwner", else the type it lies in).
        const TypeText owner = OwnerOf(member, st.typeName, st.typeNameLength);
        const size_t tail = restLength - (at + 1);
        if (owner.length != 0 && owner.length + 1 + tail < kRedirectSize) {
          std::memcpy(fault->redirect, owner.text, owner.length);
          fault->redirect[owner.length] = '.';
          std::memcpy(fault->redirect + owner.length + 1, rest + at + 1, tail);
          fault->redirectLength = owner.length + 1 + tail;
        }
        return LnkErr::SymbolNotFound;
      }
      memberParent = t;
      const uint64_t parentBytes = st.bits ? (st.size + 7) / 8 : st.size;
      if ((member->Flags() & LnkTypeFlag::BitType) != 0) {
        // Offset and size count bits: the address takes the bit form of its group.
        if (uint64_t(member->ItemOffset()) + member->Size() > parentBytes * 8) return notFound();
        if (!st.bits) {
          if (!ToBitForm(&st.group, &st.offset)) return fail(LnkErr::GroupNotServed, kInvalidBitIndex);
          st.bits = true;
        }
        st.offset += member->ItemOffset();
        st.size = member->Size();
      } else {
        if (st.bits || uint64_t(member->ItemOffset()) + member->Size() > parentBytes) return notFound();
        st.offset += member->ItemOffset();
        st.size = member->Size();
      }
      st.typeName = member->TypeName();
      st.typeNameLength = member->TypeNameLength();
      st.type = data->FindDataType(st.typeName, st.typeNameLength);
      itemFlags = member->Flags();
      referenceItem = (itemFlags & (kItemReference | kItemProperty)) == kItemReference;
      behindMember = true;
      at = end;
      continue;
    }
    if (c == '[' && anyLink == linkCount - 1 && !anyIndexed && st.group == kPointerGroup && st.offset == 0) {
      // Indices into an any-size array: kept for the access, which knows the lengths;
      // dimensions without an index stay open.
      PendingLink& link = links[anyLink];
      const LnkDataTypeEntry* t = st.type;
      // An element that is an array itself adds its dimensions to the open ones.
      const LnkDataTypeEntry* element = data->FindDataType(t->TypeName(), t->TypeNameLength());
      if (element != nullptr && uint64_t(t->DimensionCount()) + element->DimensionCount() > kMaxDims)
        return fail(0x721, "CLnkWatchServerR0::LnkParseSymbol('%s') array dimensions to high!");
      size_t i = at + 1;
      uint32_t given = 0;
      while (given < link.anyOpen) {
        int64_t index = 0;
        if (!ReadIndex(rest, restLength, &i, &index)) return notFound();
        const int64_t k = index - int64_t(t->Dimension(given).lowerBound);
        if (k < 0 || k >= int64_t(UINT32_MAX)) return fail(0x721, kInvalidIndex);
        link.anyIndex[given++] = static_cast<uint32_t>(k);
        if (i < restLength && rest[i] == ',' && given < link.anyOpen) {
          ++i;
          if (i < restLength && rest[i] == ' ') ++i;
          continue;
        }
        break;
      }
      if (i >= restLength || rest[i] != ']') return notFound();
      at = i + 1;
      anyIndexed = true;
      lastWasArray = true;
      member = nullptr;
      // Behind the element: its members, with every dimension given.
      st.typeName = t->TypeName();
      st.typeNameLength = t->TypeNameLength();
      st.type = data->FindDataType(st.typeName, st.typeNameLength);
      st.size = link.anyElementSize;
      if (at < restLength && given < link.anyOpen) return notFound();
      continue;
    }
    if (c == '[') {
      member = nullptr;
      const LnkDataTypeEntry* t = st.type;
      if (t == nullptr || t->DimensionCount() == 0 || StartsWith(t->TypeName(), t->TypeNameLength(), "POINTER TO") ||
          st.bits)
        return notFound();
      const uint32_t dims = t->DimensionCount();
      lastWasArray = true;
      if (dims == 1 && at + 1 < restLength && (rest[at + 1] == 'T' || rest[at + 1] == 't')) {
        // Per-element selection: the whole array, sampled element by element.
        size_t close = at + 2;
        while (close < restLength && rest[close] != ']') ++close;
        const uint32_t n = t->Dimension(0).elementCount;
        if (close >= restLength || close + 1 != restLength || n == 0 || selectCount != 0) return notFound();
        uint64_t element = t->Size() / n;
        if ((t->Flags() & LnkTypeFlag::BitType) != 0) element = (element + 7) / 8;
        if (element == 0 || element > kLnkElementSizeMask) return fail(0x721, kInvalidSize);
        selectCount = n;
        selectWord = uint32_t(element) | (rest[at + 1] == 't' ? kLnkElementLowerCase : 0) |
                     (close > at + 2 ? kLnkElementText : 0);
        at = close + 1;
        continue;
      }
      if (dims > kMaxDims) return fail(0x721, kInvalidSize);
      const uint64_t product = t->ElementCountProduct();
      if (product == 0 || product > UINT32_MAX) return fail(0x721, kInvalidSize);
      const bool bitArray = (t->Flags() & LnkTypeFlag::BitType) != 0;
      const uint64_t elementSize = t->Size() / product;  // bits for a bit array
      if (elementSize == 0) return fail(0x721, kInvalidSize);
      uint64_t strides[kMaxDims];
      strides[dims - 1] = elementSize;
      for (uint32_t d = dims - 1; d > 0; --d) strides[d - 1] = strides[d] * t->Dimension(d).elementCount;
      size_t i = at + 1;
      uint64_t offset = 0;
      uint64_t count = 1;
      bool range = false;
      for (uint32_t d = 0; d < dims; ++d) {
        int64_t index = 0;
        if (!ReadIndex(rest, restLength, &i, &index)) return notFound();
        const LnkArrayBound b = t->Dimension(d);
        const uint64_t k = static_cast<uint64_t>(index - int64_t(b.lowerBound));
        if (index < int64_t(b.lowerBound) || k >= b.elementCount) return fail(0x721, kInvalidIndex);
        offset += k * strides[d];
        if (d + 1 == dims && i < restLength && rest[i] == '-') {
          ++i;
          int64_t last = 0;
          if (!ReadIndex(rest, restLength, &i, &last)) return notFound();
          const uint64_t kl = static_cast<uint64_t>(last - int64_t(b.lowerBound));
          if (last < index || kl >= b.elementCount) return fail(0x721, kInvalidIndex);
          count = kl - k + 1;
          range = true;
        }
        if (d + 1 < dims) {
          if (i >= restLength || rest[i] != ',') return notFound();
          ++i;
          if (i < restLength && rest[i] == ' ') ++i;
        }
      }
      if (i >= restLength || rest[i] != ']') return notFound();
      ++i;
      if (range && i != restLength) return notFound();  // a range ends the path
      const uint64_t size = elementSize * count;
      if (bitArray) {
        if (offset % 8 == 0 && size % 8 == 0) {
          st.offset += offset / 8;
          st.size = size / 8;
        } else {
          if (!ToBitForm(&st.group, &st.offset)) return fail(LnkErr::GroupNotServed, kInvalidBitIndex);
          st.offset += offset;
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
    return notFound();  // '<' and anything else: not served
  }
  if (st.offset > UINT32_MAX || st.size > UINT32_MAX) return LnkErr::SymbolNotFound;
  if (accessorRequired && !endsInAccessor)
    return fail(LnkErr::SymbolNotFound, "CLnkWatchServerR0::LnkParseSymbol('%s') property has to be last subitem!");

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
  bool grow = false;
  for (int i = 0; i < count && ok; ++i) {
    ok = (chain[i] = pools.AllocDynSymbol()) != nullptr;
    if (ok && pools.CountDynSymbol()) grow = true;
  }
  if (!ok) {
    for (int i = 0; i < count; ++i)
      if (chain[i] != nullptr) pools.Free(chain[i]);
    pools.Unlock();
    LnkIncreaseDynSymPool(data);
    return fail(LnkErr::NoMoreHandles, lastWasArray ? "CLnkWatchServerR0::LnkParseSymbol no more handles!"
                                                    : "CLnkWatchServerR0::LnkParseSymbol no more unused handles!");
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
        return fail(LnkErr::NoMemory, "CLnkWatchServerR0::LnkParseSymbol no memory for notification methods!");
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
  for (int i = 0; i < count; ++i) CheckAddress(s, chain[i]);
  LnkDynSymbolArrayEntry* outer = chain[count - 1];
  outer->pSym = symbol;
  outer->symNameLength = static_cast<uint32_t>(nameLength);
  // Equal paths share one entry.
  if (LnkDynSymbolArrayEntry* e = noShare ? nullptr : LnkDynTreeInsert(&symbol->dynamicRoot, outer)) {
    ++e->refCnt;
    for (int i = 0; i < count; ++i) pools.Free(chain[i]);
    *handle = e->handle;
    pools.Unlock();
    return 0;
  }
  *handle = outer->handle;
  pools.Unlock();
  if (grow) LnkIncreaseDynSymPool(data);
  return 0;
}
