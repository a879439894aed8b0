// The runtime's JSON reader object (class MxClsids::JsonReader, interface
// IJsonSaxReader): parses one JSON text and drives a SAX-style handler event by event.
// Outside text is checked whole: invalid JSON, invalid UTF-8, a text that is empty or
// has anything but blanks after the document, and anything beyond the reader's limits
// are refused; NaN and infinities are not JSON and are refused too.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxClsids {
constexpr MxGuid JsonReader = MxGuid{0x9C35565F, 0xB318, 0x42BF, {0xB4, 0x79, 0x60, 0x59, 0x8D, 0x7A, 0x32, 0xEF}};
}  // namespace MxClsids

namespace MxIids {
constexpr MxGuid JsonReader = MxGuid{0x9EFCAAA8, 0x556F, 0x4B69, {0xAB, 0x9F, 0x29, 0x67, 0xB7, 0xF9, 0xDF, 0xC6}};
constexpr MxGuid JsonSaxHandler = MxGuid{0xB411CB8F, 0x7FBD, 0x4F3E, {0x87, 0x25, 0xC9, 0x29, 0xD5, 0xB5, 0x2A, 0xBE}};
}  // namespace MxIids

// The handler the reader drives. Every operation answers 0 to go on; anything else
// stops the parse (the reader then answers as described at Parse). Texts are
// NUL-terminated, valid UTF-8 (they may hold an escaped NUL: use the length) and valid
// during the call only. A non-negative integer comes as Uint when it fits 32 bits,
// else as Uint64; a negative one as Int when it fits 32 bits, else as Int64; any other
// number (fraction, exponent, beyond 64 bits) as Double, or every number as RawNumber
// text when the parse asks for kJsonReadNumbersAsText.
struct IJsonSaxHandler : IMxBase {
  virtual MxResult StartObject() = 0;
  virtual MxResult EndObject() = 0;
  virtual MxResult StartArray() = 0;
  virtual MxResult EndArray() = 0;
  virtual MxResult Key(const char* text, uint32_t length) = 0;
  virtual MxResult String(const char* text, uint32_t length) = 0;
  virtual MxResult Int(int32_t value) = 0;
  virtual MxResult Uint(uint32_t value) = 0;
  virtual MxResult Int64(int64_t value) = 0;
  virtual MxResult Uint64(uint64_t value) = 0;
  virtual MxResult Double(double value) = 0;
  virtual MxResult Bool(bool value) = 0;
  virtual MxResult Null() = 0;
  virtual MxResult RawNumber(const char* text, uint32_t length) = 0;
};

// Flags of a parse.
constexpr uint32_t kJsonReadNumbersAsText = 0x1;  // every number through RawNumber

// Limits of the texts a reader takes (SetLimits; each 1 or more).
struct MxJsonReaderLimits {
  uint32_t maxDepth;         // nested objects and arrays; default 32, at most 256
  uint32_t maxKeyLength;     // bytes of a key; default 255
  uint32_t maxStringLength;  // bytes of a string value; default 65535
  uint32_t maxItems;         // members of one object or elements of one array; default 65535
};

// Why the last parse ended (GetLastError).
enum class MxJsonReadError : uint32_t {
  None = 0,
  Syntax = 1,         // not JSON (also NaN, Infinity, a bad escape, a lone high surrogate)
  Encoding = 2,       // not valid UTF-8 (also a lone low surrogate escaped as \udc00)
  Empty = 3,          // no document
  Trailing = 4,       // more than blanks after the document (also a NUL inside the text)
  Depth = 5,          // nested deeper than maxDepth
  KeyLength = 6,      // a key longer than maxKeyLength
  StringLength = 7,   // a string longer than maxStringLength
  Items = 8,          // an object or array with more than maxItems entries
  Stopped = 9,        // the handler answered non-zero
  NoMemory = 10,
  Busy = 11,          // a parse of this reader was under way
};
struct MxJsonReaderStatus {
  MxJsonReadError error;
  uint32_t offset;         // byte offset in the text where it ended
  MxResult handlerResult;  // the handler's answer when it stopped the parse
};

// Reader interface ({9EFCAAA8}). One parse at a time per reader object.
struct IJsonSaxReader : IMxBase {
  // Parses length bytes of text (no NUL needed) and leaves the text unchanged.
  // Results: 0 the whole document was read; the handler's answer when it stopped the
  // parse with a negative one, 0x9811071F when it stopped it with a positive one;
  // 0x98110706 refused text (GetLastError says why); 0x9811070A no memory;
  // 0x80004003 null handler or text; 0x98110708 another parse under way.
  virtual MxResult Parse(IJsonSaxHandler* handler, const char* text, uint32_t length,
                         uint32_t flags) = 0;
  // The same in place: text[length] must be NUL (0x9811070B otherwise); the text is
  // changed (strings are unescaped and terminated where they stand).
  virtual MxResult ParseInSitu(IJsonSaxHandler* handler, char* text, uint32_t length,
                               uint32_t flags) = 0;
  // Replaces the limits; a zero field or a depth above 256: 0x9811070B.
  virtual MxResult SetLimits(const MxJsonReaderLimits* limits) = 0;
  virtual MxResult GetLastError(MxJsonReaderStatus* status) = 0;
};
