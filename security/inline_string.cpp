/*
 * Implements a narrow string that keeps up to seven characters and the terminator in its own
 * 8-byte buffer and moves to a runtime heap block beyond that, plus a growable vector of such
 * strings. m_pText points either at m_inline or at a heap block of m_nCapacity bytes, and m_nSize
 * counts the terminator, so an empty string has size 1 and length 0. Every edit goes through
 * Replace, which either rebuilds into a fresh buffer or edits in place. The vector grows by
 * move-constructing its strings into a new block and destroying the old ones. Failed allocation
 * raises MX_EXC_NO_MEMORY.
 */
#include "security/inline_string.h"

#include <cstring>
#include <new>
#include <utility>

#include "module/base/module_globals.h"
#include "os/mx_os.h"

namespace {

char* AllocText(uint64_t bytes) {
  // Sizes above half the address range are refused before the cast to size_t, so a 64-bit count
  // can never be cut down into a small allocation.
  if (bytes > SIZE_MAX / 2) RaiseException(MX_EXC_NO_MEMORY);
  void* p = MxMemAllocate(static_cast<size_t>(bytes), nullptr, 0);
  if (p == nullptr) RaiseException(MX_EXC_NO_MEMORY);
  return static_cast<char*>(p);
}

uint64_t AddChecked(uint64_t a, uint64_t b) {
  uint64_t r;
  // A sum that wraps is treated like an exhausted heap, so no caller goes on with a truncated
  // size.
  if (__builtin_add_overflow(a, b, &r)) RaiseException(MX_EXC_NO_MEMORY);
  return r;
}

}  // namespace

InlineString::InlineString() : m_pText(m_inline), m_nSize(1), m_nCapacity(kInlineSize) { m_inline[0] = 0; }

InlineString::InlineString(const char* text) : InlineString() {
  if (text != nullptr) Assign(text, std::strlen(text));
}

InlineString::InlineString(const char* text, uint64_t length) : InlineString() { Assign(text, length); }

InlineString::InlineString(const InlineString& other) : InlineString() { Assign(other.m_pText, other.Length()); }

// The delegation to the default constructor gives the move assignment a valid inline state, which
// its Release then discards.
InlineString::InlineString(InlineString&& other) noexcept : InlineString() { *this = std::move(other); }

InlineString::~InlineString() { Release(); }

// Returns the object to the empty inline state, so it stays usable after a move or a rebuild.
void InlineString::Release() {
  if (m_pText != m_inline) MxMemFree(m_pText);
  m_pText = m_inline;
  m_nCapacity = kInlineSize;
  m_nSize = 1;
  m_inline[0] = 0;
}

InlineString& InlineString::operator=(const InlineString& other) {
  if (this != &other) Assign(other.m_pText, other.Length());
  return *this;
}

InlineString& InlineString::operator=(InlineString&& other) noexcept {
  if (this == &other) return *this;
  Release();
  // All 8 inline bytes are copied whatever the length; m_pText keeps pointing at this object's own
  // buffer, set by Release.
  if (other.m_pText == other.m_inline) {
    std::memcpy(m_inline, other.m_inline, kInlineSize);  // inline text is copied
  } else {
    m_pText = other.m_pText;  // a heap block is taken over
    m_nCapacity = other.m_nCapacity;
    // The source is left as an empty inline string that owns nothing.
    other.m_pText = other.m_inline;
    other.m_nCapacity = kInlineSize;
  }
  m_nSize = other.m_nSize;
  other.m_nSize = 1;
  other.m_inline[0] = 0;
  return *this;
}

InlineString InlineString::Reserved(uint64_t n) {
  InlineString s;
  // n counts characters without the terminator: Reserved(7) stays inline (7 + 1 = 8 bytes), while
  // Reserved(8) takes a heap block of 9 bytes.
  if (n >= kInlineSize) {
    const uint64_t bytes = AddChecked(n, 1);
    s.m_pText = AllocText(bytes);
    s.m_pText[0] = 0;
    s.m_nCapacity = bytes;
  }
  return s;
}

InlineString InlineString::Concat(const InlineString& s, const char* text) {
  const uint64_t add = text != nullptr ? std::strlen(text) : 0;
  // Reserving the combined length lets Assign and Append write into out without a further
  // allocation.
  InlineString out = Reserved(AddChecked(s.Length(), add));
  out.Assign(s.m_pText, s.Length());
  if (add != 0) out.Append(text, add);
  return out;
}

void InlineString::Assign(const char* text, uint64_t length) {
  if (text == nullptr) return;
  Replace(0, Length(), text, length);
}

void InlineString::Replace(uint64_t position, uint64_t count, const char* text, uint64_t length) {
  if (position > Length()) RaiseException(MX_EXC_OUT_OF_RANGE);
  if (text == nullptr) return;
  // Example: with length 5, position 3 and count 10, count is clipped to 2.
  if (count > Length() - position) count = Length() - position;
  // Worked through for "hello" (size 6) with Replace(1, 3, "XY", 2): newSize = 6 - 3 + 2 = 5 and
  // tail = 5 - 1 - 3 = 1, which gives "hXYo".
  const uint64_t newSize = AddChecked(m_nSize - count, length);
  const uint64_t tail = Length() - position - count;  // characters after the replaced part
  // The capacity is tested, not the size, so a source anywhere inside the current block counts as
  // aliased.
  const bool aliased = text >= m_pText && text < m_pText + m_nCapacity;
  if (newSize > m_nCapacity || aliased) {
    // Built in a new block, so a source inside the old text stays intact.
    char* block = newSize > kInlineSize ? AllocText(newSize) : nullptr;
    char local[kInlineSize];
    char* dst = block != nullptr ? block : local;
    std::memcpy(dst, m_pText, position);
    std::memcpy(dst + position, text, length);
    // The tail is read from the old text before that text is freed.
    std::memcpy(dst + position + length, m_pText + position + count, tail);
    dst[newSize - 1] = 0;
    // The old block is freed only after all three copies, because text may point into it.
    if (m_pText != m_inline) MxMemFree(m_pText);
    if (block != nullptr) {
      m_pText = block;
      m_nCapacity = newSize;
    } else {
      std::memcpy(m_inline, local, newSize);
      m_pText = m_inline;
      m_nCapacity = kInlineSize;
    }
  } else {
    // memmove is needed because the tail and its new place may overlap. The tail moves before the
    // new bytes are written, so they never overwrite characters not yet moved.
    std::memmove(m_pText + position + length, m_pText + position + count, tail);
    std::memcpy(m_pText + position, text, length);
    // tail excludes the terminator, so it is written again at the new end.
    m_pText[newSize - 1] = 0;
  }
  m_nSize = newSize;
}

// ---- vector ---------------------------------------------------------------------------

InlineStringVector::InlineStringVector(const InlineStringVector& other) {
  // An empty source leaves the block null and the capacity 0.
  if (other.m_nSize == 0) return;
  Grow(other.m_nSize);
  for (uint64_t i = 0; i < other.m_nSize; ++i) {
    new (&m_pElements[i]) InlineString(other.m_pElements[i]);
    // The size grows after each construction, so it always counts exactly the strings that were
    // constructed.
    ++m_nSize;
  }
}

InlineStringVector::InlineStringVector(InlineStringVector&& other) noexcept
    : m_pElements(other.m_pElements), m_nSize(other.m_nSize), m_nCapacity(other.m_nCapacity) {
  other.m_pElements = nullptr;
  other.m_nSize = other.m_nCapacity = 0;
}

void InlineStringVector::Grow(uint64_t capacity) {
  uint64_t bytes;
  if (__builtin_mul_overflow(capacity, uint64_t{sizeof(InlineString)}, &bytes) || bytes > SIZE_MAX / 2)
    RaiseException(MX_EXC_NO_MEMORY);
  auto* block = static_cast<InlineString*>(MxMemAllocate(static_cast<size_t>(bytes), nullptr, 0));
  if (block == nullptr) RaiseException(MX_EXC_NO_MEMORY);
  for (uint64_t i = 0; i < m_nSize; ++i) {
    // Strings are moved rather than byte-copied, because an inline string's m_pText points into
    // its own object and would go stale at a new address.
    new (&block[i]) InlineString(std::move(m_pElements[i]));
    m_pElements[i].~InlineString();
  }
  MxMemFree(m_pElements);
  m_pElements = block;
  m_nCapacity = capacity;
}

void InlineStringVector::EmplaceBack(InlineString&& s) {
  if (m_nSize == m_nCapacity) {
    // Examples: full at capacity 0 grows to 1 (twice is 0, size + 1 is 1); full at capacity 4
    // grows to 8.
    const uint64_t twice = m_nCapacity * 2;
    Grow(twice > m_nSize + 1 ? twice : m_nSize + 1);
  }
  new (&m_pElements[m_nSize]) InlineString(std::move(s));
  ++m_nSize;
}

void InlineStringVector::Reserve(uint64_t n) {
  if (n > m_nCapacity) Grow(n);
}

void InlineStringVector::Resize(uint64_t n, const InlineString& value) {
  if (n <= m_nSize) {
    Truncate(n);
    return;
  }
  if (n > m_nCapacity) {
    // value may be one of ours: copy it before the block moves.
    InlineString copy(value);
    const uint64_t twice = m_nCapacity * 2;
    // Example: capacity 4 and n 10 grow to 10, because twice (8) is below n.
    Grow(twice > n ? twice : n);
    while (m_nSize < n) new (&m_pElements[m_nSize++]) InlineString(copy);
    return;
  }
  while (m_nSize < n) new (&m_pElements[m_nSize++]) InlineString(value);
}

// Strings are destroyed from the back; the block and the capacity are kept.
void InlineStringVector::Truncate(uint64_t n) {
  while (m_nSize > n) m_pElements[--m_nSize].~InlineString();
}

void InlineStringVector::Clear() {
  Truncate(0);
  // Clear also frees the block, and the destructor calls it, so a cleared vector owns no memory.
  MxMemFree(m_pElements);
  m_pElements = nullptr;
  m_nCapacity = 0;
}
