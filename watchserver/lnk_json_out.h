// The watch server's own JSON writer: IJsonSaxWriter over a RapidJSON Writer into a
// text buffer on the runtime allocator. It lives on its user's stack (AddRef and
// Release do not count) and writes the JSON replies of index group 0xF070 and the
// JSON export texts.
//
// Forms: numbers as RapidJSON writes them (doubles with at most the maximum decimal
// places given at construction); Float through FormatFloat; NaN and infinities as
// null; the date-time operations as "YYYY-MM-DDThh:mm:ss[.fraction]" (null when the
// time has no such text); a null text as null; a String text that is not UTF-8 as
// null (the document stays JSON).
//
// Misuse is refused with MX_E_INVALID_STATE and writes nothing: a key outside an
// object or where a value is due, a value where a key is due, an end that does not
// match, a second root value, nesting deeper than kLnkJsonOutMaxDepth, a key that is
// not UTF-8. A text longer than kLnkJsonOutMaxText (or the limit of LimitText) or no
// memory fail the call (MX_E_SIZE, MX_E_NO_MEMORY) and every later writing call the
// same way until Reset.
#pragma once
#include <cstddef>
#include <cstdint>

#include "opcua/json/json_sax_writer.h"

constexpr uint32_t kLnkJsonOutMaxDepth = 64;
// Longest document: it goes out as one answer.
constexpr size_t kLnkJsonOutMaxText = 16u * 1024u * 1024u;
// RapidJSON's default: as many decimal places as a double can need.
constexpr int kLnkJsonMaxDecimalPlaces = 324;

class CLnkJsonOut final : public IJsonSaxWriter {
 public:
  explicit CLnkJsonOut(int maxDecimalPlaces = kLnkJsonMaxDecimalPlaces);
  ~CLnkJsonOut();
  CLnkJsonOut(const CLnkJsonOut&) = delete;
  CLnkJsonOut& operator=(const CLnkJsonOut&) = delete;

  uint32_t AddRef() override { return 2; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override { return MX_E_FAIL; }
  uint32_t Release() override { return 1; }

  MxResult StartObject() override;
  MxResult EndObject() override;
  MxResult StartArray() override;
  MxResult EndArray() override;
  MxResult Key(const char* name) override;
  MxResult String(const char* text) override;
  MxResult Int(int32_t value) override;
  MxResult Uint(uint32_t value) override;
  MxResult Int64(int64_t value) override;
  MxResult Uint64(uint64_t value) override;
  MxResult Float(float value) override;
  MxResult Double(double value) override;
  MxResult Bool(bool value) override;
  MxResult Null() override;
  MxResult Bytes(const uint8_t* data, uint32_t length) override { return MX_E_NOTIMPL; }
  MxResult BytesEx(const uint8_t* data, uint32_t length, bool standard) override {
    return MX_E_NOTIMPL;
  }
  MxResult DateTimeSeconds(uint32_t unixSeconds) override;
  MxResult DateTimeNanoseconds(int64_t unixNanoseconds) override;
  MxResult DateTimeTicks(uint64_t ticks) override;
  MxResult RawObject(const char* json) override;
  MxResult RawArray(const char* json) override;
  MxResult KeyString(const char* name, const char* text) override;
  MxResult KeyInt(const char* name, int32_t value) override;
  MxResult KeyDouble(const char* name, double value) override;
  MxResult KeyBool(const char* name, bool value) override;
  MxResult KeyNull(const char* name) override;
  MxResult KeyDateTimeSeconds(const char* name, uint32_t unixSeconds) override;
  MxResult KeyDateTimeNanoseconds(const char* name, int64_t unixNanoseconds) override;
  MxResult KeyDateTimeTicks(const char* name, uint64_t ticks) override;
  MxResult GetString(const char** text, uint32_t reserved) override { return MX_E_NOTIMPL; }
  MxResult CopyString(char* buffer, uint32_t* size) override;
  MxResult Reset() override;

  // Within the module: the text so far (NUL-terminated) and its length.
  const char* Text() const;
  size_t Length() const;
  // A string value of length bytes (it may hold NULs; not UTF-8: null).
  MxResult StringN(const char* text, size_t length);
  // A key of length bytes.
  MxResult KeyN(const char* name, size_t length);
  // The whole document is written (one root value, every container closed).
  bool Complete() const { return m_root && m_depth == 0; }
  // The text may grow to `bytes` at most (below kLnkJsonOutMaxText): a write past it
  // fails with MX_E_SIZE, so that a value that would write without end stops there.
  void LimitText(size_t bytes) { m_maxText = bytes < kLnkJsonOutMaxText ? bytes : kLnkJsonOutMaxText; }
  // MX_OK, or the failure that stopped the writing (MX_E_SIZE past the limit).
  MxResult Failure() const { return m_failure; }
  // Room for a text of `bytes` before it grows (a hint; MX_E_NO_MEMORY when refused).
  MxResult Reserve(size_t bytes);
  // One change of the text written so far: the `removed` bytes at offset `at` give
  // way to `length` bytes of JSON text (a part the writer could not write in its place).
  struct Edit {
    size_t at;
    size_t removed;
    const char* text;
    size_t length;
  };
  // Makes the edits, in order of `at` and apart from each other, in one pass over the
  // text; the caller keeps the document JSON. MX_E_INVALID_PARAM for edits out of order
  // or past the text (nothing changes).
  MxResult Splice(const Edit* edits, size_t count);

 private:
  struct Impl;
  enum class Slot { Value, Key };
  // Checks that a value (or with key: a key) may come now; the state code otherwise.
  MxResult Admit(bool key) const;
  // After a value was written: an object wants its next key, the root is done.
  void Wrote();
  MxResult Fail(MxResult r);

  void Make();
  Impl* m_impl = nullptr;  // writer and buffer, made in m_storage on first use
  alignas(16) unsigned char m_storage[192];
  MxResult m_failure = MX_OK;
  int m_maxDecimalPlaces;
  size_t m_maxText = kLnkJsonOutMaxText;
  uint32_t m_depth = 0;
  bool m_root = false;
  // Per level: an object (else an array) and, in an object, whether a value is due.
  uint8_t m_isObject[kLnkJsonOutMaxDepth] = {};
  uint8_t m_valueDue[kLnkJsonOutMaxDepth] = {};
};
