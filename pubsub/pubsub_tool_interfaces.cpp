/*
 * Hands out the parameter-access, parameter-enumeration and identification interfaces by id,
 * forwards log output to the owner's object server, and enumerates a single parameter id.
 */
#include "pubsub/pubsub_tool_interfaces.h"

bool CPsToolInterfaces::Query(const MxGuid& iid, void** out) {
  IMxBase* itf = nullptr;
  if (iid == MxIids::ParamAccess)
    itf = &m_access;
  else if (iid == MxIids::ParamEnum && m_enum.first != 0)
    itf = &m_enum;
  else if (iid == MxIids::Identification)
    itf = &m_ident;
  if (itf == nullptr) return false;
  // AddRef forwards to the owner, so the caller now holds a reference on the owning object.
  itf->AddRef();
  *out = itf;
  return true;
}

MxResult CPsToolInterfaces::Access::LogV(uint32_t level, const char* format, va_list args) {
  IMxObjectServer* server = owner->ObjectServer();
  if (server == nullptr || format == nullptr) return MX_E_INVALID_STATE;
  return server->LogV(level, format, args);
}

MxResult CPsToolInterfaces::Enum::NextParamId(uint32_t previous, uint32_t* next) {
  if (next == nullptr) return MX_E_POINTER;
  if (previous != 0) return MX_S_NOTHING_DONE;  // the one id has been given
  *next = first;
  return MX_OK;
}
