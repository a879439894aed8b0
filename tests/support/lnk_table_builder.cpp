/*
 * Builds byte images of symbol and type tables for tests. LnkTypeDef and LnkSymbolDef are filled
 * through chainable setters, most of which also raise the flag bit that makes Bytes write the
 * matching optional section. Bytes writes each entry little-endian, with a leading length patched
 * in last. LnkTableBuilder keeps entries in vectors and concatenates their Bytes into a symbol
 * table and a type table. Download or Download2 then put a header of counts and byte sizes in
 * front of the two tables.
 */
#include "lnk_table_builder.h"

#include <cstring>

namespace dztest {
namespace {
// Writes only the low byte; U16 and U32 write little-endian, as every number in these tables is.
void U8(std::vector<uint8_t>& b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
void U16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void U32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Text is stored with a trailing NUL, which the length fields written before it do not count.
void Text(std::vector<uint8_t>& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// Patches a little-endian word in place; at + 4 must not exceed the buffer size.
void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Attribute list: a u16 count, then for each pair a one-byte name length, a one-byte value length
// and both NUL-terminated texts. Lengths above 255 keep only their low 8 bits.
void Attributes(std::vector<uint8_t>& b, const std::vector<std::pair<std::string, std::string>>& list) {
  U16(b, static_cast<uint32_t>(list.size()));
  for (const auto& a : list) {
    U8(b, static_cast<uint32_t>(a.first.size()));
    U8(b, static_cast<uint32_t>(a.second.size()));
    Text(b, a.first);
    Text(b, a.second);
  }
}
// Method record: length, 1, slot, return size twice, 0, 16 zero bytes, return type id (0 without a
// return type), call flags, then u16 lengths of name and return type, a zero comment length and
// the parameter count. The texts and one record per parameter follow. Example: "M" with no return
// type and no parameters is 24+16+8+8+2+1+1 = 60 bytes.
std::vector<uint8_t> MethodBytes(const LnkMethodDef& m) {
  std::vector<uint8_t> b;
  U32(b, 0);  // length, set below
  U32(b, 1);
  U32(b, m.slot);
  U32(b, m.returnSize);
  U32(b, m.returnSize);
  U32(b, 0);
  b.insert(b.end(), 16, 0);
  U32(b, m.returnType.empty() ? 0 : LnkTypeIdOf(m.returnType));
  U32(b, m.callFlags);
  U16(b, static_cast<uint32_t>(m.name.size()));
  U16(b, static_cast<uint32_t>(m.returnType.size()));
  U16(b, 0);
  U16(b, static_cast<uint32_t>(m.params.size()));
  Text(b, m.name);
  Text(b, m.returnType);
  Text(b, "");
  for (const auto& p : m.params) {
    std::vector<uint8_t> r;
    U32(r, 0);
    U32(r, p.size);
    // An element size of 0 falls back to the parameter's whole size.
    U32(r, p.elementSize != 0 ? p.elementSize : p.size);
    U32(r, LnkTypeIdOf(p.type));
    U32(r, p.flags);
    std::vector<uint8_t> g = p.guid;
    // The GUID field is always 16 bytes: shorter input is zero-padded and longer input is cut.
    g.resize(16);
    r.insert(r.end(), g.begin(), g.end());
    U16(r, p.countParam);
    U16(r, static_cast<uint32_t>(p.name.size()));
    U16(r, static_cast<uint32_t>(p.type.size()));
    U16(r, 0);
    Text(r, p.name);
    Text(r, p.type);
    Text(r, "");
    // Each parameter record starts with its own length, patched once its texts are in.
    SetU32(r, 0, static_cast<uint32_t>(r.size()));
    b.insert(b.end(), r.begin(), r.end());
  }
  // The method's length includes its parameter records.
  SetU32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}
}  // namespace

// Exact names are matched first. STRING and WSTRING match as prefixes, so "STRING(80)" gives 30.
// Any other name, struct names included, gives 65, the same id as LTIME.
uint32_t LnkTypeIdOf(const std::string& t) {
  static const std::pair<const char*, uint32_t> ids[] = {
      {"BOOL", 33}, {"BYTE", 17}, {"USINT", 17}, {"SINT", 16},  {"WORD", 18},  {"UINT", 18},
      {"INT", 2},   {"DWORD", 19}, {"UDINT", 19}, {"DINT", 3},  {"REAL", 4},   {"LWORD", 21},
      {"ULINT", 21}, {"LINT", 20}, {"LREAL", 5},  {"LTIME", 65}};
  for (const auto& p : ids)
    if (t == p.first) return p.second;
  if (t.rfind("STRING", 0) == 0) return 30;
  if (t.rfind("WSTRING", 0) == 0) return 31;
  return 65;
}

LnkTypeDef& LnkTypeDef::Member(const std::string& n, const std::string& type, uint32_t off, uint32_t sz,
                               uint32_t f) {
  // Members are LnkTypeDef entries themselves and are written nested by Bytes; only name, type,
  // offset, size, flags and type id are set.
  LnkTypeDef m;
  m.name = n;
  m.typeName = type;
  m.offset = off;
  m.size = sz;
  m.flags = f;
  m.typeId = LnkTypeIdOf(type);
  members.push_back(m);
  return *this;
}
LnkTypeDef& LnkTypeDef::BitMember(const std::string& n, const std::string& type, uint32_t bitOffset, uint32_t bits) {
  // Offset and size are passed as bit values, marked by flag 0x20.
  return Member(n, type, bitOffset, bits, 0x20);
}
LnkTypeDef& LnkTypeDef::MemberAttribute(const std::string& n, const std::string& v) {
  // Applies to the member added last, so a Member or BitMember call must come first; 0x1000 is
  // raised on that member, not on this type.
  members.back().Attribute(n, v);
  return *this;
}
LnkTypeDef& LnkTypeDef::Dimension(int32_t lowerBound, uint32_t elementCount) {
  dims.emplace_back(lowerBound, elementCount);
  return *this;
}
// ORs bits in. Raising 0x80, 0x800, 0x1000, 0x2000 or 0x10000000 this way makes Bytes write that
// section even if its data is empty: nothing for an empty guid, a zero count for methods.
LnkTypeDef& LnkTypeDef::Flags(uint32_t f) {
  flags |= f;
  return *this;
}
LnkTypeDef& LnkTypeDef::TypeId(uint32_t id) {
  typeId = id;
  return *this;
}
LnkTypeDef& LnkTypeDef::Comment(const std::string& text) {
  comment = text;
  return *this;
}
LnkTypeDef& LnkTypeDef::Guid(const std::vector<uint8_t>& g) {
  guid = g;
  // Padded or cut to 16 bytes so the GUID section has a fixed size.
  guid.resize(16);
  flags |= 0x80;
  return *this;
}
LnkTypeDef& LnkTypeDef::Attribute(const std::string& n, const std::string& v) {
  attributes.emplace_back(n, v);
  flags |= 0x1000;
  return *this;
}
LnkTypeDef& LnkTypeDef::Enum(const std::string& n, int64_t v) {
  enums.emplace_back(n, v);
  flags |= 0x2000;
  return *this;
}
LnkTypeDef& LnkTypeDef::Method(const LnkMethodDef& m) {
  methods.push_back(m);
  flags |= 0x800;
  return *this;
}
LnkTypeDef& LnkTypeDef::Property(const std::string& n, const std::string& type, uint32_t sz, uint32_t getSlot,
                                 uint32_t setSlot) {
  // A property becomes a getter "__get" + n returning the type and a setter "__set" + n with one
  // parameter of that type; unlike PropertyItem, it adds no member.
  LnkMethodDef get;
  get.name = "__get" + n;
  get.returnType = type;
  get.returnSize = sz;
  get.slot = getSlot;
  Method(get);
  LnkMethodDef set;
  set.name = "__set" + n;
  set.slot = setSlot;
  set.params.push_back({n, type, sz, 1, 0});
  return Method(set);
}
LnkTypeDef& LnkTypeDef::PropertyItem(const std::string& n, const std::string& type, uint32_t sz, int64_t getSlot,
                                     int64_t setSlot, uint32_t itemFlags) {
  // The item is also a member at offset 0 with flag 0x40 plus itemFlags. A negative slot leaves
  // that accessor out, so an item can have only a getter or only a setter.
  Member(n, type, 0, sz, 0x40 | itemFlags);
  if (getSlot >= 0) {
    LnkMethodDef get;
    get.name = "__get" + n;
    get.returnType = type;
    get.returnSize = sz;
    get.slot = static_cast<uint32_t>(getSlot);
    Method(get);
  }
  if (setSlot >= 0) {
    LnkMethodDef set;
    set.name = "__set" + n;
    set.slot = static_cast<uint32_t>(setSlot);
    set.params.push_back({n, type, sz, 1, 0});
    Method(set);
  }
  return *this;
}
LnkTypeDef& LnkTypeDef::InterfaceNumber(uint16_t number) {
  interfaceNumber = number;
  return *this;
}
std::vector<uint8_t> LnkTextParamGuid() {
  return {0x95, 0x19, 0x07, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1A};
}
LnkTypeDef& LnkTypeDef::DerefList(const std::vector<uint8_t>& bytes) {
  // Raw bytes, appended as the last section of the entry.
  derefList = bytes;
  flags |= 0x10000000;
  return *this;
}

// Type entry: length, 1, interface number in the upper 16 bits, 0, size, offset, type id, flags,
// u16 lengths of name, type name and comment, u16 dimension and member counts, and the three
// texts. Each dimension follows as lower bound (two's complement) and element count, then the
// nested members. Optional sections come in a fixed order: GUID, size zero bytes, methods,
// attributes, enum values, deref list.
std::vector<uint8_t> LnkTypeDef::Bytes() const {
  std::vector<uint8_t> b;
  U32(b, 0);
  U32(b, 1);
  U32(b, uint32_t(interfaceNumber) << 16);
  U32(b, 0);
  U32(b, size);
  U32(b, offset);
  U32(b, typeId);
  U32(b, flags);
  U16(b, static_cast<uint32_t>(name.size()));
  U16(b, static_cast<uint32_t>(typeName.size()));
  U16(b, static_cast<uint32_t>(comment.size()));
  U16(b, static_cast<uint32_t>(dims.size()));
  U16(b, static_cast<uint32_t>(members.size()));
  Text(b, name);
  Text(b, typeName);
  Text(b, comment);
  for (const auto& d : dims) {
    U32(b, static_cast<uint32_t>(d.first));
    U32(b, d.second);
  }
  for (const auto& m : members) {
    std::vector<uint8_t> mb = m.Bytes();
    b.insert(b.end(), mb.begin(), mb.end());
  }
  if ((flags & 0x80) != 0) b.insert(b.end(), guid.begin(), guid.end());
  // Flag 0x200 has no setter here; raised through Flags, it adds size zero bytes.
  if ((flags & 0x200) != 0) b.insert(b.end(), size, 0);
  if ((flags & 0x800) != 0) {
    U16(b, static_cast<uint32_t>(methods.size()));
    for (const auto& m : methods) {
      std::vector<uint8_t> mb = MethodBytes(m);
      b.insert(b.end(), mb.begin(), mb.end());
    }
  }
  if ((flags & 0x1000) != 0) Attributes(b, attributes);
  if ((flags & 0x2000) != 0) {
    U16(b, static_cast<uint32_t>(enums.size()));
    for (const auto& e : enums) {
      U8(b, static_cast<uint32_t>(e.first.size()));
      Text(b, e.first);
      // Each enum value takes size bytes, low byte first, with bytes past the eighth zero. Value
      // -1 with size 2 writes FF FF; value 5 with size 4 writes 05 00 00 00.
      for (uint32_t i = 0; i < size; ++i) b.push_back(i < 8 ? static_cast<uint8_t>(uint64_t(e.second) >> (8 * i)) : 0);
    }
  }
  if ((flags & 0x10000000) != 0) b.insert(b.end(), derefList.begin(), derefList.end());
  SetU32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

LnkSymbolDef& LnkSymbolDef::Flags(uint32_t f) {
  flags |= f;
  return *this;
}
LnkSymbolDef& LnkSymbolDef::Comment(const std::string& text) {
  comment = text;
  return *this;
}
LnkSymbolDef& LnkSymbolDef::Guid(const std::vector<uint8_t>& g) {
  guid = g;
  guid.resize(16);
  flags |= 0x8;
  return *this;
}
LnkSymbolDef& LnkSymbolDef::Attribute(const std::string& n, const std::string& v) {
  attributes.emplace_back(n, v);
  flags |= 0x1000;
  return *this;
}
LnkSymbolDef& LnkSymbolDef::Extended(uint32_t f) {
  extended = true;
  extendedFlags = f;
  flags |= 0x8000;
  return *this;
}

// Symbol entry: length, group, offset, size, type id, flags, u16 lengths of name, type and
// comment, and the texts. Then come the GUID (bit 0x8 here, not 0x80 as in types), the attributes
// and the extended flags word.
std::vector<uint8_t> LnkSymbolDef::Bytes() const {
  std::vector<uint8_t> b;
  U32(b, 0);
  U32(b, group);
  U32(b, offset);
  U32(b, size);
  U32(b, typeId);
  U32(b, flags);
  U16(b, static_cast<uint32_t>(name.size()));
  U16(b, static_cast<uint32_t>(type.size()));
  U16(b, static_cast<uint32_t>(comment.size()));
  Text(b, name);
  Text(b, type);
  Text(b, comment);
  if ((flags & 0x8) != 0) b.insert(b.end(), guid.begin(), guid.end());
  if ((flags & 0x1000) != 0) Attributes(b, attributes);
  if ((flags & 0x8000) != 0) U32(b, extendedFlags);
  SetU32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

// The reference points into types and stays valid only until the next type is added, so its
// chained setters must run before another Type, Struct, Alias, Array or EnumType call.
LnkTypeDef& LnkTableBuilder::Type(const std::string& name, uint32_t size) {
  LnkTypeDef t;
  t.name = name;
  t.size = size;
  types.push_back(t);
  return types.back();
}
LnkTypeDef& LnkTableBuilder::Struct(const std::string& name, uint32_t size) { return Type(name, size); }
// An alias records its base in typeName and takes the base's id from LnkTypeIdOf; Array and
// EnumType build on it.
LnkTypeDef& LnkTableBuilder::Alias(const std::string& name, const std::string& of, uint32_t size) {
  LnkTypeDef& t = Type(name, size);
  t.typeName = of;
  t.typeId = LnkTypeIdOf(of);
  return t;
}
LnkTypeDef& LnkTableBuilder::Array(const std::string& name, const std::string& element, uint32_t size,
                                   const std::vector<std::pair<int32_t, uint32_t>>& dims) {
  LnkTypeDef& t = Alias(name, element, size);
  t.dims = dims;
  return t;
}
LnkTypeDef& LnkTableBuilder::EnumType(const std::string& name, const std::string& base, uint32_t size) {
  return Alias(name, base, size);
}
// As with Type, the returned reference is valid only until the next symbol is added.
LnkSymbolDef& LnkTableBuilder::Symbol(const std::string& name, const std::string& type, uint32_t group,
                                      uint32_t offset, uint32_t size) {
  LnkSymbolDef s;
  s.name = name;
  s.type = type;
  s.group = group;
  s.offset = offset;
  s.size = size;
  s.typeId = LnkTypeIdOf(type);
  symbols.push_back(s);
  return symbols.back();
}
LnkSymbolDef& LnkTableBuilder::BitSymbol(const std::string& name, uint32_t group, uint32_t bitOffset, uint32_t bits) {
  // The symbol's type is BOOL with flag 0x2; offset and size are written as the bit values given.
  return Symbol(name, "BOOL", group, bitOffset, bits).Flags(0x2);
}

// Entries are concatenated with no padding or count; each entry's leading length lets a reader
// step to the next.
std::vector<uint8_t> LnkTableBuilder::SymbolTable() const {
  std::vector<uint8_t> b;
  for (const auto& s : symbols) {
    std::vector<uint8_t> sb = s.Bytes();
    b.insert(b.end(), sb.begin(), sb.end());
  }
  return b;
}
std::vector<uint8_t> LnkTableBuilder::TypeTable() const {
  std::vector<uint8_t> b;
  for (const auto& t : types) {
    std::vector<uint8_t> tb = t.Bytes();
    b.insert(b.end(), tb.begin(), tb.end());
  }
  return b;
}

// Header: u8 3, u8 0, u16 64, symbol count and bytes, type count and bytes, dynamic, 0, flags.
// These 32 bytes are zero-padded to the 64 that its third field gives, and the tables follow.
std::vector<uint8_t> LnkTableBuilder::Download2(uint32_t flags, uint32_t dynamic) const {
  const std::vector<uint8_t> s = SymbolTable(), t = TypeTable();
  std::vector<uint8_t> b;
  U8(b, 3);
  U8(b, 0);
  U16(b, 64);
  U32(b, static_cast<uint32_t>(symbols.size()));
  U32(b, static_cast<uint32_t>(s.size()));
  U32(b, static_cast<uint32_t>(types.size()));
  U32(b, static_cast<uint32_t>(t.size()));
  U32(b, dynamic);
  U32(b, 0);
  U32(b, flags);
  b.resize(64, 0);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// Six words (counts, byte sizes, dynamic, flags) with no version field or padding, then the symbol
// table, the type table and any extension bytes.
std::vector<uint8_t> LnkTableBuilder::Download(uint32_t flags, uint32_t dynamic,
                                               const std::vector<uint8_t>& extension) const {
  const std::vector<uint8_t> s = SymbolTable(), t = TypeTable();
  std::vector<uint8_t> b;
  U32(b, static_cast<uint32_t>(symbols.size()));
  U32(b, static_cast<uint32_t>(s.size()));
  U32(b, static_cast<uint32_t>(types.size()));
  U32(b, static_cast<uint32_t>(t.size()));
  U32(b, dynamic);
  U32(b, flags);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), extension.begin(), extension.end());
  return b;
}

}  // namespace dztest
