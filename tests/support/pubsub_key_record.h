// The key record of a security group as written to the PubSub device's security keys
// (index group 0x80010005) and handed to its connections: one current key set.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dztest {

inline std::vector<uint8_t> PubSubKeyRecord(const std::string& group, uint32_t token, uint32_t lifetimeMs,
                                            const std::vector<uint8_t>& key) {
  std::vector<uint8_t> r;
  auto put = [&r](uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(1);  // key-set count: the current one only
  put(token);
  put(lifetimeMs);  // value A: the lifetime
  put(0);
  put(0);  // value B
  put(0);
  put(static_cast<uint32_t>(group.size() + 1));
  r.insert(r.end(), group.begin(), group.end());
  r.push_back(0);
  put(static_cast<uint32_t>(key.size()));
  r.insert(r.end(), key.begin(), key.end());
  return r;
}

}  // namespace dztest
