// The JSON reader stand-in: the events a handler sees for valid texts (copying and in
// place give the same), and every kind of refused text with why it was refused.
#include "runtime/json_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "tests/support/result_print.h"

namespace {

// Writes every event as a short token: { } [ ] K:key S:text I:n U:n L:n Q:n D:x B:1 N R:text
class CRecorder final : public IJsonSaxHandler {
 public:
  // AddRef and Release return a constant and never delete, because the recorder always lives on
  // the stack of ReadText or a test; the reader's reference counting must not free it.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  // Every event, structural or scalar, goes through Add, so a test can stop the parse at any event
  // index, not only at values.
  MxResult StartObject() override { return Add("{"); }
  MxResult EndObject() override { return Add("}"); }
  MxResult StartArray() override { return Add("["); }
  MxResult EndArray() override { return Add("]"); }
  // Keys, strings and raw numbers go through Text, which also checks the reader's promise of a NUL
  // right after the given length.
  MxResult Key(const char* t, uint32_t n) override { return Text("K:", t, n); }
  MxResult String(const char* t, uint32_t n) override { return Text("S:", t, n); }
  MxResult Int(int32_t v) override { return Add("I:" + std::to_string(v)); }
  MxResult Uint(uint32_t v) override { return Add("U:" + std::to_string(v)); }
  MxResult Int64(int64_t v) override { return Add("L:" + std::to_string(v)); }
  MxResult Uint64(uint64_t v) override { return Add("Q:" + std::to_string(v)); }
  // %.17g gives enough significant digits to round-trip any double, so the expected tokens pin the
  // exact value: "0.1" records as D:0.10000000000000001, not D:0.1.
  MxResult Double(double v) override {
    char b[40];
    std::snprintf(b, sizeof b, "D:%.17g", v);
    return Add(b);
  }
  MxResult Bool(bool v) override { return Add(v ? "B:1" : "B:0"); }
  MxResult Null() override { return Add("N"); }
  MxResult RawNumber(const char* t, uint32_t n) override { return Text("R:", t, n); }

  std::string events;
  // Compared with the event count before it is increased, so stopAt 3 hits the fourth event: for
  // {"a":[1,...] the events {, K:a, [ and U:1 get indices 0 to 3, and U:1 answers stopWith. With
  // -1 no event ever matches.
  int stopAt = -1;  // answer stopWith at this event (0-based)
  MxResult stopWith = MX_OK;

 private:
  MxResult Text(const char* tag, const char* t, uint32_t n) {
    // Texts are NUL-terminated at their length.
    if (t[n] != 0) return Add("<no NUL>");
    std::string s(t, n);
    for (auto& c : s)
      if (c == 0) c = '0';
    return Add(tag + s);
  }
  // Tokens are joined by single spaces with none before the first. count starts at 0 and only
  // rises, so stopWith is returned for at most one event.
  MxResult Add(const std::string& e) {
    if (!events.empty()) events += ' ';
    events += e;
    return count++ == stopAt ? stopWith : MX_OK;
  }
  int count = 0;
};

// Holds the one reference given by CreateJsonReaderObject and releases it at scope end; the
// destructor skips Release while p is still null.
struct ReaderRef {
  IJsonSaxReader* p = nullptr;
  ReaderRef() { EXPECT_EQ(CreateJsonReaderObject(MxIids::JsonReader, reinterpret_cast<void**>(&p)), MX_OK); }
  ~ReaderRef() {
    if (p) p->Release();
  }
  // Lets tests write reader->SetLimits; where a plain pointer is needed they pass reader.p.
  IJsonSaxReader* operator->() { return p; }
};

struct Outcome {
  MxResult result;
  MxJsonReaderStatus status;
  std::string events;
};

// Runs one parse with a fresh recorder and collects the result, the reader's status and the
// events. The text is never handed to the reader directly: each way gets its own copy.
Outcome ReadText(IJsonSaxReader* reader, const std::string& text, bool inSitu, uint32_t flags = 0) {
  CRecorder h;
  Outcome o{};
  if (inSitu) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    // The in-place copy carries a closing NUL, but the length passed excludes it; ParseInSitu
    // refuses a buffer whose byte at that length is not zero (see InPlaceNeedsTheClosingNul...).
    o.result = reader->ParseInSitu(&h, buffer.data(), static_cast<uint32_t>(text.size()), flags);
  } else {
    // An exact-size copy, so that a read past the end is caught by the sanitizer.
    std::vector<char> buffer(text.begin(), text.end());
    // An empty vector's data() may be null, and Parse refuses a null text with MX_E_POINTER;
    // passing "" lets the empty text reach the reader and be refused as Empty.
    o.result = reader->Parse(&h, buffer.empty() ? "" : buffer.data(), static_cast<uint32_t>(text.size()), flags);
  }
  // Read after every parse, successful or not; the valid cases expect error None, so the status of
  // one parse must not carry over to the next.
  EXPECT_EQ(reader->GetLastError(&o.status), MX_OK);
  o.events = h.events;
  return o;
}

struct ValidCase {
  const char* text;
  const char* events;
};
// Integers take the narrowest type that holds them, with non-negative values unsigned: -2147483648
// is I, -2147483649 is L, 4294967295 is U, 4294967296 is Q, and 18446744073709551616, one past the
// uint64 maximum, falls to D. "1" gives U:1, not I:1. Escapes are decoded to UTF-8, a surrogate
// pair into one four-byte character.
const ValidCase kValid[] = {
    {R"({"a":1,"b":[true,false,null],"c":"x"})", "{ K:a U:1 K:b [ B:1 B:0 N ] K:c S:x }"},
    {"  [ ]  \n", "[ ]"},
    {"\"only\"", "S:only"},
    {"-1", "I:-1"},
    {"-2147483648", "I:-2147483648"},
    {"-2147483649", "L:-2147483649"},
    {"4294967295", "U:4294967295"},
    {"4294967296", "Q:4294967296"},
    {"18446744073709551615", "Q:18446744073709551615"},
    {"18446744073709551616", "D:1.8446744073709552e+19"},
    {"0.1", "D:0.10000000000000001"},
    {"1e3", "D:1000"},
    {"0e-212", "D:0"},
    {"-0.0", "D:-0"},
    {"2.2250738585072011e-308", "D:2.2250738585072009e-308"},
    {"0.30000000000000004", "D:0.30000000000000004"},
    {"1.7976931348623157e308", "D:1.7976931348623157e+308"},
    {R"(["a\u0000b","\u00e9\ud83d\ude00","\"\\\/\b\f\n\r\t"])",
     "[ S:a0b S:\xC3\xA9\xF0\x9F\x98\x80 S:\"\\/\b\f\n\r\t ]"},
    {"{\"k\xC3\xA9y\":{}}", "{ K:k\xC3\xA9y { } }"},
};

// Each text is read both ways against the same expected events, so the copying and the in-place
// paths must agree token for token.
TEST(JsonReader, ValidTextsGiveTheSameEventsCopyingAndInPlace) {
  ReaderRef reader;
  for (const auto& c : kValid) {
    for (bool inSitu : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (inSitu ? " (in place)" : " (copying)"));
      Outcome o = ReadText(reader.p, c.text, inSitu);
      EXPECT_EQ(o.result, MX_OK);
      EXPECT_EQ(o.status.error, MxJsonReadError::None);
      EXPECT_EQ(o.events, c.events);
    }
  }
}

// With kJsonReadNumbersAsText every number, integer or not, comes as RawNumber with its digits as
// written, the trailing zero and exponent sign of -12.50e+3 included, and a value past uint64 is
// not turned into a double.
TEST(JsonReader, NumbersAsTextKeepTheirDigits) {
  ReaderRef reader;
  for (bool inSitu : {false, true}) {
    Outcome o = ReadText(reader.p, R"({"a":-12.50e+3,"b":[18446744073709551616,7]})", inSitu, kJsonReadNumbersAsText);
    EXPECT_EQ(o.result, MX_OK);
    EXPECT_EQ(o.events, "{ K:a R:-12.50e+3 K:b [ R:18446744073709551616 R:7 ] }");
  }
  // A number text too long for the reader is refused, never cut.
  Outcome o = ReadText(reader.p, "1" + std::string(80, '0'), false, kJsonReadNumbersAsText);
  // 81 digits; the refusal is filed as StringLength, the same kind as an over-long string.
  EXPECT_EQ(o.result, MX_E_DATA_INVALID);
  EXPECT_EQ(o.status.error, MxJsonReadError::StringLength);
}

// Reused by the limits test, where error None marks a text that must be accepted.
struct RefusedCase {
  std::string text;
  MxJsonReadError error;
};

// Every text must give MX_E_DATA_INVALID with the listed kind and an offset within the text. "01"
// is Trailing because "0" is a complete value with "1" after it; a lone high surrogate is Syntax
// while a lone low one is Encoding; a NUL after the value is Trailing, inside a string Syntax.
TEST(JsonReader, RefusedTextsSayWhy) {
  const RefusedCase cases[] = {
      {"", MxJsonReadError::Empty},
      {"   \n\t", MxJsonReadError::Empty},
      {"{", MxJsonReadError::Syntax},
      {"{\"a\":}", MxJsonReadError::Syntax},
      {"[1,]", MxJsonReadError::Syntax},
      {"{\"a\":1,}", MxJsonReadError::Syntax},
      {"NaN", MxJsonReadError::Syntax},
      {"[Infinity]", MxJsonReadError::Syntax},
      {"[-Infinity]", MxJsonReadError::Syntax},
      {"01", MxJsonReadError::Trailing},
      {"'a'", MxJsonReadError::Syntax},
      {"[\"\\x41\"]", MxJsonReadError::Syntax},
      {"[\"\\ud800\"]", MxJsonReadError::Syntax},
      {"[\"\\udc00\"]", MxJsonReadError::Encoding},
      {"[\"a\tb\"]", MxJsonReadError::Syntax},
      {"/*c*/1", MxJsonReadError::Syntax},
      {"{} {}", MxJsonReadError::Trailing},
      {"1 x", MxJsonReadError::Trailing},
      {std::string("{}\0{}", 5), MxJsonReadError::Trailing},
      {std::string("[\"a\0b\"]", 7), MxJsonReadError::Syntax},
      {std::string("\0", 1), MxJsonReadError::Trailing},
      {"[\"\xC0\xAF\"]", MxJsonReadError::Encoding},          // overlong
      {"[\"\xED\xA0\x80\"]", MxJsonReadError::Encoding},      // surrogate in UTF-8
      {"[\"\xF4\x90\x80\x80\"]", MxJsonReadError::Encoding},  // beyond U+10FFFF
      {"[\"\xE2\x82\"]", MxJsonReadError::Encoding},          // cut sequence
      {"[\"\x80\"]", MxJsonReadError::Encoding},              // lone continuation byte
      {"[\"\xFF\"]", MxJsonReadError::Encoding},
      {"{\"\xC3\x28\":1}", MxJsonReadError::Encoding},        // in a key
      {"[\"\xF0\x9F", MxJsonReadError::Encoding},             // cut at the very end
      {"\"\xF4", MxJsonReadError::Encoding},
      {"\"\xF1", MxJsonReadError::Encoding},  // four-byte lead cut at the very end
      {"{\"\xE0", MxJsonReadError::Encoding},
  };
  ReaderRef reader;
  for (const auto& c : cases) {
    for (bool inSitu : {false, true}) {
      // PrintToString escapes embedded NULs and non-ASCII bytes, so the trace names the failing
      // case readably.
      SCOPED_TRACE(testing::PrintToString(c.text) + (inSitu ? " (in place)" : " (copying)"));
      Outcome o = ReadText(reader.p, c.text, inSitu);
      EXPECT_EQ(o.result, MX_E_DATA_INVALID);
      EXPECT_EQ(o.status.error, c.error);
      // The offset may equal the length, as for texts cut at the very end.
      EXPECT_LE(o.status.offset, c.text.size());
    }
  }
}

TEST(JsonReader, LimitsAreEnforcedAtTheirBoundary) {
  ReaderRef reader;
  const MxJsonReaderLimits limits{3, 4, 5, 3};
  ASSERT_EQ(reader->SetLimits(&limits), MX_OK);
  const RefusedCase cases[] = {
      {"[[[1]]]", MxJsonReadError::None},
      {"[[[[1]]]]", MxJsonReadError::Depth},
      {"{\"a\":{\"b\":{\"c\":{}}}}", MxJsonReadError::Depth},
      {"{\"abcd\":1}", MxJsonReadError::None},
      {"{\"abcde\":1}", MxJsonReadError::KeyLength},
      {"[\"abcde\"]", MxJsonReadError::None},
      {"[\"abcdef\"]", MxJsonReadError::StringLength},
      {"[\"\\u00e9\\u00e9\\u00e9\"]", MxJsonReadError::StringLength},  // 6 bytes once decoded
      {"[1,2,3]", MxJsonReadError::None},
      {"[1,2,3,4]", MxJsonReadError::Items},
      {"[[1,2,3],[1,2,3],[1,2,3]]", MxJsonReadError::None},
      {"{\"a\":1,\"b\":2,\"c\":3}", MxJsonReadError::None},
      {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4}", MxJsonReadError::Items},
  };
  for (const auto& c : cases) {
    for (bool inSitu : {false, true}) {
      SCOPED_TRACE(c.text + (inSitu ? " (in place)" : " (copying)"));
      Outcome o = ReadText(reader.p, c.text, inSitu);
      EXPECT_EQ(o.result, c.error == MxJsonReadError::None ? MX_OK : MX_E_DATA_INVALID);
      EXPECT_EQ(o.status.error, c.error);
    }
  }
  // A zero in any of the four fields, or 257 in the first, is refused with MX_E_INVALID_PARAM.
  const MxJsonReaderLimits bad[] = {{0, 1, 1, 1}, {257, 1, 1, 1}, {1, 0, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 0}};
  for (const auto& l : bad) EXPECT_EQ(reader->SetLimits(&l), MX_E_INVALID_PARAM);
}

TEST(JsonReader, DefaultDepthRefusesDeepNestingWithoutRecursion) {
  ReaderRef reader;
  // 32 levels pass with the default limits.
  EXPECT_EQ(ReadText(reader.p, std::string(32, '[') + std::string(32, ']'), false).result, MX_OK);
  // A hostile depth far beyond the limit ends at the limit, the stack untouched.
  Outcome o = ReadText(reader.p, std::string(1000000, '['), false);
  EXPECT_EQ(o.status.error, MxJsonReadError::Depth);
  // An offset of at most 33 shows the reader stops near the first bracket past the limit instead
  // of scanning the million.
  EXPECT_LE(o.status.offset, 33u);
}

TEST(JsonReader, HandlerStopEndsTheParseWithItsCode) {
  ReaderRef reader;
  const std::string text = R"({"a":[1,2],"b":"x"})";
  struct Stop {
    MxResult code;
    MxResult expected;
  } stops[] = {{MxResult::FromWord(0x80004005u), MxResult::FromWord(0x80004005u)},
               {MX_S_NOTHING_DONE, MxModuleError(LnkErr::Aborted)}};
  for (const auto& s : stops) {
    CRecorder h;
    // Index 3 is U:1, so nothing after the first number may be recorded.
    h.stopAt = 3;  // at the first number
    h.stopWith = s.code;
    EXPECT_EQ(reader->Parse(&h, text.data(), static_cast<uint32_t>(text.size()), 0), s.expected);
    EXPECT_EQ(h.events, "{ K:a [ U:1");
    MxJsonReaderStatus st;
    EXPECT_EQ(reader->GetLastError(&st), MX_OK);
    EXPECT_EQ(st.error, MxJsonReadError::Stopped);
    EXPECT_EQ(st.handlerResult, s.code);
  }
  // The reader is ready again after a stop.
  EXPECT_EQ(ReadText(reader.p, text, false).result, MX_OK);
}

TEST(JsonReader, InPlaceNeedsTheClosingNulAndRefusesNullArguments) {
  ReaderRef reader;
  CRecorder h;
  char text[] = {'[', '1', ']', 'x'};
  // The byte at index 3 is 'x', not the NUL that must follow the given length.
  EXPECT_EQ(reader->ParseInSitu(&h, text, 3, 0), MX_E_INVALID_PARAM);
  EXPECT_EQ(reader->Parse(nullptr, "1", 1, 0), MX_E_POINTER);
  EXPECT_EQ(reader->Parse(&h, nullptr, 1, 0), MX_E_POINTER);
  EXPECT_EQ(reader->ParseInSitu(&h, nullptr, 0, 0), MX_E_POINTER);
  void* other = nullptr;
  // The reader does not hand out the handler interface.
  EXPECT_EQ(reader->QueryInterface(MxIids::JsonSaxHandler, &other), MX_E_NOINTERFACE);
}

TEST(JsonReader, AllocationFailureIsReportedAndTheReaderRecovers) {
  ReaderRef reader;
  // The long string makes the parse grow its stack, which needs an allocation that fails while
  // failures are switched on.
  const std::string text = "[\"" + std::string(5000, 'a') + "\"]";  // longer than the first stack block
  MxOsControl::FailAllocationsFrom(1);
  Outcome o = ReadText(reader.p, text, false);
  // Switched back off before the checks, so a failed assertion does not leave allocations failing
  // for later code.
  MxOsControl::FailAllocationsFrom(0);
  EXPECT_EQ(o.result, MX_E_NO_MEMORY);
  EXPECT_EQ(o.status.error, MxJsonReadError::NoMemory);
  // The same reader then parses the same text, so the failure left it usable.
  EXPECT_EQ(ReadText(reader.p, text, false).result, MX_OK);
}


TEST(JsonReader, RepeatedParsesDoNotAllocate) {
  ReaderRef reader;
  CJsonSilentHandler h;
  const char text[] = R"({"MessageId":"x","Messages":[{"DataSetWriterId":1,"Payload":{"a":1.5,"b":"text"}}]})";
  // sizeof counts the array's closing NUL, which is not part of the text.
  const uint32_t n = sizeof text - 1;
  ASSERT_EQ(reader->Parse(&h, text, n, 0), MX_OK);  // warms the parse stack
  const uint64_t before = MxOsControl::AllocationCount();
  // The count of allocations must not move over ten more parses of the same text, so the stack
  // grown by the first one is reused.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(reader->Parse(&h, text, n, 0), MX_OK);
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
}

}  // namespace

namespace {
TEST(JsonReader, TheRuntimeCreatesItByClassId) {
  mxrt::CRuntime runtime;
  void* out = nullptr;
  ASSERT_EQ(runtime.Server().CreateObject(MxClsids::JsonReader, MxIids::JsonReader, &out, nullptr, 0x3010000,
                                          0xFFFFFFFF, kMxStateInit),
            MX_OK);
  auto* reader = static_cast<IJsonSaxReader*>(out);
  CJsonSilentHandler h;
  // The object from the class id works as an IJsonSaxReader and is released by the test.
  EXPECT_EQ(reader->Parse(&h, "{}", 2, 0), MX_OK);
  reader->Release();
}
}  // namespace
