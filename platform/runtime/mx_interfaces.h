// Interfaces between the runtime and its modules. Every interface starts with
// AddRef, QueryInterface and Release; the further operations follow in the order the
// runtime defines. Byte layouts that travel as data (command blocks, port records,
// parameter lists) are passed as bytes and read and written explicitly.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "os/mx_guid.h"
#include "os/mx_result.h"

struct IMxBase {
  virtual uint32_t AddRef() = 0;
  virtual MxResult QueryInterface(const MxGuid& iid, void** out) = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IMxBase() = default;
};

// ---- interface ids ---------------------------------------------------------------
namespace MxIids {
constexpr MxGuid Base = MxIid(0x00000001);
constexpr MxGuid Object = MxIid(0x00000002);
constexpr MxGuid Object2 = MxIid(0x00000012);
constexpr MxGuid ClassFactory = MxIid(0x00000046);
constexpr MxGuid CreateInstance = MxIid(0x0000004F);
constexpr MxGuid NamedEntry = MxIid(0x00000055);
constexpr MxGuid Hold = MxIid(0x00000022);
constexpr MxGuid ObjectServer = MxIid(0x00000030);
constexpr MxGuid ObjectFactory = MxIid(0x00000031);
constexpr MxGuid Catalogue = MxIid(0x00000056);
constexpr MxGuid ModuleInfo = MxIid(0x00000060);
constexpr MxGuid ModuleVersion = MxIid2(0x00000060, 0x0001);
constexpr MxGuid ModuleRegistry = MxIid(0x00000061);
constexpr MxGuid ModuleFlags = MxGuid{0x4CDC89D5, 0x3DB4, 0x4035, {0x80, 0x98, 0xA3, 0x1D, 0xD6, 0x12, 0x00, 0x75}};
constexpr MxGuid Router = MxIid(0x01000000);
constexpr MxGuid CmdAllocator5 = MxIid(0x01000005);
constexpr MxGuid CmdAllocator4 = MxIid(0x01000004);
constexpr MxGuid CmdAllocator2 = MxIid(0x01000002);
constexpr MxGuid RouterFastPath = MxGuid{0x3D1CDBE4, 0x9F56, 0x4CF3, {0x9C, 0xA5, 0xD4, 0x6A, 0xB0, 0x73, 0x1B, 0x43}};
constexpr MxGuid SystemServices = MxIid(0x02000010);
constexpr MxGuid RealtimeServices = MxIid(0x02000102);
constexpr MxGuid RealtimeServicesCtx = MxGuid{0x02000102, 0, 0, {0xE0, 0x02, 0, 0, 0, 0, 0, 0x64}};
constexpr MxGuid ExceptionReport = MxGuid{0x7BB0E13A, 0xF625, 0x4771, {0xAB, 0x38, 0x18, 0xF0, 0x3A, 0x3A, 0xAF, 0x1B}};
constexpr MxGuid CyclicCaller = MxIid(0x0300001E);
constexpr MxGuid IoCaller = MxIid(0x0300001F);
constexpr MxGuid CyclicCallback = MxIid(0x03000010);
constexpr MxGuid IoCallback = MxIid(0x03000011);
constexpr MxGuid FileAccess = MxGuid{0x742A7429, 0xDA6D, 0x4C1D, {0x80, 0xD8, 0x39, 0x8D, 0x8C, 0x1F, 0x17, 0x47}};
}  // namespace MxIids

namespace MxClsids {
constexpr MxGuid FileAccess = MxGuid{0xB8F15811, 0x5278, 0x4AD8, {0xA1, 0x5D, 0x26, 0x2F, 0x5A, 0xD7, 0x68, 0xCA}};
}  // namespace MxClsids

// Well-known object ids.
constexpr uint32_t kMxRouterOid = 0x1000000;
constexpr uint32_t kMxSystemServicesOid = 0x2000000;

// Object states.
constexpr uint32_t kMxStateInit = 1;
constexpr uint32_t kMxStatePreop = 2;
constexpr uint32_t kMxStateSafeop = 4;
constexpr uint32_t kMxStateOp = 8;

// Log levels of the object server's log operation.
constexpr uint32_t kMxLogWarningFramework = 2;
constexpr uint32_t kMxLogInfo = 17;
constexpr uint32_t kMxLogDetail = 18;
constexpr uint32_t kMxLogError = 20;
// The word a printed log line shows for its level (protocol log blocks use the same
// numbers); null for a level without one.
constexpr const char* MxLogLevelWord(uint32_t level) {
  switch (level) {
    case kMxLogWarningFramework: return "warning";
    case kMxLogInfo: return "info";
    case kMxLogDetail: return "detail";
    case kMxLogError: return "error";
    default: return nullptr;
  }
}

// ---- class factory ---------------------------------------------------------------
struct IMxClassFactory : IMxBase {
  virtual MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) = 0;
  // Enumerates the served class ids; returns 1 past the end.
  virtual MxResult NextClassId(uint32_t* index, MxGuid* classId) = 0;
  virtual MxResult GetClassName(const MxGuid* classId, const char** name) = 0;
};

// ---- object server ---------------------------------------------------------------
struct IMxObjectServer : IMxBase {
  virtual MxResult RegisterClass(const MxGuid& classId, IMxClassFactory* factory) = 0;
  virtual MxResult RegisterObject(uint32_t objectId, IMxBase* object) = 0;
  virtual MxResult GetObject(uint32_t objectId, const MxGuid& iid, void** out) = 0;
  virtual MxResult UnregisterClass(const MxGuid& classId) = 0;
  virtual MxResult UnregisterObject(uint32_t objectId) = 0;
  virtual MxResult LogV(uint32_t level, const char* format, va_list args) = 0;
  MxResult Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list a;
    va_start(a, format);
    MxResult r = LogV(level, format, a);
    va_end(a);
    return r;
  }
};

// Named entries of a module's catalogue (none in this module, kept for the protocol).
struct IMxCatalogue : IMxBase {
  virtual MxResult RegisterEntry(uint32_t index, IMxBase* entry, const char* name) = 0;
  virtual MxResult UnregisterEntry(uint32_t index, IMxBase* entry, const char* name) = 0;
};

struct IMxModuleInfo : IMxBase {
  virtual MxResult HasName() = 0;
  virtual MxResult GetName(const char** name) = 0;
  virtual MxResult GetModuleRange(uint64_t* base, uint64_t* size) = 0;
  virtual MxResult GetPath(char* buffer, uint32_t size) = 0;
};

struct IMxModuleVersion : IMxBase {
  virtual MxResult GetModuleVersion(uint32_t version[4]) = 0;
};

struct IMxModuleRegistry : IMxBase {
  virtual MxResult RegisterModule(IMxModuleInfo* info) = 0;
  virtual MxResult UnregisterModule(IMxModuleInfo* info) = 0;
};

// ---- component objects -------------------------------------------------------------
struct IMxObject : IMxBase {
  virtual MxResult GetClassId(MxGuid* classId) = 0;
  virtual MxResult GetObjectId(uint32_t* objectId) = 0;
  virtual MxResult GetObjectName(char* buffer, uint32_t size) = 0;
  virtual MxResult SetObjectId(uint32_t objectId) = 0;
  virtual MxResult SetObjectName(const char* name) = 0;
  // The initial parameter list comes with the INIT to PREOP step, as bytes with
  // their size (the runtime's list carries no total length of its own).
  virtual MxResult SetObjState(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                               uint32_t paramsSize) = 0;
  virtual MxResult GetObjState(uint32_t* state) = 0;
  // Either copies into *data (room *length) or replaces *data by a pointer to the
  // object's own data; *length is set to the size.
  virtual MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) = 0;
  virtual MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data,
                              uint32_t context) = 0;
  virtual MxResult GetParentId(uint32_t* parentId) = 0;
  virtual MxResult SetParentId(uint32_t parentId) = 0;
};

// Creates runtime objects by class id (owner, name, initial state).
struct IMxObjectFactory : IMxBase {
  virtual MxResult CreateObject(const MxGuid& classId, const MxGuid& iid, void** out, const char* name,
                                uint32_t ownerId, uint32_t objectId, uint32_t targetState) = 0;
};

// ---- tasks ------------------------------------------------------------------------------
struct IMxCyclicCallback : IMxBase {
  virtual MxResult Cycle(void* taskContext) = 0;
};
struct IMxIoCallback : IMxBase {
  virtual MxResult InputUpdate(void* taskContext) = 0;
  virtual MxResult OutputUpdate(void* taskContext) = 0;
};
// The task side: {0300001E} takes cyclic callbacks, {0300001F} I/O callbacks.
struct IMxCyclicCaller : IMxBase {
  virtual MxResult Register(uint32_t* cookie, IMxCyclicCallback* callback, uint32_t flags,
                            void* reserved) = 0;
  virtual MxResult Unregister(uint32_t cookie) = 0;
  virtual MxResult GetCycleTimeNs(uint64_t* nanoseconds) = 0;
};
struct IMxIoCaller : IMxBase {
  virtual MxResult Register(uint32_t* cookie, IMxIoCallback* callback, uint32_t flags,
                            void* reserved) = 0;
  virtual MxResult Unregister(uint32_t cookie) = 0;
  virtual MxResult GetCycleTimeNs(uint64_t* nanoseconds) = 0;
};

// ---- system services --------------------------------------------------------------------
struct IMxSystemServices : IMxBase {
  virtual MxResult GetSystemWord(uint32_t* word) = 0;
  virtual MxResult GetCurrentTime(int64_t* ticks) = 0;
  // The machine's host name, NUL-terminated, into buffer (room size). Added last, with
  // a body, so that older system objects still fit.
  virtual MxResult GetHostName(char*, uint32_t) { return MX_E_NOTIMPL; }
};
// Short critical sections that the runtime offers for edge-byte updates of the
// process image: enter returns a token that leave takes back; leave returns 0 when
// the caller may enable interrupts again.
using MxBitCopyEnter = uint64_t (*)();
using MxBitCopyLeave = int (*)(uint64_t token);
struct IMxRealtimeServices : IMxBase {
  virtual MxResult GetBitCopyHooks(MxBitCopyEnter* enter, MxBitCopyLeave* leave) = 0;
};
struct IMxExceptionReport : IMxBase {
  virtual MxResult ReportException(uint32_t reserved, uint32_t code) = 0;
};

// ---- message router -------------------------------------------------------------------
// Receive record of a routing port: the router delivers a command block by calling
// fn(port, block); the port owns the block from then on.
struct HopReceiveRecord {
  void* port;
  void (*fn)(void* port, uint8_t* block);
};

struct IMxRouter : IMxBase {
  // Opens a port from its 56-byte registration record; the open handle, 0 on failure.
  virtual uint32_t OpenPort(const uint8_t* record) = 0;
  virtual MxResult ClosePort(uint16_t port) = 0;
  // Routes a command block (32-byte header and data); the router owns it afterwards.
  virtual MxResult Route(uint8_t* block) = 0;
  virtual uint8_t* AllocCmd(uint32_t size) = 0;
  virtual void FreeCmd(uint8_t* block) = 0;
  // Announces and withdraws a name (58-byte record).
  virtual MxResult Announce(const uint8_t* record) = 0;
  virtual MxResult Withdraw(uint16_t port) = 0;
  virtual uint16_t GetFreePort() = 0;
  virtual MxResult GetLocalAddress(uint8_t address[8]) = 0;
};

// The router's command-block allocator.
struct IMxCmdAllocator : IMxBase {
  virtual uint8_t* Alloc(uint32_t size) = 0;
  virtual void Free(uint8_t* block) = 0;
};

// ---- file access --------------------------------------------------------------------
struct MxFileAttributes {
  uint64_t size;
  int64_t modifiedTicks;  // 100-ns ticks since 1601
  bool isDirectory;
};
constexpr uint32_t kMxFileRead = 1;
constexpr uint32_t kMxFileWrite = 2;        // create or truncate
constexpr uint32_t kMxFilePrivate = 0x100;  // readable by the owner only
struct IMxFileAccess : IMxBase {
  // Paths may start with "%MX_BOOTPRJPATH%"; anything that leaves the boot project
  // folder is refused.
  virtual MxResult Open(const char* path, uint32_t mode, uint32_t* handle) = 0;
  virtual MxResult Close(uint32_t handle) = 0;
  virtual MxResult Read(uint32_t handle, void* buffer, uint32_t size, uint32_t* read) = 0;
  virtual MxResult Write(uint32_t handle, const void* data, uint32_t size, uint32_t* written) = 0;
  virtual MxResult GetAttributes(const char* path, MxFileAttributes* attributes) = 0;
  // Finds entries matching a pattern ("dir/*.pem"); 0x9811070C when none (more).
  virtual MxResult FindFirst(const char* pattern, char* name, uint32_t nameSize,
                             uint32_t* findHandle) = 0;
  virtual MxResult FindNext(uint32_t findHandle, char* name, uint32_t nameSize) = 0;
  virtual MxResult FindClose(uint32_t findHandle) = 0;
  virtual MxResult CreateDirectory(const char* path) = 0;
};
