// The module's narrow string with an 8-byte inline buffer, and a growable vector
// of them. Memory comes from the runtime allocator; when it runs out, or a position
// lies beyond the end of the text, the runtime's non-continuable exception is raised
// (RaiseException), as every container of the module does. A raise happens before
// anything is changed.
#pragma once
#include <cstddef>
#include <cstdint>

class InlineString {
 public:
  static constexpr uint64_t kInlineSize = 8;

  InlineString();  // empty, inline
  explicit InlineString(const char* text);
  InlineString(const char* text, uint64_t length);
  InlineString(const InlineString& other);
  InlineString(InlineString&& other) noexcept;
  ~InlineString();
  InlineString& operator=(const InlineString& other);
  InlineString& operator=(InlineString&& other) noexcept;

  // Empty with room for n characters: a heap block of n + 1 bytes from 8 characters
  // up, else the inline buffer.
  // Kept because the string type's interface names it; nothing in the module calls it.
  static InlineString Reserved(uint64_t n);
  // A new string: s followed by the zero-terminated text.
  // Kept because the string type's interface names it; nothing in the module calls it.
  static InlineString Concat(const InlineString& s, const char* text);

  // Replaces the text with length bytes (which may lie in this string's own text);
  // a null pointer changes nothing.
  void Assign(const char* text, uint64_t length);
  // Replaces count characters at position (count clipped to the end) by length
  // bytes; count 0 inserts, position Length() appends; a position beyond the end
  // raises MX_EXC_OUT_OF_RANGE; a null pointer changes nothing.
  // Kept because the string type's interface names them; nothing in the module calls them.
  void Replace(uint64_t position, uint64_t count, const char* text, uint64_t length);
  void Append(const char* text, uint64_t length) { Replace(Length(), 0, text, length); }

  const char* CStr() const { return m_pText; }
  char* Data() { return m_pText; }
  uint64_t Size() const { return m_nSize; }  // characters + 1
  uint64_t Length() const { return m_nSize - 1; }
  uint64_t Capacity() const { return m_nCapacity; }
  bool IsInline() const { return m_pText == m_inline; }

 private:
  void Release();
  char* m_pText;
  uint64_t m_nSize;
  uint64_t m_nCapacity;
  char m_inline[kInlineSize];
};

class InlineStringVector {
 public:
  InlineStringVector() = default;
  // Kept because the string type's interface names them (the copy and move constructors,
  // EmplaceBack, PushBack, Reserve, Resize and Truncate); nothing in the module calls them.
  InlineStringVector(const InlineStringVector& other);
  InlineStringVector(InlineStringVector&& other) noexcept;
  ~InlineStringVector() { Clear(); }
  InlineStringVector& operator=(const InlineStringVector&) = delete;

  // Appends by move; when full the block grows to max(size + 1, 2 x capacity).
  void EmplaceBack(InlineString&& s);
  void PushBack(const char* text) { EmplaceBack(InlineString(text)); }
  // Grows the block to n elements; no change when n is not above the capacity.
  void Reserve(uint64_t n);
  // Shrinks (destroying the strings past n) or grows with copies of value, the block
  // growing to max(n, 2 x capacity) when n exceeds the capacity.
  void Resize(uint64_t n, const InlineString& value);
  void Truncate(uint64_t n);
  void Clear();  // destroys all strings and frees the block

  uint64_t Size() const { return m_nSize; }
  uint64_t Capacity() const { return m_nCapacity; }
  InlineString& operator[](uint64_t i) { return m_pElements[i]; }
  const InlineString& operator[](uint64_t i) const { return m_pElements[i]; }

 private:
  void Grow(uint64_t capacity);
  InlineString* m_pElements = nullptr;
  uint64_t m_nSize = 0;
  uint64_t m_nCapacity = 0;
};
