/*
 * Answers the system-services, realtime-services and exception-report faces of one object. It
 * gives a fixed system word, the OS clock, the host name, bit-copy hooks set by a test, and keeps
 * a log of reported exception codes.
 */
#include "runtime/system_services.h"

#include <unistd.h>

#include <cstdio>

#include "os/mx_os.h"

namespace mxrt {

MxResult CSystemServices::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // Both realtime ids give the same face, and every face shares one count.
  if (iid == MxIids::Base || iid == MxIids::SystemServices) *out = static_cast<IMxSystemServices*>(this);
  else if (iid == MxIids::RealtimeServices || iid == MxIids::RealtimeServicesCtx)
    *out = static_cast<IMxRealtimeServices*>(this);
  else if (iid == MxIids::ExceptionReport) *out = static_cast<IMxExceptionReport*>(this);
  else return MX_E_NOINTERFACE;
  AddRef();
  return MX_OK;
}

MxResult CSystemServices::GetSystemWord(uint32_t* word) {
  if (word == nullptr) return MX_E_POINTER;
  *word = 1;
  return MX_OK;
}

MxResult CSystemServices::GetCurrentTime(int64_t* ticks) {
  if (ticks == nullptr) return MX_E_POINTER;
  OsQuerySystemTime(ticks);
  return MX_OK;
}

MxResult CSystemServices::GetHostName(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return MX_E_POINTER;
  // If gethostname fails, the name becomes localhost, cut to fit. The last byte is then forced to
  // NUL, because gethostname need not terminate a truncated name.
  if (gethostname(buffer, size) != 0) std::snprintf(buffer, size, "localhost");
  buffer[size - 1] = '\0';
  return MX_OK;
}

MxResult CSystemServices::GetBitCopyHooks(MxBitCopyEnter* enter, MxBitCopyLeave* leave) {
  // Null outputs are skipped; both hooks stay null until SetBitCopyHooks sets them.
  if (enter) *enter = m_enter;
  if (leave) *leave = m_leave;
  return MX_OK;
}

MxResult CSystemServices::ReportException(uint32_t, uint32_t code) {
  std::lock_guard<std::mutex> g(m_mutex);
  // The first argument is ignored; codes are kept in the order they are reported.
  m_exceptions.push_back(code);
  return MX_OK;
}

}  // namespace mxrt
