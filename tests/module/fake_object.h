// A reference-counted test object that answers a set of interface ids and records
// what was done to it.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "os/mx_guid.h"
#include "runtime/mx_interfaces.h"

namespace dztest {

class FakeObject : public IMxBase {
 public:
  explicit FakeObject(std::vector<MxGuid> served = {MxIids::Base}) : m_served(std::move(served)) {}
  virtual ~FakeObject() = default;

  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    ++releases;
    return --m_refs;
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    ++queries;
    for (const MxGuid& g : m_served) {
      if (g == iid) {
        AddRef();
        *out = static_cast<IMxBase*>(this);
        return MX_OK;
      }
    }
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  int Refs() const { return m_refs; }

  int queries = 0;
  int releases = 0;

 private:
  std::vector<MxGuid> m_served;
  std::atomic<int> m_refs{0};
};

}  // namespace dztest
