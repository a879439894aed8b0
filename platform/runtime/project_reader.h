// Members of a project file's JSON read with their checks: a member of the wrong type,
// a number that does not fit its range or is not a number at all, and a hex text that
// is not whole bytes each give one line that names the member by its path
// ("demoView.counter", "objects[2].params[0].u16") and says what was expected and what
// was found. A member that is absent gives no line and leaves the value as it was
// (unless the caller requires it). Nothing is cut or defaulted: a value that does not
// fit is not taken.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mxrt {

// The one number form of a project file: a JSON integer, or a text of decimal digits
// or of "0x" and hex digits (no sign, space, fraction or exponent), from min to max.
bool ReadProjectNumber(const rapidjson::Value& v, uint64_t min, uint64_t max, uint64_t* out);
// Hex text of whole bytes ("01 0a ff"; spaces between bytes are skipped).
bool ReadProjectHex(const char* text, size_t length, std::vector<uint8_t>* out);
// What a value is, for a line ("a text", "a number", "true or false", ...).
const char* ProjectValueKind(const rapidjson::Value& v);
// A short form of a value for a line: the JSON text, at most 40 characters.
std::string ProjectValueText(const rapidjson::Value& v);

class CProjectReader {
 public:
  // "path: what".
  void Fail(const std::string& path, const std::string& what);
  const std::vector<std::string>& Errors() const { return m_errors; }
  bool Ok() const { return m_errors.empty(); }

  // "path.member" (or "member" at the top).
  static std::string Path(const std::string& path, const char* member);
  // "path[index]".
  static std::string Item(const std::string& path, size_t index);

  // Every member of the object o must be one of known and be given once: a line names
  // each other one (a misspelt name would otherwise be passed over and its setting
  // lost) and each one given twice.
  void KnownMembers(const rapidjson::Value& o, const std::string& path, const std::vector<const char*>& known);

  // The member when it is an object (an array); null when absent or of another type
  // (with a line). required: an absent member gives a line too.
  const rapidjson::Value* Object(const rapidjson::Value& o, const std::string& path, const char* member,
                                 bool required = false);
  const rapidjson::Value* Array(const rapidjson::Value& o, const std::string& path, const char* member,
                                bool required = false);

  // A number from min to max into *out; false (with a line) when present and not such a
  // number, or absent and required.
  bool U32(const rapidjson::Value& o, const std::string& path, const char* member, uint32_t* out,
           uint32_t min = 0, uint32_t max = UINT32_MAX, bool required = false);
  bool U16(const rapidjson::Value& o, const std::string& path, const char* member, uint16_t* out,
           uint16_t min = 0, uint16_t max = UINT16_MAX, bool required = false);
  // A signed number from min to max: a JSON integer, or the text form with an optional "-".
  bool I32(const rapidjson::Value& o, const std::string& path, const char* member, int32_t* out, bool required = false,
           int32_t min = INT32_MIN, int32_t max = INT32_MAX);
  // Any JSON number (a double).
  bool Real(const rapidjson::Value& o, const std::string& path, const char* member, double* out, bool required = false);
  bool Text(const rapidjson::Value& o, const std::string& path, const char* member, std::string* out,
            bool required = false);
  bool Bool(const rapidjson::Value& o, const std::string& path, const char* member, bool* out);
  // Hex text of whole bytes.
  bool Hex(const rapidjson::Value& o, const std::string& path, const char* member, std::vector<uint8_t>* out,
           bool required = false);

  // The same checks on a value itself (an array element), named by its path.
  bool U32Value(const rapidjson::Value& v, const std::string& path, uint32_t* out, uint32_t min = 0,
                uint32_t max = UINT32_MAX);

 private:
  const rapidjson::Value* Member(const rapidjson::Value& o, const std::string& path, const char* member,
                                 bool required);
  void WrongType(const std::string& path, const char* expected, const rapidjson::Value& found);

  std::vector<std::string> m_errors;
};

}  // namespace mxrt
