// Allocation of module objects from the runtime allocator.
// The module never uses the C++ free store directly: objects are created with
// MxNew (null when memory runs out, never an exception) and destroyed with MxDelete,
// so that every block is counted by the runtime and fault injection reaches it.
#pragma once
#include <cstddef>
#include <new>
#include <utility>

#include "os/mx_os.h"

inline void* ModuleMemAlloc(size_t size) { return MxMemAllocate(size, nullptr, 0); }
inline void ModuleMemFree(void* block) { MxMemFree(block); }

template <typename T, typename... Args>
T* MxNew(Args&&... args) {
  void* p = MxMemAllocate(sizeof(T), nullptr, 0);
  if (p == nullptr) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void MxDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  MxMemFree(const_cast<void*>(static_cast<const volatile void*>(object)));
}

// Base for classes whose instances may be created with plain new/delete expressions:
// their storage comes from the runtime allocator as well. A failed allocation yields
// null from a nothrow new.
struct MxHeapObject {
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return MxMemAllocate(size, nullptr, 0); }
  static void* operator new(size_t size) = delete;
  static void operator delete(void* p) noexcept { MxMemFree(p); }
  static void* operator new(size_t, void* where) noexcept { return where; }
};
