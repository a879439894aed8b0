// Test doubles around the security provider: an object server whose factory hands
// out the file-access stand-in, a system-services object with a settable time, a
// log capture and a temporary boot project folder.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/file_access.h"
#include "runtime/mx_interfaces.h"

namespace sectest {

template <typename T>
class RefCounted : public T {
 public:
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return --m_refs; }  // owned by the test
  int Refs() const { return m_refs; }

 protected:
  std::atomic<int> m_refs{0};
};

class FakeSystemServices : public RefCounted<IMxSystemServices> {
 public:
  int64_t now = 133862484300000000LL;  // 2025-03-12T10:20:30
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid != MxIids::SystemServices && iid != MxIids::Base) return MX_E_NOINTERFACE;
    *out = this;
    AddRef();
    return MX_OK;
  }
  MxResult GetSystemWord(uint32_t* word) override {
    *word = 0;
    return MX_OK;
  }
  MxResult GetCurrentTime(int64_t* ticks) override {
    *ticks = now;
    return MX_OK;
  }
};

class FakeObjectServer : public RefCounted<IMxObjectServer> {
 public:
  FakeSystemServices systemServices;
  bool refuseFactory = false;
  bool refuseSystemServices = false;
  IMxFileAccess* fileAccessOverride = nullptr;  // handed out instead of the stand-in
  int fileAccessCreated = 0;
  uint32_t lastOwner = 0, lastState = 0;
  std::vector<std::pair<uint32_t, std::string>> log;

  class Factory : public RefCounted<IMxObjectFactory> {
   public:
    FakeObjectServer* server = nullptr;
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      if (iid != MxIids::ObjectFactory) return MX_E_NOINTERFACE;
      *out = this;
      AddRef();
      return MX_OK;
    }
    MxResult CreateObject(const MxGuid& classId, const MxGuid& iid, void** out, const char*, uint32_t ownerId,
                          uint32_t, uint32_t targetState) override {
      server->lastOwner = ownerId;
      server->lastState = targetState;
      if (server->refuseFactory || classId != MxClsids::FileAccess) return MX_E_CLASS_NOT_SERVED;
      ++server->fileAccessCreated;
      if (server->fileAccessOverride != nullptr) {
        server->fileAccessOverride->AddRef();
        *out = server->fileAccessOverride;
        return MX_OK;
      }
      return CreateFileAccessObject(iid, out);
    }
  } factory;

  FakeObjectServer() { factory.server = this; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid == MxIids::ObjectFactory) return factory.QueryInterface(iid, out);
    if (iid != MxIids::ObjectServer && iid != MxIids::Base) return MX_E_NOINTERFACE;
    *out = this;
    AddRef();
    return MX_OK;
  }
  MxResult RegisterClass(const MxGuid&, IMxClassFactory*) override { return MX_OK; }
  MxResult RegisterObject(uint32_t, IMxBase*) override { return MX_OK; }
  MxResult GetObject(uint32_t objectId, const MxGuid& iid, void** out) override {
    if (objectId != kMxSystemServicesOid || refuseSystemServices) return MX_E_NOT_FOUND;
    return systemServices.QueryInterface(iid, out);
  }
  MxResult UnregisterClass(const MxGuid&) override { return MX_OK; }
  MxResult UnregisterObject(uint32_t) override { return MX_OK; }
  MxResult LogV(uint32_t level, const char* format, va_list args) override {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    log.emplace_back(level, text);
    return MX_OK;
  }
  bool Logged(uint32_t level, const std::string& text) const {
    for (const auto& [l, t] : log)
      if (l == level && t == text) return true;
    return false;
  }
};

// A fresh boot project folder for one test, removed afterwards.
class TempBootFolder {
 public:
  TempBootFolder() {
    char tmpl[] = "/tmp/dz_sec_XXXXXX";
    m_path = mkdtemp(tmpl);
    MxOsControl::SetBootProjectPath(m_path.c_str());
  }
  ~TempBootFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }
  std::string Pki(const std::string& rel) const { return m_path + "/PKI/CA/" + rel; }

 private:
  std::string m_path;
};

}  // namespace sectest
