/*
 * Builds JSON text on a RapidJSON writer that lives in the object's own storage and is made on
 * first use. Admit and Wrote keep, for each open depth, whether it is an object or an array and
 * whether a key is waiting for its value. That is how keys go only into objects, each value
 * follows its key, and only one root value is written. Each writing method runs through
 * LNK_JSON_WRITE. Memory and size failures recorded by Fail stay in m_failure, so Text gives ""
 * and Length gives 0 until Reset.
 */
#include "watchserver/lnk_json_out.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <new>

#include "module/base/date_time.h"
#include "opcua/json/process_text.h"
#include "os/mx_os.h"
#include "watchserver/lnk_json_rapid.h"
#include "watchserver/lnk_json_text.h"

// The members are built in declaration order, and that order matters: the buffer takes the
// allocator, and the writer takes both the buffer and the allocator.
struct CLnkJsonOut::Impl {
  LnkJsonAllocator allocator;
  StringBuffer buffer{&allocator, 256};
  LnkJsonWriter writer{buffer, &allocator};
};

// Impl is built with placement new inside m_storage, so it must fit that room and need no stricter
// alignment than 16.
CLnkJsonOut::CLnkJsonOut(int maxDecimalPlaces) : m_maxDecimalPlaces(maxDecimalPlaces) {
  static_assert(sizeof(Impl) <= sizeof(m_storage), "the writer fits its room");
  static_assert(alignof(Impl) <= 16, "the writer's room is aligned for it");
}

CLnkJsonOut::~CLnkJsonOut() {
  if (m_impl != nullptr) m_impl->~Impl();
}

// Make is called before any use of m_impl. The writer's decimal places are set here and set again
// by Reset.
void CLnkJsonOut::Make() {
  if (m_impl == nullptr) {
    m_impl = new (m_storage) Impl();  // allocates nothing until text is written
    m_impl->writer.SetMaxDecimalPlaces(m_maxDecimalPlaces);
  }
}

// A request above kLnkJsonOutMaxText is cut down to that limit. Only a failed allocation is
// recorded as a failure.
MxResult CLnkJsonOut::Reserve(size_t bytes) {
  if (m_failure != MX_OK) return m_failure;
  if (bytes > kLnkJsonOutMaxText) bytes = kLnkJsonOutMaxText;
  Make();
  try {
    m_impl->buffer.Reserve(bytes);
  } catch (const LnkJsonNoMemory&) {
    return Fail(MX_E_NO_MEMORY);
  }
  return MX_OK;
}

// The edits must be sorted by position, must not overlap, and must lie inside the text. Any other
// order returns MX_E_INVALID_PARAM without recording a failure. For example, with text of length 6
// and the edit {at 2, removed 1, length 3}, grown becomes 6 - 1 + 3 = 8.
MxResult CLnkJsonOut::Splice(const Edit* edits, size_t count) {
  if (m_failure != MX_OK) return m_failure;
  if (count == 0) return MX_OK;
  const size_t size = Length();
  size_t grown = size, from = 0;
  for (size_t i = 0; i < count; ++i) {
    const Edit& e = edits[i];
    if (e.at > size || e.at < from || e.removed > size - e.at) return MX_E_INVALID_PARAM;
    from = e.at + e.removed;
    if (e.length > kLnkJsonOutMaxText) return Fail(MX_E_SIZE);
    grown = grown - e.removed + e.length;
    if (grown > kLnkJsonOutMaxText) return Fail(MX_E_SIZE);
  }
  // The text as it was, then the buffer at its new size filled piece by piece.
  Make();
  // Without memory the text stays as it was.
  char* old = static_cast<char*>(MxMemAllocate(size + 1, nullptr, 0));
  if (old == nullptr) return MX_E_NO_MEMORY;
  if (size != 0) std::memcpy(old, Text(), size);
  try {
    if (grown > size) {
      m_impl->buffer.Push(grown - size);
    } else {
      m_impl->buffer.Pop(size - grown);
    }
    m_impl->buffer.GetString();  // room for the NUL that Text() puts
  } catch (const LnkJsonNoMemory&) {  // the buffer did not move
    MxMemFree(old);
    return MX_E_NO_MEMORY;
  }
  // The buffer may have moved when it grew, so the pointer is taken only after resizing. With the
  // example above, old[0..2) is copied, then the 3 new bytes, then old[3..6), for 8 bytes in all.
  char* out = const_cast<char*>(m_impl->buffer.GetString());
  size_t read = 0, written = 0;
  for (size_t i = 0; i < count; ++i) {
    const Edit& e = edits[i];
    std::memcpy(out + written, old + read, e.at - read);
    written += e.at - read;
    if (e.length != 0) std::memcpy(out + written, e.text, e.length);
    written += e.length;
    read = e.at + e.removed;
  }
  std::memcpy(out + written, old + read, size - read);
  MxMemFree(old);
  return MX_OK;
}

// Once stored, the result is returned by every later write until Reset.
MxResult CLnkJsonOut::Fail(MxResult r) {
  m_failure = r;
  return r;
}

// Runs one write on the RapidJSON writer: memory failures come back as the exception
// of the allocator, a text grown past the limit fails like them.
#define LNK_JSON_WRITE(expr)                                                              \
  do {                                                                                     \
    Make();                                                                                \
    try {                                                                                  \
      LnkJsonWriter& w = m_impl->writer;                                                   \
      (void)w;                                                                             \
      if (!(expr)) return Fail(MX_E_FAIL);                                                 \
      m_impl->buffer.GetString(); /* room for the NUL that Text() puts */                 \
    } catch (const LnkJsonNoMemory&) {                                                     \
      return Fail(MX_E_NO_MEMORY);                                                         \
    }                                                                                      \
    if (m_impl->buffer.GetSize() > m_maxText) return Fail(MX_E_SIZE);                      \
  } while (0)

// At depth 0 only a single value is allowed, never a key. In an array, only values are allowed. In
// an object, a key and its value must alternate. So after KeyN sets m_valueDue, Admit(true) fails
// and Admit(false) passes. Refusals here are not recorded, so the writer can go on.
MxResult CLnkJsonOut::Admit(bool key) const {
  if (m_failure != MX_OK) return m_failure;
  if (m_depth == 0) return !key && !m_root ? MX_OK : MX_E_INVALID_STATE;
  const uint32_t top = m_depth - 1;
  if (m_isObject[top] == 0) return key ? MX_E_INVALID_STATE : MX_OK;
  return (m_valueDue[top] != 0) != key ? MX_OK : MX_E_INVALID_STATE;
}

// StartObject and StartArray call this before raising the depth, so it is the parent's pending
// value that is marked as given.
void CLnkJsonOut::Wrote() {
  if (m_depth == 0) {
    m_root = true;
  } else {
    m_valueDue[m_depth - 1] = 0;
  }
}

MxResult CLnkJsonOut::StartObject() {
  MxResult r = Admit(false);
  if (r != MX_OK) return r;
  // Going past the nesting limit is refused without recording a failure.
  if (m_depth >= kLnkJsonOutMaxDepth) return MX_E_INVALID_STATE;
  LNK_JSON_WRITE(w.StartObject());
  Wrote();
  m_isObject[m_depth] = 1;
  m_valueDue[m_depth] = 0;
  ++m_depth;
  return MX_OK;
}

MxResult CLnkJsonOut::StartArray() {
  MxResult r = Admit(false);
  if (r != MX_OK) return r;
  if (m_depth >= kLnkJsonOutMaxDepth) return MX_E_INVALID_STATE;
  LNK_JSON_WRITE(w.StartArray());
  Wrote();
  m_isObject[m_depth] = 0;
  m_valueDue[m_depth] = 0;
  ++m_depth;
  return MX_OK;
}

MxResult CLnkJsonOut::EndObject() {
  if (m_failure != MX_OK) return m_failure;
  // An object whose last key still lacks its value cannot be closed.
  if (m_depth == 0 || m_isObject[m_depth - 1] == 0 || m_valueDue[m_depth - 1] != 0) return MX_E_INVALID_STATE;
  LNK_JSON_WRITE(w.EndObject());
  --m_depth;
  return MX_OK;
}

MxResult CLnkJsonOut::EndArray() {
  if (m_failure != MX_OK) return m_failure;
  if (m_depth == 0 || m_isObject[m_depth - 1] != 0) return MX_E_INVALID_STATE;
  LNK_JSON_WRITE(w.EndArray());
  --m_depth;
  return MX_OK;
}

MxResult CLnkJsonOut::KeyN(const char* name, size_t length) {
  if (name == nullptr) return MX_E_POINTER;
  MxResult r = Admit(true);
  if (r != MX_OK) return r;
  // A name that is not valid UTF-8 is refused without recording a failure. Nothing is written in
  // that case.
  if (!IsValidUtf8(name, length)) return MX_E_INVALID_STATE;
  if (length > kLnkJsonOutMaxText) return Fail(MX_E_SIZE);
  LNK_JSON_WRITE(w.Key(name, static_cast<rapidjson::SizeType>(length)));
  // The next call on this object must now be a value.
  m_valueDue[m_depth - 1] = 1;
  return MX_OK;
}

MxResult CLnkJsonOut::Key(const char* name) { return KeyN(name, name != nullptr ? std::strlen(name) : 0); }

MxResult CLnkJsonOut::StringN(const char* text, size_t length) {
  // A null text, or text that is not valid UTF-8, is written as a JSON null instead of being
  // refused.
  if (text == nullptr || !IsValidUtf8(text, length)) return Null();
  MxResult r = Admit(false);
  if (r != MX_OK) return r;
  if (length > kLnkJsonOutMaxText) return Fail(MX_E_SIZE);
  LNK_JSON_WRITE(w.String(text, static_cast<rapidjson::SizeType>(length)));
  Wrote();
  return MX_OK;
}

MxResult CLnkJsonOut::String(const char* text) { return StringN(text, text != nullptr ? std::strlen(text) : 0); }

// Each scalar writer is this single statement: admit the value, write it, mark it given, and
// return.
#define LNK_JSON_VALUE(expr)          \
  do {                                \
    MxResult admitted = Admit(false); \
    if (admitted != MX_OK) return admitted; \
    LNK_JSON_WRITE(expr);             \
    Wrote();                          \
    return MX_OK;                     \
  } while (0)

MxResult CLnkJsonOut::Int(int32_t value) { LNK_JSON_VALUE(w.Int(value)); }
MxResult CLnkJsonOut::Uint(uint32_t value) { LNK_JSON_VALUE(w.Uint(value)); }
MxResult CLnkJsonOut::Int64(int64_t value) { LNK_JSON_VALUE(w.Int64(value)); }
MxResult CLnkJsonOut::Uint64(uint64_t value) { LNK_JSON_VALUE(w.Uint64(value)); }
MxResult CLnkJsonOut::Bool(bool value) { LNK_JSON_VALUE(w.Bool(value)); }
MxResult CLnkJsonOut::Null() { LNK_JSON_VALUE(w.Null()); }

// JSON has no NaN or infinity, so such values are written as null.
MxResult CLnkJsonOut::Double(double value) {
  if (!std::isfinite(value)) return Null();
  LNK_JSON_VALUE(w.Double(value));
}

// The float is formatted here to the writer's decimal places and written as a raw number of n
// characters.
MxResult CLnkJsonOut::Float(float value) {
  if (!std::isfinite(value)) return Null();
  char text[kLnkFloatTextSize];
  const int n = FormatFloat(value, text, m_maxDecimalPlaces);
  LNK_JSON_VALUE(w.RawValue(text, static_cast<rapidjson::SizeType>(n), rapidjson::kNumberType));
}

// If the time cannot be formatted, null is written in its place.
MxResult CLnkJsonOut::DateTimeSeconds(uint32_t unixSeconds) {
  char text[24];
  return FormatDateTimeSeconds(unixSeconds, text, sizeof(text)) ? String(text) : Null();
}

MxResult CLnkJsonOut::DateTimeNanoseconds(int64_t unixNanoseconds) {
  char text[32];
  return FormatDateTimeFraction(unixNanoseconds, text, sizeof(text)) ? String(text) : Null();
}

MxResult CLnkJsonOut::DateTimeTicks(uint64_t ticks) {
  char text[32];
  return FormatDateTime(ticks, text, sizeof(text)) ? String(text) : Null();
}

// The text is inserted as given. Only its length is checked against the limit.
MxResult CLnkJsonOut::RawObject(const char* json) {
  if (json == nullptr) return MX_E_POINTER;
  const size_t n = std::strlen(json);
  if (n > kLnkJsonOutMaxText) return Fail(MX_E_SIZE);
  LNK_JSON_VALUE(w.RawValue(json, static_cast<rapidjson::SizeType>(n), rapidjson::kObjectType));
}

MxResult CLnkJsonOut::RawArray(const char* json) {
  if (json == nullptr) return MX_E_POINTER;
  const size_t n = std::strlen(json);
  if (n > kLnkJsonOutMaxText) return Fail(MX_E_SIZE);
  LNK_JSON_VALUE(w.RawValue(json, static_cast<rapidjson::SizeType>(n), rapidjson::kArrayType));
}

MxResult CLnkJsonOut::KeyString(const char* name, const char* text) {
  MxResult r = Key(name);
  return r != MX_OK ? r : String(text);
}
MxResult CLnkJsonOut::KeyInt(const char* name, int32_t value) {
  MxResult r = Key(name);
  return r != MX_OK ? r : Int(value);
}
MxResult CLnkJsonOut::KeyDouble(const char* name, double value) {
  MxResult r = Key(name);
  return r != MX_OK ? r : Double(value);
}
MxResult CLnkJsonOut::KeyBool(const char* name, bool value) {
  MxResult r = Key(name);
  return r != MX_OK ? r : Bool(value);
}
MxResult CLnkJsonOut::KeyNull(const char* name) {
  MxResult r = Key(name);
  return r != MX_OK ? r : Null();
}
MxResult CLnkJsonOut::KeyDateTimeSeconds(const char* name, uint32_t unixSeconds) {
  MxResult r = Key(name);
  return r != MX_OK ? r : DateTimeSeconds(unixSeconds);
}
MxResult CLnkJsonOut::KeyDateTimeNanoseconds(const char* name, int64_t unixNanoseconds) {
  MxResult r = Key(name);
  return r != MX_OK ? r : DateTimeNanoseconds(unixNanoseconds);
}
MxResult CLnkJsonOut::KeyDateTimeTicks(const char* name, uint64_t ticks) {
  MxResult r = Key(name);
  return r != MX_OK ? r : DateTimeTicks(ticks);
}

// Before anything is written, and after any recorded failure, this gives "" and never a pointer
// into the buffer.
const char* CLnkJsonOut::Text() const {
  if (m_impl == nullptr || m_failure != MX_OK) return "";
  // The buffer always keeps room for its NUL (written below, never counted).
  return m_impl->buffer.GetSize() == 0 ? "" : m_impl->buffer.GetString();
}

size_t CLnkJsonOut::Length() const {
  return m_impl == nullptr || m_failure != MX_OK ? 0 : m_impl->buffer.GetSize();
}

// With a null buffer, only the size needed, including the NUL, is reported. Text of length 10
// needs 11 bytes, and a smaller *size returns MX_E_SIZE.
MxResult CLnkJsonOut::CopyString(char* buffer, uint32_t* size) {
  if (size == nullptr) return MX_E_POINTER;
  if (m_failure != MX_OK) return m_failure;
  const size_t length = Length();
  if (length + 1 > UINT32_MAX) return MX_E_SIZE;
  const uint32_t need = static_cast<uint32_t>(length + 1);
  if (buffer == nullptr) {
    *size = need;
    return MX_OK;
  }
  if (*size < need) return MX_E_SIZE;
  if (length != 0) std::memcpy(buffer, m_impl->buffer.GetString(), length);
  buffer[length] = 0;
  *size = need;
  return MX_OK;
}

// The buffer and writer are emptied in place. Clearing the failure, the depth and the root mark
// lets a new document begin.
MxResult CLnkJsonOut::Reset() {
  if (m_impl != nullptr) {
    m_impl->buffer.Clear();
    m_impl->writer.Reset(m_impl->buffer);
    m_impl->writer.SetMaxDecimalPlaces(m_maxDecimalPlaces);
  }
  m_failure = MX_OK;
  m_depth = 0;
  m_root = false;
  return MX_OK;
}
