// Test helper: builds real symbol download blocks of the device-messaging symbol
// service (symbol entries, data-type entries with members, arrays, enums, attributes,
// methods and properties) from a readable description:
//
//   LnkTableBuilder t;
//   t.Struct("ST_Point", 8).Member("x", "DINT", 0, 4).BitMember("ok", "BOOL", 48, 1);
//   t.Array("ARR_INT", "INT", 20, {{1, 10}});
//   t.Symbol("MAIN.point", "ST_Point", 0x4020, 8, 8);
//   std::vector<uint8_t> block = t.Download2();   // index group 0xF01C
//
// Record layouts are those of the protocol; the helper checks nothing.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dztest {

// Data type id of a plain type name (65 for any other name).
uint32_t LnkTypeIdOf(const std::string& typeName);

struct LnkParamDef {
  LnkParamDef() = default;
  LnkParamDef(std::string n, std::string t, uint32_t s, uint32_t f = 1, uint16_t count = 0, uint32_t element = 0,
              std::vector<uint8_t> g = {})
      : name(std::move(n)), type(std::move(t)), size(s), flags(f), countParam(count), elementSize(element),
        guid(std::move(g)) {}
  std::string name;
  std::string type;
  uint32_t size = 0;
  uint32_t flags = 1;  // 0x1 input, 0x2 output, 0x4 count from another parameter
  uint16_t countParam = 0;
  uint32_t elementSize = 0;  // element size of an array parameter (0: the size)
  std::vector<uint8_t> guid;  // type GUID (16 bytes; empty: zeros)
};

// Type GUID of a zero-terminated text parameter (its size is what the caller sends).
std::vector<uint8_t> LnkTextParamGuid();

struct LnkMethodDef {
  std::string name;
  std::string returnType;  // empty: no return value
  uint32_t returnSize = 0;
  uint32_t slot = 0;
  uint32_t callFlags = 0;
  std::vector<LnkParamDef> params;
};

class LnkTypeDef {
 public:
  LnkTypeDef& Member(const std::string& name, const std::string& type, uint32_t offset, uint32_t size,
                     uint32_t flags = 0);
  // Offset and size count bits (sub-item flag 0x20).
  LnkTypeDef& BitMember(const std::string& name, const std::string& type, uint32_t bitOffset, uint32_t bits);
  // An attribute of the member added last.
  LnkTypeDef& MemberAttribute(const std::string& name, const std::string& value);
  LnkTypeDef& Dimension(int32_t lowerBound, uint32_t elementCount);
  LnkTypeDef& Flags(uint32_t flags);
  LnkTypeDef& TypeId(uint32_t id);
  LnkTypeDef& Comment(const std::string& text);
  LnkTypeDef& Guid(const std::vector<uint8_t>& guid);
  LnkTypeDef& Attribute(const std::string& name, const std::string& value);
  LnkTypeDef& Enum(const std::string& name, int64_t value);
  LnkTypeDef& Method(const LnkMethodDef& method);
  // A property: getter "__get<name>" and setter "__set<name>" of the value type.
  LnkTypeDef& Property(const std::string& name, const std::string& type, uint32_t size, uint32_t getSlot,
                       uint32_t setSlot);
  // A property as a sub-item (flag 0x40, plus `itemFlags`) with its getter and setter
  // (a slot of -1 leaves that accessor out).
  LnkTypeDef& PropertyItem(const std::string& name, const std::string& type, uint32_t size, int64_t getSlot,
                           int64_t setSlot, uint32_t itemFlags = 0);
  // The 16-bit interface number of an interface type (the word at offset 10).
  LnkTypeDef& InterfaceNumber(uint16_t number);
  // Raw bytes of the dereference copy list (flag 0x10000000 is set).
  LnkTypeDef& DerefList(const std::vector<uint8_t>& bytes);

  std::vector<uint8_t> Bytes() const;

  std::string name;
  std::string typeName;
  uint32_t size = 0;
  uint32_t offset = 0;
  uint32_t typeId = 65;
  uint32_t flags = 0;
  uint16_t interfaceNumber = 0;
  std::string comment;
  std::vector<std::pair<int32_t, uint32_t>> dims;
  std::vector<LnkTypeDef> members;
  std::vector<uint8_t> guid;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::pair<std::string, int64_t>> enums;
  std::vector<LnkMethodDef> methods;
  std::vector<uint8_t> derefList;
};

class LnkSymbolDef {
 public:
  LnkSymbolDef& Flags(uint32_t flags);
  LnkSymbolDef& Comment(const std::string& text);
  LnkSymbolDef& Guid(const std::vector<uint8_t>& guid);
  LnkSymbolDef& Attribute(const std::string& name, const std::string& value);
  LnkSymbolDef& Extended(uint32_t flags);
  std::vector<uint8_t> Bytes() const;

  std::string name;
  std::string type;
  uint32_t group = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t typeId = 65;
  uint32_t flags = 0;
  std::string comment;
  std::vector<uint8_t> guid;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool extended = false;
  uint32_t extendedFlags = 0;
};

class LnkTableBuilder {
 public:
  // A structure (add members), an alias (another type's name), an array of an element
  // type, an enumeration over a base type, any other named type (pointers, ...).
  LnkTypeDef& Struct(const std::string& name, uint32_t size);
  LnkTypeDef& Alias(const std::string& name, const std::string& of, uint32_t size);
  LnkTypeDef& Array(const std::string& name, const std::string& element, uint32_t size,
                    const std::vector<std::pair<int32_t, uint32_t>>& dims);
  LnkTypeDef& EnumType(const std::string& name, const std::string& base, uint32_t size);
  LnkTypeDef& Type(const std::string& name, uint32_t size);
  LnkSymbolDef& Symbol(const std::string& name, const std::string& type, uint32_t group, uint32_t offset,
                       uint32_t size);
  // A bit symbol (symbol flag 0x2): bit offset and bit count.
  LnkSymbolDef& BitSymbol(const std::string& name, uint32_t group, uint32_t bitOffset, uint32_t bits);

  std::vector<uint8_t> SymbolTable() const;
  std::vector<uint8_t> TypeTable() const;
  // Index group 0xF01C: format 3, 64-byte header; `flags` is the header's flag word
  // (bit 0 online change), `dynamic` the dynamic symbol count.
  std::vector<uint8_t> Download2(uint32_t flags = 0, uint32_t dynamic = 0) const;
  // Index group 0xF00D: 24-byte header, then the tables and `extension`.
  std::vector<uint8_t> Download(uint32_t flags = 0, uint32_t dynamic = 0,
                                const std::vector<uint8_t>& extension = {}) const;

  std::vector<LnkTypeDef> types;
  std::vector<LnkSymbolDef> symbols;
};

}  // namespace dztest
