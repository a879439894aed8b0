#include "module/base/mx_result_text.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "opcua/types/status_text.h"
#include "os/mx_result_meaning.h"

namespace {

const char* MeaningOf(MxResult result) {
  if (const char* m = MxResultWords(result)) return m;
  const uint32_t code = static_cast<uint32_t>(result);
  if ((code & 0xFFFF0000u) == static_cast<uint32_t>(MxModuleError(0))) return nullptr;
  // An OPC UA StatusCode: its standard text without the code in front.
  const char* text = OpcUa_StatusCodeToString(code);
  const char* dash = std::strstr(text, " - ");
  return dash != nullptr ? dash + 3 : nullptr;
}

}  // namespace

MxResultString MxResultMeaning(MxResult result) {
  MxResultString s{};
  if (const char* meaning = MeaningOf(result)) MxSnprintf(s.text, sizeof s.text, " (%s)", meaning);
  return s;
}

MxResultString MxResultText(MxResult result) {
  MxResultString s{};
  const uint32_t code = static_cast<uint32_t>(result);
  const char* meaning = MeaningOf(result);
  if (meaning != nullptr)
    MxSnprintf(s.text, sizeof s.text, "0x%08X (%s)", code, meaning);
  else
    MxSnprintf(s.text, sizeof s.text, "0x%08X", code);
  return s;
}
