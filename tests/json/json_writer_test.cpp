// The runtime's "Json Writer" object stand-in: every operation against exact
// document texts, misuse, allocation failure, references and the text hand-out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "opcua/json/json_sax_writer.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/json_writer.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

// Owns the one reference CreateJsonWriterObject hands out and gives it back in the destructor.
// LiveBlocks checks taken outside a holder's scope can then expect every block freed.
struct WriterHolder {
  WriterHolder() {
    void* out = nullptr;
    EXPECT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, &out), MX_OK);
    w = static_cast<IJsonSaxWriter*>(out);
  }
  ~WriterHolder() {
    if (w != nullptr) w->Release();
  }
  // A null text pointer becomes "<null>", so a missing document fails the comparison visibly
  // instead of crashing.
  std::string Text() const {
    const char* t = nullptr;
    EXPECT_EQ(w->GetString(&t, 0), MX_OK);
    return t == nullptr ? "<null>" : t;
  }
  IJsonSaxWriter* w = nullptr;
};

// Table escapes: \s space, \n newline, \t tab, \b backslash, \p '|', \1 byte 0x01; any other
// escaped character stands for itself, and a trailing lone backslash is kept. Example: "a\sb\pc"
// becomes "a b|c".
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\\'; break;
      case 'p': out += '|'; break;
      case '1': out += '\x01'; break;
      default: out += s[i];
    }
  }
  return out;
}

// Splits on runs of spaces and drops empty pieces, so "  [  I:1 ]" gives "[", "I:1", "]". A space
// inside an argument must therefore be written \s.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) v.push_back(s.substr(i, j - i));
    i = j;
  }
  return v;
}

// The words nan, inf and -inf give the non-finite values that strtod input in the table cannot
// spell.
double Number(const std::string& s) {
  if (s == "nan") return std::nan("");
  if (s == "inf") return INFINITY;
  if (s == "-inf") return -INFINITY;
  return std::strtod(s.c_str(), nullptr);
}

// Runs one call token (the fake writer's trace language) on w.
MxResult RunCall(IJsonSaxWriter* w, const std::string& token) {
  // An empty hex argument still gets a non-null pointer with size 0. This keeps "Y:" (empty bytes)
  // apart from "Y:~" (null data).
  static const uint8_t kEmpty[1] = {0};
  const size_t colon = token.find(':');
  const std::string op = colon == std::string::npos ? token : token.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : Unescape(token.substr(colon + 1));
  // "~" stands for a null text.
  const char* text = arg == "~" ? nullptr : arg.c_str();
  const size_t eq = arg.find('=');
  const std::string keyPart = eq == std::string::npos ? arg : arg.substr(0, eq);
  const std::string valuePart = eq == std::string::npos ? "" : arg.substr(eq + 1);
  const char* key = keyPart == "~" ? nullptr : keyPart.c_str();
  const char* value = valuePart == "~" ? nullptr : valuePart.c_str();
  const bool isBytes = op == "Y" || op == "YX" || op == "YXU";
  std::vector<uint8_t> bytes = !isBytes || arg == "~" ? std::vector<uint8_t>() : dztest::Hex(arg);
  const uint8_t* data = arg == "~" ? nullptr : (bytes.empty() ? kEmpty : bytes.data());

  if (op == "{") return w->StartObject();
  if (op == "}") return w->EndObject();
  if (op == "[") return w->StartArray();
  if (op == "]") return w->EndArray();
  if (op == "K") return w->Key(text);
  if (op == "S") return w->String(text);
  if (op == "I") return w->Int(static_cast<int32_t>(std::strtol(arg.c_str(), nullptr, 10)));
  if (op == "U") return w->Uint(static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)));
  if (op == "I64") return w->Int64(std::strtoll(arg.c_str(), nullptr, 10));
  if (op == "U64") return w->Uint64(std::strtoull(arg.c_str(), nullptr, 10));
  if (op == "F") return w->Float(static_cast<float>(Number(arg)));
  if (op == "D") return w->Double(Number(arg));
  if (op == "B") return w->Bool(arg == "true");
  if (op == "N") return w->Null();
  if (op == "Y") return w->Bytes(data, static_cast<uint32_t>(bytes.size()));
  if (op == "YX") return w->BytesEx(data, static_cast<uint32_t>(bytes.size()), true);
  if (op == "YXU") return w->BytesEx(data, static_cast<uint32_t>(bytes.size()), false);
  if (op == "TS") return w->DateTimeSeconds(static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)));
  if (op == "TN") return w->DateTimeNanoseconds(std::strtoll(arg.c_str(), nullptr, 10));
  if (op == "TT") return w->DateTimeTicks(std::strtoull(arg.c_str(), nullptr, 10));
  if (op == "RO") return w->RawObject(text);
  if (op == "RA") return w->RawArray(text);
  if (op == "KS") return w->KeyString(key, value);
  if (op == "KI") return w->KeyInt(key, static_cast<int32_t>(std::strtol(value, nullptr, 10)));
  if (op == "KD") return w->KeyDouble(key, Number(valuePart));
  if (op == "KB") return w->KeyBool(key, valuePart == "true");
  if (op == "KN") return w->KeyNull(key);
  if (op == "KTS") return w->KeyDateTimeSeconds(key, static_cast<uint32_t>(std::strtoul(value, nullptr, 10)));
  if (op == "KTN") return w->KeyDateTimeNanoseconds(key, std::strtoll(value, nullptr, 10));
  if (op == "KTT") return w->KeyDateTimeTicks(key, std::strtoull(value, nullptr, 10));
  // An unknown token fails the test rather than being skipped, so a typo in the table cannot pass
  // silently.
  ADD_FAILURE() << "unknown call token " << token;
  return MX_E_FAIL;
}

MxResult ResultNamed(const std::string& name) {
  if (name == "state") return MX_E_INVALID_STATE;
  if (name == "ptr") return MX_E_POINTER;
  if (name == "nomem") return MX_E_NO_MEMORY;
  ADD_FAILURE() << "unknown result name " << name;
  return MX_OK;
}

// Each row holds the call tokens, the expected document text, and either "ok" or a failure list
// such as "3=state,5=nomem". That list means call 3 must return MX_E_INVALID_STATE and call 5
// MX_E_NO_MEMORY.
TEST(JsonWriterTest, CallSequencesGiveExactDocuments) {
  const int64_t liveBefore = MxOsControl::LiveBlocks();
  for (const auto& row : dztest::LoadTable("writer_ops.txt")) {
    SCOPED_TRACE("writer_ops.txt line " + std::to_string(row.line));
    ASSERT_EQ(row.size(), 3u);
    // Expected failures by call number.
    std::vector<std::pair<size_t, MxResult>> failures;
    if (row[2] != "ok") {
      std::string spec = row[2];
      size_t at = 0;
      while (at < spec.size()) {
        size_t comma = spec.find(',', at);
        if (comma == std::string::npos) comma = spec.size();
        const std::string item = spec.substr(at, comma - at);
        const size_t eq = item.find('=');
        failures.emplace_back(std::stoul(item.substr(0, eq)), ResultNamed(item.substr(eq + 1)));
        at = comma + 1;
      }
    }
    WriterHolder h;
    ASSERT_NE(h.w, nullptr);
    const auto calls = Split(row[0]);
    for (size_t i = 0; i < calls.size(); ++i) {
      MxResult expected = MX_OK;
      // If one call number is listed twice, the later entry wins.
      for (const auto& f : failures)
        if (f.first == i + 1) expected = f.second;
      const MxResult r = RunCall(h.w, calls[i]);
      // Calls not listed may return any success code, not just MX_OK.
      if (expected == MX_OK)
        EXPECT_TRUE(MxSucceeded(r)) << "call " << i + 1 << " " << calls[i];
      else
        EXPECT_EQ(r, expected) << "call " << i + 1 << " " << calls[i];
    }
    EXPECT_EQ(h.Text(), row[1]);
  }
  // Every row's writer has been released by now, so the live block count must match the start.
  EXPECT_EQ(MxOsControl::LiveBlocks(), liveBefore);
}

TEST(JsonWriterTest, ReferencesInterfacesAndMemoryReturnToTheirStart) {
  const int64_t liveBefore = MxOsControl::LiveBlocks();
  // out is preset to a non-null value to show that a failed create clears it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateJsonWriterObject(MxIid(0x0313FFFF), &out), MX_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, nullptr), MX_E_POINTER);

  ASSERT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, &out), MX_OK);
  auto* w = static_cast<IJsonSaxWriter*>(out);
  // A new object starts with one reference, so this AddRef returns 2.
  EXPECT_EQ(w->AddRef(), 2u);
  void* base = nullptr;
  ASSERT_EQ(w->QueryInterface(MxIids::Base, &base), MX_OK);
  EXPECT_EQ(base, static_cast<IMxBase*>(w));
  // QueryInterface took the count to 3 and returns the same object as its base, so this Release
  // brings it back to 2.
  EXPECT_EQ(static_cast<IMxBase*>(base)->Release(), 2u);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(w->QueryInterface(MxIids::Object, &other), MX_E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  {
    // A reference handed on by value comes back when the copy goes.
    JsonWriterPtr p(w);
    JsonWriterPtr copy = p;
    EXPECT_EQ(w->AddRef(), 5u);
    EXPECT_EQ(w->Release(), 4u);
  }
  EXPECT_EQ(w->StartArray(), MX_OK);
  // Five thousand characters force the text block to grow, so the final Release must free a grown
  // block.
  EXPECT_EQ(w->String(std::string(5000, 'x').c_str()), MX_OK);  // the text grows
  EXPECT_EQ(w->Release(), 1u);
  EXPECT_EQ(w->Release(), 0u);  // the last one frees the object and its text
  EXPECT_EQ(MxOsControl::LiveBlocks(), liveBefore);
}

TEST(JsonWriterTest, GetCopyAndResetHandOutTheDocument) {
  WriterHolder h;
  uint32_t size = 0;
  // Empty document: "" with its NUL.
  EXPECT_EQ(h.Text(), "");
  // With no buffer, CopyString reports the size needed, NUL included; the empty document needs 1.
  EXPECT_EQ(h.w->CopyString(nullptr, &size), MX_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(h.w->GetString(nullptr, 0), MX_E_POINTER);
  EXPECT_EQ(h.w->CopyString(nullptr, nullptr), MX_E_POINTER);

  ASSERT_EQ(h.w->StartObject(), MX_OK);
  ASSERT_EQ(h.w->KeyInt("n", 12), MX_OK);
  ASSERT_EQ(h.w->EndObject(), MX_OK);
  EXPECT_EQ(h.w->CopyString(nullptr, &size), MX_OK);
  EXPECT_EQ(size, 9u);  // {"n":12} and the NUL
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  size = 8;
  // Eight bytes is one short of the 9 needed, so the call fails with MX_E_SIZE and copies nothing.
  EXPECT_EQ(h.w->CopyString(buffer, &size), MX_E_SIZE);
  EXPECT_EQ(buffer[0], '#');  // nothing copied when it does not fit
  size = sizeof buffer;
  EXPECT_EQ(h.w->CopyString(buffer, &size), MX_OK);
  // On success size is set to the bytes copied, NUL included.
  EXPECT_EQ(size, 9u);
  EXPECT_STREQ(buffer, "{\"n\":12}");

  // A finished document takes nothing more until Reset; then a new one starts.
  EXPECT_EQ(h.w->StartObject(), MX_E_INVALID_STATE);
  EXPECT_EQ(h.w->Reset(), MX_OK);
  EXPECT_EQ(h.Text(), "");
  ASSERT_EQ(h.w->StartArray(), MX_OK);
  ASSERT_EQ(h.w->Bool(true), MX_OK);
  ASSERT_EQ(h.w->EndArray(), MX_OK);
  EXPECT_EQ(h.Text(), "[true]");
  // Reset in the middle of a document drops the open levels too.
  EXPECT_EQ(h.w->Reset(), MX_OK);
  ASSERT_EQ(h.w->StartObject(), MX_OK);
  // Inside an object a key must come first, so a second StartObject is refused.
  ASSERT_EQ(h.w->StartObject() , MX_E_INVALID_STATE);
  EXPECT_EQ(h.w->Reset(), MX_OK);
  // A lone number is accepted as a whole document after Reset.
  EXPECT_EQ(h.w->Int(3), MX_OK);
  EXPECT_EQ(h.Text(), "3");
}

TEST(JsonWriterTest, NestingIsBoundedAndStaysWellFormed) {
  WriterHolder h;
  std::string expected;
  // kJsonWriterMaxDepth open levels are accepted and one more of either kind is refused. Refused
  // opens leave nothing behind, so closing every level gives balanced text.
  for (uint32_t i = 0; i < kJsonWriterMaxDepth; ++i) {
    ASSERT_EQ(h.w->StartArray(), MX_OK) << i;
    expected += '[';
  }
  EXPECT_EQ(h.w->StartArray(), MX_E_INVALID_STATE);
  EXPECT_EQ(h.w->StartObject(), MX_E_INVALID_STATE);
  for (uint32_t i = 0; i < kJsonWriterMaxDepth; ++i) {
    ASSERT_EQ(h.w->EndArray(), MX_OK) << i;
    expected += ']';
  }
  // Closing with no level open is refused and adds no text.
  EXPECT_EQ(h.w->EndArray(), MX_E_INVALID_STATE);
  EXPECT_EQ(h.Text(), expected);
}

TEST(JsonWriterTest, OutOfMemoryFailsEveryCallUntilReset) {
  const int64_t liveBefore = MxOsControl::LiveBlocks();
  {
    WriterHolder h;
    // The very first character needs the text block.
    MxOsControl::FailAllocation(1);
    EXPECT_EQ(h.w->StartObject(), MX_E_NO_MEMORY);
    MxOsControl::FailAllocation(0);
    // Once an allocation has failed, every later call fails as well, even though allocation works
    // again, until Reset.
    EXPECT_EQ(h.w->KeyInt("a", 1), MX_E_NO_MEMORY);
    EXPECT_EQ(h.w->EndObject(), MX_E_NO_MEMORY);
    EXPECT_EQ(h.w->Reset(), MX_OK);
    ASSERT_EQ(h.w->StartArray(), MX_OK);
    ASSERT_EQ(h.w->Int(1), MX_OK);

    // Growth in the middle of a value fails that value and everything after it.
    MxOsControl::FailAllocation(1);
    EXPECT_EQ(h.w->String(std::string(1000, 'y').c_str()), MX_E_NO_MEMORY);
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(h.w->Int(2), MX_E_NO_MEMORY);
    EXPECT_EQ(h.w->EndArray(), MX_E_NO_MEMORY);
    EXPECT_EQ(h.w->Reset(), MX_OK);
    // After Reset a string needing the same growth succeeds, so the earlier failure left no
    // partial text.
    EXPECT_EQ(h.w->String(std::string(1000, 'z').c_str()), MX_OK);
    EXPECT_EQ(h.Text(), "\"" + std::string(1000, 'z') + "\"");
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), liveBefore);
}

TEST(JsonWriterTest, LargeByteStringIsBase64InOnePiece) {
  WriterHolder h;
  // 3002 bytes are 1000 full three-byte groups plus 2 left over. That gives 1001 four-character
  // groups, the last padded with one '=', and the two quotes make 2 + 4004 characters.
  std::vector<uint8_t> data(3 * 1000 + 2);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(h.w->Bytes(data.data(), static_cast<uint32_t>(data.size())), MX_OK);
  const std::string text = h.Text();
  ASSERT_EQ(text.size(), 2 + 4 * 1001u);
  EXPECT_EQ(text.substr(text.size() - 2), "=\"");
  // Decode it back and compare.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<uint8_t> back;
  uint32_t acc = 0;
  int bits = 0;
  // Starting at 1 skips the opening quote. The loop stops before the closing quote or at the first
  // '=' pad.
  for (size_t i = 1; i + 1 < text.size() && text[i] != '='; ++i) {
    // Each character adds 6 bits, and a byte is taken from the top once 8 are waiting. Bits
    // shifted past the 32-bit word are never read, because at most 14 low bits are in use.
    acc = acc << 6 | static_cast<uint32_t>(val(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      back.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  EXPECT_EQ(back, data);
}

}  // namespace
