/*
 * Holds the module's name, address range, path, version and flag word, and answers queries for
 * them through three interfaces. These are the object itself and two embedded adapters, which
 * forward counting and queries back to it, so every interface shares one reference count that
 * never deletes anything.
 */
#include "module/factory/module_info.h"

#include <cstring>

CModuleInfo::CModuleInfo() = default;

CModuleInfo::~CModuleInfo() = default;

MxResult CModuleInfo::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // Base and ModuleInfo give this object; version and flags give the embedded adapters. Whichever
  // interface is returned, AddRef lands on the same count.
  if (iid == MxIids::Base || iid == MxIids::ModuleInfo) *out = static_cast<IMxModuleInfo*>(this);
  else if (iid == MxIids::ModuleVersion) *out = static_cast<IMxModuleVersion*>(&m_versionIf);
  else if (iid == MxIids::ModuleFlags) *out = static_cast<IMxModuleFlags*>(&m_flagsIf);
  else return MX_E_IF_NOT_SUPPORTED;
  AddRef();
  return MX_OK;
}

MxResult CModuleInfo::HasName() { return m_pName ? MX_OK : MX_E_NOT_FOUND; }

MxResult CModuleInfo::GetName(const char** name) {
  if (name == nullptr) return MX_E_POINTER;
  if (m_pName == nullptr) return MX_E_NOT_FOUND;
  *name = m_pName;
  return MX_OK;
}

MxResult CModuleInfo::GetModuleRange(uint64_t* base, uint64_t* size) {
  if (base == nullptr || size == nullptr) return MX_E_INVALID_PARAM;
  *base = m_record.base;
  *size = m_record.size;
  // A zero base or size counts as unset, and the zeros are already written out before the error is
  // returned.
  if (*base == 0 || *size == 0) return MX_E_INVALID_PARAM;
  return MX_OK;
}

MxResult CModuleInfo::GetPath(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return MX_E_INVALID_PARAM;
  size_t n = std::strlen(m_path);
  // Truncates to size - 1 characters. A 10-character path copied into an 8-byte buffer gives 7
  // characters and a zero.
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, m_path, n);
  buffer[n] = '\0';
  return MX_OK;
}

void CModuleInfo::SetName(const char* name) {
  m_pName = name;
  // A null name clears the name but keeps the range and path read for an earlier one.
  if (name == nullptr) return;
  m_recordValid = OsGetModuleInfo(name, &m_record, m_path, sizeof(m_path));
}

void CModuleInfo::SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) {
  m_version[0] = major;
  m_version[1] = minor;
  m_version[2] = build;
  m_version[3] = revision;
}

MxResult CModuleInfo::GetModuleVersion(uint32_t version[4]) {
  if (version == nullptr) return MX_E_POINTER;
  std::memcpy(version, m_version, sizeof m_version);
  return MX_OK;
}
