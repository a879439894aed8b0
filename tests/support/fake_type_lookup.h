// A type lookup for tests: a map of data-type entries by name with their encoding
// NodeIds; FindType answers from it and counts its calls.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/types/opcua_nodeid.h"
#include "pubsub/type_lookup.h"

namespace dztest {

class FakeTypeLookup final : public ILnkTypeLookup {
 public:
  MxResult FindType(const char* name, LnkTypeInfo* info) override {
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

 private:
  struct Type {
    std::vector<uint8_t> entry;
    std::unique_ptr<OpcUaNodeId> encodingId;
  };
  std::map<std::string, Type> m_types;
  int m_finds = 0;
};

}  // namespace dztest
