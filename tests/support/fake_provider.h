// A namespace provider for tests: a name map of data-type entries with their
// encoding NodeIds; FindName answers from it and counts its calls. The other
// operations are not used by the code under test and answer "not supported".
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/types/opcua_nodeid.h"
#include "pubsub/provider_interface.h"
#include "pubsub/type_descriptor.h"

namespace dztest {

class FakeProvider final : public IOpcUaProvider {
 public:
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--m_refs); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    if (iid == OpcUaIids::Provider || iid == MxIids::Base) {
      *out = static_cast<IOpcUaProvider*>(this);
      AddRef();
      return MX_OK;
    }
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }

  uint16_t GetNamespaceIndex() override { return 1; }
  MxResult GetTypeDesc(const OpcUaNodeId&, LnkTypeDesc*) override { return MxModuleError(0x701); }
  MxResult ReleaseSymbolHandle(uint32_t) override { return MxModuleError(0x701); }
  uint32_t GetServerId() override { return 0; }
  uint32_t GetSymbolOwner(const OpcUaNodeId&) override { return 0; }
  uint8_t GetFirstFlag() override { return 0; }
  uint8_t GetSecondFlag() override { return 0; }
  MxResult EnterName(const char*, LnkTypeInfo*) override { return MxModuleError(0x701); }
  MxResult RemoveName(const char*) override { return MxModuleError(0x701); }
  MxResult FindName(const char* name, LnkTypeInfo* info) override {
    ++m_finds;
    if (name == nullptr || info == nullptr) return MX_E_POINTER;
    auto it = m_types.find(name);
    if (it == m_types.end()) return MX_E_NOT_FOUND;
    info->entry = it->second.entry.data();
    info->entryLength = static_cast<uint32_t>(it->second.entry.size());
    info->encodingId = it->second.encodingId.get();
    return MX_OK;
  }

  // Enters a type; encodingNumeric 0 gives it no encoding NodeId.
  void Add(const std::string& name, std::vector<uint8_t> entry, uint32_t encodingNumeric = 0, uint16_t ns = 0) {
    Type& t = m_types[name];
    t.entry = std::move(entry);
    t.encodingId = encodingNumeric != 0 ? std::make_unique<OpcUaNodeId>(ns, encodingNumeric) : nullptr;
  }
  int Finds() const { return m_finds; }
  int Refs() const { return m_refs; }

 private:
  struct Type {
    std::vector<uint8_t> entry;
    std::unique_ptr<OpcUaNodeId> encodingId;
  };
  std::map<std::string, Type> m_types;
  int m_refs = 1;
  int m_finds = 0;
};

}  // namespace dztest
