// 16-byte class and interface ids. Inside data they travel in their little-endian
// wire form (Data1, Data2, Data3 little-endian, Data4 as bytes): use Store/Load.
#pragma once
#include <cstdint>
#include <cstring>

#include "os/le_bytes.h"

struct MxGuid {
  uint32_t d1;
  uint16_t d2;
  uint16_t d3;
  uint8_t d4[8];

  friend constexpr bool operator==(const MxGuid& a, const MxGuid& b) {
    if (a.d1 != b.d1 || a.d2 != b.d2 || a.d3 != b.d3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.d4[i] != b.d4[i]) return false;
    return true;
  }

  void Store(uint8_t out[16]) const {
    le::Put32(out, d1);
    le::Put16(out + 4, d2);
    le::Put16(out + 6, d3);
    std::memcpy(out + 8, d4, 8);
  }
  static MxGuid Load(const uint8_t in[16]) {
    MxGuid g{};
    g.d1 = le::U32(in);
    g.d2 = le::U16(in + 4);
    g.d3 = le::U16(in + 6);
    std::memcpy(g.d4, in + 8, 8);
    return g;
  }
};

// Runtime interface ids: {xxxxxxxx-0000-0000-E000-000000000064}.
constexpr MxGuid MxIid(uint32_t d1) { return MxGuid{d1, 0, 0, {0xE0, 0x00, 0, 0, 0, 0, 0, 0x64}}; }
// Runtime interface ids with a second word: {xxxxxxxx-yyyy-0000-E000-000000000064}.
constexpr MxGuid MxIid2(uint32_t d1, uint16_t d2) { return MxGuid{d1, d2, 0, {0xE0, 0x00, 0, 0, 0, 0, 0, 0x64}}; }
// Class ids: {xxxxxxxx-0000-0000-F000-000000000064}.
constexpr MxGuid MxClsid(uint32_t d1) { return MxGuid{d1, 0, 0, {0xF0, 0x00, 0, 0, 0, 0, 0, 0x64}}; }
