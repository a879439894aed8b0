/*
 * Number and hex-text parsing for project files, and the CProjectReader methods that read one JSON
 * member each with its checks. Every failed check appends a "path: what" line to m_errors and
 * reading goes on, so one pass collects all faults; callers read Ok() or Errors() afterwards.
 * Member is the one lookup that the typed readers (Object, Array, U32, U16, I32, Real, Text, Bool,
 * Hex) build on. An absent member that is not required returns true and leaves *out untouched.
 * Path and Item build the member names used in the lines.
 */
#include "runtime/project_reader.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <set>

namespace mxrt {

namespace {

// Value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits, or "0x" and hex digits; false for anything else or above 2^64 - 1.
bool ReadNumberText(const char* text, size_t length, uint64_t* out) {
  // Needs length > 2, so "0x" alone is read as decimal and then fails on the 'x'.
  const bool hex = length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  size_t i = hex ? 2 : 0;
  // Empty text, or a bare prefix, is refused.
  if (i == length) return false;
  uint64_t value = 0;
  for (; i < length; ++i) {
    const int digit = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    const unsigned base = hex ? 16 : 10;
    // Checks before multiplying that value * base + digit stays within 2^64 - 1. For
    // "18446744073709551615" the last step has value 1844674407370955161, digit 5 and (MAX - 5) /
    // 10 = 1844674407370955161, so it passes. A trailing 6 gives a limit of ...160 and fails.
    if (digit < 0 || value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) return false;
    value = value * base + static_cast<uint64_t>(digit);
  }
  *out = value;
  return true;
}

// min is signed so that I32 can show a negative lower bound.
std::string RangeText(int64_t min, uint64_t max) {
  return "a number from " + std::to_string(min) + " to " + std::to_string(max);
}

// A member's name in a path: as it is when it is short printable text, else its JSON
// form cut to a length for a line.
std::string MemberName(const rapidjson::Value& name) {
  const std::string text(name.GetString(), name.GetStringLength());
  // Empty names, names over 40 characters, and names with spaces, quotes, dots, brackets or
  // non-printable bytes are shown in quoted JSON form. This keeps a path such as "a.b" from
  // reading as two members.
  bool plain = !text.empty() && text.size() <= 40;
  for (char c : text) plain = plain && c > ' ' && c < 0x7F && c != '"' && c != '.' && c != '[';
  return plain ? text : ProjectValueText(name);
}

// Lines of one kind that one object gives at most; the rest are counted.
constexpr size_t kMemberLinesMax = 5;

}  // namespace

bool ReadProjectNumber(const rapidjson::Value& v, uint64_t min, uint64_t max, uint64_t* out) {
  uint64_t value = 0;
  if (v.IsUint64()) value = v.GetUint64();
  else if (!v.IsString() || !ReadNumberText(v.GetString(), v.GetStringLength(), &value)) return false;
  // Both bounds are inclusive; *out is written only on success.
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

bool ReadProjectHex(const char* text, size_t length, std::vector<uint8_t>* out) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (size_t i = 0; i < length; ++i) {
    // A space is skipped only between bytes, so "0 1" fails on the space after a lone half byte.
    if (text[i] == ' ' && high < 0) continue;  // between bytes only
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // An odd count of digits is refused.
  if (high >= 0) return false;
  // Appends to *out rather than replacing it, and only when the whole text parsed. An empty text
  // succeeds and appends nothing.
  out->insert(out->end(), bytes.begin(), bytes.end());
  return true;
}

const char* ProjectValueKind(const rapidjson::Value& v) {
  if (v.IsString()) return "a text";
  if (v.IsNumber()) return "a number";
  if (v.IsBool()) return "true or false";
  if (v.IsObject()) return "an object";
  if (v.IsArray()) return "an array";
  return "null";
}

std::string ProjectValueText(const rapidjson::Value& v) {
  // Containers are shown only by their kind, never serialised.
  if (v.IsObject() || v.IsArray()) return ProjectValueKind(v);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  std::string text(buffer.GetString(), buffer.GetSize());
  // Cut to 37 characters plus "...", which is 40 in all.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

void CProjectReader::Fail(const std::string& path, const std::string& what) { m_errors.push_back(path + ": " + what); }

std::string CProjectReader::Path(const std::string& path, const char* member) {
  return path.empty() ? std::string(member) : path + "." + member;
}

std::string CProjectReader::Item(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

void CProjectReader::KnownMembers(const rapidjson::Value& o, const std::string& path,
                                  const std::vector<const char*>& known) {
  // A non-object gives no line here; its type is reported by whoever read it.
  if (!o.IsObject()) return;
  std::string expected;
  for (const char* k : known) expected += std::string(expected.empty() ? "" : ", ") + k;
  // twice keeps a name given three times from being counted more than once.
  std::set<std::string> seen, twice;
  size_t unknown = 0, repeated = 0;
  for (auto m = o.MemberBegin(); m != o.MemberEnd(); ++m) {
    const std::string name(m->name.GetString(), m->name.GetStringLength());
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || name == k;
    if (!isKnown) {
      // At most kMemberLinesMax lines per kind. For 7 unknown members this gives 5 named lines,
      // then one "2 further members ..." line below.
      if (++unknown <= kMemberLinesMax)
        Fail(Path(path, MemberName(m->name).c_str()), "no such member here; expected one of " + expected);
    } else if (!seen.insert(name).second && twice.insert(name).second) {
      if (++repeated <= kMemberLinesMax) Fail(Path(path, name.c_str()), "given twice; one value each");
    }
  }
  const std::string where = path.empty() ? "project" : path;
  if (unknown > kMemberLinesMax)
    Fail(where, std::to_string(unknown - kMemberLinesMax) + " further members that are no members here");
  if (repeated > kMemberLinesMax)
    Fail(where, std::to_string(repeated - kMemberLinesMax) + " further members given twice");
}

void CProjectReader::WrongType(const std::string& path, const char* expected, const rapidjson::Value& found) {
  Fail(path, std::string("expected ") + expected + ", found " + ProjectValueKind(found));
}

const rapidjson::Value* CProjectReader::Member(const rapidjson::Value& o, const std::string& path, const char* member,
                                               bool required) {
  // A non-object o is treated as having no members, so a required member is reported as missing.
  if (o.IsObject()) {
    const auto it = o.FindMember(member);
    if (it != o.MemberEnd()) return &it->value;
  }
  if (required) Fail(Path(path, member), "missing");
  return nullptr;
}

const rapidjson::Value* CProjectReader::Object(const rapidjson::Value& o, const std::string& path, const char* member,
                                               bool required) {
  const rapidjson::Value* v = Member(o, path, member, required);
  if (v == nullptr || v->IsObject()) return v;
  WrongType(Path(path, member), "an object", *v);
  return nullptr;
}

const rapidjson::Value* CProjectReader::Array(const rapidjson::Value& o, const std::string& path, const char* member,
                                              bool required) {
  const rapidjson::Value* v = Member(o, path, member, required);
  if (v == nullptr || v->IsArray()) return v;
  WrongType(Path(path, member), "an array", *v);
  return nullptr;
}

bool CProjectReader::U32Value(const rapidjson::Value& v, const std::string& path, uint32_t* out, uint32_t min,
                              uint32_t max) {
  uint64_t value = 0;
  // On failure *out keeps its old value.
  if (!ReadProjectNumber(v, min, max, &value)) {
    Fail(path, "expected " + RangeText(min, max) + ", found " + ProjectValueText(v));
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

bool CProjectReader::U32(const rapidjson::Value& o, const std::string& path, const char* member, uint32_t* out,
                         uint32_t min, uint32_t max, bool required) {
  const rapidjson::Value* v = Member(o, path, member, required);
  if (v == nullptr) return !required;
  return U32Value(*v, Path(path, member), out, min, max);
}

bool CProjectReader::U16(const rapidjson::Value& o, const std::string& path, const char* member, uint16_t* out,
                         uint16_t min, uint16_t max, bool required) {
  // Seeded from *out because U32 leaves value alone when the member is absent, so the cast back
  // keeps *out as it was. The range stays within uint16_t, so the cast never cuts.
  uint32_t value = *out;
  if (!U32(o, path, member, &value, min, max, required)) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

bool CProjectReader::I32(const rapidjson::Value& o, const std::string& path, const char* member, int32_t* out,
                         bool required, int32_t min, int32_t max) {
  const rapidjson::Value* v = Member(o, path, member, required);
  if (v == nullptr) return !required;
  int64_t value = 0;
  bool ok = false;
  // A JSON integer outside int64 falls through with ok false.
  if (v->IsInt64()) {
    value = v->GetInt64();
    ok = true;
  } else if (v->IsString()) {
    const char* text = v->GetString();
    // An empty text or a lone "-" leaves no digits, and ReadNumberText refuses it.
    const bool negative = v->GetStringLength() > 0 && text[0] == '-';
    uint64_t magnitude = 0;
    ok = ReadNumberText(text + (negative ? 1 : 0), v->GetStringLength() - (negative ? 1 : 0), &magnitude) &&
         magnitude <= uint64_t(INT32_MAX) + 1;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }
  if (!ok || value < min || value > max) {
    Fail(Path(path, member),
         "expected " + RangeText(min, static_cast<uint64_t>(max)) + ", found " + ProjectValueText(*v));
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

bool CProjectReader::Real(const rapidjson::Value& o, const std::string& path, const char* member, double* out,
                          bool required) {
  const rapidjson::Value* v = Member(o, path, member, required);
  if (v == nullptr) return !required;
  // Integers are accepted too and converted by GetDouble.
  if (!v->IsNumber()) {
    WrongType(Path(path, member), "a number", *v);
    return false;
  }
  *out = v->GetDouble();
  return true;
}

bool CProjectReader::Text(const rapidjson::Value& o, const std::string& path, const char* member, std::string* out,
                          bool required) {
  const rapidjson::Value* v = Member(o, path, member, required);
  if (v == nullptr) return !required;
  if (!v->IsString()) {
    WrongType(Path(path, member), "a text", *v);
    return false;
  }
  out->assign(v->GetString(), v->GetStringLength());
  return true;
}

// Never required: an absent member is not an error.
bool CProjectReader::Bool(const rapidjson::Value& o, const std::string& path, const char* member, bool* out) {
  const rapidjson::Value* v = Member(o, path, member, false);
  if (v == nullptr) return true;
  if (!v->IsBool()) {
    WrongType(Path(path, member), "true or false", *v);
    return false;
  }
  *out = v->GetBool();
  return true;
}

bool CProjectReader::Hex(const rapidjson::Value& o, const std::string& path, const char* member,
                         std::vector<uint8_t>* out, bool required) {
  const rapidjson::Value* v = Member(o, path, member, required);
  if (v == nullptr) return !required;
  if (!v->IsString()) {
    WrongType(Path(path, member), "a hex text", *v);
    return false;
  }
  // Parsed into a fresh vector so *out stays unchanged on failure. On success *out is replaced,
  // unlike ReadProjectHex, which appends.
  std::vector<uint8_t> bytes;
  if (!ReadProjectHex(v->GetString(), v->GetStringLength(), &bytes)) {
    Fail(Path(path, member), "expected hex digits in pairs (\"01 0a ff\"), found " + ProjectValueText(*v));
    return false;
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace mxrt
