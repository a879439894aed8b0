// Notification methods of a symbol path: "#First(hex)#Second(hex)". The first method
// gives the sample of a notification, the second (optional) a value whose change
// triggers it. Each takes its argument bytes as input.
#pragma once
#include <cstddef>
#include <cstdint>

// Owned by the dynamic entry (flag 0x800); freed when the entry goes back to its pool.
struct LnkNotifyMethods {
  const uint8_t* first;
  const uint8_t* second;  // null when the path names one method only
  uint32_t firstArgLength;
  uint32_t secondArgLength;
  // The first method's argument bytes, then the second's.
  const uint8_t* FirstArgs() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  const uint8_t* SecondArgs() const { return FirstArgs() + firstArgLength; }
};

// Where the parts of a method pair lie in a path text (hex texts without parentheses).
struct LnkNotifyPairText {
  const char* first;
  size_t firstLength;
  const char* firstHex;
  size_t firstHexLength;
  const char* second;  // null without a second method
  size_t secondLength;
  const char* secondHex;
  size_t secondHexLength;
};

// Splits text (behind the '#' of a method) into a method pair: First, optionally
// "(" hex ")", optionally "#" Second with its own optional "(" hex ")". The hex texts
// are an even number (at least 2) of hex digits. False when the text is not such a
// pair or is a plain method name.
bool LnkSplitNotifyPair(const char* text, size_t length, LnkNotifyPairText* out);

// A record for the pair (argument bytes decoded); null when memory runs out.
LnkNotifyMethods* LnkNewNotifyMethods(const uint8_t* first, const uint8_t* second, const LnkNotifyPairText& text);
void LnkFreeNotifyMethods(LnkNotifyMethods* record);
// The path text behind the object: "#First(hex)#Second(hex)" (lower-case hex, "()"
// parts only for arguments). Its length, 0 when it does not fit `size` with a NUL.
size_t LnkNotifyMethodsText(const LnkNotifyMethods* record, const char* interfaceName, size_t interfaceLength,
                            char* buffer, size_t size);
