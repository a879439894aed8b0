// A project file for the host program: tasks, registry values, the boot project
// folder and the objects to create (class, object id, name, parent, task, parameters,
// target state). JSON:
// {
//   "bootProjectPath": "bootprj", "savePeriodMs": 10000,
//   "registry": [{"key": "...", "value": "...", "u32": 8192}],
//   "tasks": [{"id": "0x3000011", "cycleTimeUs": 10000}],
//   "objects": [{"class": "{03130080-0000-0000-F000-000000000064}", "id": "0x3130100",
//                "name": "Client", "parent": "0x3000011", "state": "OP",
//                "params": [{"id": "0x3130001", "u32": 1}, {"id": "...", "text": "..."},
//                           {"id": "...", "hex": "01 02"}, {"id": "...", "u16": 5}]}]
// }
// Numbers are JSON integers or texts of decimal digits or of "0x" and hex digits, each
// within the range of what it sets; a parameter list holds at most 65535 entries.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/mx_guid.h"

namespace mxrt {

struct ProjectTask {
  uint32_t id = 0;
  uint64_t cycleTimeNs = 10000000;
};

struct ProjectRegistryValue {
  std::string key;
  std::string value;
  std::vector<uint8_t> data;
};

struct ProjectObject {
  MxGuid classId{};
  uint32_t id = 0;
  std::string name;
  uint32_t parent = 0;
  uint32_t state = 8;
  // The initial parameter list as the runtime hands it over (12-byte head, entries).
  std::vector<uint8_t> params;
};

struct Project {
  std::string bootProjectPath;
  // Period of saving the devices' symbol state into the boot folder (0: only when the
  // objects stop).
  uint32_t savePeriodMs = 0;
  std::vector<ProjectRegistryValue> registry;
  std::vector<ProjectTask> tasks;
  std::vector<ProjectObject> objects;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and nothing else.
bool ParseGuid(const std::string& text, MxGuid* guid);

// Builds an initial parameter list from (context, id, data) entries.
struct ParamSpec {
  uint32_t context = 0;
  uint32_t id = 0;
  std::vector<uint8_t> data;
};
std::vector<uint8_t> BuildParamList(const std::vector<ParamSpec>& entries);

// Test controls and views: how a test plays the runtime's side and reads it back. The runtime
// has none of them; nothing in the module calls them.
// Parses a project's text (the runtime's part; the host reads a file with
// ParseProjectJson and ReadProject, beside its own sections); false with its lines (one a
// line) on error.
bool ParseProject(const std::string& text, Project* project, std::string* error);

}  // namespace mxrt
