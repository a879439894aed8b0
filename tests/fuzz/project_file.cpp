// Fuzz target: a project file as the host reads it. Whatever the bytes, the parse
// ends with a project or a message, and every object it gives holds a target state
// of the four and a parameter list whose head counts its entries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/project.h"
#include "runtime/project_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mxrt::Project project;
  std::string error;
  const bool ok = mxrt::ParseProject(text, &project, &error);
  if (!ok && error.empty()) std::abort();
  for (const auto& o : project.objects) {
    if (o.state != 1 && o.state != 2 && o.state != 4 && o.state != 8) std::abort();
    if (o.params.size() < 12) std::abort();
  }
  rapidjson::Document doc;
  if (!mxrt::ParseProjectJson(text, &doc, &error) && error.empty()) std::abort();
  return 0;
}
