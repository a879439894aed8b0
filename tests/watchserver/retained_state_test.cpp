// Retained state: dynamic symbols and notification clients saved from one device,
// compared, and loaded into another device with the same table; buffers cut at every
// length change nothing.
#include <gtest/gtest.h>

#include "os/mx_os.h"
#include "symbol_fixture.h"

namespace {

int64_t g_now = 1000000;
int64_t TestClock(void*) { return g_now; }

LnkNotificationAttrib Attrib(uint32_t length, uint32_t mode) {
  LnkNotificationAttrib a;
  a.cbLength = length;
  a.nTransMode = mode;
  return a;
}

class RetainedStateTest : public symtest::SymbolTest {
 protected:
  void SetUp() override {
    MxOsControl::SetClock(&TestClock, nullptr);
    SymbolTest::SetUp();
    Open(other);
    for (symtest::MemoryDevice* d : {&device, &other}) {
      client.events.clear();
      const auto block = symtest::SampleTable().Download2(0, 16);
      client.LnkWriteReq(d->OwnAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data());
      ASSERT_EQ(client.events.back().result, 0u);
      ASSERT_EQ(d->InitNotificationContexts(100000, 1), 0u);
    }
    // A dynamic handle and watches of two modes (one with compare data).
    auto ev = Request("RW", LnkGroup::HandleByName, 0, 4, Text("MAIN.point.y"));
    ASSERT_EQ(ev.result, 0u);
    dynHandle = HopGetU32(ev.data.data());
    ASSERT_NE(dynHandle & kLnkHandleDynamic, 0u);
    uint32_t h = 0;
    ASSERT_EQ(device.AddNotification(client.OwnAddress(), 1, 0xF005, HandleOf("MAIN.counter"), Attrib(4, 3), &h, 0),
              0u);
    ASSERT_EQ(device.AddNotification(client.OwnAddress(), 1, 0xF005, HandleOf("MAIN.speed"), Attrib(2, 4), &h, 0),
              0u);
  }
  void TearDown() override {
    device.DropAllClients();
    other.DropAllClients();
    other.MessagingClose();
    other.ReleaseSymbolData();
    SymbolTest::TearDown();
    MxOsControl::SetClock(nullptr, nullptr);
  }
  static std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
  std::vector<uint8_t> Save(CLnkWatchServerR0& d) {
    uint32_t size = 0;
    EXPECT_EQ(d.GetStateSize(&size), MX_OK);
    std::vector<uint8_t> buffer(size);
    uint32_t remaining = size;
    uint8_t* at = buffer.data();
    EXPECT_EQ(d.SaveState(&remaining, &at), MX_OK);
    EXPECT_EQ(remaining, 0u);
    return buffer;
  }
  MxResult Compare(CLnkWatchServerR0& d, const std::vector<uint8_t>& buffer, size_t length) {
    uint32_t remaining = uint32_t(length);
    const uint8_t* at = buffer.data();
    return d.CompareState(&remaining, &at);
  }
  MxResult Load(CLnkWatchServerR0& d, const std::vector<uint8_t>& buffer, size_t length) {
    uint32_t remaining = uint32_t(length);
    const uint8_t* at = buffer.data();
    return d.LoadState(&remaining, &at);
  }

  symtest::MemoryDevice other;
  uint32_t dynHandle = 0;
};

TEST_F(RetainedStateTest, SavedStateComparesEqualAndDetectsEveryChange) {
  const auto buffer = Save(device);
  EXPECT_EQ(Compare(device, buffer, buffer.size()), MX_OK);
  EXPECT_EQ(Compare(device, buffer, buffer.size() - 1), MxModuleError(LnkErr::SizeWrong));
  // Another server's state differs (no clients, no dynamic entry).
  EXPECT_EQ(Compare(other, buffer, buffer.size()), MxModuleError(LnkErr::DataInvalid));
  // A changed byte anywhere is a difference or a buffer that no longer holds together.
  for (size_t i = 0; i < buffer.size(); ++i) {
    auto changed = buffer;
    changed[i] ^= 0x01;
    EXPECT_NE(Compare(device, changed, changed.size()), MX_OK) << i;
  }
}

TEST_F(RetainedStateTest, LoadedStateServesHandlesAndNotificationsInTheOtherDevice) {
  HopPutU32(device.memory + 0, 41);
  HopPutU32(other.memory + 0, 42);
  HopPutU16(other.memory + 12, 7);  // MAIN.point.y
  const auto buffer = Save(device);
  ASSERT_EQ(Load(other, buffer, buffer.size()), MX_OK);
  EXPECT_EQ(Compare(other, buffer, buffer.size()), MX_OK);
  // The dynamic handle reads in the other device.
  uint8_t value[2] = {};
  uint32_t length = 2;
  ASSERT_EQ(other.ReadSymbolValue(0xF005, dynHandle, &length, value), MX_OK);
  EXPECT_EQ(HopGetU16(value), 7u);
  // Its clients go on sampling there, the on-change watch with its compare data.
  wire.clear();
  other.SampleContext(1, 2000000);
  size_t notes = 0;
  for (auto& w : wire) notes += HopCmd_CmdId(w.data()) == LnkCmd::DeviceNotification ? 1 : 0;
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(other.FindWatchClient(1, client.OwnAddress())->WatchCount(), 2);
}

TEST_F(RetainedStateTest, ABufferCutAnywhereChangesNothing) {
  const auto buffer = Save(device);
  const auto before = Save(other);
  for (size_t cut = 0; cut < buffer.size(); ++cut) {
    EXPECT_NE(Load(other, buffer, cut), MX_OK) << cut;
    ASSERT_EQ(Compare(other, before, before.size()), MX_OK) << cut;
  }
}

TEST_F(RetainedStateTest, DigestIsEqualForEqualTables) {
  uint8_t a[16], b[16];
  ASSERT_EQ(device.GetStateDigest(a), MX_OK);
  ASSERT_EQ(other.GetStateDigest(b), MX_OK);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

}  // namespace

#include <fstream>
#include <sstream>

#include "runtime/json_writer.h"

namespace {

// The dump describes exactly the bytes that the save writes, field by field, with the
// offsets of the buffer; the expected text is data/retained_state_dump.json.
TEST_F(RetainedStateTest, DumpDescribesTheSavedBufferAsJson) {
  const auto saved = Save(device);
  IJsonSaxWriter* writer = nullptr;
  ASSERT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, reinterpret_cast<void**>(&writer)), MX_OK);
  std::vector<uint8_t> buffer(saved.size(), 0xEE);
  uint32_t remaining = uint32_t(buffer.size());
  uint8_t* at = buffer.data();
  writer->AddRef();  // the dump takes one reference over
  ASSERT_EQ(device.DumpStateJson(&remaining, remaining, &at, writer), MX_OK);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(buffer, saved);
  const char* text = nullptr;
  ASSERT_EQ(writer->GetString(&text, 0), MX_OK);
  std::ifstream in(std::string(DZ_TEST_DATA) + "/retained_state_dump.json");
  std::stringstream want;
  want << in.rdbuf();
  std::string expected = want.str();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(std::string(text), expected);
  // A buffer too short for the state: the size error, the writer still released.
  writer->Reset();
  remaining = uint32_t(buffer.size()) - 1;
  at = buffer.data();
  writer->AddRef();
  EXPECT_EQ(device.DumpStateJson(&remaining, remaining, &at, writer), MxModuleError(LnkErr::SizeWrong));
  EXPECT_EQ(writer->Release(), 0u);
}

}  // namespace

#include <unistd.h>

#include <filesystem>

#include "runtime/retained_state_file.h"

namespace {

// Across a restart through the runtime's retained file: the intact file gives the other
// device the state; a file cut anywhere, any altered byte, or the state of another table
// is refused and the device keeps the state it had.
TEST_F(RetainedStateTest, RetainedFileIsTakenWholeOrNotAtAll) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "dz-retained-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  MxOsControl::SetBootProjectPath(pattern.c_str());
  const char* path = "%MX_BOOTPRJPATH%/retained.dat";
  const fs::path file = fs::path(pattern) / "retained.dat";
  ASSERT_EQ(mxrt::SaveRetainedState(path, device), MX_OK);
  const auto state = Save(device);
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 32 + state.size());
  auto put = [&](const std::vector<uint8_t>& b) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  const auto before = Save(other);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    put(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    EXPECT_EQ(mxrt::LoadRetainedState(path, other), MX_E_DATA_INVALID) << cut;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto altered = bytes;
    altered[i] ^= 0x40;
    put(altered);
    const MxResult r = mxrt::LoadRetainedState(path, other);
    // The table digest names another table; any other byte fails the check.
    EXPECT_EQ(r, i >= 4 && i < 20 ? MxModuleError(LnkErr::Incompatible) : MX_E_DATA_INVALID) << i;
  }
  EXPECT_EQ(Compare(other, before, before.size()), MX_OK);
  // A device whose table changed meanwhile does not take it.
  symtest::MemoryDevice changed;
  Open(changed);
  auto table = symtest::SampleTable();
  table.Symbol("MAIN.added", "DINT", symtest::kByteGroup, 200, 4);
  const auto block = table.Download2(0, 16);
  client.LnkWriteReq(changed.OwnAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data());
  put(bytes);
  EXPECT_EQ(mxrt::LoadRetainedState(path, changed), MxModuleError(LnkErr::Incompatible));
  changed.MessagingClose();
  changed.ReleaseSymbolData();
  // The intact file: the other device now has the saved state.
  EXPECT_EQ(mxrt::LoadRetainedState(path, other), MX_OK);
  EXPECT_EQ(Compare(other, state, state.size()), MX_OK);
  MxOsControl::SetBootProjectPath("");
  fs::remove_all(pattern);
}

}  // namespace

namespace {

// A buffer that names a dynamic entry twice (in use and free, free twice, or as its own
// link) would leave the entry lists in circles: refused, nothing changes.
TEST_F(RetainedStateTest, EntriesNamedTwiceAreRefused) {
  const auto buffer = Save(device);
  const auto before = Save(other);
  // Offsets as the dump shows them: the entry at 12 (handle, ..., link at 56), the free
  // list count at 64 and its handles from 68.
  const uint32_t inUse = HopGetU32(buffer.data() + 12);
  struct Edit {
    size_t at;
    uint64_t value;
    int width;
  };
  const std::vector<Edit> edits = {
      {68, inUse, 4},                       // in use and free
      {72, HopGetU32(buffer.data() + 68), 4},  // free twice
      {56, inUse, 8},                       // its own link
      {16, 0, 4},                           // in use without a reference
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.at);
    auto changed = buffer;
    if (e.width == 4) HopPutU32(changed.data() + e.at, uint32_t(e.value));
    if (e.width == 8) HopPutU64(changed.data() + e.at, e.value);
    EXPECT_EQ(Load(other, changed, changed.size()), MxModuleError(LnkErr::DataInvalid));
    EXPECT_EQ(Compare(other, before, before.size()), MX_OK);
  }
}

}  // namespace
