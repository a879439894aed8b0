// Methods and properties inside symbol paths: "#Method" and ".Property", each with an
// optional type override <T> and interface override <<I>> in front of the name.
#pragma once
#include <cstddef>
#include <cstdint>

#include "watchserver/lnk_notify_methods.h"
#include "watchserver/lnk_symbol_data.h"

struct LnkAccessorPath {
  const uint8_t* method;                    // the method, or the property's getter
  const uint8_t* setter;                    // the property's setter
  const LnkDataTypeEntry* interfaceType;    // <<I>>
  const LnkDataTypeEntry* objectType;       // the type the accessor belongs to (after <T>)
  const LnkDataTypeEntry* item;             // a property's sub-item
  uint32_t flags;                           // flags of the dynamic entry
  // Notification methods (flag 0x800): `method` the first, `second` the second.
  const uint8_t* second;
  LnkNotifyPairText pair;
  size_t consumed;                          // characters of the construct
  // A failure's message (its '%s' the path, or faultArg when set), null for none.
  const char* fault;
  const char* faultArg;
  size_t faultArgLength;
};

// Whether text (beginning with '.') names a property of the type (a sub-item with
// flag 0x40) or starts with an override, which only properties take.
bool LnkIsPropertyAhead(const LnkDataTypeEntry* type, const char* text, size_t length);

// A method ('#') or property ('.') construct at text[0] on an object of the type;
// `itemFlags` are the flags of the item the object is (flag 0x8: the place holds a
// pointer to the object), `atMember` whether that item is a member. An error number (0x701 a property without accessors, 0x70A
// notification methods not found, 0x710 anything else not found, a method name with
// more path behind it).
LnkError LnkParseAccessor(const CLnkSymbolData* data, const LnkDataTypeEntry* type, uint32_t itemFlags, bool atMember,
                          const char* text, size_t length, LnkAccessorPath* out);

struct LnkDynSymbolArrayEntry;
// The type that describes a method or property entry to a client: a property's
// getter's type, a method's interface; null when there is none.
const LnkDataTypeEntry* LnkAccessorType(const CLnkSymbolData* data, const LnkDynSymbolArrayEntry* entry);
// The path text of a method or property entry behind its object: "#" or ".", "<<I>>"
// for an interface, the name. Its length, 0 when it does not fit.
size_t LnkAccessorText(const LnkDynSymbolArrayEntry* entry, char* buffer, size_t size);
