// String, ByteString, LocalizedText, QualifiedName and DiagnosticInfo codecs.
#include "opcua/types/opcua_builtin.h"

#include <cstring>
#include <new>

namespace {
// Shared target of empty (not null) decoded values; never written, never freed.
char g_emptyText[1] = {0};
uint8_t g_emptyBytes[1] = {0};

// String and ByteString share their form: a length (-1 null) and that many bytes.
bool SameBytes(const void* a, int32_t aLength, const void* b, int32_t bLength) {
  // Null and empty differ in length (-1 against 0), so the length test separates them. With equal
  // lengths, a null pointer matches only another null, and lengths of 0 or less compare equal
  // without reading memory.
  if (aLength != bLength) return false;
  if (a == nullptr || b == nullptr) return a == b;
  return aLength <= 0 || std::memcmp(a, b, size_t(aLength)) == 0;
}

// Writes the Int32 length and then the bytes. Null data writes -1 whatever the length, and
// non-null data with a length of 0 or less writes 0. Example: "abc" at offset 10 writes 3 and then
// 3 bytes, leaving the offset at 17.
MxResult EncodeBytes(const void* data, int32_t length, uint8_t* buffer, uint32_t* offset, uint32_t size) {
  const int32_t n = data == nullptr ? -1 : (length > 0 ? length : 0);
  const uint32_t at = *offset;
  // The sum is taken in 64 bits so a large length cannot wrap, and nothing is written unless the
  // whole value fits.
  if (!OpcUaFits(at, 4 + uint64_t(n > 0 ? n : 0), size)) return kOpcUaBadData;
  // A null buffer still checks and advances the offset, so the same call serves as a size
  // measurement.
  if (buffer != nullptr) {
    le::Put<int32_t>(buffer + at, n);
    if (n > 0) std::memcpy(buffer + at + 4, data, size_t(n));
  }
  *offset = at + 4 + uint32_t(n > 0 ? n : 0);
  return MX_OK;
}
}  // namespace

// ---- String -----------------------------------------------------------------------

int32_t OpcUaString::Length() const { return m_data == nullptr ? 0 : static_cast<int32_t>(std::strlen(m_data)); }

// Borrowed sources, including decoded empty strings that point at the shared empty text, are
// shared. Owned and arena text (m_borrowed 0 or 2) is duplicated onto the heap, so the copy does
// not depend on the arena.
void OpcUaString::CopyFrom(const OpcUaString& other) {
  Release();
  if (other.m_borrowed == 1) {
    m_data = other.m_data;
    m_length = other.m_length;
    m_borrowed = 1;
    return;
  }
  m_data = nullptr;
  m_length = -1;
  m_borrowed = 0;
  // Assign turns a length below 1 into the null string, so only a borrowed source keeps the empty
  // string in a copy.
  MxIgnore(Assign(other.m_data, other.m_length), "a copy that cannot be allocated stays null");
}

MxResult OpcUaString::Assign(const char* bytes, int32_t length) {
  Release();
  m_data = nullptr;
  m_length = -1;
  m_borrowed = 0;
  // The fields are already reset to null here, so an allocation failure below also leaves the
  // string null.
  if (bytes == nullptr || length < 1) return MX_OK;
  // One extra byte holds the NUL; size_t keeps length + 1 from overflowing at INT32_MAX.
  char* p = static_cast<char*>(MxMemAllocate(size_t(length) + 1, nullptr, 0));
  if (p == nullptr) return kOpcUaNoMemory;
  std::memcpy(p, bytes, size_t(length));
  p[length] = 0;
  m_data = p;
  m_length = length;
  return MX_OK;
}

MxResult OpcUaString::AssignCString(const char* text) {
  if (text == nullptr) return Assign(nullptr, -1);
  size_t n = std::strlen(text);
  // The length field is Int32, so a longer text is refused as a memory error.
  if (n > 0x7FFFFFFFu) return kOpcUaNoMemory;
  return Assign(text, static_cast<int32_t>(n));
}

void OpcUaString::AssignBorrowed(const char* text) {
  Release();
  m_data = const_cast<char*>(text);
  // "" gives length 0 with the borrowed flag set, which IsEmpty reports as empty. Null gives the
  // null string, with nothing to release.
  m_length = text == nullptr ? -1 : static_cast<int32_t>(std::strlen(text));
  m_borrowed = text == nullptr ? 0 : 1;
}

bool OpcUaString::Equals(const OpcUaString& other) const {
  return SameBytes(m_data, m_length, other.m_data, other.m_length);
}

MxResult OpcUaString::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  return EncodeBytes(m_data, m_length, buffer, offset, size);
}

// On every failure path *offset and the current value are left untouched.
MxResult OpcUaString::DecodeGeneral(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  uint32_t at = *offset;
  if (!OpcUaFits(at, 4, size)) return kOpcUaBadData;
  int32_t n = -1;
  // With no buffer only the bounds are checked, and the result is the null string.
  if (buffer != nullptr) n = le::Get<int32_t>(buffer + at);
  // Any negative length other than -1 is malformed.
  if (n < -1) return kOpcUaBadData;
  if (n > kOpcUaMaxStringLength) return kOpcUaBadString;
  // The body must fit in the remaining input before any memory is requested.
  if (n > 0 && !OpcUaFits(at + 4, uint64_t(n), size)) return kOpcUaBadString;
  if (n <= 0) {
    Release();
    // An empty string points at the shared empty text and is marked borrowed, so Release never
    // frees it.
    m_data = n == 0 ? g_emptyText : nullptr;
    m_length = n;
    m_borrowed = n == 0 ? 1 : 0;
    *offset = at + 4;
    return MX_OK;
  }
  MxResult r = MX_OK;
  bool inBlock = false;
  // inBlock reports whether the text landed in the decode's arena (later marked 2, not freed here)
  // or in an owned allocation (0).
  char* p = static_cast<char*>(OpcUaDecodeText(ctx, uint64_t(n) + 1, &r, &inBlock));
  if (p == nullptr) return r;
  OpcUaCopyText(reinterpret_cast<uint8_t*>(p), buffer + at + 4, size_t(n));
  p[n] = 0;
  // The old value is released only after the new text exists, so a failed allocation keeps the
  // previous string.
  Release();
  m_data = p;
  m_length = n;
  m_borrowed = inBlock ? 2 : 0;
  *offset = at + 4 + uint32_t(n);
  return MX_OK;
}

// ---- ByteString -------------------------------------------------------------------

void OpcUaByteString::ReleaseOwned() {
  // The empty sentinel is shared by every empty ByteString and must not be freed.
  if (m_data != g_emptyBytes) MxMemFree(m_data);
}

void OpcUaByteString::CopyFrom(const OpcUaByteString& other) {
  // Assign would turn length 0 into null, so an empty source is copied as the sentinel instead.
  if (other.IsEmpty()) {
    AssignEmpty();
    return;
  }
  MxIgnore(Assign(other.m_data, other.m_length > 0 ? uint32_t(other.m_length) : 0u),
           "a copy that cannot be allocated stays null");
}

MxResult OpcUaByteString::Assign(const uint8_t* bytes, uint32_t length) {
  Release();
  m_data = nullptr;
  m_length = -1;
  // 0xFFFFFFFF is -1 seen as unsigned, and both it and 0 give the null ByteString.
  if (bytes == nullptr || length == 0 || length == 0xFFFFFFFFu) return MX_OK;
  if (length > 0x7FFFFFFFu) return kOpcUaNoMemory;
  uint8_t* p = static_cast<uint8_t*>(MxMemAllocate(size_t(length) + 1, nullptr, 0));
  if (p == nullptr) return kOpcUaNoMemory;
  std::memcpy(p, bytes, length);
  m_data = p;
  m_length = static_cast<int32_t>(length);
  return MX_OK;
}

void OpcUaByteString::AssignEmpty() {
  Release();
  m_data = g_emptyBytes;
  m_length = 0;
}

bool OpcUaByteString::Equals(const OpcUaByteString& other) const {
  return SameBytes(m_data, m_length, other.m_data, other.m_length);
}

MxResult OpcUaByteString::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  return EncodeBytes(m_data, m_length, buffer, offset, size);
}

MxResult OpcUaByteString::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  int32_t n = -1;
  uint32_t at = *offset;
  // The length is checked against the remaining input before any allocation.
  MxResult r = OpcUaDecodeLength(&n, 1, buffer, &at, size);
  if (MxFailed(r)) return r;
  // With no buffer only the length is checked, and the value becomes null.
  if (buffer == nullptr) n = -1;
  if (n <= 0) {
    Release();
    m_data = n == 0 ? g_emptyBytes : nullptr;
    m_length = n;
    *offset = at;
    return MX_OK;
  }
  bool inBlock = false;
  uint8_t* p = static_cast<uint8_t*>(OpcUaDecodeText(ctx, uint64_t(n) + 1, &r, &inBlock));
  if (p == nullptr) return r;
  OpcUaCopyText(p, buffer + at, size_t(n));
  // Released after the new block exists, so a failed allocation keeps the previous bytes.
  Release();
  m_data = p;
  m_length = n;
  m_inBlock = inBlock ? 1 : 0;
  *offset = at + uint32_t(n);
  return MX_OK;
}

// ---- LocalizedText, QualifiedName -------------------------------------------------

MxResult OpcUaLocalizedText::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  // Reserved mask bits are written as 0.
  MxResult r = OpcUaEncodeByte(mask & (kHasLocale | kHasText), buffer, offset, size);
  // Example: mask 0x03 writes the byte 0x03, then the locale string, then the text string. Mask
  // 0x06 writes 0x02 and only the text.
  if (MxSucceeded(r) && (mask & kHasLocale) != 0) r = locale.Encode(buffer, offset, size);
  if (MxSucceeded(r) && (mask & kHasText) != 0) r = OpcUaString::Encode(buffer, offset, size);
  return r;
}

// Example: namespace 2 and name "a" take 2 + 4 + 1 = 7 bytes.
MxResult OpcUaQualifiedName::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  MxResult r = OpcUaEncodeUInt16(namespaceIndex, buffer, offset, size);
  return MxFailed(r) ? r : OpcUaString::Encode(buffer, offset, size);
}

// ---- DiagnosticInfo ---------------------------------------------------------------

void OpcUaDiagnosticInfo::ReleaseInner() {
  // Both arena and heap inner objects have their destructor run; only an own allocation has its
  // memory freed.
  if (m_ownsInner != 0 && m_inner != nullptr) {
    m_inner->~OpcUaDiagnosticInfo();
    if (m_ownsInner == kOpcUaOwnAllocation) MxMemFree(m_inner);
  }
  m_inner = nullptr;
  m_ownsInner = 0;
}

// Because ReleaseInner clears m_ownsInner, the copy never destroys the shared inner object, so it
// must not outlive the source's inner.
void OpcUaDiagnosticInfo::CopyFrom(const OpcUaDiagnosticInfo& other) {
  ReleaseInner();
  mask = other.mask;
  symbolicId = other.symbolicId;
  namespaceUri = other.namespaceUri;
  localizedText = other.localizedText;
  locale = other.locale;
  additionalInfo = other.additionalInfo;
  innerStatusCode = other.innerStatusCode;
  m_inner = other.m_inner;  // shared, not owned
}

MxResult OpcUaDiagnosticInfo::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  // Reserved mask bit 0x80 is written as 0.
  MxResult r = OpcUaEncodeByte(mask & 0x7F, buffer, offset, size);
  // Each field is written only when its bit is set and only while earlier steps succeeded, so the
  // first failure result is returned.
  if (MxSucceeded(r) && (mask & kSymbolicId) != 0) r = OpcUaEncodeInt32(symbolicId, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kNamespaceUri) != 0) r = OpcUaEncodeInt32(namespaceUri, buffer, offset, size);
  // The wire order puts locale (0x08) before localizedText (0x04), which is not bit order; Decode
  // and MeasureArena follow the same order.
  if (MxSucceeded(r) && (mask & kLocale) != 0) r = OpcUaEncodeInt32(locale, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kLocalizedText) != 0) r = OpcUaEncodeInt32(localizedText, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kAdditionalInfo) != 0) r = additionalInfo.Encode(buffer, offset, size);
  if (MxSucceeded(r) && (mask & kInnerStatusCode) != 0) r = OpcUaEncodeUInt32(innerStatusCode, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kInnerDiagnosticInfo) != 0) {
    if (m_inner != nullptr)
      r = m_inner->Encode(buffer, offset, size);
    else
      r = OpcUaEncodeByte(0, buffer, offset, size);  // announced but absent: an empty one
  }
  return r;
}

// Numeric fields whose bit is clear keep their earlier values; only additionalInfo is cleared.
MxResult OpcUaDiagnosticInfo::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  OPCUA_ENSURE_DECODE_CONTEXT(ctx, size);
  // The depth guard bounds the recursion through nested inner DiagnosticInfos.
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  ReleaseInner();
  MxResult r = OpcUaDecodeByte(&mask, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kSymbolicId) != 0) r = OpcUaDecodeInt32(&symbolicId, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kNamespaceUri) != 0) r = OpcUaDecodeInt32(&namespaceUri, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kLocale) != 0) r = OpcUaDecodeInt32(&locale, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kLocalizedText) != 0) r = OpcUaDecodeInt32(&localizedText, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kAdditionalInfo) != 0) r = additionalInfo.Decode(buffer, offset, size, ctx);
  // An absent text drops the earlier one (it may be in a block a new decode frees).
  if (MxSucceeded(r) && (mask & kAdditionalInfo) == 0) additionalInfo.Clear();
  if (MxSucceeded(r) && (mask & kInnerStatusCode) != 0) r = OpcUaDecodeUInt32(&innerStatusCode, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kInnerDiagnosticInfo) != 0) {
    uint8_t where = 0;
    // 'where' records whether the inner object came from the arena or an own allocation, and it
    // becomes m_ownsInner.
    void* p = OpcUaDecodeNew(ctx, sizeof(OpcUaDiagnosticInfo), &r, &where);
    if (p == nullptr) return r;
    m_inner = new (p) OpcUaDiagnosticInfo();
    m_ownsInner = where;
    // If the nested decode fails, the inner object stays attached and owned, so the destructor
    // still releases it.
    r = m_inner->Decode(buffer, offset, size, ctx);
  }
  return r;
}

// Mirrors the order of Decode without storing anything, and returns false wherever Decode would
// run out of input.
bool OpcUaDiagnosticInfo::MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
  OpcUaDepthGuard depth(&m->walk);
  if (!depth.Ok() || buffer == nullptr || !OpcUaFits(*offset, 1, size)) return false;
  const uint8_t bits = buffer[(*offset)++];
  // Example: bits 0x0F step over 16 bytes of Int32 fields in one check.
  const uint32_t fixed = ((bits & kSymbolicId) != 0 ? 4 : 0) + ((bits & kNamespaceUri) != 0 ? 4 : 0) +
                         ((bits & kLocale) != 0 ? 4 : 0) + ((bits & kLocalizedText) != 0 ? 4 : 0);
  if (!OpcUaArenaStep(offset, fixed, size)) return false;
  if ((bits & kAdditionalInfo) != 0 && !OpcUaArenaString(buffer, offset, size, m, true)) return false;
  if ((bits & kInnerStatusCode) != 0 && !OpcUaArenaStep(offset, 4, size)) return false;
  if ((bits & kInnerDiagnosticInfo) == 0) return true;
  // Counts the inner object that Decode would allocate before walking its bytes.
  m->Object(sizeof(OpcUaDiagnosticInfo));
  return MeasureArena(buffer, offset, size, m);
}
