// The runtime's logger at port 100 of the local net id (stand-in): it receives
// protocol log blocks as device notifications and renders each one to a text line
// from its format and the packed arguments.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mxrt {

struct LnkLogLine {
  uint32_t type = 0;        // 17 information, 18 detail, 20 error
  std::string source;       // source name of the block
  int64_t time = 0;         // 100-ns ticks since 1601
  std::string text;         // rendered message
  bool malformed = false;   // the block or its arguments did not hold together
};

class CPort100Logger {
 public:
  // Takes the data of one device-notification request ({u32 length, block}) and
  // records its line; false when the data is not a log block.
  bool ReceiveNotification(const uint8_t* data, uint32_t dataLength);

  // Renders a block of blockLength bytes (at most 304) to a line.
  static LnkLogLine Render(const uint8_t* block, uint32_t blockLength);

  // Called for each line as it arrives (the host prints them).
  void SetEcho(std::function<void(const LnkLogLine&)> echo);
  // Keep the lines for Lines and TakeLines (tests read them; the default). A host that
  // only prints them keeps none, so that a long run does not grow with its log.
  void SetKeep(bool on);

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  std::vector<LnkLogLine> Lines();
  std::vector<LnkLogLine> TakeLines();
  void Clear();

 private:
  std::mutex m_mutex;
  std::vector<LnkLogLine> m_lines;
  std::function<void(const LnkLogLine&)> m_echo;
  bool m_keep = true;
};

}  // namespace mxrt
