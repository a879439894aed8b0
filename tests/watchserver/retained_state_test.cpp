// Retained state: dynamic symbols and notification clients saved from one device,
// compared, and loaded into another device with the same table; buffers cut at every
// length change nothing.
#include <gtest/gtest.h>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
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
      EXPECT_EQ(
          client.LnkWriteReq(d->OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
          MX_OK);
      ASSERT_EQ(client.events.back().result, 0u);
      ASSERT_EQ(d->InitNotificationContexts(100000, 1), LnkErr::None);
    }
    // A dynamic handle and watches of two modes (one with compare data).
    auto ev = Request("RW", LnkGroup::HandleByName, 0, 4, Text("MAIN.point.y"));
    ASSERT_EQ(ev.result, 0u);
    dynHandle = HopGetU32(ev.data.data());
    ASSERT_NE(dynHandle & kLnkHandleDynamic, 0u);
    uint32_t h = 0;
    ASSERT_EQ(device.AddNotification(client.OwnRoutingAddress(), 1, 0xF005, HandleOf("MAIN.counter"), Attrib(4, 3), &h, 0), LnkErr::None);
    ASSERT_EQ(device.AddNotification(client.OwnRoutingAddress(), 1, 0xF005, HandleOf("MAIN.speed"), Attrib(2, 4), &h, 0), LnkErr::None);
  }
  void TearDown() override {
    MxIgnore(device.DropAllClients(), "teardown");
    MxIgnore(other.DropAllClients(), "teardown");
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
  EXPECT_EQ(other.FindWatchClient(1, client.OwnRoutingAddress())->WatchCount(), 2);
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
  EXPECT_EQ(writer->Reset(), MX_OK);
  remaining = uint32_t(buffer.size()) - 1;
  at = buffer.data();
  writer->AddRef();
  EXPECT_EQ(device.DumpStateJson(&remaining, remaining, &at, writer), MxModuleError(LnkErr::SizeWrong));
  EXPECT_EQ(writer->Release(), 0u);
}

}  // namespace

#include <unistd.h>

#include <filesystem>

#include "data_stream_file.h"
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
  // The stream's bytes; each case is written back with an intact stream trailer, so
  // that the retained file's own checks are what refuses it.
  const std::vector<uint8_t> bytes =
      dztest::StreamBytes(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_EQ(bytes.size(), 32 + state.size());
  auto put = [&](const std::vector<uint8_t>& raw) {
    const auto b = dztest::SealedStream(raw);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  const auto before = Save(other);
  // Each refusal is said once, with its reason.
  auto refusals = [&]() {
    std::vector<std::string> out;
    for (const auto& e : server.LogEntries())
      if (e.text.rfind("Retained state file ", 0) == 0) out.push_back(e.text);
    server.ClearLog();
    return out;
  };
  const std::string named = std::string("Retained state file ") + path + " refused: ";
  server.ClearLog();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    put(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    EXPECT_EQ(mxrt::LoadRetainedState(path, other, &server), MX_E_DATA_INVALID) << cut;
    const std::string why = cut < 32 ? "it ends inside its header." : "its state length does not match its size.";
    EXPECT_EQ(refusals(), std::vector<std::string>{named + why}) << cut;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto altered = bytes;
    altered[i] ^= 0x40;
    put(altered);
    const MxResult r = mxrt::LoadRetainedState(path, other, &server);
    // The table digest names another table; any other byte fails the check.
    EXPECT_EQ(r, i >= 4 && i < 20 ? MxModuleError(LnkErr::Incompatible) : MX_E_DATA_INVALID) << i;
    const std::string why = i < 4    ? "it is not a retained state file."
                            : i < 20 ? "it holds the state of another symbol table."
                            : i < 24 ? "its state length does not match its size."
                                     : "its check does not match its bytes.";
    EXPECT_EQ(refusals(), std::vector<std::string>{named + why}) << i;
  }
  EXPECT_EQ(Compare(other, before, before.size()), MX_OK);
  // A device whose table changed meanwhile does not take it.
  symtest::MemoryDevice changed;
  Open(changed);
  auto table = symtest::SampleTable();
  table.Symbol("MAIN.added", "DINT", symtest::kByteGroup, 200, 4);
  const auto block = table.Download2(0, 16);
  EXPECT_EQ(
      client.LnkWriteReq(changed.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
      MX_OK);
  put(bytes);
  EXPECT_EQ(mxrt::LoadRetainedState(path, changed, &server), MxModuleError(LnkErr::Incompatible));
  EXPECT_EQ(refusals(), std::vector<std::string>{named + "it holds the state of another symbol table."});
  changed.MessagingClose();
  changed.ReleaseSymbolData();
  // A whole file whose state the device does not take up to its last byte.
  uint8_t digest[16];
  ASSERT_EQ(other.GetStateDigest(digest), MX_OK);
  auto longer = state;
  longer.push_back(0);
  ASSERT_EQ(mxrt::WriteRetainedFile(path, digest, longer), MX_OK);
  EXPECT_EQ(mxrt::LoadRetainedState(path, other, &server), MX_E_DATA_INVALID);
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", MX_E_DATA_INVALID.Word());
  EXPECT_EQ(refusals(), std::vector<std::string>{named + "the device did not take its state (" + code + ")."});
  // The intact file: the other device now has the saved state.
  put(bytes);
  EXPECT_EQ(mxrt::LoadRetainedState(path, other), MX_OK);
  EXPECT_EQ(Compare(other, state, state.size()), MX_OK);
  MxOsControl::SetBootProjectPath("");
  fs::remove_all(pattern);
}

// A file that holds a good state with bytes behind it (its own checks intact) is not
// this state: refused, and the device keeps its dynamic symbols and clients as they were.
TEST_F(RetainedStateTest, AStateWithBytesLeftOverIsRefusedAndChangesNothing) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "dz-retained-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  MxOsControl::SetBootProjectPath(pattern.c_str());
  const char* path = "%MX_BOOTPRJPATH%/retained.dat";
  uint8_t digest[16];
  ASSERT_EQ(device.GetStateDigest(digest), MX_OK);
  const auto before = Save(other);
  const auto state = Save(device);
  ASSERT_NE(Compare(other, state, state.size()), MX_OK);
  for (const std::vector<uint8_t>& extra : {std::vector<uint8_t>{0}, std::vector<uint8_t>{1, 2, 3, 4, 5}}) {
    auto longer = state;
    longer.insert(longer.end(), extra.begin(), extra.end());
    ASSERT_EQ(mxrt::WriteRetainedFile(path, digest, longer), MX_OK);
    EXPECT_EQ(mxrt::LoadRetainedState(path, other), MX_E_DATA_INVALID) << extra.size();
    EXPECT_EQ(Compare(other, before, before.size()), MX_OK) << extra.size();
  }
  // The same state without the extra bytes is taken.
  ASSERT_EQ(mxrt::WriteRetainedFile(path, digest, state), MX_OK);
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
  // Offsets as the dump shows them: the entry at 12 (handle, ..., link at 56, its path
  // length at 72 and text from 76), then the free list count and its handles.
  const uint32_t inUse = HopGetU32(buffer.data() + 12);
  const size_t freeAt = 80 + HopGetU32(buffer.data() + 72);
  struct Edit {
    size_t at;
    uint64_t value;
    int width;
  };
  const std::vector<Edit> edits = {
      {freeAt, inUse, 4},                                  // in use and free
      {freeAt + 4, HopGetU32(buffer.data() + freeAt), 4},  // free twice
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

namespace {

// A saved entry is checked whole before anything is loaded: flags that no resolved
// entry carries, a kept entry that still names a symbol or path, a path whose length
// is not the entry's name length, more links than a path can have.
TEST_F(RetainedStateTest, MalformedEntriesAreRefusedBeforeAnythingLoads) {
  const auto buffer = Save(device);
  const auto before = Save(other);
  // The entry at 12: symbol at 40, link at 56, flags at 64, link count at 68, path
  // length at 72 (its name length at 36).
  ASSERT_EQ(HopGetU32(buffer.data() + 72), HopGetU32(buffer.data() + 36));
  struct Edit {
    size_t at;
    uint64_t value;
    int width;
    const char* what;
  };
  const std::vector<Edit> edits = {
      {64, LnkDynFlag::Reserved, 4, "a reservation"},
      {64, LnkDynFlag::Removed, 4, "kept, yet with a symbol and a path"},
      {64, LnkDynFlag::Removed | LnkDynFlag::Orphan, 4, "removed and orphaned at once"},
      {40, ~0ull, 8, "a symbol's entry without symbol"},
      {68, 9, 4, "more links than a path has"},
      {72, 11, 4, "a path shorter than its name length"},
      {72, 513, 4, "a path past the longest path"},
      {36, 0, 4, "no name length"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    auto changed = buffer;
    if (e.width == 4) HopPutU32(changed.data() + e.at, uint32_t(e.value));
    if (e.width == 8) HopPutU64(changed.data() + e.at, e.value);
    EXPECT_NE(Load(other, changed, changed.size()), MX_OK);
    EXPECT_EQ(Compare(other, before, before.size()), MX_OK);
  }
  // A well-formed path that names nothing in this table: the handle is kept as removed
  // (answers 0x710) under its number until it is released.
  auto renamed = buffer;
  ASSERT_EQ(renamed[76 + 11], 'y');
  renamed[76 + 11] = 'q';
  ASSERT_EQ(Load(other, renamed, renamed.size()), MX_OK);
  uint8_t value[2] = {};
  uint32_t length = 2;
  EXPECT_EQ(other.ReadSymbolValue(0xF005, dynHandle, &length, value), MxModuleError(LnkErr::SymbolNotFound));
  EXPECT_EQ(other.ReleaseHandle(dynHandle), LnkErr::None);
  EXPECT_NE(other.ReleaseHandle(dynHandle), LnkErr::None);
}

}  // namespace

#include "runtime/method_caller.h"
#include "tests/support/result_print.h"

namespace {

class PointerDevice : public symtest::MemoryDevice {
 public:
  bool CheckPointerTarget(const uint8_t* address, uint64_t size) override {
    return address >= memory && size <= symtest::kMemorySize &&
           uint64_t(address - memory) <= symtest::kMemorySize - size;
  }
};

// The sample table with a pointer to an array of any size (its length beside it),
// and in its first form a symbol that the second drops and one whose member grows.
dztest::LnkTableBuilder KindsTable(bool first) {
  auto t = symtest::SampleTable();
  t.Array("ARR_ANY", "INT", 0, {{0, 0}});
  t.Type("POINTER TO ARR_ANY", 8);
  t.Struct("ST_Buf", 16)
      .Member("n", "UDINT", 0, 4)
      .Member("p", "POINTER TO ARR_ANY", 8, 8, 0x100000)
      .MemberAttribute("MxArrayLengthIs", "n");
  dztest::LnkMethodDef start;
  start.name = "Start";
  start.returnType = "BOOL";
  start.returnSize = 1;
  start.slot = 3;
  start.params.push_back({"speed", "INT", 2, 1, 0});
  t.Struct("FB_Drive", 16).Member("x", "DINT", 0, 4).Member("rpm", "INT", 4, 2).PropertyItem("Speed", "INT", 2, 4, -1).Method(start);
  t.Symbol("MAIN.drive", "FB_Drive", symtest::kByteGroup, 184, 16);
  t.Struct("ST_Grow", 8).Member("y", first ? "INT" : "DINT", 4, first ? 2 : 4);
  t.Symbol("MAIN.buf", "ST_Buf", symtest::kByteGroup, 152, 16);
  t.Symbol("MAIN.grow", "ST_Grow", symtest::kByteGroup, 176, 8);
  if (first) t.Symbol("MAIN.old", "ST_Point", symtest::kByteGroup, 168, 8);
  return t;
}

// Every kind of dynamic entry across a save into one device and a load into another
// that has the same tables: properties read through their getter, methods are called,
// any-size elements are bounded by the lengths in the loaded device's memory, and the
// entries an online change kept answer their error; every handle is released once.
class RetainedEntryKinds : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    for (auto* d : {&from, &to}) Open(*d);
    Open(client);
    server.SetServiceInterface(MxIids::MethodCaller, &caller);
    for (PointerDevice* d : {&from, &to}) {
      const std::string name = d == &from ? "from" : "to";
      std::vector<mxrt::MethodFn> motor(6);  // FB_Drive: Start at 3, the getter at 4
      motor[3] = [this, name](void*, MxMethodCall& c) {
        calls += "Start@" + name + "(" + std::to_string(int16_t(c.words[0])) + ")";
        c.returnWord = 1;
        return MX_OK;
      };
      motor[4] = [this, name](void* o, MxMethodCall& c) {
        calls += "getSpeed@" + name;
        uint16_t v;
        std::memcpy(&v, static_cast<uint8_t*>(o) + 4, 2);
        c.returnWord = v;
        return MX_OK;
      };
      caller.RegisterObject(d->memory + 184, motor);
    }
  }
  void TearDown() override {
    server.SetServiceInterface(MxIids::MethodCaller, nullptr);
    for (auto* d : {&from, &to}) {
      MxIgnore(d->DropAllClients(), "teardown");
      d->MessagingClose();
      d->ReleaseSymbolData();
    }
    client.MessagingClose();
    MessagingTest::TearDown();
  }
  msgtest::Event Send(PointerDevice& d, const std::string& command, uint32_t group, uint32_t offset,
                      uint32_t readLength, const std::vector<uint8_t>& data) {
    client.events.clear();
    const uint32_t n = uint32_t(data.size());
    if (command == "R") {
      EXPECT_EQ(client.LnkReadReq(d.OwnRoutingAddress(), 7, group, offset, readLength), MX_OK);
    }
    if (command == "W") {
      EXPECT_EQ(client.LnkWriteReq(d.OwnRoutingAddress(), 7, group, offset, n, data.data()), MX_OK);
    }
    if (command == "RW") {
      EXPECT_EQ(client.LnkReadWriteReq(d.OwnRoutingAddress(), 7, group, offset, readLength, n, data.data()), MX_OK);
    }
    EXPECT_EQ(client.events.size(), 1u);
    return client.events.empty() ? msgtest::Event{} : client.events.back();
  }
  void Download(bool first) {
    // The second form is installed as an online change (flag 1).
    const auto block = KindsTable(first).Download2(first ? 0 : 1, 16);
    for (auto* d : {&from, &to}) ASSERT_EQ(Send(*d, "W", LnkGroup::SymbolDownload2, 0, 0, block).result, 0u);
  }

  msgtest::RecordingDevice client;
  PointerDevice from, to;
  mxrt::CMethodCaller caller;
  std::string calls;
};

TEST_F(RetainedEntryKinds, EveryKindOfEntryServesAfterALoadIntoAnotherDevice) {
  struct Kind {
    const char* path;
    const char* command;
    std::vector<uint8_t> write;
    uint32_t readLength;
    uint32_t result;
    std::vector<uint8_t> answer;
    const char* calls;
    bool beforeChange = false;
  };
  const std::vector<Kind> kinds = {
      {"MAIN.drive.Speed", "R", {}, 2, 0, {0x0D, 0x00}, "getSpeed@to"},
      {"MAIN.drive#Start", "RW", {0x05, 0x00}, 1, 0, {0x01}, "Start@to(5)"},
      {"MAIN.buf.p^[1]", "R", {}, 2, 0, {0x22, 0x11}, ""},
      {"MAIN.buf.p^[3]", "R", {}, 2, 0x706, {}, ""},  // past the 3 elements `to` holds
      {"MAIN.old.y", "R", {}, 2, 0x710, {}, "", true},      // dropped by the online change
      {"MAIN.grow.y", "R", {}, 2, 0x722, {}, "", true},     // changed form in the online change
      // A path whose text is not written the way it was given cannot be resolved again:
      // saved as orphaned rather than refusing the whole state.
      {"MAIN.grid[0, 1]", "R", {}, 4, 0x722, {}, ""},
  };
  // Handles of the entries that the online change keeps are taken before it, the others after.
  // `to` holds the same handles over the change (the pools of a table that an online
  // change installs are sized by the handles in use), then gives them back.
  std::vector<uint32_t> handles(kinds.size()), held;
  auto take = [&](bool kept) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i].beforeChange != kept) continue;
      std::vector<uint8_t> name(kinds[i].path, kinds[i].path + std::strlen(kinds[i].path));
      const auto e = Send(from, "RW", LnkGroup::HandleByName, 0, 4, name);
      ASSERT_EQ(e.result, 0u) << kinds[i].path;
      handles[i] = HopGetU32(e.data.data());
      if (kept) held.push_back(HopGetU32(Send(to, "RW", LnkGroup::HandleByName, 0, 4, name).data.data()));
    }
  };
  Download(true);
  take(true);
  Download(false);
  for (uint32_t h : held) EXPECT_EQ(to.ReleaseHandle(h), LnkErr::None);
  take(false);
  // Memory of `to` only: the speed word of the drive, 3 elements at 200 behind MAIN.buf.p.
  to.memory[184 + 4] = 0x0D;
  HopPutU32(to.memory + 152, 3);
  uint8_t* elements = to.memory + 200;
  std::memcpy(to.memory + 160, &elements, 8);
  HopPutU16(to.memory + 202, 0x1122);

  uint32_t size = 0;
  ASSERT_EQ(from.GetStateSize(&size), MX_OK);
  std::vector<uint8_t> state(size);
  uint32_t remaining = size;
  uint8_t* at = state.data();
  ASSERT_EQ(from.SaveState(&remaining, &at), MX_OK);
  remaining = size;
  const uint8_t* in = state.data();
  ASSERT_EQ(to.LoadState(&remaining, &in), MX_OK);
  remaining = size;
  in = state.data();
  EXPECT_EQ(to.CompareState(&remaining, &in), MX_OK);

  for (size_t i = 0; i < kinds.size(); ++i) {
    const Kind& k = kinds[i];
    SCOPED_TRACE(k.path);
    calls.clear();
    const auto e = Send(to, k.command, LnkGroup::ValueByHandle, handles[i], k.readLength, k.write);
    EXPECT_EQ(e.result, k.result);
    if (k.result == 0) {
      EXPECT_EQ(e.data, k.answer);
    }
    EXPECT_EQ(calls, k.calls);
    uint8_t release[4];
    HopPutU32(release, handles[i]);
    EXPECT_EQ(Send(to, "W", LnkGroup::ReleaseHandle, 0, 0, {release, release + 4}).result, 0u);
    EXPECT_NE(Send(to, "W", LnkGroup::ReleaseHandle, 0, 0, {release, release + 4}).result, 0u);
  }
}

}  // namespace
