#include "runtime/json_reader.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <new>

#include "os/mx_os.h"

namespace {

constexpr uint32_t kMaxDepthLimit = 256;
constexpr uint32_t kMaxNumberText = 64;  // longer number texts are refused in text mode
const MxResult kStoppedPositive = MxModuleError(LnkErr::Aborted);
const MxResult kBusy = MxModuleError(LnkErr::Busy);

struct OutOfMemory {};

// RapidJSON's parse stack on the runtime allocator. RapidJSON does not check its
// allocations, so a failure leaves by an exception that Parse catches (the stack keeps
// its old block, which the reader frees).
class CRuntimeAllocator {
 public:
  [[maybe_unused]] static const bool kNeedFree = true;  // RapidJSON's allocator concept
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    void* p = MxMemAllocate(size, nullptr, 0);
    if (p == nullptr) throw OutOfMemory{};
    return p;
  }
  void* Realloc(void* original, size_t originalSize, size_t newSize) {
    (void)originalSize;
    if (newSize == 0) {
      MxMemFree(original);
      return nullptr;
    }
    void* p = MxMemReallocate(original, newSize, nullptr, 0);
    if (p == nullptr) throw OutOfMemory{};
    return p;
  }
  static void Free(void* p) { MxMemFree(p); }
};

// In-place stream that never reads past the end of the text: RapidJSON's own in-situ
// stream reads on behind a truncated UTF-8 sequence at the very end.
class CBoundedInsituStream {
 public:
  typedef char Ch;
  CBoundedInsituStream(char* text, size_t length) : m_src(text), m_dst(nullptr), m_head(text), m_end(text + length) {}
  Ch Peek() const { return m_src < m_end ? *m_src : '\0'; }
  Ch Take() { return m_src < m_end ? *m_src++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(m_src - m_head); }
  // Unescaped strings are written back over the text they came from, always behind
  // the reader. At the end of the text Take stops moving while RapidJSON's UTF-8 check
  // goes on putting what it takes: those bytes are dropped (the text is refused anyway).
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

}  // namespace

namespace rapidjson {
// No local copies of the stream: the bridge reads the position of the stream it was
// given while a number is handed on.
template <>
struct StreamTraits<CBoundedInsituStream> {
  enum { copyOptimization = 0 };
};
}  // namespace rapidjson

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
// RapidJSON validates the raw bytes but lets an escaped lone low surrogate ("\udc00")
// through as the bytes of a surrogate.
bool IsUtf8(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  while (p < end) {
    const unsigned c = *p++;
    if (c < 0x80) continue;
    unsigned n, min, cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    for (unsigned i = 0; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += n;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

// Between RapidJSON and the caller's handler: enforces the limits and keeps why the
// parse ended. Every value in an array and every key of an object counts one item.
template <typename Stream>
class CBridge {
 public:
  // text: the source text the stream reads, for numbers handed on as text.
  CBridge(IJsonSaxHandler* handler, const MxJsonReaderLimits& limits, bool numbersAsText, const char* text,
          const Stream& stream)
      : m_handler(handler), m_limits(limits), m_numbersAsText(numbersAsText), m_text(text), m_stream(stream) {}

  bool Null() { return Value() && Call(m_handler->Null()); }
  bool Bool(bool b) { return Value() && Call(m_handler->Bool(b)); }
  bool Int(int i) { return Value() && (m_numbersAsText ? Raw() : Call(m_handler->Int(i))); }
  bool Uint(unsigned u) { return Value() && (m_numbersAsText ? Raw() : Call(m_handler->Uint(u))); }
  bool Int64(int64_t i) { return Value() && (m_numbersAsText ? Raw() : Call(m_handler->Int64(i))); }
  bool Uint64(uint64_t u) { return Value() && (m_numbersAsText ? Raw() : Call(m_handler->Uint64(u))); }
  bool Double(double d) {
    if (!Value()) return false;
    if (m_numbersAsText) return Raw();
    // RapidJSON's fast conversion may miss by a few units in the last place and its
    // exact one has undefined behaviour for some texts ("0e-212"): the value is read
    // again, correctly rounded, from its text.
    size_t begin, end;
    NumberText(&begin, &end);
    double exact;
    const auto r = std::from_chars(m_text + begin, m_text + end, exact);
    return Call(m_handler->Double(r.ec == std::errc() && r.ptr == m_text + end ? exact : d));
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Fail(MxJsonReadError::Syntax); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (length > m_limits.maxStringLength) return Fail(MxJsonReadError::StringLength);
    if (!IsUtf8(text, length)) return Fail(MxJsonReadError::Encoding);
    return Value() && Call(m_handler->String(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (length > m_limits.maxKeyLength) return Fail(MxJsonReadError::KeyLength);
    if (!IsUtf8(text, length)) return Fail(MxJsonReadError::Encoding);
    if (++m_items[m_depth] > m_limits.maxItems) return Fail(MxJsonReadError::Items);
    return Call(m_handler->Key(text, length));
  }
  bool StartObject() { return Open(false) && Call(m_handler->StartObject()); }
  bool EndObject(rapidjson::SizeType) {
    --m_depth;
    return Call(m_handler->EndObject());
  }
  bool StartArray() { return Open(true) && Call(m_handler->StartArray()); }
  bool EndArray(rapidjson::SizeType) {
    --m_depth;
    return Call(m_handler->EndArray());
  }

  MxJsonReadError Error() const { return m_error; }
  MxResult HandlerResult() const { return m_handlerResult; }

 private:
  bool Fail(MxJsonReadError e) {
    m_error = e;
    return false;
  }
  bool Call(MxResult r) {
    if (r == MX_OK) return true;
    m_handlerResult = r;
    return Fail(MxJsonReadError::Stopped);
  }
  // The number just read, as it stands in the source: it ends where the parse stands
  // and starts behind the delimiter before it (RapidJSON 1.1 hands wrong texts for
  // its own raw numbers). In-place parsing never writes over number texts.
  void NumberText(size_t* begin, size_t* end) const {
    *end = static_cast<size_t>(const_cast<Stream&>(m_stream).Tell());
    *begin = *end;
    while (*begin > 0 && IsNumberChar(m_text[*begin - 1])) --*begin;
  }
  bool Raw() {
    size_t begin, end;
    NumberText(&begin, &end);
    const size_t length = end - begin;
    if (length >= kMaxNumberText) return Fail(MxJsonReadError::StringLength);
    char buffer[kMaxNumberText];
    std::memcpy(buffer, m_text + begin, length);
    buffer[length] = 0;
    return Call(m_handler->RawNumber(buffer, static_cast<uint32_t>(length)));
  }
  static bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }
  bool Value() {
    if (m_depth > 0 && m_isArray[m_depth] && ++m_items[m_depth] > m_limits.maxItems)
      return Fail(MxJsonReadError::Items);
    return true;
  }
  bool Open(bool array) {
    if (!Value()) return false;
    if (m_depth >= m_limits.maxDepth) return Fail(MxJsonReadError::Depth);
    ++m_depth;
    m_items[m_depth] = 0;
    m_isArray[m_depth] = array;
    return true;
  }

  IJsonSaxHandler* m_handler;
  const MxJsonReaderLimits& m_limits;
  bool m_numbersAsText;
  const char* m_text;
  const Stream& m_stream;
  uint32_t m_depth = 0;
  uint32_t m_items[kMaxDepthLimit + 1] = {};
  bool m_isArray[kMaxDepthLimit + 1] = {};
  MxJsonReadError m_error = MxJsonReadError::None;
  MxResult m_handlerResult = MX_OK;
};

using RapidReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CRuntimeAllocator>;

constexpr unsigned kBaseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

class CJsonReader final : public IJsonSaxReader {
 public:
  CJsonReader() : m_reader(&m_allocator, 256) {}

  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    if (iid == MxIids::JsonReader || iid == MxIids::Base) {
      *out = static_cast<IJsonSaxReader*>(this);
      AddRef();
      return MX_OK;
    }
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }

  MxResult Parse(IJsonSaxHandler* handler, const char* text, uint32_t length, uint32_t flags) override {
    if (handler == nullptr || (text == nullptr && length != 0)) return MX_E_POINTER;
    rapidjson::MemoryStream stream(text != nullptr ? text : "", length);
    return Run(handler, stream, text != nullptr ? text : "", length, flags, false);
  }

  MxResult ParseInSitu(IJsonSaxHandler* handler, char* text, uint32_t length, uint32_t flags) override {
    if (handler == nullptr || text == nullptr) return MX_E_POINTER;
    if (text[length] != 0) return MX_E_INVALID_PARAM;
    CBoundedInsituStream stream(text, length);
    return Run(handler, stream, text, length, flags, true);
  }

  // One small parse at creation gives RapidJSON's stack the block it keeps from then
  // on, so that usual texts are parsed without allocating.
  MxResult TakeStack() {
    CJsonSilentHandler none;
    return Parse(&none, "[\"\"]", 4, 0);
  }

  MxResult SetLimits(const MxJsonReaderLimits* limits) override {
    if (limits == nullptr) return MX_E_POINTER;
    if (limits->maxDepth == 0 || limits->maxDepth > kMaxDepthLimit || limits->maxKeyLength == 0 ||
        limits->maxStringLength == 0 || limits->maxItems == 0)
      return MX_E_INVALID_PARAM;
    if (m_busy.load()) return kBusy;
    m_limits = *limits;
    return MX_OK;
  }

  MxResult GetLastError(MxJsonReaderStatus* status) override {
    if (status == nullptr) return MX_E_POINTER;
    *status = m_status;
    return MX_OK;
  }

 private:
  template <typename Stream>
  MxResult Run(IJsonSaxHandler* handler, Stream& stream, const char* text, uint32_t length, uint32_t flags,
               bool inSitu) {
    if (m_busy.exchange(true)) {
      m_status = {MxJsonReadError::Busy, 0, MX_OK};
      return kBusy;
    }
    CBridge<Stream> bridge(handler, m_limits, (flags & kJsonReadNumbersAsText) != 0, text, stream);
    rapidjson::ParseResult result;
    MxResult r = MX_OK;
    try {
      if (inSitu)
        result = m_reader.Parse<kBaseFlags | rapidjson::kParseInsituFlag>(stream, bridge);
      else
        result = m_reader.Parse<kBaseFlags>(stream, bridge);
      m_status = Classify(result, bridge, stream.Tell(), length);
      r = ResultOf(m_status);
    } catch (const OutOfMemory&) {
      m_status = {MxJsonReadError::NoMemory, static_cast<uint32_t>(stream.Tell()), MX_OK};
      r = MX_E_NO_MEMORY;
    }
    m_busy.store(false);
    return r;
  }

  template <typename Bridge>
  static MxJsonReaderStatus Classify(const rapidjson::ParseResult& result, const Bridge& bridge, size_t end,
                                     uint32_t length) {
    if (!result.IsError()) {
      // A NUL inside the text ends RapidJSON's view of it early.
      if (end != length) return {MxJsonReadError::Trailing, static_cast<uint32_t>(end), MX_OK};
      return {MxJsonReadError::None, length, MX_OK};
    }
    const uint32_t offset = static_cast<uint32_t>(result.Offset());
    switch (result.Code()) {
      case rapidjson::kParseErrorTermination:
        return {bridge.Error(), offset, bridge.HandlerResult()};
      case rapidjson::kParseErrorDocumentEmpty:
        return {offset < length ? MxJsonReadError::Trailing : MxJsonReadError::Empty, offset, MX_OK};
      case rapidjson::kParseErrorDocumentRootNotSingular:
        return {MxJsonReadError::Trailing, offset, MX_OK};
      case rapidjson::kParseErrorStringInvalidEncoding:
        return {MxJsonReadError::Encoding, offset, MX_OK};
      default:
        return {MxJsonReadError::Syntax, offset, MX_OK};
    }
  }

  static MxResult ResultOf(const MxJsonReaderStatus& s) {
    switch (s.error) {
      case MxJsonReadError::None:
        return MX_OK;
      case MxJsonReadError::Stopped:
        return MxFailed(s.handlerResult) ? s.handlerResult : kStoppedPositive;
      case MxJsonReadError::NoMemory:
        return MX_E_NO_MEMORY;
      default:
        return MX_E_DATA_INVALID;
    }
  }

  std::atomic<uint32_t> m_refs{1};
  std::atomic<bool> m_busy{false};
  MxJsonReaderLimits m_limits{32, 255, 65535, 65535};
  MxJsonReaderStatus m_status{};
  CRuntimeAllocator m_allocator;
  RapidReader m_reader;
};

}  // namespace

MxResult CreateJsonReaderObject(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* object = new (std::nothrow) CJsonReader();
  if (object == nullptr) return MX_E_NO_MEMORY;
  if (MxFailed(object->TakeStack())) {
    object->Release();
    return MX_E_NO_MEMORY;
  }
  MxResult r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}
