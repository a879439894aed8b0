// The entries of a name-keyed map as its own walk visits them: the tests count what the
// map holds this way, so the map keeps no count view that only tests would call.
#pragma once
#include <cstdint>

#include "module/base/hash_map.h"

inline uint32_t WalkedEntries(HashMap& map) {
  uint32_t n = 0;
  HashMapKey key{};
  IMxBase* value = nullptr;
  map.Lock();
  for (bool more = map.FirstLocked(&key, &value); more; more = map.NextLocked(&key, &value)) ++n;
  map.Unlock();
  return n;
}
