// The runtime keeping its devices' symbol state in the boot project folder across a
// restart: the persistent data (values of persistent symbols) and the retained state
// (dynamic symbols and notification clients) of each device object that offers
// IMxSymbolStore, one file of each per device ("%MX_BOOTPRJPATH%/Persistent_<id>.mxp",
// "Retained_<id>.mxr", data streams written through a temporary file and a rename).
//
// Restored once per device, after its symbol table is installed; saved when the
// objects stop and on the project's period. Every refusal and failed save is logged
// with what and why; the same failure repeated is logged again only with its count.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/object_server.h"

namespace mxrt {

class CBootStore {
 public:
  explicit CBootStore(CObjectServer& server) : m_server(server) {}

  // Restores every given device that has a symbol table and was not restored yet.
  // The number of devices restored from a file.
  size_t Restore(const std::vector<uint32_t>& objectIds);
  // Saves every given device that has a symbol table; the number of devices whose
  // save failed.
  size_t Save(const std::vector<uint32_t>& objectIds);

  static std::string PersistentPath(uint32_t objectId);
  static std::string RetainedPath(uint32_t objectId);

 private:
  struct Device;
  bool RestoreOne(uint32_t objectId);
  bool SaveOne(uint32_t objectId);
  void SaveFailed(const Device& d, const char* what, const std::string& path, MxResult r, const std::string& why);
  void SaveWorked(const Device& d, const char* what);

  CObjectServer& m_server;
  std::set<uint32_t> m_restored;
  // Last failure of a save (device, kind) and how often it came in a row.
  std::map<std::pair<uint32_t, std::string>, std::pair<MxResult, uint64_t>> m_failures;
};

}  // namespace mxrt
