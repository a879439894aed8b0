/*
 * Builds fixed-size texts for results and device-messaging error numbers: the hex code and, in
 * parentheses, words from the runtime's table or, failing that, from the OPC UA status text.
 */
#include "module/base/mx_result_text.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "module/base/opcua_status_text.h"
#include "os/mx_result_meaning.h"

namespace {

// The meaning into words (at least 64 bytes); false for a code without a known one.
bool MeaningOf(MxResult result, char* words, size_t size) {
  if (MxResultWordsText(result, words, size)) return true;
  const uint32_t code = result.Word();
  // Module error codes without words in the table stay bare rather than being looked up as OPC UA
  // codes.
  if ((code & 0xFFFF0000u) == MxModuleError(LnkErr::None).Word()) return false;
  // An OPC UA StatusCode: its standard text without the code in front.
  const char* text = OpcUa_StatusCodeToString(code);
  const char* dash = std::strstr(text, " - ");
  if (dash == nullptr) return false;
  MxSnprintf(words, size, "%s", dash + 3);
  return true;
}

}  // namespace

MxResultString MxResultMeaning(MxResult result) {
  MxResultString s{};
  char words[sizeof s.text - 4];
  if (MeaningOf(result, words, sizeof words)) MxSnprintf(s.text, sizeof s.text, " (%s)", words);
  return s;
}

MxResultString MxResultText(MxResult result) {
  MxResultString s{};
  const uint32_t code = result.Word();
  // Leaves room for "0x", eight hex digits, " (", ")" and the NUL: 14 bytes.
  char words[sizeof s.text - 14];
  if (MeaningOf(result, words, sizeof words))
    MxSnprintf(s.text, sizeof s.text, "0x%08X (%s)", code, words);
  else
    MxSnprintf(s.text, sizeof s.text, "0x%08X", code);
  return s;
}

MxResultString MxLnkErrorText(LnkError error) {
  MxResultString s{};
  char words[sizeof s.text - 12];
  if (error.Number() <= 0xFFFFu && MxResultWordsText(MxModuleError(error), words, sizeof words))
    MxSnprintf(s.text, sizeof s.text, "0x%X (%s)", error.Number(), words);
  else
    MxSnprintf(s.text, sizeof s.text, "0x%X", error.Number());
  return s;
}
