// Inside the loaded module, the C++ free store is the runtime allocator as well.
// The export map keeps them inside the module: they serve its own code and never replace
// the host's. An allocation that fails is the runtime's non-continuable exception.
#include <cstddef>
#include <new>

#include "module/base/module_globals.h"
#include "os/mx_os.h"

namespace {
void* Allocate(std::size_t size) {
  void* p = MxMemAllocate(size != 0 ? size : 1, nullptr, 0);
  if (p == nullptr) RaiseException(MX_EXC_NO_MEMORY);
  return p;
}
}  // namespace


void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return MxMemAllocate(size != 0 ? size : 1, nullptr, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return MxMemAllocate(size != 0 ? size : 1, nullptr, 0);
}
void operator delete(void* p) noexcept { MxMemFree(p); }
void operator delete[](void* p) noexcept { MxMemFree(p); }
void operator delete(void* p, std::size_t) noexcept { MxMemFree(p); }
void operator delete[](void* p, std::size_t) noexcept { MxMemFree(p); }
