// The constructs of a symbol path behind its static symbol, one function each: a
// reference followed, a method or property, a pointer dereference ('^'), a member
// ('.'), indices into an any-size array, indices into an array with its per-element
// selection ("[T]"). The parser walks the text once and keeps what the path reached:
// the place of the data, the links it went through (pointers, references, property
// objects) and what the entries of the path need; CLnkWatchServerR0::ParseSymbolPath
// turns that into dynamic entries.
//
// Parsing is bounded: at most 64 constructs, 8 links and 4 dimensions; every offset
// and size is computed in 64 bits and checked against the type it lies in.
#pragma once
#include <cstddef>
#include <cstdint>

#include "watchserver/lnk_symbol_data.h"
#include "watchserver/lnk_symbol_methods.h"

constexpr size_t kLnkPathRedirectSize = 256;

// What a failed path leaves behind: the message to log (its '%s' the path text, or
// `arg` when set) and the text of an owner redirect.
struct LnkPathFault {
  const char* text;
  const char* arg;
  size_t argLength;
  char redirect[kLnkPathRedirectSize];
  size_t redirectLength;
};

// The data the path stands on.
struct LnkPathPlace {
  uint32_t group;
  uint64_t offset;  // bytes, or bits in bit form
  uint64_t size;    // bytes, or bits in bit form
  bool bits;
  const LnkDataTypeEntry* type;
  const char* typeName;
  size_t typeNameLength;
  // The members named in this level (see LnkDynSymbolArrayEntry::subItemIndex).
  uint64_t subMultiplier;
  uint64_t subIndex;
  bool subLost;  // the multiplier passed 64 bits
};

// A link the path went through: a pointer, a reference, or a property whose getter
// answers the object the rest of the path lies in.
struct LnkPathLink {
  uint32_t flags;
  uint32_t group;
  uint64_t offset;
  const LnkDataTypeEntry* pointed;
  const char* pointedName;
  size_t pointedNameLength;
  const uint8_t* method;
  const uint8_t* setter;
  const LnkDataTypeEntry* interfaceType;
  uint32_t size;
  // A pointer to an any-size array: where its lengths lie beside the pointer, and the
  // indices and element size of the array reached through it.
  uint32_t anyOpen;
  int32_t lengthDelta;
  uint32_t lengthSize;
  uint32_t anyIndex[3];
  uint32_t anyElementSize;
  uint64_t subMultiplier;
  uint64_t subIndex;
};

// A type override "<T>" at text[*at] (text[*at] == '<'): the table's type T, *at moved
// behind '>'; null when T is empty, unclosed or not a type of the table.
const LnkDataTypeEntry* LnkReadTypeOverride(const CLnkSymbolData* data, const char* text, size_t length, size_t* at);
// Whether a type name, after the types that only rename another one, begins with
// "REFERENCE TO ".
bool LnkIsReferenceType(const CLnkSymbolData* data, const char* name, size_t length);

class CLnkPathParser {
 public:
  static constexpr int kMaxLinks = 8;

  CLnkPathParser(const CLnkSymbolData* data, const LnkSymbolEntry* symbol, const LnkDataTypeEntry* explicitType,
                 const char* rest, size_t length, LnkPathFault* fault);
  CLnkPathParser(const CLnkPathParser&) = delete;
  CLnkPathParser& operator=(const CLnkPathParser&) = delete;

  // Walks the whole rest of the path; an error number (its message in the fault).
  LnkError Parse();

  // ---- what the path reached ----
  const LnkPathPlace& Place() const { return m_place; }
  int LinkCount() const { return m_linkCount; }
  const LnkPathLink& Link(int i) const { return m_links[i]; }
  uint32_t DataFlags() const { return m_dataFlags; }
  uint32_t DerefSourceSize() const { return m_derefSource; }
  // A per-element selection: its element count (0: none) and element word; whether
  // the path went on behind it.
  uint32_t SelectCount() const { return m_selectCount; }
  uint32_t SelectWord() const { return m_selectWord; }
  bool SelectedPart() const { return m_selectedPart; }
  // A method or property that ends the path.
  bool EndsInAccessor() const { return m_endsInAccessor; }
  const LnkAccessorPath& Accessor() const { return m_accessor; }
  // The last construct was an array index (for the message of an empty pool).
  bool LastWasArray() const { return m_lastWasArray; }
  LnkError Fail(LnkError error, const char* text, const char* arg = nullptr, size_t argLength = 0);

 private:
  LnkError Reference();
  LnkError Accessor(char c, uint32_t objectFlags);
  LnkError AccessorLink();
  const LnkPathLink* PushAccessorLink(const LnkDataTypeEntry* pointed, const char* name, size_t length);
  LnkError Pointer();
  LnkError DerefOf();
  LnkError Member();
  LnkError AnySizeIndices();
  LnkError Indices();
  LnkError Selection(const LnkDataTypeEntry* array);
  // A link to the data behind a pointer or reference of the current type.
  LnkError Dereference(uint32_t innerGroup, const char* prefix);
  LnkError AnySizeLink(LnkPathLink& link, const LnkDataTypeEntry* sibling);
  // An optional <T> behind a pointer or reference (override kind 2 or 3).
  LnkError TakeOverride(uint32_t kind);
  // A construct that does not parse: the caller reports 0x710; behind a member or a
  // property the member's own resolution fails with its message.
  LnkError NotFound();
  LnkPathLink* PushLink();
  void AddSubItem(const LnkDataTypeEntry* parent, const LnkDataTypeEntry* item);
  // The name of the current type after the types that only rename another one.
  void EffectiveName(const char** name, size_t* length) const;
  bool InAnySizeArray() const;

  const CLnkSymbolData* m_data;
  const char* m_rest;
  size_t m_length;
  LnkPathFault* m_fault;
  size_t m_at = 0;
  LnkPathPlace m_place{};
  LnkPathLink m_links[kMaxLinks];
  int m_linkCount = 0;
  uint32_t m_dataFlags = 0;
  uint32_t m_derefSource = 0;
  uint32_t m_selectCount = 0;
  uint32_t m_selectWord = 0;
  bool m_selectedPart = false;
  // Flags of the item the path stands on (0x8: its place holds a pointer to the
  // object; 0x400: an interface pointer).
  uint32_t m_itemFlags = 0;
  LnkAccessorPath m_accessor{};
  bool m_endsInAccessor = false;
  bool m_accessorRequired = false;
  // The member the path stands on and the type it belongs to (for any-size pointers),
  // and the pointer link whose any-size array the path is in (-1: none).
  const LnkDataTypeEntry* m_member = nullptr;
  const LnkDataTypeEntry* m_memberParent = nullptr;
  int m_anyLink = -1;
  bool m_anyIndexed = false;
  // The item the path stands on is a reference (symbol flag 0x4, member item flag
  // 0x4): whatever follows, and a path that ends there, reaches the referenced data.
  bool m_referenceItem = false;
  bool m_behindMember = false;
  bool m_lastWasArray = false;
};
