#include "module/base/mx_result_text.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "opcua/types/status_text.h"

namespace {

struct ResultMeaning {
  uint32_t code;
  const char* meaning;
};

// The runtime's own results: component-object codes and the device-messaging error
// numbers the module reports.
const ResultMeaning kMeanings[] = {
    {0x00000000u, "success"},
    {0x80004001u, "not implemented"},
    {0x80004002u, "interface not supported"},
    {0x80004003u, "null pointer"},
    {0x80004005u, "unspecified failure"},
    {0x8007000Eu, "out of memory"},
    {0x98110700u, "general error"},
    {0x98110701u, "not supported"},
    {0x98110702u, "index group not served"},
    {0x98110703u, "index offset not served"},
    {0x98110704u, "access refused"},
    {0x98110705u, "size wrong"},
    {0x98110706u, "data invalid"},
    {0x98110707u, "not ready"},
    {0x98110708u, "busy"},
    {0x98110709u, "invoke id not pending"},
    {0x9811070Au, "no memory"},
    {0x9811070Bu, "invalid parameter"},
    {0x9811070Cu, "not found"},
    {0x9811070Du, "not an accessor"},
    {0x9811070Eu, "incompatible"},
    {0x9811070Fu, "already present"},
    {0x98110710u, "symbol not found"},
    {0x98110711u, "wrong handle prefix"},
    {0x98110712u, "invalid state"},
    {0x98110715u, "client not registered"},
    {0x98110716u, "no more handles"},
    {0x98110717u, "invalid watch size"},
    {0x98110718u, "not initialised"},
    {0x98110719u, "timeout"},
    {0x9811071Au, "interface not supported"},
    {0x9811071Bu, "invalid interface"},
    {0x9811071Cu, "class not served"},
    {0x9811071Eu, "pending"},
    {0x9811071Fu, "aborted"},
    {0x98110722u, "symbol has no record"},
    {0x98110723u, "symbol is read-only"},
    {0x98110734u, "two arrays of any size"},
    {0x98110741u, "data pointer missing"},
};

const char* MeaningOf(uint32_t code) {
  for (const ResultMeaning& m : kMeanings)
    if (m.code == code) return m.meaning;
  // An OPC UA StatusCode: its standard text without the code in front.
  const char* text = OpcUa_StatusCodeToString(code);
  const char* dash = std::strstr(text, " - ");
  return dash != nullptr ? dash + 3 : nullptr;
}

}  // namespace

MxResultString MxResultText(MxResult result) {
  MxResultString s{};
  const uint32_t code = static_cast<uint32_t>(result);
  const char* meaning = MeaningOf(code);
  if (meaning != nullptr)
    MxSnprintf(s.text, sizeof s.text, "0x%08X (%s)", code, meaning);
  else
    MxSnprintf(s.text, sizeof s.text, "0x%08X", code);
  return s;
}
