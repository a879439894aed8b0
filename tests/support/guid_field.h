// Type GUIDs in test tables: "-" none, "rt:xx" the runtime GUID ending in byte xx,
// or the text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
#pragma once
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "pubsub/type_descriptor.h"

namespace dztest {

inline std::optional<MxGuid> GuidField(const std::string& text) {
  if (text == "-") return std::nullopt;
  if (text.rfind("rt:", 0) == 0) return LnkRuntimeGuid(static_cast<uint8_t>(std::strtoul(text.c_str() + 3, nullptr, 16)));
  if (text.size() != 36) throw std::runtime_error("bad GUID text " + text);
  auto hex = [&](size_t at, size_t n) { return std::strtoull(text.substr(at, n).c_str(), nullptr, 16); };
  MxGuid g{};
  g.d1 = static_cast<uint32_t>(hex(0, 8));
  g.d2 = static_cast<uint16_t>(hex(9, 4));
  g.d3 = static_cast<uint16_t>(hex(14, 4));
  g.d4[0] = static_cast<uint8_t>(hex(19, 2));
  g.d4[1] = static_cast<uint8_t>(hex(21, 2));
  for (int i = 0; i < 6; ++i) g.d4[2 + i] = static_cast<uint8_t>(hex(24 + 2 * i, 2));
  return g;
}

}  // namespace dztest
