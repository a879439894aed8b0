// The router's fast path ({3D1CDBE4-...}, asked of the router object): a port opens a
// channel with two callback interfaces of its own, resolves a target once to a route
// and then hands whole commands to that route. Commands that come in through a
// channel reach the port through its receive interface, as a block the port takes.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

// Value the fast path receives with every resolve.
constexpr uint32_t kMxFastPathResolveValue = 8016;

// Handler of the commands flagged 0x0400 that reach a port: 0 when it took the block,
// else the error with which the port answers the command.
struct IMxHopCmdHandler : IMxBase {
  virtual uint32_t HandleCommand(uint8_t* block) = 0;
};

// First callback interface of a port: where its command handler is installed (a
// reference is held; null removes the handler).
struct IMxHopCmdHandlerHolder : IMxBase {
  virtual MxResult SetCmdHandler(IMxHopCmdHandler* handler) = 0;
};

// Second callback interface of a port: commands that come in through the fast path.
// The port takes the block of length bytes whatever the result.
struct IMxHopFastReceive : IMxBase {
  virtual MxResult ReceiveFast(uint8_t* block, uint32_t length) = 0;
  virtual uint16_t GetPort() = 0;
};

// A port's channel.
struct IMxFastPathChannel : IMxBase {
  virtual uint32_t GetHandle() = 0;
  virtual uint16_t GetPort() = 0;
  virtual uint8_t* AllocCmd(uint32_t size) = 0;
  virtual void FreeCmd(uint8_t* block) = 0;
  // Copies length bytes from header (a whole command) to the route.
  virtual MxResult Send(uint64_t route, const uint8_t* header, uint32_t length) = 0;
  virtual MxResult ReleaseRoute(uint64_t route) = 0;
  // Largest command the channel carries.
  virtual uint32_t GetMaxLength() = 0;
  virtual MxResult GetLocalAddress(uint8_t address[8]) = 0;
  // A route to the 8-byte target address; fails when the target cannot be reached fast.
  virtual MxResult Resolve(const uint8_t target[8], uint32_t value, uint64_t* route) = 0;
  virtual MxResult GetCounters(uint64_t* sent, uint64_t* refused) = 0;
};

struct IMxRouterFastPath : IMxBase {
  // Opens the channel of the open port that the receive interface names.
  virtual MxResult Open(IMxHopCmdHandlerHolder* holder, IMxHopFastReceive* receive,
                        IMxFastPathChannel** channel) = 0;
  virtual MxResult Close(uint32_t handle) = 0;
};
