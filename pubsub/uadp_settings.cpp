/*
 * Compares publisher ids, rate-limits log lines of repeated failures, and drops a log line that
 * repeats the one just written. UadpRepeatedLog and UadpLogFilter each keep the one value their
 * check needs between calls.
 */
#include "pubsub/uadp_settings.h"

#include <cstdarg>
#include <cstring>

#include "module/base/mx_format.h"

bool UadpPublisherIdEquals(const UadpPublisherId& a, const UadpPublisherId& b) {
  if (a.type != b.type) return false;
  if (a.type != kUadpPublisherIdString) return a.number == b.number;
  // String ids match by length, then by bytes. A length of 0x7FFFFFFF or more never matches.
  if (a.stringLength != b.stringLength || a.stringLength >= 0x7FFFFFFF) return false;
  // Two empty strings match without touching their pointers, which may be null.
  return a.stringLength == 0 || std::memcmp(a.string, b.string, a.stringLength) == 0;
}

bool UadpRepeatedLog::Due(uint32_t& count, int64_t now) {
  const uint32_t n = ++count;
  // Only counts that are powers of two get a line, so counts 1, 2, 4 and 8 qualify while 3, 5 and
  // 6 do not.
  if ((n & (n - 1)) != 0) return false;
  // The first failure always gets a line. A later power of two also needs a minute since the last
  // line.
  if (n != 1 && now - m_lastLine < kIntervalTicks) return false;
  m_lastLine = now;
  return true;
}

void UadpLogFilter::Log(uint32_t level, const char* format, ...) {
  if (m_fn == nullptr) return;
  char text[sizeof m_last];
  va_list args;
  va_start(args, format);
  MxVsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The text is formatted first and compared whole, so the same format with other arguments still
  // gets written.
  if (std::strcmp(text, m_last) == 0) return;
  std::memcpy(m_last, text, sizeof text);
  m_fn(m_context, level, text);
}

void UadpLogFilter::LogAlways(uint32_t level, const char* format, ...) {
  if (m_fn == nullptr) return;
  char text[sizeof m_last];
  va_list args;
  va_start(args, format);
  MxVsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Unlike Log, this leaves m_last alone, so the next Log compares against the line before this
  // one.
  m_fn(m_context, level, text);
}
