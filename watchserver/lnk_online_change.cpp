// Online change: a new table takes the installed one's place while clients keep what
// they hold. Static handles of symbols that stay keep their numbers; dynamic symbols
// are resolved again by their path text in the new table and take their old handles
// and reference counts; bound handles and pointer variables follow.
//
// A dynamic symbol that the new table no longer resolves is kept as a "removed" entry
// (answers 0x710) and one whose data changed form as an "orphan" (answers 0x722),
// each under its handle until its holders release it, so that a handle number a client
// still holds never names somebody else's symbol.
#include "watchserver/lnk_online_change.h"

#include <cstring>

#include "watchserver/lnk_persistent_image.h"
#include "watchserver/lnk_pointer_records.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr size_t kMaxPathText = 512;
constexpr uint32_t kKeptFlags = LnkDynFlag::Orphan | LnkDynFlag::Removed;
// Free entries that resolving one path again may take: a chain of up to 8 links.
constexpr uint32_t kTemplateRoom = 16;
// Height word of a reserved entry that is a link of another entry.
constexpr int32_t kLinkMark = -1;

// Whether an item found in two tables holds data of one type: the same type name and size.
bool SameItemType(const LnkNamedItem& a, const LnkNamedItem& b) {
  return a.typeName != nullptr && b.typeName != nullptr && a.size == b.size &&
         a.typeNameLength == b.typeNameLength && std::memcmp(a.typeName, b.typeName, a.typeNameLength) == 0;
}

bool IsOuter(const LnkDynSymbolArrayEntry* e) { return e->pSym != nullptr || (e->flags & kKeptFlags) != 0; }

// Entries the new table's pools need: as many as the old one has (every handle keeps
// its place, and the pools keep what they grew to), and when it is nearly full, a few
// free entries beside those in use for resolving a path again (one per link, given
// back at once). Not the old total and that room: pool 0 would grow by the room at every
// change (the caller holds the old pools' lock).
uint64_t PlacesNeeded(const CLnkDynSymbolPools& pools) {
  uint64_t used = 0;
  for (uint32_t i = 0; i < pools.Total(); ++i) {
    const LnkDynSymbolArrayEntry* e = pools.EntryAt(i);
    if (e != nullptr && e->refCnt != 0) ++used;
  }
  return used + kTemplateRoom > pools.Total() ? used + kTemplateRoom : pools.Total();
}

// An old entry kept without symbol under its handle and reference count.
void Keep(LnkDynSymbolArrayEntry* target, const LnkDynSymbolArrayEntry* old, uint32_t kind) {
  const uint32_t handle = target->handle;
  std::memset(target, 0, sizeof(*target));
  target->handle = handle;
  target->refCnt = old->refCnt;
  target->symNameLength = old->symNameLength;
  target->flags = kind;
}

// Whether the chain resolved in the new table has the old chain's form: as many
// links, each of the same size.
bool SameForm(const LnkDynSymbolArrayEntry* old, const LnkDynSymbolArrayEntry* fresh) {
  for (; old != nullptr && fresh != nullptr; old = old->pDeRef, fresh = fresh->pDeRef)
    if (old->size != fresh->size) return false;
  return old == nullptr && fresh == nullptr;
}

void LogDetail(CLnkWatchServerR0& server, const char* format, const char* text) {
  if (CLnkLogSink* log = server.GetLogSink())
    MxIgnore(LnkLogFmt(log, kLnkLogDetail, format, text), "nowhere else to log to");
}

// The lines of a dynamic symbol that the new table no longer resolves: logged when the
// table is installed, not when it is readied (it may never be installed).
void LogRemoved(CLnkWatchServerR0& server, const char* text, bool nowStatic) {
  if (nowStatic)
    LogDetail(server, "CLnkWatchServerR0::LnkSymbolDownload2 (Online Change) Symbol '%s' changed from dynamic to static",
              text);
  LogDetail(server, "CLnkWatchServerR0::LnkSymbolDownload2 (Online Change) Symbol '%s' removed", text);
}

// Moves every dynamic symbol of `current` into `next` under its handle; `report`: the
// change is installed now (its removals are logged).
void CarryDynamicSymbols(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next, bool report) {
  CLnkDynSymbolPools& from = current->Pools();
  CLnkDynSymbolPools& to = next->Pools();
  const uint32_t total = from.Total();
  // Every handle in use keeps its place: resolving the paths below never takes one.
  to.Lock();
  for (uint32_t i = 0; i < total; ++i) {
    const LnkDynSymbolArrayEntry* e = from.EntryAt(i);
    if (e == nullptr || e->refCnt == 0) continue;
    if (LnkDynSymbolArrayEntry* r = to.AllocAt(i)) r->flags = LnkDynFlag::Reserved;
  }
  // Links are carried with the entry they belong to, never on their own.
  for (uint32_t i = 0; i < total; ++i) {
    const LnkDynSymbolArrayEntry* e = from.EntryAt(i);
    if (e == nullptr || e->refCnt == 0) continue;
    for (const LnkDynSymbolArrayEntry* link = e->pDeRef; link != nullptr; link = link->pDeRef)
      if (LnkDynSymbolArrayEntry* r = to.EntryAt(link->handle & kLnkHandleIndexMask)) r->height = kLinkMark;
  }
  to.Unlock();

  char text[kMaxPathText + 1];
  for (uint32_t i = 0; i < total; ++i) {
    const LnkDynSymbolArrayEntry* e = from.EntryAt(i);
    if (e == nullptr || e->refCnt == 0 || !IsOuter(e)) continue;
    to.Lock();
    LnkDynSymbolArrayEntry* r = to.EntryAt(i);
    const bool reserved = r != nullptr && (r->flags & LnkDynFlag::Reserved) != 0 && r->height != kLinkMark;
    if (reserved && (e->flags & kKeptFlags) != 0) Keep(r, e, e->flags & kKeptFlags);
    to.Unlock();
    if (!reserved || (e->flags & kKeptFlags) != 0) continue;

    size_t length = 0;
    if (!GetDynSymbolPath(current, e, text, kMaxPathText, &length) || length != e->symNameLength) {
      to.Lock();
      Keep(r, e, LnkDynFlag::Orphan);
      to.Unlock();
      continue;
    }
    text[length] = 0;
    uint32_t handle = 0;
    MxIgnore(server.GetHandleByName(next, text, length, &handle), "the handle stays 0 for a name not found");
    if ((handle & kLnkHandleDynamic) == 0) {
      if (report) LogRemoved(server, text, handle != 0);
      to.Lock();
      Keep(r, e, LnkDynFlag::Removed | (handle != 0 ? LnkDynFlag::NowStatic : 0));
      to.Unlock();
      continue;
    }
    // The fresh chain serves as template: its levels go into the entries of the old
    // handles, which take the old reference counts; the template is released again.
    to.Lock();
    LnkDynSymbolArrayEntry* t = to.EntryAt(handle & kLnkHandleIndexMask);
    if (t == nullptr || t->pSym == nullptr || !SameForm(e, t)) {
      Keep(r, e, LnkDynFlag::Orphan);
    } else {
      // The template leaves its place in the tree to the entry of the old handle.
      LnkDynTreeRemove(&t->pSym->dynamicRoot, t);
      LnkDynSymbolArrayEntry* target = r;
      for (const LnkDynSymbolArrayEntry *o = e, *f = t; o != nullptr; o = o->pDeRef, f = f->pDeRef) {
        LnkDynSymbolArrayEntry* inner =
            o->pDeRef != nullptr ? to.EntryAt(o->pDeRef->handle & kLnkHandleIndexMask) : nullptr;
        const uint32_t ownHandle = target->handle;
        std::memcpy(static_cast<void*>(target), f, sizeof(*target));
        // A record of notification methods moves to the old handle's entry.
        if ((f->flags & LnkDynFlag::NotifyMethods) != 0) const_cast<LnkDynSymbolArrayEntry*>(f)->notify = nullptr;
        target->link1 = target->link2 = nullptr;
        target->height = 0;
        target->handle = ownHandle;
        target->refCnt = o->refCnt;
        target->cachedAddress = nullptr;
        target->pDeRef = inner;
        target = inner;
      }
      LnkDynTreeInsert(&r->pSym->dynamicRoot, r);
    }
    to.Unlock();
    MxIgnore(server.ReleaseHandleIn(next, handle), "a handle already gone leaves nothing to undo");
  }

  // Reserved places that no chain took (links of symbols kept without data) go back.
  to.Lock();
  for (uint32_t i = 0; i < total; ++i) {
    LnkDynSymbolArrayEntry* r = to.EntryAt(i);
    if (r != nullptr && r->refCnt != 0 && (r->flags & LnkDynFlag::Reserved) != 0) to.Free(r);
  }
  to.Unlock();
}

// A handle bound into a slot of group 0xF01D goes with its slot; a dynamic one whose
// symbol did not survive, or whose slot is gone, gives its reference back.
void CarryBoundHandles(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next) {
  for (uint32_t i = 0; i < current->SymbolCount(); ++i) {
    LnkSymbolIndexEntry* old = current->SymbolAt(i);
    const uint32_t bound = __atomic_load_n(&old->boundHandle, __ATOMIC_ACQUIRE);
    if (bound == 0) continue;
    LnkSymbolIndexEntry* slot = next->GetSymbolSlotByHandle(old->handle);
    bool keep = slot != nullptr && slot->symbol->IndexGroup() == old->symbol->IndexGroup();
    if ((bound & kLnkHandleDynamic) != 0) {
      if (keep) {
        next->Pools().Lock();
        const LnkDynSymbolArrayEntry* e = next->Pools().EntryAt(bound & kLnkHandleIndexMask);
        keep = e != nullptr && e->refCnt != 0 && e->pSym != nullptr;
        next->Pools().Unlock();
      }
      if (!keep) MxIgnore(server.ReleaseHandleIn(next, bound), "a handle already gone leaves nothing to undo");
    }
    if (keep) __atomic_store_n(&slot->boundHandle, bound, __ATOMIC_RELEASE);
  }
}

// Reads the pointer variables of `current` and works out where their values lie
// under `next`, into a copy of `current`'s records that `next` keeps: readying a second
// table must not change what the first one will apply. False when memory runs out.
bool PreparePointerRecords(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next) {
  next->SetPointerMoves(nullptr);
  const CLnkPointerRecords* own = current->PointerRecords();
  if (own == nullptr) return true;
  CLnkPointerRecords* records = CLnkPointerRecords::CopyOf(*own);
  if (records == nullptr) return false;
  for (uint32_t i = 0; i < records->Count(); ++i) {
    LnkPointerRecord& r = records->Records()[i];
    uint32_t flags = 0;
    r.address = server.ResolveAreaPointer(r.group, r.offset, 8, &flags);
    r.newAddress = nullptr;
    r.value = 0;
    r.translated = kLnkPointerNotTranslated;
    if (r.address == nullptr) continue;
    r.newAddress = server.TranslateAddressByName(current, next, r.group, r.offset, 8);
    if (r.newAddress == nullptr) continue;
    std::memcpy(&r.value, r.address, 8);
    if (r.value == 0) continue;
    uint64_t converted = r.value;
    if (server.ConvertPointerValue(1, &converted) == LnkErr::None) {
      uint8_t* target =
          converted <= UINT32_MAX
              ? server.TranslateAddressByName(current, next, 0, uint32_t(converted), r.pointeeSize)
              : nullptr;
      r.translated = reinterpret_cast<uintptr_t>(target);
    }
  }
  next->SetPointerMoves(records);
  return true;
}

// Places every dynamic symbol and bound handle of `current` in `next` (whose pools
// have handed out nothing yet).
bool CarryClientHandles(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next, bool report) {
  uint64_t places = PlacesNeeded(current->Pools());
  if (places > kLnkMaxDynamicSymbols) places = kLnkMaxDynamicSymbols;
  next->Pools().Lock();
  const bool room = next->Pools().GrowPool0(uint32_t(places), server.SymbolVersion());
  next->Pools().Unlock();
  if (!room) return false;
  CarryDynamicSymbols(server, current, next, report);
  CarryBoundHandles(server, current, next);
  return true;
}

// Gives back every dynamic symbol and bound handle that readying placed in `next`.
void DropClientHandles(CLnkSymbolData* next) {
  CLnkDynSymbolPools& pools = next->Pools();
  pools.Lock();
  for (uint32_t i = 0; i < pools.Total(); ++i) {
    LnkDynSymbolArrayEntry* e = pools.EntryAt(i);
    if (e != nullptr && e->refCnt != 0) pools.Free(e);
  }
  pools.SetUsed(0);
  for (uint32_t i = 0; i < next->SymbolCount(); ++i) {
    LnkSymbolIndexEntry* s = next->SymbolAt(i);
    s->dynamicRoot = nullptr;
    s->boundHandle = 0;
  }
  pools.Unlock();
}

// The removal lines of a readied table installed as it was readied: for each dynamic
// symbol of `current` that `next` keeps as removed.
void ReportRemovals(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next) {
  CLnkDynSymbolPools& from = current->Pools();
  CLnkDynSymbolPools& to = next->Pools();
  char text[kMaxPathText + 1];
  for (uint32_t i = 0; i < from.Total(); ++i) {
    const LnkDynSymbolArrayEntry* e = from.EntryAt(i);
    if (e == nullptr || e->refCnt == 0 || !IsOuter(e) || (e->flags & kKeptFlags) != 0) continue;
    to.Lock();
    const LnkDynSymbolArrayEntry* r = to.EntryAt(i);
    const uint32_t kept = r != nullptr && r->refCnt != 0 ? r->flags : 0;
    to.Unlock();
    size_t length = 0;
    if ((kept & LnkDynFlag::Removed) == 0 || !GetDynSymbolPath(current, e, text, kMaxPathText, &length)) continue;
    text[length] = 0;
    LogRemoved(server, text, (kept & LnkDynFlag::NowStatic) != 0);
  }
}
}  // namespace

LnkError LnkPrepareOnlineChange(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next,
                                uint32_t counter, bool installing) {
  if (current == nullptr) {
    next->SetPrepared(true);
    return LnkErr::None;
  }
  if (!next->AssignHandles(server.SymbolVersion(), current, &counter) ||
      !CarryClientHandles(server, current, next, installing) || !PreparePointerRecords(server, current, next))
    return LnkErr::NoMemory;
  next->SetPrepared(true);
  return LnkErr::None;
}

void LnkDropReadied(CLnkSymbolData* next) {
  DropClientHandles(next);
  next->SetPointerMoves(nullptr);
}

LnkError LnkInstallReadied(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next) {
  if (next->PreparedChanges() == current->Pools().Changes()) {
    ReportRemovals(server, current, next);
    return LnkErr::None;
  }
  // Clients took or gave back dynamic symbols since: they are brought over again.
  DropClientHandles(next);
  return CarryClientHandles(server, current, next, true) ? LnkErr::None : LnkErr::NoMemory;
}

void LnkRetargetPointers(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next) {
  const CLnkPointerRecords* records = next->PointerMoves();
  if (current == nullptr || records == nullptr) return;
  for (uint32_t i = 0; i < records->Count(); ++i) {
    const LnkPointerRecord& r = records->Records()[i];
    if (r.address == nullptr || r.newAddress == nullptr) continue;
    uint64_t now;
    std::memcpy(&now, r.address, 8);
    uint64_t translated = kLnkPointerNotTranslated;
    if (now == r.value) {
      translated = r.translated;
    } else if (server.ConvertPointerValue(1, &now) == LnkErr::None && now <= UINT32_MAX) {
      // Changed since the table was prepared: translated again.
      translated = reinterpret_cast<uintptr_t>(server.TranslateAddressByName(current, next, 0, uint32_t(now), r.pointeeSize));
    }
    if (translated != kLnkPointerNotTranslated) std::memcpy(r.newAddress, &translated, 8);
  }
}

void LnkSwapInterfaceReferences(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next) {
  auto each = [&](CLnkSymbolData* data, bool add) {
    const CLnkInterfaceList* list = data != nullptr ? data->InterfaceList() : nullptr;
    for (uint32_t i = 0; list != nullptr && i < list->Count(); ++i) {
      uint32_t flags = 0;
      uint8_t* place = server.ResolveAreaPointer(list->Entries()[i].group, list->Entries()[i].offset, sizeof(void*), &flags);
      if (place == nullptr) continue;
      IMxBase* object;
      std::memcpy(&object, place, sizeof object);
      if (object == nullptr) continue;
      if (add) {
        object->AddRef();
      } else {
        object->Release();
      }
    }
  };
  each(next, true);
  each(current, false);
}

LnkError CLnkWatchServerR0::PrepareOnlineChange(CLnkSymbolData* next) {
  if (next == nullptr) return LnkErr::InvalidParam;
  CMxSpinLockGuard table(m_tableLock);
  CLnkSymbolData* current = AcquireSymbolData();
  if (current != nullptr) current->Pools().Lock();
  const LnkError error = LnkPrepareOnlineChange(*this, current, next, m_nStaticHandleCounter, false);
  // Installed later: readied again when another table went in meanwhile, and the
  // clients' handles brought over again when they changed meanwhile.
  if (error == LnkErr::None) next->SetPreparedFor(m_nSwitches, current != nullptr ? current->Pools().Changes() : 0);
  if (current != nullptr) {
    current->Pools().Unlock();
    current->Release();
  }
  return error;
}

uint8_t* CLnkWatchServerR0::TranslateAddressByName(CLnkSymbolData* from, CLnkSymbolData* to, uint32_t group,
                                                   uint32_t offset, uint32_t size) {
  if (from == nullptr || to == nullptr) return nullptr;
  char text[kMaxPathText + 1];
  size_t length = 0;
  LnkNamedItem item;
  if (!LnkSymbolNameByAddress(from, group, offset, size, text, kMaxPathText, &length, &item)) return nullptr;
  text[length] = 0;
  uint32_t handle = 0;
  // An entry of its own: released below, it never touches what clients hold.
  MxIgnore(GetHandleByName(to, text, length, &handle, true), "the handle stays 0 for a name not found");
  if (handle == 0) return nullptr;
  uint32_t location[3] = {};
  LnkNamedItem there;
  bool found = false;
  if ((handle & kLnkHandleDynamic) != 0) {
    to->Pools().Lock();
    const LnkDynSymbolArrayEntry* e = to->Pools().EntryAt(handle & kLnkHandleIndexMask);
    // A place reached through a pointer has no fixed address to translate to.
    if (e != nullptr && e->pDeRef == nullptr && (e->flags & LnkDynFlag::Bit) == 0) {
      location[0] = e->iGroup;
      location[1] = e->iOffs;
      location[2] = e->size;
      there = LnkNamedItem{e->typeName, e->typeNameLength, e->size, 0};
      found = true;
    }
    to->Pools().Unlock();
    MxIgnore(ReleaseHandleIn(to, handle), "a handle already gone leaves nothing to undo");
  } else if (const LnkSymbolIndexEntry* s = to->GetSymbolSlotByHandle(handle)) {
    location[0] = s->symbol->IndexGroup();
    location[1] = s->symbol->IndexOffset();
    location[2] = s->symbol->Size();
    there = LnkNamedItem{s->symbol->TypeName(), s->symbol->TypeNameLength(), s->symbol->Size(), 0};
    found = (s->symbol->Flags() & LnkSymFlag::Bit) == 0;
  }
  if (!found) return nullptr;
  // An address inside the item (a pointer walking a string, an element or a structure)
  // keeps its place in it while the item keeps its type and size; otherwise it goes to
  // the item's start.
  if (item.inside != 0 && item.inside < there.size && SameItemType(item, there)) {
    location[1] += static_cast<uint32_t>(item.inside);
    location[2] -= static_cast<uint32_t>(item.inside);
  }
  uint32_t flags = 0;
  return ResolveAreaPointer(location[0], location[1], location[2], &flags);
}
