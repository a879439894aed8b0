// Fuzz target: the readers of saved state from outside bytes. The first byte selects
// the reader, the rest is its input:
//   0  a saved type table read from a data stream (LoadTypeTable), which allocates
//      no more than a few times its input, then looked into;
//   1  a retained-state buffer loaded into a fresh device (LoadState), which then
//      reads and releases its loaded handles, samples its loaded clients, saves and
//      compares its state and ends them;
//   2  saved symbol values written back into symbol memory (LoadSymbolsData), which
//      then compare equal to it (LnkCompareSymbolsData).
// Memory behind the symbols must stay untouched; nothing may leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/mx_data_stream.h"

namespace {
constexpr uint32_t kMemory = 64;

class Device : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemory + 16] = {};  // 16 guard bytes behind the symbols
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    if ((group != 0x4020 && group != 0x4021) || uint64_t(offset) + size > kMemory) return nullptr;
    return memory + offset;
  }
};

// A reader over bytes in memory.
class MemoryReader final : public IMxDataStreamReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult ReadU32(uint32_t* value) override { return ReadBytes(value, 4); }
  MxResult ReadBytes(void* buffer, uint32_t length) override {
    if (length > m_size - m_at) return MX_E_SIZE;
    if (length != 0) std::memcpy(buffer, m_data + m_at, length);
    m_at += length;
    return MX_OK;
  }
  MxResult GetRemaining(uint64_t* bytes) override {
    *bytes = m_size - m_at;
    return MX_OK;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

const std::vector<uint8_t>& Block() {
  static const std::vector<uint8_t> block = [] {
    dztest::LnkTableBuilder t;
    t.Type("DINT", 4);
    t.Type("INT", 2);
    t.Struct("ST", 12).Member("a", "DINT", 0, 4).Member("owned", "INT", 4, 2, 0x20000).BitMember("f", "BOOL", 48, 1)
        .Member("c", "INT", 8, 2);
    t.Array("ARR", "ST", 24, {{1, 2}});
    t.Array("ARR_S", "INT", 8, {{0, 4}});
    t.EnumType("E", "INT", 2).Enum("A", 0).Enum("B", 1);
    t.Alias("T_A", "E", 2);
    t.Symbol("S.arr", "ARR", 0x4020, 0, 24);
    t.Symbol("S.count", "DINT", 0x4020, 24, 4);
    t.Symbol("S.e", "T_A", 0x4020, 28, 2);
    t.Symbol("S.samples", "ARR_S", 0x4020, 32, 8);
    t.Symbol("S.rec", "ST", 0x4020, 40, 12);
    t.Symbol("S.x", "DINT", 0x4020, 52, 4).Extended(0x2);
    t.BitSymbol("S.bit", 0x4021, 56 * 8 + 3, 3);
    return t.Download2(0, 16);
  }();
  return block;
}

// Every loaded dynamic handle is read once; then all but the first are released as
// often as they are held, so that the entry lists a load built are walked and undone.
void ServeLoadedHandles(Device& device) {
  std::vector<std::pair<uint32_t, uint32_t>> held;
  CLnkSymbolData* data = device.AcquireSymbolData();
  if (data == nullptr) return;
  data->Pools().Lock();
  for (uint32_t i = 0; i < data->Pools().Total(); ++i) {
    const LnkDynSymbolArrayEntry* e = data->Pools().EntryAt(i);
    const bool outer = e != nullptr && (e->pSym != nullptr || (e->flags & (LnkDynFlag::Orphan | LnkDynFlag::Removed)) != 0);
    if (outer && e->refCnt != 0) held.emplace_back(e->handle, e->refCnt);
  }
  data->Pools().Unlock();
  data->Release();
  for (size_t k = 0; k < held.size(); ++k) {
    uint8_t value[64];
    uint32_t length = sizeof value;
    MxIgnore(device.ReadSymbolValue(0xF005, held[k].first, &length, value),
             "fuzzing: every result is an outcome to explore");
    if (k == 0) continue;  // kept for the save and compare that follow
    for (uint32_t n = 0; n < held[k].second && n < 4; ++n)
      MxIgnore(device.ReleaseHandle(held[k].first),
               "any outcome of the input is fine here");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  const uint8_t selector = data[0] % 3;
  const uint8_t* in = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  if (selector == 0) {
    Device device;
    MemoryReader reader(in, length);
    CLnkSymbolData* types = nullptr;
    // The table's own bytes and its index: never more than a few times the input.
    const uint64_t before = MxOsControl::AllocatedBytes();
    const bool loaded = device.LoadTypeTable(&reader, &types);
    if (MxOsControl::AllocatedBytes() - before > 4 * uint64_t(length) + (1u << 16)) std::abort();
    if (loaded) {
      for (uint32_t i = 0; i < types->TypeCount(); ++i) {
        const LnkDataTypeEntry* t = types->TypeAt(i)->type;
        types->CountTypeItems(t);
        types->FindDataTypeThroughAliases(t->TypeName(), t->TypeNameLength());
      }
      types->Release();
    } else if (types != nullptr) {
      std::abort();  // a failed load keeps nothing
    }
    return 0;
  }
  Device device;
  const std::vector<uint8_t>& block = Block();
  if (device.InstallDownload(0xF01C, block.data(), static_cast<uint32_t>(block.size())) != LnkErr::None) std::abort();
  std::memset(device.memory, 0xEE, sizeof device.memory);
  if (selector == 1) {
    MxIgnore(device.InitNotificationContexts(100000, 2), "any outcome of the input is fine here");
    uint32_t remaining = length;
    const uint8_t* at = in;
    if (MxSucceeded(device.LoadState(&remaining, &at))) {
      if (remaining > length || at != in + (length - remaining)) std::abort();
      ServeLoadedHandles(device);
      for (int64_t t : {1000000, 2000000}) {
        device.SampleContext(1, t);
        device.SampleContext(2, t);
      }
      uint32_t stateSize = 0;
      if (MxSucceeded(device.GetStateSize(&stateSize))) {
        std::vector<uint8_t> saved(stateSize);
        uint32_t left = stateSize;
        uint8_t* p = saved.data();
        if (MxSucceeded(device.SaveState(&left, &p))) {
          left = stateSize;
          const uint8_t* q = saved.data();
          if (device.CompareState(&left, &q) != MX_OK) std::abort();  // the state it just wrote
        }
      }
    }
    MxIgnore(device.DropAllClients(), "any outcome of the input is fine here");
  } else {
    uint32_t remaining = length;
    const uint8_t* at = in;
    const bool loaded = device.LoadSymbolsData(&remaining, &at, 0, nullptr) == MX_OK;
    // What was just loaded compares equal to the memory it went to.
    uint32_t compareRemaining = length;
    const uint8_t* compareAt = in;
    const MxResult compared = device.LnkCompareSymbolsData(&compareRemaining, &compareAt, nullptr, nullptr);
    if (loaded && (compared != MX_OK || compareRemaining != remaining)) std::abort();
    device.ReleaseSymbolData();
  }
  for (uint32_t at = kMemory; at < kMemory + 16; ++at)
    if (device.memory[at] != 0xEE) std::abort();
  return 0;
}
