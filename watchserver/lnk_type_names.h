// Names derived from an installed table: the set of type names a type refers to, and
// the path text and type name of the item at an address.
#pragma once
#include <cstdint>

#include "security/inline_string.h"
#include "watchserver/lnk_symbol_data.h"

// Type names ordered byte-wise (the common length as unsigned bytes, then the shorter
// first), without duplicates: a left-leaning red-black tree. Each node keeps its own
// copy of the name and the data-type entry of that name. Running out of memory raises
// the runtime's non-continuable exception.
class CLnkTypeNameSet {
 public:
  struct Node {
    InlineString name;
    const LnkDataTypeEntry* type;
    Node* left;
    Node* right;
    bool red;
  };
  CLnkTypeNameSet() = default;
  ~CLnkTypeNameSet();
  CLnkTypeNameSet(const CLnkTypeNameSet&) = delete;
  CLnkTypeNameSet& operator=(const CLnkTypeNameSet&) = delete;

  bool Contains(const char* name, uint64_t length) const;
  // False when the name is there already.
  bool Insert(const char* name, uint64_t length, const LnkDataTypeEntry* type);
  uint32_t Count() const { return m_count; }
  // In order: the least name, then the next greater one; null past the last.
  const Node* First() const;
  const Node* Next(const Node* node) const;

 private:
  Node* Insert(Node* h, const char* name, uint64_t length, const LnkDataTypeEntry* type, bool* added);
  Node* m_root = nullptr;
  uint32_t m_count = 0;
};

// The names of the types that `typeName` refers to (its own type name, its members'
// type names, and so on down), each with its NUL, then one more NUL. Without the
// all-types flag a type without a type name and without members of its own is left
// out; a name without a data type is never listed, the named type itself neither.
// *size in: the room of buffer; out: the bytes needed. A null buffer only reports the
// size; a short one gives 0x705; an unknown type 0x710.
LnkError LnkCollectTypeNames(const CLnkSymbolData* data, const char* typeName, bool allTypes, uint32_t* count,
                             uint32_t* size, char* buffer);

// Path text of the item at [offset, offset + size) inside `type` (members ".name",
// indices "[i,j]" or a run "[a-b]" of the last dimension), appended at buffer[*length];
// offsets and sizes count bits in bit mode (except inside bit types). False when
// nothing matches or the text does not fit (a NUL always fits behind it).
bool LnkGetSubItemPath(const CLnkSymbolData* data, const LnkDataTypeEntry* type, uint64_t offset, uint64_t size,
                       bool bits, char* buffer, uint32_t bufferSize, uint32_t* length);
// The path text of the item at (group, offset, size): the first symbol of the index
// of that group (0: any) whose range holds the offset, then the members and indices
// inside it. The text length, 0 when nothing matches or the buffer is too small.
uint32_t LnkGetSymbolNameByAddress(const CLnkSymbolData* data, uint32_t group, uint32_t offset, uint32_t size,
                                   char* buffer, uint32_t bufferSize);
// The name of the data type of the item at (group, offset, size). *size in: the room
// of buffer, out: name length + 1. 0x70C no such type, 0x705 the room not larger
// than the name.
LnkError LnkGetTypeNameByAddress(const CLnkSymbolData* data, uint32_t group, uint32_t offset, uint32_t itemSize,
                                 uint32_t* size, char* buffer);
