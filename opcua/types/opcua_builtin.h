// OPC UA built-in value classes for text, bytes and plain numbers, and the two
// scalar array classes. Ownership and copy rules: see opcua_types.h.
#pragma once
#include <cstdint>

#include "opcua/types/opcua_codec.h"

// Smallest number of wire bytes one element of a type takes; bounds array counts
// against the remaining input before anything is allocated. Types without a
// specialisation count one byte per element.
template <typename T>
struct OpcUaMinEncoded {
  static constexpr uint32_t value = 1;
};

// ---- String ---------------------------------------------------------------------
// data is NUL-terminated or null; length is the byte count without the NUL, -1 for
// the null string. A borrowed string never frees its data.
class OpcUaString {
  friend struct OpcUaTypeProbe;  // the tests' views (tests/support)

 public:
  OpcUaString() = default;
  OpcUaString(const OpcUaString& other) { CopyFrom(other); }
  OpcUaString& operator=(const OpcUaString& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  virtual ~OpcUaString() { Release(); }  // a base: LocalizedText and QualifiedName

  virtual int32_t Length() const;  // characters up to the NUL, 0 for null
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;
  virtual bool IsNull() const { return m_data == nullptr; }

  // Copies length bytes and appends a NUL; a length below 1 leaves the string null.
  MxResult Assign(const char* bytes, int32_t length);
  // Kept because the type system's interface names it; nothing in the module calls it.
  MxResult AssignCString(const char* text);
  // Points at a NUL-terminated text without owning it ("" gives the empty string).
  void AssignBorrowed(const char* text);
  // Back to the null string.
  void Clear() {
    Release();
    m_data = nullptr;
    m_length = -1;
    m_borrowed = 0;
  }
  bool Equals(const OpcUaString& other) const;

  const char* Data() const { return m_data; }
  int32_t Size() const { return m_length; }  // the length field: -1 null, 0 empty
  bool IsEmpty() const { return m_data != nullptr && m_length == 0; }
  // True while the destructor would release nothing (null, borrowed or arena text):
  // lets a decoded array leave out its destructor pass (see OpcUaArray).
  bool HoldsNothingToRelease() const { return m_data == nullptr || m_borrowed != 0; }
  // Walks one encoded value as Decode reads it and adds what its decode needs of an
  // arena (see OpcUaArenaMeasure); every structure class and every value class
  // that a walk meets by itself has one (a fixed-size field is stepped over whole).
  OPCUA_HOT_INLINE static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    return OpcUaArenaString(buffer, offset, size, m, true);
  }

 protected:
  // Owned text only: borrowed text and text in a decode's arena are not freed here.
  OPCUA_HOT_INLINE void Release() {
    if (m_data != nullptr && m_borrowed == 0) MxMemFree(m_data);
  }
  void CopyFrom(const OpcUaString& other);
  // Every case of Decode: null and empty strings, the checks that refuse, a text
  // that does not fit the arena (or a decode without one).
  MxResult DecodeGeneral(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                         OpcUaDecodeContext* ctx);

  char* m_data = nullptr;
  int32_t m_length = -1;
  // 0 owned, 1 borrowed (shared by copies), 2 in the text block of the structure
  // it was decoded into (not freed here; copies duplicate it like owned text).
  uint8_t m_borrowed = 0;
};
template <>
struct OpcUaMinEncoded<OpcUaString> {
  static constexpr uint32_t value = 4;
};

// The usual cases inline: the null string, and a text within the limit and the
// input copied into the arena that the decode has already made; everything else goes the general way
// (same checks, same results).
OPCUA_HOT_INLINE MxResult OpcUaString::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                              OpcUaDecodeContext* ctx) {
  const uint32_t at = *offset;
  if (buffer != nullptr && ctx != nullptr && OpcUaFits(at, 4, size)) {
    const int32_t n = le::Get<int32_t>(buffer + at);
    if (n == -1) {
      Release();
      m_data = nullptr;
      m_length = -1;
      m_borrowed = 0;
      *offset = at + 4;
      return MX_OK;
    }
    if (n > 0 && n <= kOpcUaMaxStringLength && OpcUaFits(at + 4, uint64_t(n), size)) {
      char* p = static_cast<char*>(OpcUaArenaTextFast(ctx, uint32_t(n) + 1));
      if (p != nullptr) {
        OpcUaCopyText(reinterpret_cast<uint8_t*>(p), buffer + at + 4, size_t(n));
        p[n] = 0;
        Release();
        m_data = p;
        m_length = n;
        m_borrowed = 2;
        *offset = at + 4 + uint32_t(n);
        return MX_OK;
      }
    }
  }
  return DecodeGeneral(buffer, offset, size, ctx);
}

// ---- ByteString -----------------------------------------------------------------
// An owned block (data null: the null ByteString, length -1). A ByteString decoded
// from length 0 is empty, not null: it points at a shared empty sentinel.
class OpcUaByteString final {
 public:
  OpcUaByteString() = default;
  OpcUaByteString(const OpcUaByteString& other) { CopyFrom(other); }
  OpcUaByteString& operator=(const OpcUaByteString& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  ~OpcUaByteString() { Release(); }

  virtual int32_t Length() const { return m_length; }
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;
  virtual bool IsNull() const { return m_data == nullptr; }
  virtual const uint8_t* Data() const { return m_data; }
  virtual const uint8_t* End() const { return m_data == nullptr ? nullptr : m_data + (m_length > 0 ? m_length : 0); }

  // Copies length bytes; 0 or 0xFFFFFFFF leaves it null.
  MxResult Assign(const uint8_t* bytes, uint32_t length);
  // The empty (not null) ByteString.
  void AssignEmpty();
  bool Equals(const OpcUaByteString& other) const;
  bool IsEmpty() const { return m_data != nullptr && m_length == 0; }
  bool HoldsNothingToRelease() const { return m_data == nullptr || m_inBlock != 0; }
  OPCUA_HOT_INLINE static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    return OpcUaArenaString(buffer, offset, size, m, false);
  }

 protected:
  OPCUA_HOT_INLINE void Release() {
    if (m_data != nullptr && m_inBlock == 0) ReleaseOwned();
    m_inBlock = 0;
  }
  void ReleaseOwned();  // frees the owned block (not the empty sentinel)
  void CopyFrom(const OpcUaByteString& other);

  uint8_t* m_data = nullptr;
  int32_t m_length = -1;
  uint8_t m_inBlock = 0;  // data in a decoded structure's text block: not freed here
};
template <>
struct OpcUaMinEncoded<OpcUaByteString> {
  static constexpr uint32_t value = 4;
};

// ---- LocalizedText --------------------------------------------------------------
// The text is the String base; mask bit 0x01 locale present, 0x02 text present.
// The mask is written as stored: whoever fills the value sets the bits.
class OpcUaLocalizedText final : public OpcUaString {
 public:
  static constexpr uint8_t kHasLocale = 0x01;
  static constexpr uint8_t kHasText = 0x02;

  OpcUaLocalizedText() = default;
  OpcUaLocalizedText(const OpcUaLocalizedText& other) : OpcUaString(other), mask(other.mask), locale(other.locale) {}
  OpcUaLocalizedText& operator=(const OpcUaLocalizedText& other) {
    if (this != &other) {
      OpcUaString::operator=(other);
      mask = other.mask;
      locale = other.locale;
    }
    return *this;
  }

  MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const override;
  MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                  OpcUaDecodeContext* ctx = nullptr) override;
  MxResult WriteJson(IJsonSaxWriter* writer) const override;

  bool HoldsNothingToRelease() const {
    return OpcUaString::HoldsNothingToRelease() && locale.HoldsNothingToRelease();
  }
  OPCUA_HOT_INLINE static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    if (buffer == nullptr || !OpcUaFits(*offset, 1, size)) return false;
    const uint8_t bits = buffer[(*offset)++];
    if ((bits & kHasLocale) != 0 && !OpcUaArenaString(buffer, offset, size, m, true)) return false;
    return (bits & kHasText) == 0 || OpcUaArenaString(buffer, offset, size, m, true);
  }

  uint8_t mask = 0;
  OpcUaString locale;
};

// ---- QualifiedName --------------------------------------------------------------
class OpcUaQualifiedName final : public OpcUaString {
 public:
  OpcUaQualifiedName() = default;
  OpcUaQualifiedName(const OpcUaQualifiedName& other) : OpcUaString(other), namespaceIndex(other.namespaceIndex) {}
  OpcUaQualifiedName& operator=(const OpcUaQualifiedName& other) {
    if (this != &other) {
      OpcUaString::operator=(other);
      namespaceIndex = other.namespaceIndex;
    }
    return *this;
  }

  MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const override;
  MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                  OpcUaDecodeContext* ctx = nullptr) override;

  OPCUA_HOT_INLINE static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    return OpcUaArenaStep(offset, 2, size) && OpcUaArenaString(buffer, offset, size, m, true);
  }

  uint16_t namespaceIndex = 0;
};
template <>
struct OpcUaMinEncoded<OpcUaQualifiedName> {
  static constexpr uint32_t value = 6;
};

// Inline like the String decode they are made of.
OPCUA_HOT_INLINE MxResult OpcUaLocalizedText::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                                    OpcUaDecodeContext* ctx) {
  MxResult r = OpcUaDecodeByte(&mask, buffer, offset, size);
  if (MxFailed(r)) return r;
  if ((mask & kHasLocale) != 0) {
    r = locale.OpcUaString::Decode(buffer, offset, size, ctx);
    if (MxFailed(r)) return r;
  } else {
    locale.Clear();
  }
  if ((mask & kHasText) != 0) return OpcUaString::Decode(buffer, offset, size, ctx);
  Clear();
  return MX_OK;
}

OPCUA_HOT_INLINE MxResult OpcUaQualifiedName::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                                    OpcUaDecodeContext* ctx) {
  MxResult r = OpcUaDecodeUInt16(&namespaceIndex, buffer, offset, size);
  return MxFailed(r) ? r : OpcUaString::Decode(buffer, offset, size, ctx);
}

// ---- StatusCode and option sets -----------------------------------------------
class OpcUaStatusCode final {
 public:
  static constexpr uint32_t kFixedWire = 4;
  OpcUaStatusCode() = default;
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
    return OpcUaEncodeUInt32(value, buffer, offset, size);
  }
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr) {
    return OpcUaDecodeUInt32(&value, buffer, offset, size);
  }
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;
  bool HoldsNothingToRelease() const { return true; }
  static bool MeasureArena(const uint8_t*, uint32_t* offset, uint32_t size, OpcUaArenaMeasure*) {
    return OpcUaArenaStep(offset, 4, size);
  }

  uint32_t value = 0;
};
template <>
struct OpcUaMinEncoded<OpcUaStatusCode> {
  static constexpr uint32_t value = 4;
};

class OpcUaUInt32Mask final {
 public:
  OpcUaUInt32Mask() = default;
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
    return OpcUaEncodeUInt32(value, buffer, offset, size);
  }
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr) {
    return OpcUaDecodeUInt32(&value, buffer, offset, size);
  }
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;
  bool HoldsNothingToRelease() const { return true; }

  uint32_t value = 0;
};

class OpcUaUInt16Mask final {
 public:
  OpcUaUInt16Mask() = default;
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
    return OpcUaEncodeUInt16(value, buffer, offset, size);
  }
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr) {
    return OpcUaDecodeUInt16(&value, buffer, offset, size);
  }
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;
  bool HoldsNothingToRelease() const { return true; }

  uint16_t value = 0;
};

// ---- DiagnosticInfo -------------------------------------------------------------
// The fields that the mask announces are decoded and written again. The inner
// DiagnosticInfo is owned when decoding made it; a copy shares it without owning.
class OpcUaDiagnosticInfo final {
  friend struct OpcUaTypeProbe;  // the tests' views (tests/support)

 public:
  static constexpr uint8_t kSymbolicId = 0x01;
  static constexpr uint8_t kNamespaceUri = 0x02;
  static constexpr uint8_t kLocalizedText = 0x04;
  static constexpr uint8_t kLocale = 0x08;
  static constexpr uint8_t kAdditionalInfo = 0x10;
  static constexpr uint8_t kInnerStatusCode = 0x20;
  static constexpr uint8_t kInnerDiagnosticInfo = 0x40;

  OpcUaDiagnosticInfo() = default;
  OpcUaDiagnosticInfo(const OpcUaDiagnosticInfo& other) { CopyFrom(other); }
  OpcUaDiagnosticInfo& operator=(const OpcUaDiagnosticInfo& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  ~OpcUaDiagnosticInfo() { ReleaseInner(); }

  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;

  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);

  // Members ordered by size, so that a DiagnosticInfo takes 64 bytes.
  OpcUaString additionalInfo;
  int32_t symbolicId = 0;
  int32_t namespaceUri = 0;
  int32_t localizedText = 0;
  int32_t locale = 0;
  uint32_t innerStatusCode = 0;
  uint8_t mask = 0;

 private:
  void ReleaseInner();
  void CopyFrom(const OpcUaDiagnosticInfo& other);

  uint8_t m_ownsInner = 0;
  OpcUaDiagnosticInfo* m_inner = nullptr;
};

// ---- scalar arrays --------------------------------------------------------------
// Arrays of plain numbers: data block, Int32 count, owns flag. A block made by
// Resize or Decode is owned and released with the array (or lives in the arena of
// the decode that made it); copies and Attach borrow.
template <typename E>
class OpcUaScalarArrayBase {
 public:
  OpcUaScalarArrayBase() = default;
  // Copies borrow the source's block.
  OpcUaScalarArrayBase(const OpcUaScalarArrayBase& other) : m_data(other.m_data), m_count(other.m_count) {}
  OpcUaScalarArrayBase& operator=(const OpcUaScalarArrayBase& other) {
    if (this != &other) {
      ReleaseBlock();
      m_data = other.m_data;
      m_count = other.m_count;
      m_owns = 0;
    }
    return *this;
  }
  ~OpcUaScalarArrayBase() { ReleaseBlock(); }

  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
    uint32_t at = *offset;
    // Elements present only when a block exists; a count without them is refused.
    if (m_data == nullptr && m_count > 0) return kOpcUaBadData;
    if (!OpcUaFits(at, 4 + (m_count > 0 ? uint64_t(m_count) * sizeof(E) : 0), size)) return kOpcUaBadData;
    if (buffer != nullptr) {
      le::Put<int32_t>(buffer + at, m_count);
      if (m_count > 0) le::PutArray<E>(buffer + at + 4, m_data, size_t(m_count));
    }
    *offset = at + 4 + (m_count > 0 ? uint32_t(m_count) * uint32_t(sizeof(E)) : 0);
    return MX_OK;
  }
  // The null and the empty array (no block of its own) inline; the rest in DecodeBlock.
  OPCUA_HOT_INLINE virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                           OpcUaDecodeContext* ctx = nullptr) {
    const uint32_t at = *offset;
    if (buffer != nullptr && m_owns == 0 && OpcUaFits(at, 4, size)) {
      const int32_t n = le::Get<int32_t>(buffer + at);
      if (n == 0 || n == -1) {
        m_data = nullptr;
        m_count = n;
        *offset = at + 4;
        return MX_OK;
      }
    }
    return DecodeBlock(buffer, offset, size, ctx);
  }
  MxResult DecodeBlock(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                       OpcUaDecodeContext* ctx) {
    int32_t n = 0;
    uint32_t at = *offset;
    MxResult r = OpcUaDecodeLength(&n, sizeof(E), buffer, &at, size);
    if (MxFailed(r)) return r;
    ReleaseBlock();
    m_data = nullptr;
    m_count = n;
    if (n < 1 || buffer == nullptr) {
      *offset = at;
      return MX_OK;
    }
    uint8_t where = 0;
    void* block = OpcUaDecodeNew(ctx, uint64_t(n) * sizeof(E), &r, &where);
    if (block == nullptr) {
      m_count = 0;
      return r;
    }
    le::GetArray<E>(static_cast<E*>(block), buffer + at, size_t(n));
    m_data = static_cast<E*>(block);
    m_owns = where;
    *offset = at + uint32_t(n) * uint32_t(sizeof(E));
    return MX_OK;
  }
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const { return MX_E_NOTIMPL; }
  virtual bool IsEmpty() const { return m_data == nullptr || m_count == 0; }
  virtual int32_t Length() const { return m_count; }
  virtual E* At(uint32_t index) const { return m_data + index; }
  // n elements, not zeroed; on failure count 0 and no memory.
  virtual MxResult Resize(int32_t n) {
    ReleaseBlock();
    m_data = nullptr;
    m_count = 0;
    if (n < 0) return kOpcUaNoMemory;
    void* block = MxMemAllocate(n == 0 ? 1 : size_t(n) * sizeof(E), nullptr, 0);
    if (block == nullptr) return kOpcUaNoMemory;
    m_data = static_cast<E*>(block);
    m_count = n;
    m_owns = 1;
    return MX_OK;
  }
  // Takes a block owned by someone else (borrowed; the owns flag is cleared so
  // the caller's block is never freed here).
  virtual void Attach(E* data, int32_t n) {
    ReleaseBlock();
    m_data = data;
    m_count = n;
    m_owns = 0;
  }

  OPCUA_HOT_INLINE static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    int32_t n = 0;
    if (MxFailed(OpcUaDecodeLength(&n, sizeof(E), buffer, offset, size))) return false;
    if (n > 0) {
      m->Object(uint64_t(n) * sizeof(E));
      *offset += uint32_t(n) * uint32_t(sizeof(E));  // within size: checked with the count
    }
    return true;
  }

  E* Data() const { return m_data; }
  int32_t Count() const { return m_count; }
  bool Owns() const { return m_owns != 0; }
  bool HoldsNothingToRelease() const { return m_owns != kOpcUaOwnAllocation || m_data == nullptr; }
  void Clear() {
    ReleaseBlock();
    m_data = nullptr;
    m_count = 0;
  }

 protected:
  // A block in a decode's arena (owns 2) goes with the arena.
  void ReleaseBlock() {
    if (m_owns == kOpcUaOwnAllocation && m_data != nullptr) MxMemFree(m_data);
    if (m_owns != 0) m_data = nullptr;
    m_owns = 0;
  }

  E* m_data = nullptr;
  int32_t m_count = 0;
  uint8_t m_owns = 0;
};

// Array of UInt32 (ArrayDimensions and Variant dimensions).
class OpcUaUInt32Array final : public OpcUaScalarArrayBase<uint32_t> {
 public:
  MxResult WriteJson(IJsonSaxWriter* writer) const override;
};
template <>
struct OpcUaMinEncoded<OpcUaUInt32Array> {
  static constexpr uint32_t value = 4;
};

// Array of 8-byte scalars; elementType is the built-in type id the holder declares
// (11 Double, the default; 8 Int64; 9 UInt64; 13 DateTime) for the JSON form.
class OpcUaScalar64Array final : public OpcUaScalarArrayBase<uint64_t> {
 public:
  MxResult WriteJson(IJsonSaxWriter* writer) const override;
  uint8_t elementType = 11;
};
template <>
struct OpcUaMinEncoded<OpcUaScalar64Array> {
  static constexpr uint32_t value = 4;
};
