// Fixed texts of the standard OPC UA StatusCodes, for log messages.
#pragma once
#include <cstdint>

// The text of a StatusCode: "0x" and the code in 8 upper-case hex digits, " - ", then
// the standard's description. The whole 32-bit value must match (info bits included);
// any other code gives "Unkown Error Code.". Never null; constant storage.
const char* OpcUa_StatusCodeToString(uint32_t statusCode);
