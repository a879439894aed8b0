// Arrays of any size behind pointers whose lengths lie in a sibling member: the path
// keeps the indices, the access reads the lengths and bounds every index by them.
#include <gtest/gtest.h>

#include <cstring>

#include "symbol_fixture.h"
#include "tests/support/result_print.h"

using dztest::Hex;
using dztest::ToHex;

namespace symtest {
namespace {

class PointerDevice : public MemoryDevice {
 public:
  bool CheckPointerTarget(const uint8_t* address, uint64_t size) override {
    // The size is checked against kMemorySize before kMemorySize - size is taken, so the unsigned
    // subtraction cannot wrap; a target that ends exactly at the end of memory still passes, and a
    // null pointer fails because it lies below memory.
    return address >= memory && size <= kMemorySize && uint64_t(address - memory) <= kMemorySize - size;
  }
};

dztest::LnkTableBuilder AnySizeTable() {
  constexpr uint32_t kAny = 0x100000;
  dztest::LnkTableBuilder t;
  // Each pair is a lower bound and a length, and a length of 0 leaves that dimension open, so its
  // length comes from the member named by MxArrayLengthIs. ARR_ANY2's second dimension starts at
  // 1, so p2^[1,3] is its last column and p2^[1,4] is refused.
  t.Array("ARR_ANY", "INT", 0, {{0, 0}});
  t.Array("ARR_ANY2", "BYTE", 0, {{0, 0}, {1, 0}});
  t.Array("ARR_ANY3", "BYTE", 0, {{0, 0}, {0, 0}, {0, 0}});
  // One open and one fixed dimension of 4 together; MAIN.mix.pm^ is refused with 0x721.
  t.Array("ARR_MIX", "BYTE", 0, {{0, 0}, {0, 4}});
  t.Array("ARR_BUF", "ST_Buf", 0, {{0, 0}});
  // Open dimensions whose elements are arrays again: 2 + 3 dimensions in all.
  t.Array("ARR_CUBE", "BYTE", 8, {{0, 2}, {0, 2}, {0, 2}});
  t.Array("ARR_ANYCUBE", "ARR_CUBE", 0, {{0, 0}, {0, 0}});
  // Every pointer type is 8 bytes, matching the 8-byte host addresses Place writes.
  for (const char* p : {"POINTER TO ARR_ANY", "POINTER TO ARR_ANY2", "POINTER TO ARR_ANY3", "POINTER TO ARR_MIX",
                        "POINTER TO ARR_BUF", "POINTER TO ST_Buf", "POINTER TO ARR_ANYCUBE"})
    t.Type(p, 8);
  // n gives the length of p; q names no length member, so MAIN.buf.q^[0] is refused.
  t.Struct("ST_Buf", 24)
      .Member("n", "UDINT", 0, 4)
      .Member("p", "POINTER TO ARR_ANY", 8, 8, kAny)
      .MemberAttribute("MxArrayLengthIs", "n")
      .Member("q", "POINTER TO ARR_ANY", 16, 8, kAny);
  // The reads below find 2 rows and 3 columns behind p2 from m's two bytes 2 and 3.
  t.Struct("ST_Buf2", 16)
      .Member("m", "UINT", 0, 2)
      .Member("p2", "POINTER TO ARR_ANY2", 8, 8, kAny)
      .MemberAttribute("MxArrayLengthIs", "m");
  // A 3-byte length member for three open dimensions; MAIN.bad3.p3^ is refused.
  t.Struct("ST_Bad3", 16)
      .Member("m3", "X3", 0, 3)
      .Member("p3", "POINTER TO ARR_ANY3", 8, 8, kAny)
      .MemberAttribute("MxArrayLengthIs", "m3");
  t.Struct("ST_Mix", 16)
      .Member("n", "UDINT", 0, 4)
      .Member("pm", "POINTER TO ARR_MIX", 8, 8, kAny)
      .MemberAttribute("MxArrayLengthIs", "n");
  t.Struct("ST_Outer", 16)
      .Member("n", "UDINT", 0, 4)
      .Member("p", "POINTER TO ARR_BUF", 8, 8, kAny)
      .MemberAttribute("MxArrayLengthIs", "n");
  t.Struct("ST_Cubes", 16)
      .Member("m", "UINT", 0, 2)
      .Member("pc", "POINTER TO ARR_ANYCUBE", 8, 8, kAny)
      .MemberAttribute("MxArrayLengthIs", "m");
  // The symbols lie end to end from offset 0, and FillMemory writes lengths and pointers at
  // exactly these offsets plus the member offsets.
  t.Symbol("MAIN.buf", "ST_Buf", kByteGroup, 0, 24);
  t.Symbol("MAIN.buf2", "ST_Buf2", kByteGroup, 24, 16);
  t.Symbol("MAIN.bad3", "ST_Bad3", kByteGroup, 40, 16);
  t.Symbol("MAIN.mix", "ST_Mix", kByteGroup, 56, 16);
  t.Symbol("MAIN.outer", "ST_Outer", kByteGroup, 72, 16);
  t.Symbol("MAIN.pBuf", "POINTER TO ST_Buf", kByteGroup, 88, 8);
  t.Symbol("MAIN.cubes", "ST_Cubes", kByteGroup, 96, 16);
  return t;
}

class AnySize : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    Open(client);
    Open(device);
    device.log = &log;
    // The symbol table reaches the device as a write to SymbolDownload2, and every test needs it
    // accepted.
    const std::vector<uint8_t> block = AnySizeTable().Download2(0, 64);
    ASSERT_EQ(Send("W", LnkGroup::SymbolDownload2, 0, 0, block).result, 0u);
  }
  void TearDown() override {
    // Both ends are closed before the symbol data is released.
    client.MessagingClose();
    device.MessagingClose();
    device.ReleaseSymbolData();
    MessagingTest::TearDown();
  }
  // Memory: bytes from 128 on hold their own offset; MAIN.buf has 3 INTs at 128,
  // MAIN.buf2 a 2 x 3 array of bytes at 160, MAIN.pBuf points at MAIN.buf.
  void FillMemory(uint32_t n) {
    // With the first 128 bytes zeroed, the pointers that are not placed (buf.q, bad3.p3, mix.pm,
    // cubes.pc) are null, and the lengths not written are 0.
    std::memset(device.memory, 0, 128);
    // Each byte names its own offset, so data read back shows where it came from: 0x80 is offset
    // 128.
    for (uint32_t i = 128; i < kMemorySize; ++i) device.memory[i] = static_cast<uint8_t>(i);
    // n of MAIN.buf, at offset 0, gives the length of buf.p.
    std::memcpy(device.memory, &n, 4);
    // buf.p at 8, buf2.p2 at 32, outer.p at 80 and pBuf at 88; pBuf points at MAIN.buf itself.
    Place(8, 128);
    device.memory[24] = 2;
    device.memory[25] = 3;
    Place(32, 160);
    Place(80, 128);
    Place(88, 0);
  }
  void Place(uint32_t at, uint32_t target) {
    // A real host address is stored, since PointerDevice compares targets against device.memory.
    uint8_t* p = device.memory + target;
    std::memcpy(device.memory + at, &p, 8);
  }
  msgtest::Event Send(const std::string& command, uint32_t group, uint32_t offset, uint32_t readLength,
                      const std::vector<uint8_t>& data) {
    // Cleared first, so the one reply expected is the only event.
    client.events.clear();
    const uint32_t n = static_cast<uint32_t>(data.size());
    if (command == "R") {
      EXPECT_EQ(client.LnkReadReq(device.OwnRoutingAddress(), 7, group, offset, readLength), MX_OK);
    }
    if (command == "W") {
      EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 7, group, offset, n, data.data()), MX_OK);
    }
    if (command == "RW") {
      EXPECT_EQ(client.LnkReadWriteReq(device.OwnRoutingAddress(), 7, group, offset, readLength, n, data.data()), MX_OK);
    }
    EXPECT_EQ(client.events.size(), 1u);
    // Returns an empty Event when no reply came, so back() is never called on an empty list.
    return client.events.empty() ? msgtest::Event{} : client.events.back();
  }
  // The result (and data) of a read or write of a path through its handle.
  msgtest::Event Access(const std::string& command, const std::string& path, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> name(path.begin(), path.end());
    name.push_back(0);
    // The name goes with its terminator, and 4 bytes of handle are read back.
    msgtest::Event h = Send("RW", LnkGroup::HandleByName, 0, 4, name);
    // A path refused at this step returns the handle request's reply, and no value access follows.
    if (h.result != 0) return h;
    const uint32_t handle = HopGetU32(h.data.data());
    // At most 64 bytes are read; for a write the data is sent instead.
    msgtest::Event e = Send(command, LnkGroup::ValueByHandle, handle, 64, data);
    uint8_t release[4];
    HopPutU32(release, handle);
    // The handle is released after every access, so the cases do not leave entries behind.
    Send("W", LnkGroup::ReleaseHandle, 0, 0, std::vector<uint8_t>(release, release + 4));
    return e;
  }

  msgtest::RecordingDevice client;
  PointerDevice device;
  RecordingLog log;
};

TEST_F(AnySize, IndicesAreBoundByTheLengthsBesideThePointer) {
  const struct {
    const char* command;
    const char* path;
    const char* data;
    uint32_t result;
    const char* answer;
    uint32_t memoryAt;
    const char* memory;
    const char* message = nullptr;  // the line the refusal logs, when checked
  } cases[] = {
      {"R", "MAIN.buf.p^", "", 0, "80 81 82 83 84 85", 0, nullptr},
      {"R", "MAIN.buf.p^[1]", "", 0, "82 83", 0, nullptr},
      {"R", "MAIN.buf.p^[2]", "", 0, "84 85", 0, nullptr},
      {"R", "MAIN.buf.p^[3]", "", 0x706, "", 0, nullptr},
      {"R", "MAIN.pBuf^.p^[2]", "", 0, "84 85", 0, nullptr},  // lengths found behind a pointer too
      {"R", "MAIN.buf2.p2^", "", 0, "a0 a1 a2 a3 a4 a5", 0, nullptr},
      {"R", "MAIN.buf2.p2^[1]", "", 0, "a3 a4 a5", 0, nullptr},
      {"R", "MAIN.buf2.p2^[1,3]", "", 0, "a5", 0, nullptr},
      {"R", "MAIN.buf2.p2^[1, 1]", "", 0, "a3", 0, nullptr},
      {"R", "MAIN.buf2.p2^[1,4]", "", 0x706, "", 0, nullptr},
      {"R", "MAIN.buf2.p2^[2]", "", 0x706, "", 0, nullptr},
      {"W", "MAIN.buf.p^[1]", "aa bb", 0, "", 130, "aa bb"},
      {"W", "MAIN.buf.p^", "01 02 03 04 05 06", 0, "", 128, "01 02 03 04 05 06 86"},
      {"W", "MAIN.buf.p^", "01 02 03 04 05 06 07", 0x705, "", 128, "80 81 82 83 84 85 86"},
      {"W", "MAIN.buf.p^[1]", "01 02 03", 0x705, "", 130, "82 83"},
      // paths the form refuses
      {"R", "MAIN.buf.p^[1-2]", "", 0x710, "", 0, nullptr},
      {"R", "MAIN.buf.p^[01]", "", 0x710, "", 0, nullptr},
      {"R", "MAIN.buf.p^[-1]", "", 0x721, "", 0, nullptr},
      {"R", "MAIN.buf2.p2^[1].x", "", 0x710, "", 0, nullptr},
      {"R", "MAIN.buf.q^[0]", "", 0x721, "", 0, nullptr},  // no lengths named: a plain array of nothing
      {"R", "MAIN.bad3.p3^", "", 0x721, "", 0, nullptr},
      {"R", "MAIN.mix.pm^", "", 0x721, "", 0, nullptr},
      {"R", "MAIN.outer.p^[0].p^", "", 0x734, "", 0, nullptr,
       "CLnkWatchServerR0::LnkParseSymbol('MAIN.outer.p^[0].p^') double anysize array detected!"},
      {"R", "MAIN.cubes.pc^[0,1]", "", 0x721, "", 0, nullptr,
       "CLnkWatchServerR0::LnkParseSymbol('MAIN.cubes.pc^[0,1]') array dimensions to high!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    // Memory is rebuilt for each case, so a write in one case cannot change what the next one
    // reads; n = 3 gives buf.p three INTs.
    FillMemory(3);
    log.lines.clear();
    const msgtest::Event e = Access(c.command, c.path, Hex(c.data));
    EXPECT_EQ(e.result, c.result);
    if (c.message != nullptr) {
      // The log must hold exactly this one line.
      EXPECT_EQ(log.lines, std::vector<std::string>{c.message});
    }
    EXPECT_EQ(ToHex(e.data), c.answer);
    if (c.memory != nullptr) {
      // As many bytes are compared as c.memory lists: the refused 7-byte write checks 7 bytes at
      // 128, all unchanged.
      EXPECT_EQ(ToHex(device.memory + c.memoryAt, Hex(c.memory).size()), c.memory);
    }
  }
}

TEST_F(AnySize, TheLengthsAreReadAtEveryAccess) {
  FillMemory(3);
  std::vector<uint8_t> name{'M', 'A', 'I', 'N', '.', 'b', 'u', 'f', '.', 'p', '^', 0};
  msgtest::Event h = Send("RW", LnkGroup::HandleByName, 0, 4, name);
  ASSERT_EQ(h.result, 0u);
  const uint32_t handle = HopGetU32(h.data.data());
  // 3 INTs give 6 bytes.
  EXPECT_EQ(Send("R", LnkGroup::ValueByHandle, handle, 64, {}).data.size(), 6u);
  const uint32_t lengths[] = {0, 1, 64, 65, 0xFFFFFFFF};
  const uint32_t results[] = {0, 0, 0, 0x704, 0x706};  // 65 INTs would leave the memory
  const size_t sizes[] = {0, 2, 128, 0, 0};
  for (int i = 0; i < 5; ++i) {
    // The length changes under the same handle, so the next read shows whether it is read again.
    std::memcpy(device.memory, &lengths[i], 4);
    // 128 bytes are asked for, which 64 INTs fill exactly.
    const msgtest::Event e = Send("R", LnkGroup::ValueByHandle, handle, 128, {});
    EXPECT_EQ(e.result, results[i]) << lengths[i];
    EXPECT_EQ(e.data.size(), sizes[i]) << lengths[i];
  }
  // Equal paths share one entry; another index is another entry.
  msgtest::Event again = Send("RW", LnkGroup::HandleByName, 0, 4, name);
  // The same path gives back the same handle.
  EXPECT_EQ(HopGetU32(again.data.data()), handle);
  std::vector<uint8_t> other{'M', 'A', 'I', 'N', '.', 'b', 'u', 'f', '.', 'p', '^', '[', '1', ']', 0};
  msgtest::Event h1 = Send("RW", LnkGroup::HandleByName, 0, 4, other);
  EXPECT_NE(HopGetU32(h1.data.data()), handle);
  // There is one release for each time a handle was handed out, so handle is released twice.
  for (uint32_t x : {handle, handle, HopGetU32(h1.data.data())}) EXPECT_EQ(device.ReleaseHandle(x), LnkErr::None);
}

}  // namespace
}  // namespace symtest
