// Interfaces through which the runtime's tools reach an object beside IMxObject: its
// parameters ({03000018}), the ids of its parameters ({00000038}) and the identity of
// the module that made it ({B236C450}).
#pragma once
#include <cstdarg>
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxIids {
constexpr MxGuid ParamAccess = MxIid(0x03000018);
constexpr MxGuid ParamEnum = MxIid(0x00000038);
constexpr MxGuid Identification =
    MxGuid{0xB236C450, 0x7AC0, 0x4166, {0xB0, 0x9F, 0xE1, 0xAA, 0xF1, 0x35, 0x98, 0xB0}};
}  // namespace MxIids

// Parameter access: the object's own parameter operations and its log.
struct IMxParamAccess : IMxBase {
  virtual MxResult GetParam(uint32_t paramId, uint32_t* length, void** data, uint32_t context) = 0;
  virtual MxResult LogV(uint32_t level, const char* format, va_list args) = 0;
  virtual MxResult SetParam(uint32_t paramId, uint32_t length, const void* data, uint32_t context) = 0;
  virtual MxResult Reserved() = 0;  // kept for the framework; answers 0x80004001
};

// Parameter enumeration: the id that follows previous (0: the first); 1 at the end.
struct IMxParamEnum : IMxBase {
  virtual MxResult NextParamId(uint32_t previous, uint32_t* next) = 0;
};

// Identification: the id that names the module behind the object.
struct IMxIdentification : IMxBase {
  virtual MxResult GetIdentity(MxGuid* identity) = 0;
};
