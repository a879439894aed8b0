// The JSON of a project file, read without recursion and refused when it nests deeper
// than a project ever does, so that no file can exhaust the stack of the host. A host
// parses it once and reads the runtime's part and its own sections from the document.
#pragma once
#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace mxrt {

constexpr unsigned kProjectJsonMaxDepth = 64;

// false with a message ("JSON: ... at offset n") when the text is not JSON, nests
// deeper than kProjectJsonMaxDepth arrays and objects, or holds a NUL byte.
bool ParseProjectJson(const std::string& text, rapidjson::Document* doc, std::string* error);

struct Project;
class CProjectReader;
// The runtime's part of a parsed project (boot folder, save period, registry, tasks,
// objects); every member that is not as project.h describes it gives a line in reader.
// hostSections: the top-level members that the host reads itself; any other one gives a
// line too.
void ReadProject(const rapidjson::Value& doc, Project* project, CProjectReader& reader,
                 const std::vector<const char*>& hostSections = {});

}  // namespace mxrt
