// The JSON of a project file, read without recursion and refused when it nests deeper
// than a project ever does, so that no file can exhaust the stack of the host.
#pragma once
#include <rapidjson/document.h>

#include <string>

namespace mxrt {

constexpr unsigned kProjectJsonMaxDepth = 64;

// false with a message ("JSON: ... at offset n") when the text is not JSON or nests
// deeper than kProjectJsonMaxDepth arrays and objects.
bool ParseProjectJson(const std::string& text, rapidjson::Document* doc, std::string* error);

}  // namespace mxrt
