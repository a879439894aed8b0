// Device-messaging data-type entries for tests: a spec of the header fields, the
// texts, the array bounds, the sub-items and the type GUID, built into the
// protocol's little-endian record.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/mx_guid.h"

namespace dztest {

struct LnkEntrySpec {
  std::string name;
  std::string typeName;
  std::string comment;
  uint32_t size = 0;
  uint32_t offset = 0;  // inside the parent type (bits for a bit member)
  uint32_t typeId = 0;
  uint32_t flags = 0;   // 0x80 is set by itself when a GUID is given
  std::vector<std::pair<int32_t, uint32_t>> dims;  // (lower bound, element count)
  std::vector<std::vector<uint8_t>> subItems;
  std::optional<MxGuid> guid;
};

inline std::vector<uint8_t> BuildLnkEntry(const LnkEntrySpec& s) {
  std::vector<uint8_t> e(42, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) e[at + i] = uint8_t(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint32_t v) {
    e[at] = uint8_t(v);
    e[at + 1] = uint8_t(v >> 8);
  };
  put32(16, s.size);
  put32(20, s.offset);
  put32(24, s.typeId);
  put32(28, s.flags | (s.guid ? 0x80u : 0u));
  put16(32, uint32_t(s.name.size()));
  put16(34, uint32_t(s.typeName.size()));
  put16(36, uint32_t(s.comment.size()));
  put16(38, uint32_t(s.dims.size()));
  put16(40, uint32_t(s.subItems.size()));
  for (const std::string* t : {&s.name, &s.typeName, &s.comment}) {
    e.insert(e.end(), t->begin(), t->end());
    e.push_back(0);
  }
  for (const auto& d : s.dims) {
    const size_t at = e.size();
    e.resize(at + 8);
    put32(at, uint32_t(d.first));
    put32(at + 4, d.second);
  }
  for (const auto& item : s.subItems) e.insert(e.end(), item.begin(), item.end());
  if (s.guid) {
    uint8_t g[16];
    s.guid->Store(g);
    e.insert(e.end(), g, g + 16);
  }
  put32(0, uint32_t(e.size()));
  return e;
}

// A member sub-item: name, type name, type id, offset and size.
inline std::vector<uint8_t> LnkMember(const std::string& name, const std::string& typeName, uint32_t typeId,
                                      uint32_t offset, uint32_t size, std::optional<MxGuid> guid = std::nullopt,
                                      std::vector<std::pair<int32_t, uint32_t>> dims = {}) {
  LnkEntrySpec s;
  s.name = name;
  s.typeName = typeName;
  s.typeId = typeId;
  s.offset = offset;
  s.size = size;
  s.guid = guid;
  s.dims = std::move(dims);
  return BuildLnkEntry(s);
}

}  // namespace dztest
