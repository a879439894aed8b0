/*
 * Holds a task's symbol and data-type tables as raw record bytes, with case-folded name indexes
 * into them. It answers name lookups, hands out numbered handles for symbols and binds names for
 * the symbol-access face. SetTables indexes both tables before taking either, so a bad table
 * leaves the previous ones in place. Entry pointers from the lookups point into the held copies.
 * Symbol-information requests are only queued by RequestSymbolInfo and are answered later by
 * DeliverPending, which finds each requester through the object server. One mutex guards the
 * tables, indexes, handles, bindings and request queue.
 */
#include "runtime/symbol_server.h"

#include <cstring>

#include "os/le_bytes.h"

namespace mxrt {

namespace {
// This code is returned for unknown names and handles by the lookups and by ReleaseHandle.
constexpr MxResult kNotFound = MxResult::FromWord(0x98110710u);
using le::U16;
using le::U32;

// Walks records by their length words; name at `nameAt` with its u16 length at
// `lengthAt`. False when a record leaves the table or its name has no room.
template <typename Fn>
bool WalkRecords(const std::vector<uint8_t>& table, size_t lengthAt, size_t nameAt, Fn fn) {
  // Example with symbol records (lengthAt 24, nameAt 30): a record of length 40 with a 6-byte name
  // passes, since 30 + 6 < 40, and the walk moves on to offset 40. A name must leave at least one
  // record byte after it.
  size_t at = 0;
  while (at < table.size()) {
    // The fixed head up to the name must fit in what is left of the table before any of its fields
    // is read.
    if (table.size() - at < nameAt) return false;
    const uint32_t length = U32(table.data() + at);
    const uint16_t nameLength = U16(table.data() + at + lengthAt);
    // Requiring length >= nameAt also makes every step move forward, so the walk always ends.
    if (length < nameAt || length > table.size() - at || size_t(nameAt) + nameLength >= length) return false;
    fn(at, reinterpret_cast<const char*>(table.data() + at + nameAt), nameLength);
    at += length;
  }
  return true;
}
}  // namespace

CSymbolServer::CSymbolServer(IMxObjectServer* server, uint32_t objectId) : m_server(server), m_objectId(objectId) {}

CSymbolServer::~CSymbolServer() { Detach(); }

MxResult CSymbolServer::Attach() {
  return m_server->RegisterObject(m_objectId, static_cast<IMxSymbolServer*>(this));
}

void CSymbolServer::Detach() {
  if (m_server != nullptr) MxIgnore(m_server->UnregisterObject(m_objectId), "teardown: nothing left to undo");
}

// Only ASCII A to Z are folded; every other byte stays as it is, so lookups ignore case for ASCII
// letters only.
std::string CSymbolServer::Fold(const char* text, size_t length) {
  std::string s(text, length);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool CSymbolServer::SetTables(const std::vector<uint8_t>& symbols, const std::vector<uint8_t>& types) {
  std::map<std::string, size_t> bySymbol, byType;
  // emplace keeps the first record of a folded name. Later duplicates are not indexed and do not
  // count in GetSymbolCount.
  if (!WalkRecords(symbols, 24, 30, [&](size_t at, const char* n, size_t l) { bySymbol.emplace(Fold(n, l), at); }))
    return false;
  if (!WalkRecords(types, 32, 42, [&](size_t at, const char* n, size_t l) { byType.emplace(Fold(n, l), at); }))
    return false;
  // The new tables are taken only after both walks have succeeded.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_symbols = symbols;
  m_types = types;
  m_symbolByName.swap(bySymbol);
  m_typeByName.swap(byType);
  // Handles hold offsets into the old symbol table, and bindings are keyed by those handles, so
  // both are dropped.
  m_handles.clear();
  m_bound.clear();
  return true;
}

MxResult CSymbolServer::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  if (iid == MxIids::Base || iid == MxIids::SymbolServer) {
    *out = static_cast<IMxSymbolServer*>(this);
  } else if (iid == MxIids::SymbolInfoRequest) {
    *out = static_cast<IMxSymbolInfoRequest*>(this);
  } else if (iid == MxIids::SymbolAccess) {
    *out = static_cast<IMxSymbolAccess*>(this);
  } else {
    return MX_E_NOINTERFACE;
  }
  AddRef();
  return MX_OK;
}

MxResult CSymbolServer::GetSymbolCount(uint32_t* count) {
  if (count == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  *count = static_cast<uint32_t>(m_symbolByName.size());
  return MX_OK;
}

MxResult CSymbolServer::GetDataTypeEntry(const char* typeName, const uint8_t** entry) {
  if (typeName == nullptr || entry == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_typeByName.find(Fold(typeName, std::strlen(typeName)));
  if (it == m_typeByName.end()) return kNotFound;
  *entry = m_types.data() + it->second;
  return MX_OK;
}

MxResult CSymbolServer::GetSymbolEntryByName(const char* name, const uint8_t** entry) {
  if (name == nullptr || entry == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_symbolByName.find(Fold(name, std::strlen(name)));
  if (it == m_symbolByName.end()) return kNotFound;
  *entry = m_symbols.data() + it->second;
  return MX_OK;
}

MxResult CSymbolServer::GetHandleByName(const char* name, uint32_t* handle) {
  if (name == nullptr || handle == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_symbolByName.find(Fold(name, std::strlen(name)));
  if (it == m_symbolByName.end()) return kNotFound;
  *handle = m_nextHandle++;
  m_handles[*handle] = it->second;
  return MX_OK;
}

MxResult CSymbolServer::ReleaseHandle(uint32_t handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Any binding of the handle is dropped too, so BoundHandlesOut stops counting it.
  m_bound.erase(handle);
  return m_handles.erase(handle) != 0 ? MX_OK : kNotFound;
}

MxResult CSymbolServer::GetSymbolEntry(uint32_t handle, const uint8_t** entry) {
  if (entry == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_handles.find(handle);
  if (it == m_handles.end()) return kNotFound;
  *entry = m_symbols.data() + it->second;
  return MX_OK;
}

size_t CSymbolServer::HandlesOut() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_handles.size();
}

MxResult CSymbolServer::RequestSymbolInfo(uint32_t requester, uint32_t, uint32_t size, const uint32_t* handles) {
  // size is the byte length of the handle list, so 12 means three handles. The second argument is
  // not used.
  if (size % 4 != 0 || (size != 0 && handles == nullptr)) return MX_E_INVALID_PARAM;
  Answer answer{requester, {}};
  if (size != 0) answer.handles.assign(handles, handles + size / 4);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only lists that are not empty are recorded for HandleLists; empty requests are still answered.
  if (size != 0) m_lists.emplace_back(requester, size / 4);
  m_pending.push_back(std::move(answer));
  return MX_OK;
}

std::vector<std::pair<uint32_t, uint32_t>> CSymbolServer::HandleLists() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lists;
}

size_t CSymbolServer::DeliverPending() {
  std::deque<Answer> pending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Requests are taken out under the lock and answered outside it. Sinks can then call back into
    // this object, for example ReleaseHandle, without blocking on m_mutex. Requests that arrive
    // meanwhile wait for the next call.
    pending.swap(m_pending);
  }
  size_t delivered = 0;
  for (const Answer& answer : pending) {
    void* p = nullptr;
    // A requester that is found but has no sink face counts as gone too.
    if (MxFailed(m_server->GetObject(answer.requester, MxIids::SymbolInfoSink, &p)) || p == nullptr) {
      // Handles of a requester that is gone are nobody's any more.
      for (uint32_t h : answer.handles) MxIgnore(ReleaseHandle(h), "giving a handle back: nothing left to undo");
      continue;
    }
    auto* sink = static_cast<IMxSymbolInfoSink*>(p);
    // The list goes back with its size in bytes, four per handle, matching the form of the
    // request.
    if (answer.handles.empty())
      MxIgnore(sink->OnSymbolInfo(m_objectId, 0, nullptr), "the requester handles its own failure");
    else
      MxIgnore(sink->OnSymbolInfo(m_objectId, static_cast<int32_t>(4 * answer.handles.size()), answer.handles.data()),
               "the requester handles its own failure");
    sink->Release();
    // Only answers that reached a sink are counted.
    ++delivered;
  }
  return delivered;
}

MxResult CSymbolServer::GetOwnerTask(const char* name, uint32_t length, uint32_t* task) {
  if (name == nullptr || task == nullptr) return MX_E_POINTER;
  const uint8_t* entry = nullptr;
  // The name ends at length bytes or at its first NUL, whichever comes first.
  const std::string text(name, strnlen(name, length));
  // An owner of 0 and an unknown symbol both give MX_E_NOT_FOUND, not the lookup's own code.
  if (m_ownerTask == 0 || MxFailed(GetSymbolEntryByName(text.c_str(), &entry))) return MX_E_NOT_FOUND;
  *task = m_ownerTask;
  return MX_OK;
}

MxResult CSymbolServer::BindSymbol(const char* name, uint32_t length, void* record) {
  if (name == nullptr || record == nullptr) return MX_E_POINTER;
  uint32_t handle = 0;
  const std::string text(name, strnlen(name, length));
  // Each bind takes a new handle, so binding one name twice leaves two handles out.
  const MxResult r = GetHandleByName(text.c_str(), &handle);
  if (MxFailed(r)) return r;
  // The handle is written into the first four bytes of record through Put32.
  le::Put32(static_cast<uint8_t*>(record), handle);
  std::lock_guard<std::mutex> lock(m_mutex);
  // The binding is keyed by handle; ReleaseHandle removes it.
  m_bound[handle] = Fold(text.data(), text.size());
  ++m_binds;
  return MX_OK;
}

size_t CSymbolServer::BoundHandlesOut(const char* name) {
  const std::string folded = Fold(name, std::strlen(name));
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const auto& entry : m_bound) n += entry.second == folded ? 1 : 0;
  return n;
}

}  // namespace mxrt
