// Fuzz target: restore of persistent data from a stream of outside bytes (the stream
// header words, then records) into a device with a table of persistent symbols,
// members and arrays, with a saved type table of an older layout of some of its types
// (records with the older type GUIDs are restored item by item). Nothing but the
// persistent values may change, and nothing at all when the records do not add up to
// the count and byte total of the stream header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lnk_table_builder.h"
#include "memory_data_stream.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "runtime/mx_data_stream.h"

namespace {
constexpr uint32_t kMemory = 96;

class Device : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemory + 16] = {};  // 16 guard bytes behind the symbols
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    if (group != 0x4020 || uint64_t(offset) + size > kMemory) return nullptr;
    return memory + offset;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  static Device* device = [] {
    auto* d = new Device();
    dztest::LnkTableBuilder t;
    t.Struct("ST", 8).Member("keep", "DINT", 0, 4, 0x100).Member("tmp", "INT", 4, 2).Flags(0x100);
    t.Array("ARR", "ST", 16, {{1, 2}}).Flags(0x100);
    t.Symbol("P.count", "DINT", 0x4020, 0, 4).Flags(0x1);
    t.Symbol("P.rec", "ST", 0x4020, 8, 8);
    t.Symbol("P.arr", "ARR", 0x4020, 16, 16);
    t.Symbol("P.real", "LREAL", 0x4020, 32, 8).Flags(0x1);
    t.Symbol("P.small", "INT", 0x4020, 40, 2).Flags(0x1);
    t.BitSymbol("P.bit", 0x4020, 42 * 8 + 3, 1).Flags(0x3);
    // Types whose layout changed: {c INT, gap, a DINT, d INT, tail} after {a DINT, b INT, c INT}.
    t.Type("DINT", 4);
    t.Type("INT", 2);
    t.Struct("ST_G", 12).Member("c", "INT", 0, 2).Member("a", "DINT", 4, 4).Member("d", "INT", 8, 2).Guid({0x12});
    t.Array("ARR_G", "ST_G", 24, {{0, 2}}).Guid({0x22});
    t.EnumType("E_G", "INT", 2).Enum("Off", 0).Enum("Auto", 1).Enum("On", 2).Guid({0x32});
    t.Symbol("P.g", "ST_G", 0x4020, 44, 12).Flags(0x1).Guid({0x12});
    t.Symbol("P.ga", "ARR_G", 0x4020, 60, 24).Flags(0x1).Guid({0x22});
    t.Symbol("P.e", "E_G", 0x4020, 56, 2).Flags(0x1).Guid({0x32});
    std::vector<uint8_t> block = t.Download2(0, 16);
    // The fixed table must go in, or the input explores nothing.
    if (d->InstallDownload(0xF01C, block.data(), static_cast<uint32_t>(block.size())) != LnkErr::None) std::abort();
    return d;
  }();
  static CLnkSymbolData* saved = [] {
    dztest::LnkTableBuilder t;
    t.Type("DINT", 4);
    t.Type("INT", 2);
    t.Struct("ST_G", 8).Member("a", "DINT", 0, 4).Member("b", "INT", 4, 2).Member("c", "INT", 6, 2).Guid({0x11});
    t.Array("ARR_G", "ST_G", 16, {{1, 2}}).Guid({0x21});
    t.EnumType("E_G", "INT", 2).Enum("Off", 0).Enum("On", 1).Guid({0x31});
    t.Alias("T_G", "ST_G", 8).Guid({0x41});
    std::vector<uint8_t> head(64, 0), types;
    for (const auto& def : t.types) {
      const std::vector<uint8_t> bytes = def.Bytes();
      types.insert(types.end(), bytes.begin(), bytes.end());
    }
    head[0] = 3;
    head[2] = 64;
    const uint32_t count = uint32_t(t.types.size()), total = uint32_t(types.size());
    std::memcpy(head.data() + 12, &count, 4);
    std::memcpy(head.data() + 16, &total, 4);
    return CLnkSymbolData::Create(head.data(), types.data(), types.data(), nullptr);
  }();
  std::memset(device->memory, 0xEE, sizeof device->memory);
  dztest::MemoryDataStream stream(data, size);
  uint8_t result = 0;
  MxIgnore(device->RestorePersistentData(static_cast<IMxDataStreamReader*>(&stream), &result, saved),
           "fuzzing: every result is an outcome to explore");
  // Bytes that belong to no persistent value stay as they were.
  for (uint32_t at : {12u, 13u, 20u, 21u, 28u, 29u, 43u, 46u, 47u, 54u, 55u, 58u, 59u, 62u, 63u, 70u, 71u, 74u, 75u, 82u,
                      83u, 84u, 95u})
    if (device->memory[at] != 0xEE) std::abort();
  for (uint32_t at = kMemory; at < kMemory + 16; ++at)
    if (device->memory[at] != 0xEE) std::abort();
  if (size >= 8) {
    uint32_t count, total;
    std::memcpy(&count, data, 4);
    std::memcpy(&total, data + 4, 4);
    uint64_t pos = 0;
    bool whole = total <= size - 8;
    for (uint32_t n = 0; whole && n < count; ++n) {
      uint32_t length = 0;
      if (pos + 4 <= total) std::memcpy(&length, data + 8 + pos, 4);
      whole = pos + 4 <= total && length >= 12 && pos + length <= total;
      pos += length;
    }
    if (!whole || pos != total)
      for (uint32_t at = 0; at < kMemory; ++at)
        if (device->memory[at] != 0xEE) std::abort();
  }
  return 0;
}
