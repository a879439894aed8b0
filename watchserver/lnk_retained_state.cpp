// Retained state of the watch server: the dynamic symbols of the installed table and
// every notification client with its watches, saved into a buffer, compared with the
// current state and loaded into another server with the same table.
#include <cstring>

#include "module/base/mx_alloc.h"
#include "os/le_bytes.h"
#include "opcua/json/json_sax_writer.h"
#include "watchserver/lnk_notifications.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr uint64_t kNone = ~0ull;
// A dynamic entry also carries what only its path can give again after a restart
// (method records, setters, interfaces, the lengths of any-size arrays, links behind
// links): its flags, the handles and sizes of its links, and its path text, which the
// load resolves again in the table it loads into, as an online change does. Entries
// that an online change kept without a symbol travel with their flags alone.
constexpr uint32_t kMaxSavedLinks = 8;
constexpr uint32_t kMaxSavedPath = 512;
constexpr uint32_t kKeptFlags = LnkDynFlag::Orphan | LnkDynFlag::Removed;
// Flags a saved entry may carry: everything the resolver sets, never a reservation.
constexpr uint32_t kSavedFlagsRefused = LnkDynFlag::Reserved;
}  // namespace

// One walk, five uses: size, save, check (read without effect), compare, load. A save
// with a JSON writer also describes every field it writes (the state dump).
class LnkStateWalker {
 public:
  enum Mode { Size, Save, Check, Compare, Load };
  LnkStateWalker(Mode mode, CLnkWatchServerR0* server, CLnkSymbolData* data, uint8_t* at, uint32_t remaining)
      : m_mode(mode), m_server(server), m_data(data), m_at(at), m_remaining(remaining) {}
  // The dump: offsets are given as baseLength minus the remaining length.
  void SetJson(IJsonSaxWriter* writer, uint32_t baseLength) {
    m_json = writer;
    m_base = baseLength;
  }
  MxResult JsonResult() const { return m_jsonResult; }
  // The check of a buffer before a load: one bit per pool entry (`entries` of them).
  void SetSeen(uint8_t* bits, uint32_t entries) {
    m_seen = bits;
    m_seenCount = entries;
  }

  MxResult Run() {
    CLnkNotifyGuard notify(m_server->NotifyLock());  // no pass while clients are walked
    uint32_t pools = m_data != nullptr ? m_data->Pools().Total() : 0;
    uint32_t used = m_data != nullptr ? m_data->Pools().Used() : 0;
    J(m_json != nullptr ? m_json->StartArray() : MX_OK);
    Field(pools, "nDynSymbolPools");
    Field(used, "nUsedDynSymbol");
    if (m_data != nullptr) m_data->Pools().Lock();
    Dynamic();
    if (m_data != nullptr) {
      if (m_mode == Load && m_error == LnkErr::None) m_data->Pools().SetUsed(used);
      m_data->Pools().Unlock();
    }
    const uint32_t contexts = m_server->NotificationContextCount();
    OpenArray("m_pparrWatchClients", contexts, false);
    for (uint32_t ctx = 0; ctx < contexts && m_error == LnkErr::None; ++ctx) Clients(ctx);
    CloseArray(false);
    J(m_json != nullptr ? m_json->EndArray() : MX_OK);
    return m_error == LnkErr::None ? MX_OK : MxModuleError(m_error);
  }
  uint64_t size() const { return m_size; }
  uint8_t* position() const { return m_at; }
  uint32_t remaining() const { return m_remaining; }

 private:
  // ---- the dump's JSON ----
  void J(MxResult r) {
    if (MxFailed(r) && MxSucceeded(m_jsonResult)) m_jsonResult = r;
  }
  uint32_t Offset() const { return m_base - m_remaining; }
  void JsonValue(uint8_t v) { J(m_json->Uint(v)); }
  void JsonValue(uint32_t v) { J(m_json->Uint(v)); }
  void JsonValue(int32_t v) { J(m_json->Int(v)); }
  void JsonValue(int64_t v) { J(m_json->Int64(v)); }
  void JsonValue(uint64_t v) { J(m_json->Int64(static_cast<int64_t>(v))); }  // references as signed numbers
  // {"name", "size", "offset", "Value"} of the field about to be written.
  template <typename T>
  void Describe(const char* name, const T& value) {
    if (m_json == nullptr || m_error != LnkErr::None || m_remaining < sizeof(T)) return;
    J(m_json->StartObject());
    J(m_json->KeyString("name", name));
    J(m_json->KeyInt("size", int32_t(sizeof(T))));
    J(m_json->Key("offset"));
    J(m_json->Uint(Offset()));
    J(m_json->Key("Value"));
    JsonValue(value);
    J(m_json->EndObject());
  }
  // {"Name", "Length", "elements": [...]}, inside {"Elements": ...} when wrapped.
  void OpenArray(const char* name, int64_t length, bool wrapped) {
    if (m_json == nullptr) return;
    if (wrapped) {
      J(m_json->StartObject());
      J(m_json->Key("Elements"));
    }
    J(m_json->StartObject());
    J(m_json->KeyString("Name", name));
    J(m_json->Key("Length"));
    J(m_json->Int64(length));
    J(m_json->Key("elements"));
    J(m_json->StartArray());
  }
  void CloseArray(bool wrapped) {
    if (m_json == nullptr) return;
    J(m_json->EndArray());
    J(m_json->EndObject());
    if (wrapped) J(m_json->EndObject());
  }
  // {"Offset": o, "Values": [...]} of one dynamic entry.
  void OpenRecord() {
    if (m_json == nullptr) return;
    J(m_json->StartObject());
    J(m_json->Key("Offset"));
    J(m_json->Uint(Offset()));
    J(m_json->Key("Values"));
    J(m_json->StartArray());
  }
  void CloseRecord() {
    if (m_json == nullptr) return;
    J(m_json->EndArray());
    J(m_json->EndObject());
  }

  // A field of the object: written, read, compared or taken, by the mode.
  template <typename T>
  void Field(T& value, const char* name) {
    if (m_error != LnkErr::None) return;
    m_size += sizeof(T);
    if (m_mode == Size) return;
    if (m_remaining < sizeof(T)) {
      m_error = LnkErr::SizeWrong;
      return;
    }
    if (m_mode == Save) {
      Describe(name, value);
      lnkrec::Store(m_at, value);
    } else {
      const T saved = lnkrec::Load<T>(m_at);
      if (m_mode == Compare && saved != value) m_error = LnkErr::DataInvalid;
      if (m_mode == Load || m_mode == Check) value = saved;  // a check reads into scratch objects only
    }
    m_at += sizeof(T);
    m_remaining -= uint32_t(sizeof(T));
  }
  // A value that the walk itself needs (a count): saved from `current`, read back;
  // a compare refuses a different one.
  uint32_t Count(uint32_t current, const char* name) {
    uint32_t v = current;
    if (m_mode == Compare) {
      m_mode = Check;
      Field(v, name);
      m_mode = Compare;
      if (m_error == LnkErr::None && v != current) m_error = LnkErr::DataInvalid;
      return v;
    }
    Field(v, name);
    return v;
  }
  bool Reading() const { return m_mode == Check || m_mode == Compare || m_mode == Load; }
  // The walk looks at the current state (to write it or to compare with it).
  bool Current() const { return m_mode == Size || m_mode == Save || m_mode == Compare; }

  uint64_t SymbolRef(const LnkSymbolIndexEntry* s) const {
    if (s == nullptr || m_data == nullptr) return kNone;
    return uint64_t(s - m_data->SymbolAt(0));
  }
  uint64_t TypeRef(const LnkDataTypeEntry* t) const {
    if (t == nullptr || m_data == nullptr) return kNone;
    return uint64_t(t->Raw() - m_data->TypeTable());
  }
  LnkSymbolIndexEntry* SymbolOf(uint64_t ref) const {
    return ref != kNone && m_data != nullptr ? m_data->SymbolAt(uint32_t(ref < UINT32_MAX ? ref : UINT32_MAX)) : nullptr;
  }
  const LnkDataTypeEntry* TypeOf(uint64_t ref) const {
    if (ref == kNone || m_data == nullptr || ref >= m_data->TypeBytes()) return nullptr;
    const uint8_t* p = m_data->TypeTable() + ref;
    return LnkCheckDataTypeEntry(p, m_data->TypeBytes() - ref) ? reinterpret_cast<const LnkDataTypeEntry*>(p) : nullptr;
  }
  LnkDynSymbolArrayEntry* EntryOf(uint32_t handle) const {
    if (m_data == nullptr || (handle & kLnkHandleDynamic) == 0) return nullptr;
    LnkDynSymbolArrayEntry* e = m_data->Pools().EntryAt(handle & kLnkHandleIndexMask);
    return e != nullptr && e->handle == handle ? e : nullptr;
  }

  // The entries of every symbol in index order, then the entries kept without a
  // symbol (an online change's removed and orphaned ones) in pool order.
  struct EntryWalk {
    uint32_t symbol = 0;
    uint32_t pool = 0;
    LnkDynSymbolArrayEntry* current = nullptr;
  };
  LnkDynSymbolArrayEntry* NextEntry(EntryWalk& w) const {
    if (m_data == nullptr) return nullptr;
    const uint32_t symbols = m_data->SymbolCount();
    if (w.symbol <= symbols) {
      // Symbol by symbol, each symbol's tree in order.
      auto next = [&](const LnkDynSymbolArrayEntry* e) {
        return LnkDynTreeNext(m_data->SymbolAt(w.symbol - 1)->dynamicRoot, e);
      };
      w.current = w.current != nullptr ? next(w.current) : nullptr;
      for (;;) {
        while (w.current != nullptr && Unpathed(w.current)) w.current = next(w.current);
        if (w.current != nullptr) return w.current;
        if (w.symbol == symbols) break;
        w.current = LnkDynTreeFirst(m_data->SymbolAt(w.symbol++)->dynamicRoot);
      }
      w.symbol = symbols + 1;
    }
    // Saved as kept too: entries whose path cannot be written out again.
    const uint32_t total = m_data->Pools().Total();
    while (w.pool < total) {
      LnkDynSymbolArrayEntry* e = m_data->Pools().EntryAt(w.pool++);
      if (e != nullptr && e->refCnt != 0 &&
          ((e->pSym == nullptr && (e->flags & kKeptFlags) != 0) || (e->pSym != nullptr && Unpathed(e))))
        return e;
    }
    return nullptr;
  }
  bool Unpathed(const LnkDynSymbolArrayEntry* e) const {
    char text[kMaxSavedPath + 1];
    size_t length = 0;
    return e->pSym != nullptr &&
           (!GetDynSymbolPath(m_data, e, text, kMaxSavedPath, &length) || length != e->symNameLength);
  }

  void Dynamic() {
    uint32_t count = 0;
    const uint32_t symbols = m_data != nullptr ? m_data->SymbolCount() : 0;
    if (Current()) {
      EntryWalk w;
      while (NextEntry(w) != nullptr) ++count;
    }
    count = Count(count, "*pCnt");
    OpenArray("pSymData->nSymbolArray", -1, true);
    if (!Reading()) {
      EntryWalk w;
      for (LnkDynSymbolArrayEntry* e = NextEntry(w); e != nullptr && m_error == LnkErr::None; e = NextEntry(w)) Entry(e);
    } else {
      // In walk order; the current entries for a compare.
      EntryWalk w;
      if (m_mode == Load) {
        for (uint32_t i = 0; i < symbols; ++i) m_data->SymbolAt(i)->dynamicRoot = nullptr;
      }
      for (uint32_t n = 0; n < count && m_error == LnkErr::None; ++n) {
        LnkDynSymbolArrayEntry* e = m_mode == Compare ? NextEntry(w) : nullptr;
        if (m_mode == Compare && e == nullptr) m_error = LnkErr::DataInvalid;
        LnkDynSymbolArrayEntry scratch{};
        Entry(e != nullptr ? e : &scratch);
        if (m_mode == Check && m_error == LnkErr::None && !Valid(scratch)) m_error = LnkErr::DataInvalid;
        if (m_mode == Load && m_error == LnkErr::None) Take(scratch);
      }
    }
    CloseArray(true);
    // The free list in its order.
    uint32_t free = 0;
    if (Current() && m_data != nullptr)
      for (auto* e = m_data->Pools().FreeHead(); e != nullptr; e = e->link1) ++free;
    free = Count(free, "*pCnt");
    OpenArray("pSymData->listFreeDynSymbol", -1, true);
    LnkDynSymbolArrayEntry* e = m_data != nullptr ? m_data->Pools().FreeHead() : nullptr;
    if (m_mode == Load && m_error == LnkErr::None && m_data != nullptr) m_data->Pools().ClearFreeList();
    for (uint32_t n = 0; n < free && m_error == LnkErr::None; ++n) {
      uint32_t handle = e != nullptr && m_mode != Load ? e->handle : 0;
      Field(handle, "((LnkDynSymbolArrayEntry*)p)->handle");
      if (m_mode == Check && m_error == LnkErr::None && !Claim(handle)) m_error = LnkErr::DataInvalid;
      if (m_mode == Load && m_error == LnkErr::None) {
        LnkDynSymbolArrayEntry* f = EntryOf(handle);
        if (f != nullptr && f->refCnt == 0) m_data->Pools().AppendFree(f);
      } else if (e != nullptr) {
        e = e->link1;
      } else if (m_mode == Compare) {
        m_error = LnkErr::DataInvalid;
      }
    }
    CloseArray(true);
  }

  // A saved entry as the check sees it, before anything is loaded: in use, named once
  // (its links too), and either kept without a symbol or a symbol's entry whose path
  // text and links fit what a path can resolve to.
  bool Valid(const LnkDynSymbolArrayEntry& saved) {
    if (saved.refCnt == 0 || (m_ext.flags & kSavedFlagsRefused) != 0) return false;
    const uint32_t kept = m_ext.flags & kKeptFlags;
    if (kept != 0) {
      if (kept == kKeptFlags || m_ext.links != 0 || m_ext.pathLength != 0 || m_refs.sym != kNone ||
          m_refs.deref != kNone)
        return false;
    } else {
      if (m_refs.sym == kNone || m_data == nullptr || m_refs.sym >= m_data->SymbolCount() ||
          m_ext.pathLength == 0 || m_ext.pathLength != saved.symNameLength)
        return false;
      if (m_refs.deref != (m_ext.links != 0 ? uint64_t(m_ext.linkHandle[0]) : kNone)) return false;
    }
    if (!Claim(saved.handle)) return false;
    for (uint32_t i = 0; i < m_ext.links; ++i)
      if ((m_ext.linkHandle[i] & kLnkHandleDynamic) == 0 || !Claim(m_ext.linkHandle[i])) return false;
    return true;
  }

  // A loaded entry goes into one list only: in use (once), reached through one link, or
  // free (once); a buffer that names an entry twice would leave the lists in circles.
  bool Claim(uint64_t handle) {
    if (m_seen == nullptr || (handle & kLnkHandleDynamic) == 0) return true;
    const uint32_t index = uint32_t(handle) & kLnkHandleIndexMask;
    if (index >= m_seenCount) return true;  // names no entry: passed over by the load
    const uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
    if ((m_seen[index / 8] & bit) != 0) return false;
    m_seen[index / 8] |= bit;
    return true;
  }

  // The fields of one entry (for a load and a check into a scratch entry whose
  // references are kept as numbers in its link fields).
  void Entry(LnkDynSymbolArrayEntry* e) {
    // An entry in use whose path cannot be written out again (too long, or a text that
    // is not the one it was resolved from) could not be resolved after a restart: it
    // is saved as orphaned, so that its handle still answers and can be released.
    LnkDynSymbolArrayEntry orphan;
    m_textLength = 0;
    if (Current() && e->pSym != nullptr &&
        (!GetDynSymbolPath(m_data, e, m_text, kMaxSavedPath, &m_textLength) ||
         m_textLength != e->symNameLength)) {
      std::memset(static_cast<void*>(&orphan), 0, sizeof(orphan));
      orphan.handle = e->handle;
      orphan.refCnt = e->refCnt;
      orphan.symNameLength = e->symNameLength;
      orphan.flags = LnkDynFlag::Orphan;
      e = &orphan;
      m_textLength = 0;
    }
    if (m_mode == Save) OpenRecord();
    Field(e->handle, "q->handle");
    Field(e->refCnt, "q->refCnt");
    Field(e->iGroup, "q->iGroup");
    Field(e->iOffs, "q->iOffs");
    Field(e->pidOffs, "q->pidOffs");
    Field(e->size, "q->size");
    Field(e->symNameLength, "q->symNameLength");
    uint64_t sym = SymbolRef(e->pSym), type = TypeRef(e->pDType);
    uint64_t deref = e->pDeRef != nullptr ? e->pDeRef->handle : kNone;
    Field(sym, "q->pSym");
    Field(type, "q->pDType");
    Field(deref, "q->pDeRef");
    if (deref != kNone) {
      uint32_t group = e->pDeRef != nullptr ? e->pDeRef->iGroup : 0;
      uint32_t size = e->pDeRef != nullptr ? e->pDeRef->size : 0;
      uint64_t derefSym = e->pDeRef != nullptr ? SymbolRef(e->pDeRef->pSym) : kNone;
      Field(group, "q->pDeRef->iGroup");
      Field(size, "q->pDeRef->size");
      Field(derefSym, "q->pDeRef->pSym");
    }
    m_refs = {sym, type, deref};
    Extension(e);
    if (m_mode == Save) CloseRecord();
  }

  // Flags, links and path text of an entry (see kMaxSavedLinks); read into m_ext.
  void Extension(const LnkDynSymbolArrayEntry* e) {
    m_ext = {};
    char* text = m_text;
    const size_t textLength = m_textLength;
    uint32_t links = 0;
    if (Current()) {
      m_ext.flags = e->flags;
      for (const LnkDynSymbolArrayEntry* l = e->pDeRef; l != nullptr && links < kMaxSavedLinks; l = l->pDeRef) {
        m_ext.linkHandle[links] = l->handle;
        m_ext.linkSize[links] = l->size;
        ++links;
      }
    }
    Field(m_ext.flags, "q->flags");
    links = Count(links, "q->links");
    if (m_error == LnkErr::None && links > kMaxSavedLinks) m_error = LnkErr::DataInvalid;
    for (uint32_t i = 0; i < links && m_error == LnkErr::None; ++i) {
      Field(m_ext.linkHandle[i], "q->link->handle");
      Field(m_ext.linkSize[i], "q->link->size");
    }
    m_ext.links = links;
    const uint32_t length = Count(uint32_t(textLength), "q->pathLength");
    if (m_error != LnkErr::None) return;
    if (length > kMaxSavedPath) {
      m_error = LnkErr::DataInvalid;
      return;
    }
    m_size += length;
    if (m_mode == Size || length == 0) {
      m_ext.pathLength = length;
      return;
    }
    if (m_remaining < length) {
      m_error = LnkErr::SizeWrong;
      return;
    }
    if (m_mode == Save) {
      if (m_json != nullptr) {
        text[length] = 0;
        J(m_json->StartObject());
        J(m_json->KeyString("name", "q->path"));
        J(m_json->Key("size"));
        J(m_json->Uint(length));
        J(m_json->Key("offset"));
        J(m_json->Uint(Offset()));
        J(m_json->Key("Value"));
        J(m_json->String(text));
        J(m_json->EndObject());
      }
      std::memcpy(m_at, text, length);
    }
    if (m_mode == Compare && std::memcmp(m_at, text, length) != 0) m_error = LnkErr::DataInvalid;
    std::memcpy(m_ext.path, m_at, length);
    m_ext.path[length] = 0;
    m_ext.pathLength = length;
    m_at += length;
    m_remaining -= length;
  }

  // The pool entry of a saved handle taken for it (off the free list when it is free);
  // null for a handle this table does not have.
  LnkDynSymbolArrayEntry* Place(uint32_t handle) {
    LnkDynSymbolArrayEntry* e = EntryOf(handle);
    if (e == nullptr) return nullptr;
    if (e->refCnt == 0) e = m_data->Pools().AllocAt(handle & kLnkHandleIndexMask);
    return e;
  }
  static void Keep(LnkDynSymbolArrayEntry* e, const LnkDynSymbolArrayEntry& saved, uint32_t kind) {
    const uint32_t handle = e->handle;
    std::memset(static_cast<void*>(e), 0, sizeof(*e));
    e->handle = handle;
    e->refCnt = saved.refCnt;
    e->symNameLength = saved.symNameLength;
    e->flags = kind;
  }

  // A saved entry into the pool entry of its handle: its path is resolved again in this
  // table and the fresh chain, level by level, goes into the entries of the saved
  // handles with the saved reference count. A path that names nothing now is kept as
  // removed, one whose data changed form as orphaned, like an online change does.
  // Called with the pool lock held; the lock is left while the path is resolved.
  void Take(const LnkDynSymbolArrayEntry& saved) {
    LnkDynSymbolArrayEntry* r = Place(saved.handle);
    if (r == nullptr) return;  // a handle this table does not have
    const uint32_t kept = m_ext.flags & kKeptFlags;
    if (kept != 0) {
      Keep(r, saved, kept);
      return;
    }
    CLnkDynSymbolPools& pools = m_data->Pools();
    LnkDynSymbolArrayEntry* links[kMaxSavedLinks] = {};
    for (uint32_t i = 0; i < m_ext.links; ++i) links[i] = Place(m_ext.linkHandle[i]);
    // Held while resolving, so that the template takes none of them.
    r->flags = LnkDynFlag::Reserved;
    uint32_t handle = 0;
    pools.Unlock();
    MxIgnore(m_server->GetHandleByName(m_data, m_ext.path, m_ext.pathLength, &handle),
             "the handle stays 0 for a name not found");
    pools.Lock();
    LnkDynSymbolArrayEntry* t =
        (handle & kLnkHandleDynamic) != 0 ? pools.EntryAt(handle & kLnkHandleIndexMask) : nullptr;
    uint32_t kind = 0;
    if (t == nullptr || t->pSym == nullptr) {
      kind = LnkDynFlag::Removed;
    } else {
      // The same form: as many links, each of the saved size.
      const LnkDynSymbolArrayEntry* f = t;
      bool same = f->size == saved.size;
      for (uint32_t i = 0; i < m_ext.links && same; ++i) {
        f = f->pDeRef;
        same = f != nullptr && links[i] != nullptr && f->size == m_ext.linkSize[i];
      }
      if (!same || f->pDeRef != nullptr) kind = LnkDynFlag::Orphan;
    }
    if (kind != 0) {
      Keep(r, saved, kind);
      for (uint32_t i = 0; i < m_ext.links; ++i)
        if (links[i] != nullptr) pools.Free(links[i]);
    } else {
      // The template leaves its place in the tree to the entry of the saved handle.
      LnkDynTreeRemove(&t->pSym->dynamicRoot, t);
      LnkDynSymbolArrayEntry* target = r;
      const LnkDynSymbolArrayEntry* f = t;
      for (uint32_t level = 0; target != nullptr; ++level, f = f->pDeRef) {
        LnkDynSymbolArrayEntry* inner = level < m_ext.links ? links[level] : nullptr;
        const uint32_t own = target->handle;
        std::memcpy(static_cast<void*>(target), f, sizeof(*target));
        target->link1 = target->link2 = nullptr;
        target->height = 0;
        target->handle = own;
        target->refCnt = level == 0 ? saved.refCnt : 1;
        target->cachedAddress = nullptr;
        target->pDeRef = inner;
        target = inner;
      }
      LnkDynTreeInsert(&r->pSym->dynamicRoot, r);
    }
    if (handle != 0 && (handle & kLnkHandleDynamic) != 0) {
      pools.Unlock();
      MxIgnore(m_server->ReleaseHandleIn(m_data, handle), "a handle already gone leaves nothing to undo");
      pools.Lock();
    }
  }

  void Clients(uint32_t ctx) {
    CLnkWatchClientList* list = m_server->NotificationContext(ctx);
    uint32_t count = Count(list != nullptr ? uint32_t(list->GetSize()) : 0, "arraySize");
    if (m_error != LnkErr::None) return;
    OpenArray("pClients", count, false);
    if (m_mode == Load) {
      for (int32_t i = 0; i < list->GetSize(); ++i) MxDelete(list->Get(i));
      list->SetSize(0);
    } else if (m_mode == Compare && list != nullptr && uint32_t(list->GetSize()) != count) {
      m_error = LnkErr::DataInvalid;
      return;
    }
    for (uint32_t i = 0; i < count && m_error == LnkErr::None; ++i) {
      CLnkWatchClient* c = (m_mode == Save || m_mode == Size || m_mode == Compare) && list != nullptr
                               ? list->Get(int32_t(i))
                               : nullptr;
      Client(c, list);
    }
    CloseArray(false);
  }

  void Client(CLnkWatchClient* c, CLnkWatchClientList* list) {
    uint8_t address[8] = {};
    int32_t indexToSend = -1;
    uint32_t watchSize = 0, noteBufSize = 0;
    if (c != nullptr) {
      HopAddr_Store(c->m_hopClientAddr, address);
      indexToSend = c->m_nIndexToSend;
      watchSize = c->m_cbWatchSize;
      noteBufSize = c->m_cbNoteBufSize;
    }
    int64_t addressWord = le::Get<int64_t>(address);
    Field(addressWord, "m_hopClientAddr");
    le::Put(address, addressWord);
    Field(indexToSend, "m_nIndexToSend");
    Field(watchSize, "m_cbWatchSize");
    Field(noteBufSize, "m_cbNoteBufSize");
    uint32_t watches = Count(c != nullptr ? uint32_t(c->m_watches.GetSize()) : 0, "arraySize");
    if (m_error != LnkErr::None) return;
    if (Reading() && (watchSize == 0 || watchSize > kLnkMaxWatchSize ||
                      noteBufSize != watchSize + LnkNoteBuf::StreamSlack)) {
      m_error = LnkErr::DataInvalid;
      return;
    }
    CLnkWatchClient* target = c;
    if (m_mode == Load) {
      target = CLnkWatchClient::Create(m_server, HopAddr_Load(address), m_server->ServerIndex(), watchSize);
      if (target == nullptr || !list->SetAtGrow(list->GetSize(), target) ||
          !target->m_watches.Resize(int32_t(watches))) {
        if (target != nullptr && (list->GetSize() == 0 || list->Get(list->GetSize() - 1) != target)) MxDelete(target);
        m_error = LnkErr::NoMemory;
        return;
      }
      target->m_nIndexToSend = indexToSend;
    }
    OpenArray("m_pWatches", watches, false);
    for (uint32_t i = 0; i < watches && m_error == LnkErr::None; ++i) {
      CLnkWatch scratch;
      CLnkWatch* w = target != nullptr ? target->m_watches.GetAt(int32_t(i)) : &scratch;
      if (w == nullptr) {
        m_error = LnkErr::DataInvalid;
        return;
      }
      Watch(w, target);
    }
    CloseArray(false);
  }

  void Watch(CLnkWatch* w, CLnkWatchClient* client) {
    Field(w->m_hNotification, "m_hNotification");
    Field(w->m_lnkTransMode, "m_lnkTransMode");
    Field(w->m_nLnkDataType, "m_nLnkDataType");
    Field(w->m_cbLength, "m_cbLength");
    Field(w->m_nInvokeId, "m_nInvokeId");
    Field(w->m_nCycleTime, "m_nCycleTime");
    Field(w->m_nCountDelayCycles, "m_nCountDelayCycles");
    Field(w->m_nDelayFactor, "m_nDelayFactor");
    Field(w->m_nLastTime, "m_nLastTime");
    Field(w->m_nMaxDelay, "m_nMaxDelay");
    Field(w->m_nStartTime, "m_nStartTime");
    Field(w->m_nIndexGroup, "m_nIndexGroup");
    Field(w->m_nIndexOffset, "m_nIndexOffset");
    // The compare data of an on-change watch travels with it, or the watch could not
    // go on after a load.
    uint32_t compareLength = Count(w->m_pCmpData != nullptr ? w->m_cbLength : 0, "_m_cbLength");
    if (m_error != LnkErr::None) return;
    if (Reading() && compareLength != 0 && compareLength != w->m_cbLength) {
      m_error = LnkErr::DataInvalid;
      return;
    }
    if (m_mode == Load && compareLength != 0) {
      w->m_pCmpData = static_cast<uint8_t*>(ModuleMemAlloc(compareLength));
      if (w->m_pCmpData == nullptr) {
        m_error = LnkErr::NoMemory;
        return;
      }
    }
    if (compareLength != 0) {
      if (m_mode != Size && m_remaining < compareLength) {
        m_error = LnkErr::SizeWrong;
        return;
      }
      m_size += compareLength;
      if (m_mode == Save && m_json != nullptr) {
        J(m_json->StartObject());
        J(m_json->KeyString("name", "m_pCmpData"));
        J(m_json->Key("size"));
        J(m_json->Uint(compareLength));
        J(m_json->Key("offset"));
        J(m_json->Uint(Offset()));
        J(m_json->Key("Value"));
        J(m_json->Bytes(w->m_pCmpData, compareLength));
        J(m_json->EndObject());
      }
      if (m_mode == Save) std::memcpy(m_at, w->m_pCmpData, compareLength);
      if (m_mode == Load) std::memcpy(w->m_pCmpData, m_at, compareLength);
      if (m_mode == Compare && std::memcmp(w->m_pCmpData, m_at, compareLength) != 0) m_error = LnkErr::DataInvalid;
      if (m_mode != Size) {
        m_at += compareLength;
        m_remaining -= compareLength;
      }
    }
    Field(w->m_bDirty, "m_bDirty");
    Field(w->m_nCmpMax, "m_nCmpMax");
    Field(w->m_nCmpMin, "m_nCmpMin");
    Field(w->m_ovFactor, "m_ovFactor");
    Field(w->m_ovOffset, "m_ovOffset");
    Field(w->m_ovStartBit, "m_ovStartBit");
    Field(w->m_hDynEntry, "m_hDynEntry");
    if (Reading() && w->m_ovFactor != 0 && (w->m_ovFactor > kLnkMaxSubPasses || w->m_hDynEntry == 0)) {
      m_error = LnkErr::DataInvalid;  // oversampling needs its dynamic symbol
      return;
    }
    if (m_mode == Load && m_error == LnkErr::None) {
      w->m_pOvData = nullptr;
      w->m_pServer = m_server;
      w->m_pClient = client;
      w->m_bReady = !w->IsFree();
    }
  }

  Mode m_mode;
  CLnkWatchServerR0* m_server;
  CLnkSymbolData* m_data;
  uint8_t* m_at;
  uint32_t m_remaining;
  uint64_t m_size = 0;
  LnkError m_error;
  IJsonSaxWriter* m_json = nullptr;
  uint8_t* m_seen = nullptr;
  uint32_t m_seenCount = 0;
  uint32_t m_base = 0;
  MxResult m_jsonResult = MX_OK;
  struct {
    uint64_t sym, type, deref;
  } m_refs{};
  struct {
    uint32_t flags;
    uint32_t links;
    uint32_t linkHandle[kMaxSavedLinks];
    uint32_t linkSize[kMaxSavedLinks];
    uint32_t pathLength;
    char path[kMaxSavedPath + 1];
  } m_ext{};
  // The path text of the entry being saved or compared.
  char m_text[kMaxSavedPath + 1] = {};
  size_t m_textLength = 0;
};

MxResult CLnkWatchServerR0::GetStateSize(uint32_t* size) {
  if (size == nullptr) return MX_E_POINTER;
  CLnkSymbolData* data = AcquireSymbolData();
  LnkStateWalker walk(LnkStateWalker::Size, this, data, nullptr, 0);
  const MxResult r = walk.Run();
  if (data != nullptr) data->Release();
  if (MxFailed(r)) return r;
  if (uint64_t(*size) + walk.size() > UINT32_MAX) return MX_E_SIZE;
  *size += uint32_t(walk.size());
  return MX_OK;
}

MxResult CLnkWatchServerR0::SaveState(uint32_t* remaining, uint8_t** position) {
  if (remaining == nullptr || position == nullptr || *position == nullptr) return MX_E_POINTER;
  CLnkSymbolData* data = AcquireSymbolData();
  LnkStateWalker walk(LnkStateWalker::Save, this, data, *position, *remaining);
  MxResult r = walk.Run();
  if (data != nullptr) data->Release();
  *position = walk.position();
  *remaining = walk.remaining();
  return r;
}

MxResult CLnkWatchServerR0::CompareState(uint32_t* remaining, const uint8_t** position) {
  if (remaining == nullptr || position == nullptr || *position == nullptr) return MX_E_POINTER;
  CLnkSymbolData* data = AcquireSymbolData();
  LnkStateWalker walk(LnkStateWalker::Compare, this, data, const_cast<uint8_t*>(*position), *remaining);
  MxResult r = walk.Run();
  if (data != nullptr) data->Release();
  *position = walk.position();
  *remaining = walk.remaining();
  return r;
}

// The check pass of a load, without effect; *remaining and *position advance as the
// load would.
static MxResult CheckStateBuffer(CLnkWatchServerR0* server, CLnkSymbolData* data, uint32_t* remaining,
                                 const uint8_t** position) {
  LnkStateWalker check(LnkStateWalker::Check, server, data, const_cast<uint8_t*>(*position), *remaining);
  const uint32_t entries = data != nullptr ? data->Pools().Total() : 0;
  uint8_t* seen = entries != 0 ? static_cast<uint8_t*>(ModuleMemAlloc(entries / 8 + 1)) : nullptr;
  if (entries != 0 && seen == nullptr) return MX_E_NO_MEMORY;
  if (seen != nullptr) std::memset(seen, 0, entries / 8 + 1);
  check.SetSeen(seen, entries);
  MxResult r = check.Run();
  ModuleMemFree(seen);
  *position = check.position();
  *remaining = check.remaining();
  return r;
}

MxResult CLnkWatchServerR0::CheckState(uint32_t* remaining, const uint8_t** position) {
  if (remaining == nullptr || position == nullptr || *position == nullptr) return MX_E_POINTER;
  CLnkSymbolData* data = AcquireSymbolData();
  const MxResult r = CheckStateBuffer(this, data, remaining, position);
  if (data != nullptr) data->Release();
  return r;
}

MxResult CLnkWatchServerR0::LoadState(uint32_t* remaining, const uint8_t** position) {
  if (remaining == nullptr || position == nullptr || *position == nullptr) return MX_E_POINTER;
  CLnkSymbolData* data = AcquireSymbolData();
  // First the whole buffer, without effect: a cut or broken buffer changes nothing.
  uint32_t checkRemaining = *remaining;
  const uint8_t* checkPosition = *position;
  MxResult r = CheckStateBuffer(this, data, &checkRemaining, &checkPosition);
  if (MxSucceeded(r)) {
    LnkStateWalker load(LnkStateWalker::Load, this, data, const_cast<uint8_t*>(*position), *remaining);
    r = load.Run();
    *position = load.position();
    *remaining = load.remaining();
  }
  if (data != nullptr) data->Release();
  return r;
}

MxResult CLnkWatchServerR0::DumpStateJson(uint32_t* remaining, uint32_t baseLength, uint8_t** position,
                                          IJsonSaxWriter* writer) {
  JsonWriterPtr json = JsonAdopt(writer);
  if (remaining == nullptr || position == nullptr || *position == nullptr || !json) return MX_E_POINTER;
  if (*remaining > baseLength) return MX_E_INVALID_PARAM;
  CLnkSymbolData* data = AcquireSymbolData();
  LnkStateWalker walk(LnkStateWalker::Save, this, data, *position, *remaining);
  walk.SetJson(json.Get(), baseLength);
  MxResult r = walk.Run();
  if (data != nullptr) data->Release();
  *position = walk.position();
  *remaining = walk.remaining();
  return MxFailed(r) ? r : walk.JsonResult();
}
