// Module information: name, address range, path, version and flags, registered with
// the runtime's module registry on attach.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/mx_os.h"
#include "runtime/mx_interfaces.h"

struct IMxModuleFlags : IMxBase {
  // True in *out when every bit of the mask is set in the flags word.
  virtual MxResult HasFlags(uint32_t mask, bool* out) = 0;
};
namespace MxIids {
constexpr MxGuid ModuleFlagsIf = ModuleFlags;
}

class CModuleInfo final : public IMxModuleInfo {
 public:
  CModuleInfo();
  ~CModuleInfo();

  // IMxModuleInfo (embedded in the factory: the count never deletes it)
  uint32_t AddRef() override { return m_refs.fetch_add(1) + 1; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  uint32_t Release() override { return m_refs.fetch_sub(1) - 1; }
  MxResult HasName() override;
  MxResult GetName(const char** name) override;
  MxResult GetModuleRange(uint64_t* base, uint64_t* size) override;
  MxResult GetPath(char* buffer, uint32_t size) override;

  // Sets the name and reads the module's range and path from the OS library.
  void SetName(const char* name);
  void SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision);
  MxResult GetModuleVersion(uint32_t version[4]);
  IMxModuleVersion* VersionInterface() { return &m_versionIf; }

 private:
  class VersionIf final : public IMxModuleVersion {
   public:
    explicit VersionIf(CModuleInfo* i) : m_i(i) {}
    uint32_t AddRef() override { return m_i->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return m_i->QueryInterface(iid, out);
    }
    uint32_t Release() override { return m_i->Release(); }
    MxResult GetModuleVersion(uint32_t version[4]) override { return m_i->GetModuleVersion(version); }

   private:
    CModuleInfo* m_i;
  };
  class FlagsIf final : public IMxModuleFlags {
   public:
    explicit FlagsIf(CModuleInfo* i) : m_i(i) {}
    uint32_t AddRef() override { return m_i->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return m_i->QueryInterface(iid, out);
    }
    uint32_t Release() override { return m_i->Release(); }
    MxResult HasFlags(uint32_t mask, bool* out) override {
      if (out == nullptr) return MX_E_POINTER;
      *out = (m_i->m_flags & mask) == mask;
      return MX_OK;
    }

   private:
    CModuleInfo* m_i;
  };

  VersionIf m_versionIf{this};
  FlagsIf m_flagsIf{this};
  std::atomic<uint32_t> m_refs{0};
  const char* m_pName = nullptr;
  OsModuleRecord m_record{};
  bool m_recordValid = false;
  char m_path[260] = {};  // the module's path once a name is set
  uint32_t m_version[4]{};
  uint32_t m_flags = 0;
};
