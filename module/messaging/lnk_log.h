// Protocol-side log messages: a 304-byte block holding the format and its packed
// arguments, rendered to text later by the runtime's logger at port 100.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "os/mx_result.h"

constexpr uint32_t kLnkLogBlockSize = 304;
constexpr uint32_t kLnkLogHeadSize = 48;      // data area starts here
constexpr uint32_t kLnkLogDataEnd = 303;      // last byte stays 0
constexpr uint32_t kLnkLogFormatMax = 256;
constexpr uint32_t kLnkLogSourceNameMax = 16;
constexpr uint32_t kLnkLogMaxConversions = 17;
// Signature: "%s" for the format and one marker per argument.
constexpr uint32_t kLnkLogSignatureSize = 2 * (kLnkLogMaxConversions + 1) + 4;

namespace LnkLogBlk {
constexpr uint32_t Time = 4;
constexpr uint32_t Used = 20;
constexpr uint32_t Type = 24;
constexpr uint32_t Source = 28;
constexpr uint32_t Data = 48;
}  // namespace LnkLogBlk

constexpr uint32_t kLnkLogInfo = 17;
constexpr uint32_t kLnkLogDetail = 18;
constexpr uint32_t kLnkLogError = 20;

class CLnkLogSink {
 public:
  virtual ~CLnkLogSink() = default;
  // Sends a finished block; the sink does not keep it.
  virtual MxResult SendLog(uint8_t* block);
  // Kept because the runtime's interface names it (a slot of the sink); nothing in the module
  // calls it.
  virtual const char* GetDeviceName();
};

// Builds the block (kLnkLogBlockSize bytes) and the argument signature. String
// arguments that do not fit beside the format and the other arguments are cut to fair
// shares of the room, each ending in "[cut]": a long line is sent shorter, not lost.
MxResult LnkLogFmtBuild(uint8_t* block, char* signature, uint32_t signatureSize, uint32_t type,
                        const char* format, va_list args);
MxResult LnkLogFmtV(CLnkLogSink* sink, uint32_t type, const char* format, va_list args);
MxResult LnkLogFmt(CLnkLogSink* sink, uint32_t type, const char* format, ...);

// Bytes of a block in use: the 48-byte head, the packed data and one zero byte.
uint32_t LnkLogBlockLength(const uint8_t* block);

// An object's name as the source of its log blocks (out holds kLnkLogSourceNameMax + 1
// bytes): the name itself when it fits, else its start and its end around a '~' (names
// of one series usually differ at their end), cut between whole UTF-8 characters.
void LnkLogSourceFromName(const char* name, char* out);
