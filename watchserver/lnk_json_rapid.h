// RapidJSON glue of the watch server's JSON code: blocks from the runtime allocator,
// the writer and text buffer types, and an in-place input stream that never reads
// past the text it was given. Included by the JSON sources only.
#pragma once
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>

#include "os/mx_os.h"

// RapidJSON does not check its allocations: a failed one leaves by this exception,
// which every caller of RapidJSON in the watch server catches.
struct LnkJsonNoMemory {};

class LnkJsonAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    void* p = MxMemAllocate(size, nullptr, 0);
    if (p == nullptr) throw LnkJsonNoMemory{};
    return p;
  }
  void* Realloc(void* original, size_t originalSize, size_t newSize) {
    (void)originalSize;
    if (newSize == 0) {
      MxMemFree(original);
      return nullptr;
    }
    void* p = MxMemReallocate(original, newSize, nullptr, 0);
    if (p == nullptr) throw LnkJsonNoMemory{};
    return p;
  }
  static void Free(void* p) { MxMemFree(p); }
};

using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, LnkJsonAllocator>;
using LnkJsonWriter = rapidjson::Writer<StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, LnkJsonAllocator>;
using LnkJsonReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, LnkJsonAllocator>;

// In-place stream over length bytes: past the end it reads NUL and stays there (the
// end of a text cut inside a UTF-8 sequence is refused, never read over). Unescaped
// strings are written back over the text they came from, always behind the reader.
class LnkJsonInsituStream {
 public:
  typedef char Ch;
  LnkJsonInsituStream(char* text, size_t length) : m_src(text), m_dst(nullptr), m_head(text), m_end(text + length) {}
  Ch Peek() const { return m_src < m_end ? *m_src : '\0'; }
  Ch Take() { return m_src < m_end ? *m_src++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(m_src - m_head); }
  void Put(Ch c) {
    if (m_dst < m_src) *m_dst = c;
    ++m_dst;
  }
  Ch* PutBegin() { return m_dst = m_src; }
  size_t PutEnd(Ch* begin) { return static_cast<size_t>(m_dst - begin); }
  void Flush() {}
  Ch* Push(size_t count) {
    Ch* begin = m_dst;
    m_dst += count;
    return begin;
  }
  void Pop(size_t count) { m_dst -= count; }

 private:
  Ch* m_src;
  Ch* m_dst;
  Ch* m_head;
  Ch* m_end;
};

namespace rapidjson {
template <>
struct StreamTraits<LnkJsonInsituStream> {
  enum { copyOptimization = 0 };
};
}  // namespace rapidjson

// Parse flags of every request text: in place, UTF-8 checked. Real numbers are read
// again from their text (LnkJsonExactDouble): RapidJSON's fast conversion may miss by
// a unit in the last place.
constexpr unsigned kLnkJsonParseFlags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag;

// The correctly rounded value of the number text that ends at text + end (the
// stream's position when RapidJSON hands the number on); fallback when the text does
// not read back.
double LnkJsonExactDouble(const char* text, size_t end, double fallback);
