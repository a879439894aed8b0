// COpcUaRtSession: the log of the connection's changes. Each change is logged once
// with the device's name, the server URL and the status text; the same report again
// is counted and logged, with its count, at most once a minute.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/opcua_rt_session.h"
#include "opcua/types/status_text.h"
#include "os/mx_os.h"

namespace {

constexpr uint32_t kBadUserAccessDenied = 0x801F0000u;
constexpr uint32_t kBadIdentityTokenInvalid = 0x80200000u;
constexpr uint32_t kBadIdentityTokenRejected = 0x80210000u;

bool IsLoginRefusal(uint32_t code) {
  return code == kBadUserAccessDenied || code == kBadIdentityTokenInvalid || code == kBadIdentityTokenRejected;
}

}  // namespace

// Kept for the report of the drop that follows.
void COpcUaRtSession::NoteDropDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_dropDetail, sizeof m_dropDetail, format, args);
  va_end(args);
}

// What ended the connection or the attempt, by what the session was doing.
void COpcUaRtSession::ReportDrop(MxResult reason) {
  const uint32_t code = static_cast<uint32_t>(reason != 0 ? reason : MxResult(kOpcUaBadConnectionClosed));
  if (m_bConnected != 0) {
    Report(m_bClosing != 0 ? ConnEvent::Closed : ConnEvent::Lost, code);
  } else if (AttemptRunning() && m_bClosing == 0) {
    Report(IsLoginRefusal(code) ? ConnEvent::LoginRefused : ConnEvent::Failed, code);
  }
  m_dropDetail[0] = 0;
}

void COpcUaRtSession::Report(ConnEvent event, uint32_t code) {
  const int64_t now = Now();
  if (event == m_lastEvent && code == m_nLastEventCode) {
    ++m_nEventRepeats;
    if (now - m_lastEventLogTime < int64_t(kOpcUaRtRepeatLogMs) * 10000) return;
  } else {
    m_nEventRepeats = 0;
  }
  const char* url = m_pUrl != nullptr ? m_pUrl : "";
  const char* name = m_deviceName[0] != 0 ? m_deviceName : "OpcUaRtClient";
  const char* status = OpcUa_StatusCodeToString(code);
  char why[300];
  int n = std::strncmp(status, "0x", 2) == 0 ? std::snprintf(why, sizeof why, "%s", status)
                                              : std::snprintf(why, sizeof why, "errCode 0x%08X", code);
  if (m_dropDetail[0] != 0 && n > 0 && size_t(n) < sizeof why)
    std::snprintf(why + n, sizeof why - size_t(n), " (%s)", m_dropDetail);
  char repeats[64] = "";
  if (m_nEventRepeats != 0) std::snprintf(repeats, sizeof repeats, " (%u times since the last report)", m_nEventRepeats);
  switch (event) {
    case ConnEvent::Connected:
      LogServer(kMxLogInfo, "OPCUA: %s: connected to %s%s", name, url, repeats);
      break;
    case ConnEvent::Failed:
      LogServer(kMxLogError, "OPCUA: %s: connecting to %s failed: %s%s", name, url, why, repeats);
      break;
    case ConnEvent::LoginRefused:
      LogServer(kMxLogError, "OPCUA: %s: %s refused the user name or password: %s%s", name, url, why, repeats);
      break;
    case ConnEvent::Lost:
      LogServer(kMxLogError, "OPCUA: %s: connection to %s lost: %s%s", name, url, why, repeats);
      break;
    case ConnEvent::Closed:
      LogServer(kMxLogInfo, "OPCUA: %s: connection to %s closed%s", name, url, repeats);
      break;
    case ConnEvent::None:
      break;
  }
  m_lastEvent = event;
  m_nLastEventCode = code;
  m_nEventRepeats = 0;
  m_lastEventLogTime = now;
}
