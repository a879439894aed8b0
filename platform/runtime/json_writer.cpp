/*
 * Builds one JSON document text event by event. CJsonWriter checks each call against its own stack
 * of levels (array or object, key pending or not), and only then lets a RapidJSON Writer emit it
 * into a CTextBuffer whose writer levels sit in a fixed block inside the object. Once the text
 * buffer fails to grow, every later writing call returns MX_E_NO_MEMORY until Reset. Dates become
 * ISO 8601 UTC strings and byte arrays Base64 strings. Non-finite numbers, null pointers and
 * out-of-range dates become null. GetString and CopyString read the text at any time, finished or
 * not.
 */
#include "runtime/json_writer.h"

#include <rapidjson/writer.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "os/mx_os.h"

namespace {

// Output stream of the RapidJSON writer: the document text in one block from the
// runtime allocator, always followed by a NUL. A failed growth sets the failed flag
// and drops the rest; the caller checks the flag after every writer call.
class CTextBuffer {
 public:
  typedef char Ch;
  CTextBuffer() = default;
  CTextBuffer(const CTextBuffer&) = delete;
  CTextBuffer& operator=(const CTextBuffer&) = delete;
  ~CTextBuffer() { MxMemFree(m_data); }

  // Keeps room for the character and the NUL behind it: at length 255 in a 256-byte block, 256 >=
  // 256 asks Grow for 257 bytes, which doubles to 512. After a failure nothing more is written, so
  // the text ends at the last character that fit.
  void Put(char c) {
    if (m_failed) return;
    if (m_length + 1 >= m_capacity && !Grow(m_length + 2)) return;
    m_data[m_length++] = c;
    m_data[m_length] = 0;
  }
  void Flush() {}

  void Clear() {
    m_length = 0;
    m_failed = false;
    if (m_data != nullptr) m_data[0] = 0;
  }
  const char* Text() const { return m_data != nullptr ? m_data : ""; }
  size_t Length() const { return m_length; }
  bool Failed() const { return m_failed; }
 private:
  // Starts at 256 bytes and doubles until the need fits; the SIZE_MAX / 2 test stops the doubling
  // before it wraps. On a failed reallocation m_data is kept as it was and only the failed flag is
  // set.
  bool Grow(size_t needed) {
    size_t capacity = m_capacity < 256 ? 256 : m_capacity;
    while (capacity < needed) {
      if (capacity > (SIZE_MAX / 2)) {
        m_failed = true;
        return false;
      }
      capacity *= 2;
    }
    void* p = MxMemReallocate(m_data, capacity, nullptr, 0);
    if (p == nullptr) {
      m_failed = true;
      return false;
    }
    m_data = static_cast<char*>(p);
    m_capacity = capacity;
    return true;
  }

  char* m_data = nullptr;
  size_t m_length = 0;
  size_t m_capacity = 0;
  bool m_failed = false;
};

// Allocator of the RapidJSON level stack: one fixed block inside the writer object,
// large enough for kJsonWriterMaxDepth levels, so the stack never allocates (and
// so never fails) while writing. Deeper nesting is refused before RapidJSON sees it.
class CLevelAllocator {
 public:
  [[maybe_unused]] static const bool kNeedFree = false;  // RapidJSON's allocator concept
  // RapidJSON keeps a count and a flag per level (16 bytes); twice that is slack.
  static constexpr size_t kBytes = (kJsonWriterMaxDepth + 1) * 32;

  // Every request that fits gets the same block, so growing the stack through Realloc keeps the
  // levels already there; anything beyond kBytes gets null.
  void* Malloc(size_t size) { return size <= kBytes ? m_block : nullptr; }
  void* Realloc(void* original, size_t originalSize, size_t newSize) {
    (void)original;
    (void)originalSize;
    return newSize <= kBytes ? m_block : nullptr;
  }
  static void Free(void*) {}

 private:
  alignas(16) unsigned char m_block[kBytes];
};

using RapidWriterBase = rapidjson::Writer<CTextBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, CLevelAllocator>;

// Base64 of RFC 4648, written straight into the stream as one string value.
class CRapidWriter : public RapidWriterBase {
 public:
  CRapidWriter(CTextBuffer& os, CLevelAllocator* allocator) : RapidWriterBase(os, allocator, kJsonWriterMaxDepth + 1) {}

  // Prefix writes any comma or colon the position needs, and EndValue closes the value as
  // RapidJSON's own writers do, so the string counts as one value of its level. A rest of one or
  // two bytes gives two or three characters: the single byte 'M' gives TQ in the URL alphabet and
  // TQ== in the standard one, which alone is padded.
  bool Base64(const uint8_t* data, uint32_t length, bool standard) {
    static const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = standard ? kStd : kUrl;
    Prefix(rapidjson::kStringType);
    os_->Put('"');
    uint32_t i = 0;
    for (; length - i >= 3; i += 3) {
      const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
      os_->Put(alphabet[v >> 18]);
      os_->Put(alphabet[(v >> 12) & 63]);
      os_->Put(alphabet[(v >> 6) & 63]);
      os_->Put(alphabet[v & 63]);
    }
    const uint32_t rest = length - i;
    if (rest != 0) {
      const uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0u);
      os_->Put(alphabet[v >> 18]);
      os_->Put(alphabet[(v >> 12) & 63]);
      if (rest == 2) os_->Put(alphabet[(v >> 6) & 63]);
      if (standard) {
        if (rest == 1) os_->Put('=');
        os_->Put('=');
      }
    }
    os_->Put('"');
    return EndValue(true);
  }
};

// Ticks are ten million per second counted from 1601; subtracting the seconds between 1601 and
// 1970 gives Unix seconds.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kDays1601To1970 = 134774;

// Days since 1970-01-01 to the proleptic Gregorian calendar date.
void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  // Counts in years that start in March, so a leap day falls at a year's end, and in eras of
  // 146097 days (400 Gregorian years); negative days round down to the era before. Trace for z =
  // 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, giving day 1, month 1 and
  // year 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// ISO 8601 text of a time given as whole seconds since 1970 plus a fraction of
// fractionDigits decimal digits; false outside the years 1601 to 9999.
bool FormatIso(int64_t unixSeconds, uint64_t fraction, int fractionDigits, char* out, size_t size) {
  // Division truncates toward zero, so a negative time borrows a day: -1 gives day -1 and second
  // 86399, that is 1969-12-31T23:59:59Z.
  int64_t days = unixSeconds / 86400;
  int64_t secondOfDay = unixSeconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  if (year < 1601 || year > 9999) return false;
  int n = snprintf(out, size, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(year), month, day,
                   static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                   static_cast<int>(secondOfDay % 60));
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  size_t len = static_cast<size_t>(n);
  // The fraction is zero-padded to fractionDigits and its trailing zeros dropped: 500000000 with 9
  // digits becomes .5, and 1 becomes .000000001. A zero fraction writes no point. The last check
  // keeps room for the Z and the NUL.
  if (fraction != 0 && fractionDigits > 0) {
    char digits[24];
    snprintf(digits, sizeof digits, "%0*llu", fractionDigits, static_cast<unsigned long long>(fraction));
    int keep = fractionDigits;
    while (keep > 0 && digits[keep - 1] == '0') --keep;
    if (len + 1 + static_cast<size_t>(keep) >= size) return false;
    out[len++] = '.';
    std::memcpy(out + len, digits, static_cast<size_t>(keep));
    len += static_cast<size_t>(keep);
  }
  if (len + 2 > size) return false;
  out[len++] = 'Z';
  out[len] = 0;
  return true;
}

class CJsonWriter final : public IJsonSaxWriter {
 public:
  // m_writer is declared after m_text and m_levelAllocator, so both already exist when it is
  // constructed with them.
  CJsonWriter() : m_writer(m_text, &m_levelAllocator) {}

  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    if (iid == kIidJsonSaxWriter || iid == MxIids::Base) {
      *out = static_cast<IJsonSaxWriter*>(this);
      AddRef();
      return MX_OK;
    }
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }

  MxResult StartObject() override { return Open(false); }
  MxResult EndObject() override { return Close(false); }
  MxResult StartArray() override { return Open(true); }
  MxResult EndArray() override { return Close(true); }

  MxResult Key(const char* name) override {
    if (name == nullptr) return MX_E_POINTER;
    MxResult r = Check(kKey);
    if (MxFailed(r)) return r;
    const size_t length = std::strlen(name);
    if (length > 0xFFFFFFFFu) return MX_E_SIZE;
    m_writer.Key(name, static_cast<rapidjson::SizeType>(length));
    return Done(kKey);
  }
  MxResult String(const char* text) override {
    if (text == nullptr) return Null();
    MxResult r = Check(kValue);
    if (MxFailed(r)) return r;
    const size_t length = std::strlen(text);
    if (length > 0xFFFFFFFFu) return MX_E_SIZE;
    m_writer.String(text, static_cast<rapidjson::SizeType>(length));
    return Done(kValue);
  }
  MxResult Int(int32_t value) override { return Value([&] { m_writer.Int(value); }); }
  MxResult Uint(uint32_t value) override { return Value([&] { m_writer.Uint(value); }); }
  MxResult Int64(int64_t value) override { return Value([&] { m_writer.Int64(value); }); }
  MxResult Uint64(uint64_t value) override { return Value([&] { m_writer.Uint64(value); }); }
  // std::to_chars on a float gives the shortest text that reads back as that float, such as 0.1.
  // Writing it raw keeps RapidJSON from printing the digits of its widening to double.
  MxResult Float(float value) override {
    if (!std::isfinite(value)) return Null();
    char text[32];
    const auto res = std::to_chars(text, text + sizeof text, value);
    if (res.ec != std::errc()) return MX_E_FAIL;
    return Value([&] { m_writer.RawValue(text, static_cast<size_t>(res.ptr - text), rapidjson::kNumberType); });
  }
  // RapidJSON refuses non-finite numbers only after it has written the separator,
  // so they are turned into null first.
  MxResult Double(double value) override {
    if (!std::isfinite(value)) return Null();
    return Value([&] { m_writer.Double(value); });
  }
  MxResult Bool(bool value) override { return Value([&] { m_writer.Bool(value); }); }
  MxResult Null() override { return Value([&] { m_writer.Null(); }); }
  MxResult Bytes(const uint8_t* data, uint32_t length) override { return BytesEx(data, length, true); }
  MxResult BytesEx(const uint8_t* data, uint32_t length, bool standard) override {
    if (data == nullptr) return Null();
    return Value([&] { m_writer.Base64(data, length, standard); });
  }
  // Seconds held in a uint32_t span the years 1970 to 2106, inside FormatIso's range, so FormatIso
  // always succeeds here.
  MxResult DateTimeSeconds(uint32_t unixSeconds) override {
    char text[40];
    if (!FormatIso(static_cast<int64_t>(unixSeconds), 0, 0, text, sizeof text)) return Null();
    return String(text);
  }
  // The split matches FormatIso's: -1 ns becomes second -1 with fraction 999999999, written
  // 1969-12-31T23:59:59.999999999Z.
  MxResult DateTimeNanoseconds(int64_t ns) override {
    int64_t seconds = ns / 1000000000;
    int64_t fraction = ns % 1000000000;
    if (fraction < 0) {
      fraction += 1000000000;
      --seconds;
    }
    char text[40];
    if (!FormatIso(seconds, static_cast<uint64_t>(fraction), 9, text, sizeof text)) return Null();
    return String(text);
  }
  MxResult DateTimeTicks(uint64_t ticks) override {
    // Ticks beyond the year 9999 fail in FormatIso; the bound only keeps the
    // conversion to signed seconds exact.
    char text[40];
    // Ticks 0 give 1601-01-01T00:00:00Z. Fifteen ticks give the seven-digit fraction 0000015,
    // written as .0000015.
    if (ticks > static_cast<uint64_t>(INT64_MAX) ||
        !FormatIso(static_cast<int64_t>(ticks / kTicksPerSecond) - kDays1601To1970 * 86400, ticks % kTicksPerSecond, 7,
                   text, sizeof text))
      return Null();
    return String(text);
  }
  MxResult RawObject(const char* json) override { return Raw(json, rapidjson::kObjectType); }
  MxResult RawArray(const char* json) override { return Raw(json, rapidjson::kArrayType); }

  MxResult KeyString(const char* name, const char* text) override {
    MxResult r = Key(name);
    return MxFailed(r) ? r : String(text);
  }
  MxResult KeyInt(const char* name, int32_t value) override {
    MxResult r = Key(name);
    return MxFailed(r) ? r : Int(value);
  }
  MxResult KeyDouble(const char* name, double value) override {
    MxResult r = Key(name);
    return MxFailed(r) ? r : Double(value);
  }
  MxResult KeyBool(const char* name, bool value) override {
    MxResult r = Key(name);
    return MxFailed(r) ? r : Bool(value);
  }
  MxResult KeyNull(const char* name) override {
    MxResult r = Key(name);
    return MxFailed(r) ? r : Null();
  }
  MxResult KeyDateTimeSeconds(const char* name, uint32_t unixSeconds) override {
    MxResult r = Key(name);
    return MxFailed(r) ? r : DateTimeSeconds(unixSeconds);
  }
  MxResult KeyDateTimeNanoseconds(const char* name, int64_t ns) override {
    MxResult r = Key(name);
    return MxFailed(r) ? r : DateTimeNanoseconds(ns);
  }
  MxResult KeyDateTimeTicks(const char* name, uint64_t ticks) override {
    MxResult r = Key(name);
    return MxFailed(r) ? r : DateTimeTicks(ticks);
  }

  // The pointer is into the writer's buffer and may move on the next write that grows it. It reads
  // as an empty string before anything is written and after Reset.
  MxResult GetString(const char** text, uint32_t) override {
    if (text == nullptr) return MX_E_POINTER;
    *text = m_text.Text();
    return MX_OK;
  }
  // A null buffer asks for the size: a 10-character text reports 11, counting the NUL. A smaller
  // buffer gets MX_E_SIZE, with nothing copied and *size unchanged.
  MxResult CopyString(char* buffer, uint32_t* size) override {
    if (size == nullptr) return MX_E_POINTER;
    const uint64_t needed = static_cast<uint64_t>(m_text.Length()) + 1;
    if (needed > 0xFFFFFFFFu) return MX_E_SIZE;
    if (buffer == nullptr) {
      *size = static_cast<uint32_t>(needed);
      return MX_OK;
    }
    if (*size < needed) return MX_E_SIZE;
    std::memcpy(buffer, m_text.Text(), static_cast<size_t>(needed));
    *size = static_cast<uint32_t>(needed);
    return MX_OK;
  }
  // Needed before a second document, since once the root is complete Check refuses every further
  // key or value. It also clears a failed buffer.
  MxResult Reset() override {
    m_text.Clear();
    m_writer.Reset(m_text);
    m_depth = 0;
    m_rootDone = false;
    return MX_OK;
  }

 private:
  enum Event { kKey, kValue };
  struct Level {
    bool isArray;
    bool keyWritten;  // in an object: a key waits for its value
  };

  // Whether the event fits the document's structure here; RapidJSON only asserts.
  MxResult Check(Event e) const {
    // At the root only one value is allowed and no key. An array takes values only. An object
    // takes a key, then exactly one value for it, and an opened container counts as that value.
    if (m_text.Failed()) return MX_E_NO_MEMORY;
    if (m_depth == 0) {
      if (e == kKey || m_rootDone) return MX_E_INVALID_STATE;
      return MX_OK;
    }
    const Level& top = m_levels[m_depth - 1];
    if (top.isArray) return e == kKey ? MX_E_INVALID_STATE : MX_OK;
    if (e == kKey) return top.keyWritten ? MX_E_INVALID_STATE : MX_OK;
    return top.keyWritten ? MX_OK : MX_E_INVALID_STATE;
  }

  // Book-keeping after RapidJSON wrote a key or a complete value.
  MxResult Done(Event e) {
    // At depth 0 the value just written is the whole document, so the root is done. In an object a
    // key sets keyWritten and a value clears it.
    if (m_text.Failed()) return MX_E_NO_MEMORY;
    if (m_depth == 0) {
      m_rootDone = true;
      return MX_OK;
    }
    Level& top = m_levels[m_depth - 1];
    if (!top.isArray) top.keyWritten = e == kKey;
    return MX_OK;
  }

  template <typename F>
  MxResult Value(F write) {
    MxResult r = Check(kValue);
    if (MxFailed(r)) return r;
    write();
    return Done(kValue);
  }

  MxResult Raw(const char* json, rapidjson::Type type) {
    if (json == nullptr) return MX_E_POINTER;
    return Value([&] { m_writer.RawValue(json, std::strlen(json), type); });
  }

  MxResult Open(bool isArray) {
    MxResult r = Check(kValue);
    if (MxFailed(r)) return r;
    // m_levels holds kJsonWriterMaxDepth entries, so this bound also keeps m_levels[m_depth]
    // inside the array.
    if (m_depth >= kJsonWriterMaxDepth) return MX_E_INVALID_STATE;
    if (isArray)
      m_writer.StartArray();
    else
      m_writer.StartObject();
    // The key of the enclosing object is used up by the container it opens.
    if (m_depth > 0) m_levels[m_depth - 1].keyWritten = false;
    m_levels[m_depth++] = Level{isArray, false};
    return m_text.Failed() ? MX_E_NO_MEMORY : MX_OK;
  }

  MxResult Close(bool isArray) {
    if (m_text.Failed()) return MX_E_NO_MEMORY;
    if (m_depth == 0) return MX_E_INVALID_STATE;
    const Level& top = m_levels[m_depth - 1];
    // Closing the wrong kind, or an object whose last key has no value yet, is refused before
    // RapidJSON writes anything.
    if (top.isArray != isArray || top.keyWritten) return MX_E_INVALID_STATE;
    if (isArray)
      m_writer.EndArray();
    else
      m_writer.EndObject();
    --m_depth;
    if (m_depth == 0) m_rootDone = true;
    return m_text.Failed() ? MX_E_NO_MEMORY : MX_OK;
  }

  std::atomic<uint32_t> m_refs{1};
  CTextBuffer m_text;
  CLevelAllocator m_levelAllocator;
  CRapidWriter m_writer;
  Level m_levels[kJsonWriterMaxDepth];
  uint32_t m_depth = 0;
  bool m_rootDone = false;
};

}  // namespace

// QueryInterface adds the caller's reference and Release drops the one from creation, so an
// unknown iid leaves no reference and the object is deleted.
MxResult CreateJsonWriterObject(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* object = new (std::nothrow) CJsonWriter();
  if (object == nullptr) return MX_E_NO_MEMORY;
  MxResult r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}
