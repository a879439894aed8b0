// The host program given damaged or mistaken project files: each row of a table runs
// the real host binary on one file and must end as the row says, with its line, never
// with a signal, a hang or (in the sanitizer build, where CI runs it too) a report of a
// sanitizer. damaged_projects.txt: every row fails; mistaken_projects.txt: each row
// says whether the host fails or runs.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "data_stream_file.h"
#include "host_run.h"
#include "table.h"

namespace {

namespace fs = std::filesystem;

// Replaces every text between "@name" and the end of the placeholder (its ":argument"
// included) by what make gives for (name, argument).
std::string Replace(std::string text, const std::string& name,
                    const std::function<std::string(const std::string&)>& make) {
  const std::string key = "@" + name;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    size_t end = at + key.size();
    std::string argument;
    if (end < text.size() && text[end] == ':') {
      const size_t stop = text.find_first_of("\" ,]}\n", end + 1);
      argument = text.substr(end + 1, stop - end - 1);
      end = stop == std::string::npos ? text.size() : stop;
    }
    const std::string with = make(argument);
    text.replace(at, end - at, with);
    at += with.size();
  }
  return text;
}

// A sparse file of the given size in dir; its path.
std::string SparseFile(const fs::path& dir, uintmax_t size) {
  const fs::path file = dir / ("sparse-" + std::to_string(size));
  std::ofstream{file};
  fs::resize_file(file, size);
  return file.string();
}

// The default project's PubSub configuration changed as arg says: "cut:N" its first N
// bytes, "grow:N" N zero bytes behind it, "byte:AT=HH" the byte at offset AT set to HH,
// "text:FROM=HEX" the first FROM replaced by the bytes HEX (of the same length, so that
// no length around it changes); no argument: the file as it is.
std::string ChangedConfiguration(const std::string& arg, const fs::path& dir) {
  const fs::path original = fs::path(DZ_SOURCE_DIR) / "projects/pubsub-loopback.uabin";
  if (arg.empty()) return original.string();
  std::ifstream in(original, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t colon = arg.find(':'), equals = arg.find('=');
  const std::string how = arg.substr(0, colon), what = arg.substr(colon + 1, equals - colon - 1);
  const std::vector<uint8_t> with =
      equals == std::string::npos ? std::vector<uint8_t>{} : dztest::Hex(arg.substr(equals + 1));
  if (how == "cut") bytes.resize(std::stoul(what));
  if (how == "grow") bytes.append(std::stoul(what), '\0');
  if (how == "byte") bytes.at(std::stoul(what)) = static_cast<char>(with.at(0));
  if (how == "text") {
    const size_t at = bytes.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    EXPECT_EQ(with.size(), what.size()) << arg;
    if (at != std::string::npos) bytes.replace(at, what.size(), std::string(with.begin(), with.end()));
  }
  const fs::path changed = dir / "changed.uabin";
  std::ofstream(changed, std::ios::binary) << bytes;
  return changed.string();
}

// "@stream:NAME=HEX": the row's boot project folder holding the data stream file NAME
// with the stream bytes HEX, sealed as earlier writers did (no label); its path.
std::string BootFolderWithStream(const std::string& arg, const fs::path& dir) {
  const fs::path boot = dir / "boot";
  fs::create_directories(boot);
  const size_t equals = arg.find('=');
  const std::vector<uint8_t> file = dztest::SealedStream(dztest::Hex(arg.substr(equals + 1)));
  std::ofstream(boot / arg.substr(0, equals), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return boot.string();
}

// The row's members into the fixture's: an array that both hold gets the row's
// elements after its own, an object that both hold the row's members by the same rules,
// any other member of the row's is added or replaces the fixture's.
void MergeMembers(rapidjson::Value& into, const rapidjson::Value& from, rapidjson::Document::AllocatorType& alloc) {
  for (const auto& m : from.GetObject()) {
    if (!into.HasMember(m.name)) {
      into.AddMember(rapidjson::Value(m.name, alloc), rapidjson::Value(m.value, alloc), alloc);
      continue;
    }
    rapidjson::Value& have = into[m.name];
    if (have.IsArray() && m.value.IsArray()) {
      for (const auto& e : m.value.GetArray()) have.PushBack(rapidjson::Value(e, alloc), alloc);
    } else if (have.IsObject() && m.value.IsObject()) {
      MergeMembers(have, m.value, alloc);
    } else {
      have.CopyFrom(m.value, alloc);
    }
  }
}

// "@with:FIXTURE {members}": the project fixture FIXTURE (a file beside the tables)
// with the row's members (MergeMembers).
std::string WithFixture(const std::string& text) {
  if (text.rfind("@with:", 0) != 0) return text;
  const size_t space = text.find(' ');
  std::ifstream in(std::string(DZ_TEST_DATA) + "/" + text.substr(6, space - 6));
  std::stringstream fixture;
  fixture << in.rdbuf();
  rapidjson::Document project, row;
  project.Parse(fixture.str().c_str());
  row.Parse(text.substr(space + 1).c_str());
  EXPECT_TRUE(project.IsObject() && row.IsObject()) << text;
  if (!project.IsObject() || !row.IsObject()) return text;
  MergeMembers(project, row, project.GetAllocator());
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  project.Accept(writer);
  return out.GetString();
}

// The placeholders of a project text:
//   @nest:N    N opening brackets            @nul      a NUL byte
//   @big       a file just above the largest PubSub configuration the host reads
//   @size:N    a file of N bytes             @empty    an empty file
//   @dir       a folder                      @fifo     a FIFO
//   @uabin     the default project's PubSub configuration (@uabin:cut:N and the
//              other changes of ChangedConfiguration: a changed copy)
//   @params:N  N parameters ({"id": "0x1", "u8": 1}, ...)
//   @chars:N   N characters "x"
//   @keyfile:HEX  a key file holding the hex text HEX and a line end
//   @stream:NAME=HEX  a boot project folder with one data stream file
//   @with:FIXTURE {...}  a project fixture's members and the row's (at the start only)
std::string ExpandProject(const std::string& text, const fs::path& dir) {
  std::string t =
      Replace(WithFixture(text), "nest", [](const std::string& n) { return std::string(std::stoul(n), '['); });
  t = Replace(t, "nul", [](const std::string&) { return std::string(1, '\0'); });
  t = Replace(t, "big", [&](const std::string&) { return SparseFile(dir, (16u << 20) + 1); });
  t = Replace(t, "size", [&](const std::string& n) { return SparseFile(dir, std::stoull(n)); });
  t = Replace(t, "empty", [&](const std::string&) { return SparseFile(dir, 0); });
  t = Replace(t, "dir", [&](const std::string&) { return dir.string(); });
  t = Replace(t, "fifo", [&](const std::string&) {
    const fs::path fifo = dir / "fifo";
    mkfifo(fifo.c_str(), 0600);
    return fifo.string();
  });
  // A path object, not string + literal: GCC 12's -Warray-bounds misreads the inlined
  // concatenation for some lengths of the checkout's path.
  t = Replace(t, "uabin", [&](const std::string& arg) { return ChangedConfiguration(arg, dir); });
  t = Replace(t, "stream", [&](const std::string& arg) { return BootFolderWithStream(arg, dir); });
  t = Replace(t, "chars", [](const std::string& n) { return std::string(std::stoul(n), 'x'); });
  t = Replace(t, "keyfile", [&](const std::string& hex) {
    const fs::path key = dir / "key.hex";
    std::ofstream(key) << hex << "\n";
    return key.string();
  });
  t = Replace(t, "params", [](const std::string& n) {
    std::string list;
    for (unsigned long i = 0; i < std::stoul(n); ++i) list += std::string(i != 0 ? ", " : "") + "{\"id\": \"0x1\", \"u8\": 1}";
    return list;
  });
  return t;
}

// "a ... b": each part found after the one before; a part "!c": c found nowhere.
bool FoundInOrder(const std::string& output, const std::string& expect) {
  size_t at = 0;
  for (size_t start = 0; start <= expect.size();) {
    const size_t dots = expect.find(" ... ", start);
    const std::string part = expect.substr(start, dots == std::string::npos ? std::string::npos : dots - start);
    if (!part.empty() && part[0] == '!') {
      if (output.find(part.substr(1)) != std::string::npos) return false;
    } else {
      at = output.find(part, at);
      if (at == std::string::npos) return false;
      at += part.size();
    }
    if (dots == std::string::npos) break;
    start = dots + 5;
  }
  return true;
}

// Runs the host on the row's project in dir/<name> and checks how it ends: its exit
// code, and the expected lines in its output.
void RunRow(const fs::path& dir, const std::string& name, const std::string& projectText, const std::string& expect,
            int exitCode, const char* cycles) {
  const fs::path rowDir = dir / name;
  fs::create_directories(rowDir);
  // The project file itself may be one of the placeholders' files.
  const std::string text = ExpandProject(projectText, rowDir);
  fs::path project = rowDir / "project.json";
  if (projectText == "@dir" || projectText == "@fifo" || projectText.rfind("@size:", 0) == 0)
    project = text;
  else
    std::ofstream(project, std::ios::binary) << text;
  const hosttest::HostRun run = hosttest::RunHost(project, dir / (name + ".out"), cycles);
  EXPECT_FALSE(run.hung);
  EXPECT_EQ(run.signal, 0) << run.output;
  EXPECT_FALSE(run.SanitizerReport()) << run.output;
  EXPECT_EQ(run.exitCode, exitCode) << run.output;
  EXPECT_TRUE(FoundInOrder(run.output, expect)) << run.output;
}

fs::path FreshDir(const char* name) {
  const fs::path dir = fs::path(DZ_BINARY_DIR) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(DamagedProject, EveryRowEndsWithItsErrorLineNeverACrashOrHang) {
  const fs::path dir = FreshDir("damaged_projects");
  for (const auto& row : dztest::LoadTable("damaged_projects.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    RunRow(dir, row[0], row[2], row[1], 1, "2");
  }
}

// Mistakes the host or the module used to pass over (a misspelt member, a value its
// type cannot hold, a parameter block a byte off, a damaged PubSub configuration, a
// saved file without its label) and the refusals that said only a result code.
TEST(MistakenProject, EveryRowEndsAsItsOutcomeSaysWithItsLine) {
  const fs::path dir = FreshDir("mistaken_projects");
  for (const auto& row : dztest::LoadTable("mistaken_projects.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    ASSERT_TRUE(row[1] == "fails" || row[1] == "runs") << row[1];
    // Cycles enough for the PubSub device to answer its configuration and for the
    // demo symbols (cycle 4) to bring the saved state back.
    RunRow(dir, row[0], row[3], row[2], row[1] == "fails" ? 1 : 0, "20");
  }
}

}  // namespace
