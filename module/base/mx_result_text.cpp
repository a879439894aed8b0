#include "module/base/mx_result_text.h"

#include <cstring>
#include <iterator>

#include "module/base/mx_format.h"
#include "opcua/types/status_text.h"

namespace {

struct ResultMeaning {
  uint32_t code;
  const char* meaning;
};

// The runtime's component-object codes.
const ResultMeaning kObjectResults[] = {
    {static_cast<uint32_t>(MX_OK), "success"},
    {static_cast<uint32_t>(MX_E_NOTIMPL), "not implemented"},
    {static_cast<uint32_t>(MX_E_NOINTERFACE), "interface not supported"},
    {static_cast<uint32_t>(MX_E_POINTER), "null pointer"},
    {static_cast<uint32_t>(MX_E_FAIL), "unspecified failure"},
    {static_cast<uint32_t>(MX_E_OUTOFMEMORY), "out of memory"},
};

// The device-messaging error numbers the module reports (as 0x9811xxxx).
const ResultMeaning kLnkErrors[] = {
    {LnkErr::General, "general error"},
    {LnkErr::NotSupported, "not supported"},
    {LnkErr::GroupNotServed, "index group not served"},
    {LnkErr::OffsetNotServed, "index offset not served"},
    {LnkErr::AccessRefused, "access refused"},
    {LnkErr::SizeWrong, "size wrong"},
    {LnkErr::DataInvalid, "data invalid"},
    {LnkErr::NotReady, "not ready"},
    {LnkErr::Busy, "busy"},
    {LnkErr::InvokeIdNotPending, "invoke id not pending"},
    {LnkErr::NoMemory, "no memory"},
    {LnkErr::InvalidParam, "invalid parameter"},
    {LnkErr::NotFound, "not found"},
    {LnkErr::NotAccessor, "not an accessor"},
    {LnkErr::Incompatible, "incompatible"},
    {LnkErr::AlreadyPresent, "already present"},
    {LnkErr::SymbolNotFound, "symbol not found"},
    {LnkErr::WrongHandlePrefix, "wrong handle prefix"},
    {LnkErr::InvalidState, "invalid state"},
    {LnkErr::ClientNotRegistered, "client not registered"},
    {LnkErr::NoMoreHandles, "no more handles"},
    {LnkErr::InvalidWatchSize, "invalid watch size"},
    {LnkErr::NotInitialised, "not initialised"},
    {LnkErr::Timeout, "timeout"},
    {LnkErr::InterfaceNotSupported, "interface not supported"},
    {LnkErr::InvalidInterface, "invalid interface"},
    {LnkErr::ClassNotServed, "class not served"},
    {LnkErr::Pending, "pending"},
    {LnkErr::Aborted, "aborted"},
    {LnkErr::SymbolNoRecord, "symbol has no record"},
    {LnkErr::SymbolReadOnly, "symbol is read-only"},
    {LnkErr::TwoAnySizeArrays, "two arrays of any size"},
    {LnkErr::DataPointerMissing, "data pointer missing"},
};

const char* Find(const ResultMeaning* table, size_t count, uint32_t code) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].code == code) return table[i].meaning;
  return nullptr;
}

const char* MeaningOf(MxResult result) {
  const uint32_t code = static_cast<uint32_t>(result);
  if (const char* m = Find(kObjectResults, std::size(kObjectResults), code)) return m;
  if ((code & 0xFFFF0000u) == static_cast<uint32_t>(MxModuleError(0)))
    return Find(kLnkErrors, std::size(kLnkErrors), MxLnkErrorOf(result));
  // An OPC UA StatusCode: its standard text without the code in front.
  const char* text = OpcUa_StatusCodeToString(code);
  const char* dash = std::strstr(text, " - ");
  return dash != nullptr ? dash + 3 : nullptr;
}

}  // namespace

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
