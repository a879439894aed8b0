/*
 * Restores and saves two files per device object in the boot folder: a persistent data image kept
 * as a labelled data stream, and a retained state file. Each call builds a Device that holds the
 * object's symbol store for that call only; an object without a store or a symbol table is
 * skipped. Outcomes are logged through the object server. Save keeps a count of identical failures
 * in a row per device and file, so a repeated failure is logged at growing intervals and its end
 * is logged once.
 */
#include "runtime/boot_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/data_stream.h"
#include "runtime/mx_symbol_store.h"
#include "runtime/retained_state_file.h"

namespace mxrt {

namespace {

// Eight upper-case hex digits, so 26 gives "0x0000001A".
std::string IdText(uint32_t objectId) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", objectId);
  return text;
}

// What a restore line adds for a file without a label: a file of an earlier writer, or
// one whose label was taken off; whose it is was not checked.
const char* UnlabelledNote(const DataStreamLabel& found) {
  // The empty text lets callers append the note with %s whatever the label.
  return found.kind == kDataStreamUnlabelled
             ? "; the file carries no label (saved before files were labelled, or its label taken off), so whose "
               "it is was not checked"
             : "";
}

// The retained-state operations of a device's store, as the retained file expects them.
class CRetainedDevice {
 public:
  // Borrows the store without taking a reference, so it must not outlive the Device that holds
  // one.
  explicit CRetainedDevice(IMxSymbolStore* store) : m_store(store) {}
  MxResult GetStateDigest(uint8_t digest[16]) { return m_store->GetRetainedDigest(digest); }
  MxResult GetStateSize(uint32_t* size) { return m_store->GetRetainedSize(size); }
  MxResult SaveState(uint32_t* remaining, uint8_t** position) { return m_store->SaveRetained(remaining, position); }
  MxResult CheckState(uint32_t* remaining, const uint8_t** position) {
    return m_store->CheckRetained(remaining, position);
  }
  MxResult LoadState(uint32_t* remaining, const uint8_t** position) {
    return m_store->LoadRetained(remaining, position);
  }

 private:
  IMxSymbolStore* m_store;
};

}  // namespace

// A device's store with its name, for as long as the object is asked.
struct CBootStore::Device {
  uint32_t id = 0;
  std::string name;
  IMxSymbolStore* store = nullptr;
  bool hasTable = false;

  // A failed or null symbol-store lookup leaves store null, which callers take as no device. The
  // name stays empty when the object lookup fails, and the object interface used for the name is
  // released at once.
  Device(CObjectServer& server, uint32_t objectId) : id(objectId) {
    void* p = nullptr;
    if (MxFailed(server.GetObject(objectId, MxIids::SymbolStore, &p)) || p == nullptr) return;
    store = static_cast<IMxSymbolStore*>(p);
    void* o = nullptr;
    if (MxSucceeded(server.GetObject(objectId, MxIids::Object, &o)) && o != nullptr) {
      char text[128] = {};
      MxIgnore(static_cast<IMxObject*>(o)->GetObjectName(text, sizeof text), "the buffer starts empty and stays so");
      name = text;
      static_cast<IMxObject*>(o)->Release();
    }
    uint8_t digest[16];
    hasTable = MxSucceeded(store->GetRetainedDigest(digest));  // no symbol table: nothing to keep
  }
  ~Device() {
    if (store != nullptr) store->Release();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
};

// Object 0x1A gives "%MX_BOOTPRJPATH%/Persistent_0x0000001A.mxp"; the retained path differs only
// in its stem and extension.
std::string CBootStore::PersistentPath(uint32_t objectId) {
  return "%MX_BOOTPRJPATH%/Persistent_" + IdText(objectId) + ".mxp";
}
std::string CBootStore::RetainedPath(uint32_t objectId) {
  return "%MX_BOOTPRJPATH%/Retained_" + IdText(objectId) + ".mxr";
}

// Counts the devices that took at least one file. An id that RestoreOne has marked, whether
// restored or not, is skipped by later calls.
size_t CBootStore::Restore(const std::vector<uint32_t>& objectIds) {
  size_t restored = 0;
  for (uint32_t id : objectIds)
    if (m_restored.count(id) == 0 && RestoreOne(id)) ++restored;
  return restored;
}

// Counts the devices with at least one failed file; a device without a store or table counts as
// saved.
size_t CBootStore::Save(const std::vector<uint32_t>& objectIds) {
  size_t failed = 0;
  for (uint32_t id : objectIds)
    if (!SaveOne(id)) ++failed;
  return failed;
}

bool CBootStore::RestoreOne(uint32_t objectId) {
  Device d(m_server, objectId);
  if (d.store == nullptr || !d.hasTable) return false;
  // Marked before any file is read, so a device whose files are missing or refused is not tried
  // again by Restore.
  m_restored.insert(objectId);
  bool any = false;
  const std::string persistent = PersistentPath(objectId);
  IMxBase* stream = nullptr;
  DataStreamOpen open;
  // The reader checks the file's label against this kind and object id; open.why and open.found
  // report what it saw.
  open.expected = DataStreamLabel{kDataStreamPersistentData, objectId};
  MxResult r =
      OpenDataStreamReader(persistent.c_str(), MxIids::DataStreamReader, reinterpret_cast<void**>(&stream), &open);
  std::string why = open.why;
  if (MxSucceeded(r)) {
    uint8_t result = 0;
    r = d.store->RestorePersistentDataFrom(stream, &result);
    stream->Release();
    // A stream the device takes no value of is refused in the device's own lines,
    // which say why: one line for one outcome.
    if (MxSucceeded(r) && result != 0) {
      MxIgnore(m_server.Log(kMxLogInfo, "persistent data of '%s' (%s) restored from %s: %s%s", d.name.c_str(),
                            IdText(objectId).c_str(), persistent.c_str(), result == 1 ? "every value" : "some values",
                            UnlabelledNote(open.found)),
               "nowhere else to log to");
      any = true;
    }
    // Replaces the opener's reason, for a failure of RestorePersistentDataFrom; a successful call
    // with result 0 logs nothing.
    why = "the device did not take the image";
  }
  // A missing file is not logged as an error.
  if (MxFailed(r) && r != MX_E_NOT_FOUND)
    MxIgnore(m_server.Log(kMxLogError, "persistent data of '%s' (%s) not restored from %s: 0x%08X (%s)", d.name.c_str(),
                          IdText(objectId).c_str(), persistent.c_str(), r.Word(), why.c_str()),
             "nowhere else to log to");
  CRetainedDevice retained(d.store);
  const std::string retainedPath = RetainedPath(objectId);
  why.clear();
  DataStreamLabel found;
  // The retained file is tried whatever happened to the persistent one.
  r = LoadRetainedState(retainedPath.c_str(), retained, nullptr, &why, objectId, &found);
  if (MxSucceeded(r)) {
    MxIgnore(m_server.Log(kMxLogInfo, "retained state of '%s' (%s) restored from %s%s", d.name.c_str(),
                          IdText(objectId).c_str(), retainedPath.c_str(), UnlabelledNote(found)),
             "nowhere else to log to");
    any = true;
  } else if (r != MX_E_NOT_FOUND) {
    MxIgnore(m_server.Log(kMxLogError, "retained state of '%s' (%s) not restored from %s: 0x%08X (%s)", d.name.c_str(),
                          IdText(objectId).c_str(), retainedPath.c_str(), r.Word(), why.c_str()),
             "nowhere else to log to");
  }
  return any;
}

bool CBootStore::SaveOne(uint32_t objectId) {
  Device d(m_server, objectId);
  if (d.store == nullptr || !d.hasTable) return true;
  bool ok = true;
  const std::string persistent = PersistentPath(objectId);
  IMxDataStreamWriter* writer = nullptr;
  // The writer writes to a temporary file; only CommitDataStreamWriter replaces the previous file.
  MxResult r = CreateDataStreamWriter(persistent.c_str(), &writer, DataStreamLabel{kDataStreamPersistentData, objectId});
  std::string why;
  if (MxFailed(r)) {
    why = std::string("creating the temporary file: ") + std::strerror(errno);
  } else {
    r = d.store->SavePersistentImageTo(writer);
    // Only an image the device wrote completely is committed; the writer's own failure text, when
    // it has one, is preferred over the generic reason.
    if (MxSucceeded(r)) r = CommitDataStreamWriter(writer);
    why = DataStreamWriterFailure(writer);
    if (why.empty()) why = "the device did not write its image";
    writer->Release();  // without a commit the previous file stays
  }
  if (MxFailed(r)) {
    SaveFailed(d, "persistent data", persistent, r, why);
    ok = false;
  } else {
    SaveWorked(d, "persistent data");
  }
  // The retained state is saved even when the persistent data failed, and ok reports either
  // failure.
  CRetainedDevice retained(d.store);
  const std::string retainedPath = RetainedPath(objectId);
  why.clear();
  r = SaveRetainedState(retainedPath.c_str(), retained, &why, objectId);
  if (MxFailed(r)) {
    SaveFailed(d, "retained state", retainedPath, r, why);
    ok = false;
  } else {
    SaveWorked(d, "retained state");
  }
  return ok;
}

void CBootStore::SaveFailed(const Device& d, const char* what, const std::string& path, MxResult r,
                            const std::string& why) {
  // One record per device and file kind holds the last failing result and how many times in a row
  // it failed.
  auto& last = m_failures[{d.id, what}];
  if (last.second != 0 && last.first == r) {
    // The same failure again: only its count, at 2, 4, 8 ... in a row.
    ++last.second;
    // A count is a power of two when clearing its lowest set bit leaves zero: counts 2, 4 and 8
    // are logged, 3 and 5 are not.
    if ((last.second & (last.second - 1)) == 0)
      MxIgnore(m_server.Log(kMxLogError, "saving %s of '%s' (%s) failed again: 0x%08X (%s), %llu times in a row",
                            what, d.name.c_str(), IdText(d.id).c_str(), r.Word(), why.c_str(),
                            static_cast<unsigned long long>(last.second)),
               "nowhere else to log to");
    return;
  }
  // A first failure, or a different result, restarts the run at 1 and logs the full line with the
  // path.
  last = {r, 1};
  MxIgnore(m_server.Log(kMxLogError, "saving %s of '%s' (%s) to %s failed: 0x%08X (%s); the previous file stays", what,
                        d.name.c_str(), IdText(d.id).c_str(), path.c_str(), r.Word(), why.c_str()),
           "nowhere else to log to");
}

// Logs only when a failure run is on record, then forgets it. The count given is only the last run
// of one result, since a different result restarts it.
void CBootStore::SaveWorked(const Device& d, const char* what) {
  auto it = m_failures.find({d.id, what});
  if (it == m_failures.end()) return;
  MxIgnore(m_server.Log(kMxLogInfo, "saving %s of '%s' (%s) works again after %llu failed saves", what, d.name.c_str(),
                        IdText(d.id).c_str(), static_cast<unsigned long long>(it->second.second)),
           "nowhere else to log to");
  m_failures.erase(it);
}

}  // namespace mxrt
