// Fuzz target: a project file as the host reads it. Whatever the bytes, the parse
// ends with a project or its lines, every object it gives holds a target state of the
// four and a parameter list whose head counts its entries, and the host's own sections
// are read from the same document without a file being touched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/host_project.h"
#include "runtime/project.h"
#include "runtime/project_json.h"
#include "runtime/project_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mxrt::Project project;
  std::string error;
  const bool ok = mxrt::ParseProject(text, &project, &error);
  if (!ok && error.empty()) std::abort();
  for (const auto& o : project.objects) {
    if (o.state != 1 && o.state != 2 && o.state != 4 && o.state != 8) std::abort();
    if (o.params.size() < 12) std::abort();
    if (ok && size_t(o.params[4] | o.params[5] << 8) > o.params.size()) std::abort();
  }
  rapidjson::Document doc;
  if (!mxrt::ParseProjectJson(text, &doc, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  mxrt::CProjectReader reader;
  HostProject host;
  ReadHostProject(doc, "/nonexistent/project.json", reader, &host);
  // Nothing outside its range is taken.
  if (host.rtDemo.paceUs > kRtDemoPaceMaxUs || host.client.messageSize > 256 || host.rtDemo.every == 0) std::abort();
  return 0;
}
