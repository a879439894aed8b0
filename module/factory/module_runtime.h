// Module-wide runtime state: the terminator table, the static-object table, the
// attachment of the runtime services (command-block allocator) and the module
// initialisation with the system services.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

class CClassFactoryBase;

// Terminators registered by static objects; run in reverse order on the last detach
// and on unload. The table holds 16 entries; registrations beyond are only counted.
using MxTerminator = void (*)();
constexpr int kMxTerminatorSlots = 16;
bool MxRegisterTerminator(MxTerminator fn);
void MxRunTerminators();
void MxClearTerminators();
int MxTerminatorOverflow();

// An exception that the runtime's raise mechanism throws; its code is reported.
struct MxRuntimeException {
  uint32_t code;
};

// Static objects started by the first StartStaticObjects and stopped by the last
// StopStaticObjects (this module has none of its own; the table is there for the
// framework and its tests).
using MxStaticInitializer = void (*)();
// Kept because the framework's static-object table is filled through it; this module registers none.
bool MxRegisterStaticInitializer(MxStaticInitializer fn);

// Runtime services: the first attach (with an object server) takes the router's
// command-block allocator; the last detach (null) runs the terminators and forgets it.
void AttachRuntimeServices(IMxObjectServer* server);
IMxCmdAllocator* ModuleCmdAllocator();

// Module initialisation: the first call with a system-services object keeps the
// real-time services and the bit-copy hooks; the last call with null drops them. A
// failure names the first interface the services did not serve (the module still starts).
MxResult ModuleInit(IMxBase* systemServices);

// Command blocks and time through the module-wide factory.
// Kept because the runtime's interface names them; nothing in the module calls them.
void* ModuleAlloc(uint32_t size);
void ModuleFree(void* block);
// The messaging clock of the factory (FactoryTime).
int64_t ModuleGetSystemTime();

// The module-wide factory: the first live instance.
CClassFactoryBase* ModuleFactory();
