// Values of "DEREF OF" dynamic symbols: the copy list of the entry's type gathers the
// value from the memory of the symbol (read) or scatters a written block back (write).
#include <cstring>

#include "watchserver/lnk_deref_copy.h"
#include "watchserver/lnk_watch_server.h"

LnkError CLnkWatchServerR0::CopyDerefEntry(const CLnkSymbolData* data, LnkDynSymbolArrayEntry* entry, uint8_t* block,
                                           bool write) {
  const LnkDynSymbolArrayEntry* inner = entry;
  while (inner->pDeRef != nullptr) inner = inner->pDeRef;
  if (data == nullptr || inner->pDType == nullptr) return write ? LnkErr::InvalidState : LnkErr::DataInvalid;
  uint8_t* address = nullptr;
  uint64_t bit = 0;
  const LnkError error = ResolveDynAddress(entry, &address, &bit);
  if (error != LnkErr::None) return error;
  LnkDerefCopyContext context{data,
                              [](void* owner, const uint8_t* at, uint64_t size) {
                                return static_cast<CLnkWatchServerR0*>(owner)->CheckPointerTarget(at, size);
                              },
                              this};
  LockSymbolData();
  const bool ok =
      CopyDerefValue(context, inner->pDType, address, inner->derefSourceSize, block, inner->size, write);
  UnlockSymbolData();
  return ok ? LnkErr::None : LnkErr::DataInvalid;
}
