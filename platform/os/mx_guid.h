// 16-byte class and interface ids. Inside data they travel in their little-endian
// wire form (Data1, Data2, Data3 little-endian, Data4 as bytes): use Store/Load.
#pragma once
#include <cstdint>
#include <cstring>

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
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(d1 >> (8 * i));
    out[4] = static_cast<uint8_t>(d2);
    out[5] = static_cast<uint8_t>(d2 >> 8);
    out[6] = static_cast<uint8_t>(d3);
    out[7] = static_cast<uint8_t>(d3 >> 8);
    std::memcpy(out + 8, d4, 8);
  }
  static MxGuid Load(const uint8_t in[16]) {
    MxGuid g{};
    g.d1 = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
    g.d2 = static_cast<uint16_t>(in[4] | in[5] << 8);
    g.d3 = static_cast<uint16_t>(in[6] | in[7] << 8);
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
