// The interfaces through which the runtime's tools reach a PubSub object beside
// IMxObject: parameter access, the enumeration of its parameter ids (the device only)
// and the module's identity. Embedded in the object; they count on it and answer for it.
#pragma once
#include <cstdint>

#include "module/object/mx_component_object.h"
#include "runtime/mx_param_access.h"

// The identity every PubSub object reports.
constexpr MxGuid kPsModuleIdentity = MxGuid{0xF9886D6D, 0x54B2, 0x4AF1, {0x8D, 0xEA, 0xF5, 0x3A, 0x5C, 0xCB, 0x21, 0xED}};

class CPsToolInterfaces {
 public:
  // enumerated: the one parameter id the enumeration yields (0: no enumeration).
  CPsToolInterfaces(CMxComponentObject* owner, uint32_t enumerated)
      : m_access(owner), m_enum(owner, enumerated), m_ident(owner) {}
  // Answers the interface ids it serves (with a reference on the owner); false for others.
  bool Query(const MxGuid& iid, void** out);

 private:
  struct Forward {
    explicit Forward(CMxComponentObject* o) : owner(o) {}
    CMxComponentObject* owner;
  };
  struct Access final : IMxParamAccess, Forward {
    using Forward::Forward;
    uint32_t AddRef() override { return owner->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return owner->QueryInterface(iid, out);
    }
    uint32_t Release() override { return owner->Release(); }
    MxResult GetParam(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override {
      return owner->GetObjPara(paramId, length, data, context);
    }
    MxResult LogV(uint32_t level, const char* format, va_list args) override;
    MxResult SetParam(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override {
      return owner->SetObjPara(paramId, length, data, context);
    }
    MxResult Reserved() override { return MX_E_NOTIMPL; }
  } m_access;
  struct Enum final : IMxParamEnum, Forward {
    Enum(CMxComponentObject* o, uint32_t id) : Forward(o), first(id) {}
    uint32_t AddRef() override { return owner->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return owner->QueryInterface(iid, out);
    }
    uint32_t Release() override { return owner->Release(); }
    MxResult NextParamId(uint32_t previous, uint32_t* next) override;
    uint32_t first;
  } m_enum;
  struct Ident final : IMxIdentification, Forward {
    using Forward::Forward;
    uint32_t AddRef() override { return owner->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return owner->QueryInterface(iid, out);
    }
    uint32_t Release() override { return owner->Release(); }
    MxResult GetIdentity(MxGuid* identity) override {
      if (identity == nullptr) return MX_E_POINTER;
      *identity = kPsModuleIdentity;
      return MX_OK;
    }
  } m_ident;
};
