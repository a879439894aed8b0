// What a receiver's security provider asks of the one who checks its messages' order.
#pragma once
#include <cstdint>

// Answers which security tokens a receiver's publishers send now: the newest token of
// each publisher and writer group heard within its silence time.
class IMxTokensInUse {
 public:
  virtual bool TokenInUse(uint32_t tokenId) const = 0;

 protected:
  ~IMxTokensInUse() = default;
};
