// The host program given damaged project files: each row of the table runs the real
// host binary on one file and must end with its error line and a failure exit, not
// with a signal, a hang or (in the sanitizer build, where CI runs it too) a report of
// a sanitizer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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
      const size_t stop = text.find_first_not_of("0123456789", end + 1);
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

// The placeholders of a project text:
//   @nest:N    N opening brackets            @nul      a NUL byte
//   @big       a file just above the largest PubSub configuration the host reads
//   @size:N    a file of N bytes             @empty    an empty file
//   @dir       a folder                      @fifo     a FIFO
//   @uabin     the default project's PubSub configuration
//   @params:N  N parameters ({"id": "0x1", "u8": 1}, ...)
std::string ExpandProject(const std::string& text, const fs::path& dir) {
  std::string t = Replace(text, "nest", [](const std::string& n) { return std::string(std::stoul(n), '['); });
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
  t = Replace(t, "uabin", [](const std::string&) {
    return (fs::path(DZ_SOURCE_DIR) / "projects/pubsub-loopback.uabin").string();
  });
  t = Replace(t, "params", [](const std::string& n) {
    std::string list;
    for (unsigned long i = 0; i < std::stoul(n); ++i) list += std::string(i != 0 ? ", " : "") + "{\"id\": \"0x1\", \"u8\": 1}";
    return list;
  });
  return t;
}

// "a ... b": each part found after the one before.
bool FoundInOrder(const std::string& output, const std::string& expect) {
  size_t at = 0;
  for (size_t start = 0; start <= expect.size();) {
    const size_t dots = expect.find(" ... ", start);
    const std::string part = expect.substr(start, dots == std::string::npos ? std::string::npos : dots - start);
    at = output.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
    if (dots == std::string::npos) break;
    start = dots + 5;
  }
  return true;
}

TEST(DamagedProject, EveryRowEndsWithItsErrorLineNeverACrashOrHang) {
  const fs::path dir = fs::path(DZ_BINARY_DIR) / "damaged_projects";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& row : dztest::LoadTable("damaged_projects.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    const fs::path rowDir = dir / row[0];
    fs::create_directories(rowDir);
    // The project file itself may be one of the placeholders' files.
    const std::string text = ExpandProject(row[2], rowDir);
    fs::path project = rowDir / "project.json";
    if (row[2] == "@dir" || row[2] == "@fifo" || row[2].rfind("@size:", 0) == 0) project = text;
    else std::ofstream(project, std::ios::binary) << text;
    const hosttest::HostRun run = hosttest::RunHost(project, dir / (row[0] + ".out"));
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0) << run.output;
    EXPECT_FALSE(run.SanitizerReport()) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(FoundInOrder(run.output, row[1])) << run.output;
  }
}

}  // namespace
