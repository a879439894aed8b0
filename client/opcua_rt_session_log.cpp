// COpcUaRtSession: the log of the connection's changes. Each change is logged once
// with the device's name, the server URL and the status text; the same report again,
// or the same pair of reports again, is counted and logged, with its count, at most
// once a minute.
#include <cstdarg>
#include <cstring>

#include "client/endpoint_url.h"
#include "client/opcua_rt_session.h"
#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "module/base/opcua_status_text.h"
#include "os/mx_os.h"

namespace {

constexpr uint32_t kBadUserAccessDenied = 0x801F0000u;
constexpr uint32_t kBadIdentityTokenInvalid = 0x80200000u;
constexpr uint32_t kBadIdentityTokenRejected = 0x80210000u;

// Room for an endpoint URL in a line of the connection.
constexpr uint32_t kUrlShownSize = 160;

bool IsLoginRefusal(uint32_t code) {
  return code == kBadUserAccessDenied || code == kBadIdentityTokenInvalid || code == kBadIdentityTokenRejected;
}

}  // namespace

// Kept for the report of the drop that follows.
void COpcUaRtSession::NoteDropDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  MxVsnprintf(m_dropDetail, sizeof m_dropDetail, format, args);
  va_end(args);
  // Texts of the peer go into one log line: no line breaks or other control bytes.
  for (char* c = m_dropDetail; *c != 0; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '?';
}

// What ended the connection or the attempt, by what the session was doing.
void COpcUaRtSession::ReportDrop(MxResult reason) {
  const uint32_t code = (reason != MX_OK ? reason : MxResult::FromWord(kOpcUaBadConnectionClosed)).Word();
  if (m_bConnected != 0) {
    Report(m_bClosing != 0 ? ConnEvent::Closed : ConnEvent::Lost, code);
  } else if (AttemptRunning() && m_bClosing == 0) {
    Report(IsLoginRefusal(code) ? ConnEvent::LoginRefused : ConnEvent::Failed, code);
  }
  m_dropDetail[0] = 0;
}

// A connect attempt that the TCP object ended before the connection was up, with the
// reason it gives: a host name that is not found says so.
void COpcUaRtSession::ReportAttemptFailure(MxResult why) {
  uint32_t code = kOpcUaBadConnectionClosed;
  if (why == MX_E_NOT_FOUND || why == MX_E_NOT_READY) {
    code = kOpcUaBadConnectionRejected;
    NoteDropDetail("%s", why == MX_E_NOT_FOUND ? "host name not found" : "host name look-up failed");
  } else if (why == MX_E_TIMEOUT) {
    NoteDropDetail("no TCP connection within %u ms", SetupStepMs());
  } else if (why == MX_E_FAIL) {
    code = kOpcUaBadConnectionRejected;
    NoteDropDetail("the TCP connection was refused");
  }
  Report(ConnEvent::Failed, code);
  m_dropDetail[0] = 0;
}

// An endpoint URL that cannot be connected to: named in the line (without a user name
// or password in it) with what is wrong with it. The same URL refused again is only
// counted (the code carries a digest of the text, so another URL is a new report).
void COpcUaRtSession::ReportUrlRefusal(const char* url, uint32_t length, const char* why) {
  char text[kUrlShownSize];
  EndpointUrlForLog(url, length, text, sizeof text);
  uint32_t digest = 2166136261u;
  for (uint32_t i = 0; url != nullptr && i < length; ++i)
    digest = (digest ^ static_cast<unsigned char>(url[i])) * 16777619u;
  NoteDropDetail("%s", why != nullptr ? why : "");
  Report(ConnEvent::UrlRefused, digest, text);
  m_dropDetail[0] = 0;
}

// A report that repeats the one before it, or the two before it (a connection made and
// reset again and again for the same reason), is counted and logged again, with its
// count, at most once a minute.
void COpcUaRtSession::Report(ConnEvent event, uint32_t code, const char* refusedUrl) {
  const int64_t now = Now();
  const Reported report{event, code};
  const bool again = report == m_recent[0] || (report == m_recent[1] && m_recent[0] == m_recent[2]);
  m_recent[2] = m_recent[1];
  m_recent[1] = m_recent[0];
  m_recent[0] = report;
  const auto kind = static_cast<uint32_t>(event);
  if (again) {
    ++m_eventRepeats[kind];
    if (now - m_eventLogTime[kind] < int64_t(kOpcUaRtRepeatLogMs) * 10000) return;
  } else {
    m_eventRepeats[kind] = 0;  // its count was of another report
  }
  // The URL as the refusal line shows it: a path cannot write a line of its own, and a
  // long one leaves room for the status after it.
  char url[kUrlShownSize];
  EndpointUrlForLog(m_pUrl, m_pUrl != nullptr ? uint32_t(std::strlen(m_pUrl)) : 0, url, sizeof url);
  const char* name = m_deviceName[0] != 0 ? m_deviceName : "OpcUaRtClient";
  const char* status = OpcUa_StatusCodeToString(code);
  char why[300];
  int n = std::strncmp(status, "0x", 2) == 0 ? MxSnprintf(why, sizeof why, "%s", status)
                                             : MxSnprintf(why, sizeof why, "%s", MxResultText(code).text);
  if (m_dropDetail[0] != 0 && n > 0 && size_t(n) < sizeof why)
    MxSnprintf(why + n, sizeof why - size_t(n), " (%s)", m_dropDetail);
  char repeats[64] = "";
  if (m_eventRepeats[kind] != 0)
    MxSnprintf(repeats, sizeof repeats, " (%u times since the last report)", m_eventRepeats[kind]);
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
    case ConnEvent::UrlRefused:
      LogServer(kMxLogError, "OPCUA: %s: endpoint URL \"%s\" refused: %s%s", name,
                refusedUrl != nullptr ? refusedUrl : "", m_dropDetail, repeats);
      break;
    case ConnEvent::PolicyRefused:
      LogServer(kMxLogError, "OPCUA: %s: security policy %u refused: %s%s", name, code, m_dropDetail, repeats);
      break;
    case ConnEvent::MessageDropped:
      LogServer(kMxLogError, "OPCUA: %s: a message from %s dropped: %s%s", name, url, why, repeats);
      break;
    case ConnEvent::None:
      break;
  }
  m_eventRepeats[kind] = 0;
  m_eventLogTime[kind] = now;
}
