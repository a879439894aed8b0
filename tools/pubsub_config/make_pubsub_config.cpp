// Writes a PubSub configuration file (UABinaryFileDataType) from its readable description,
// with the encoder the tests use (tests/pubsub/config_builder.cpp):
//   make_pubsub_config <description.json> <file.uabin>
// projects/make_pubsub_config.sh runs it for the default project.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_builder.h"

namespace {

constexpr off_t kMaxDescriptionBytes = 1 << 20;

bool ReadDescription(const char* path, std::string* text, std::string* error) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return *error = "not a regular file", false;
  if (st.st_size > kMaxDescriptionBytes) return *error = "larger than 1 MiB", false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (!in) return *error = "cannot be read", false;
  *text = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_pubsub_config <description.json> <file.uabin>\n");
    return 2;
  }
  std::string text, error;
  if (!ReadDescription(argv[1], &text, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const std::vector<uint8_t> blob = pstest::BuildConfigBlob(text, &error);
  if (blob.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  // Written beside the file and renamed over it: a failed write leaves the old file.
  const std::string temporary = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      std::fprintf(stderr, "%s: cannot be written\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) {
    std::remove(temporary.c_str());
    std::fprintf(stderr, "%s: cannot be replaced\n", argv[2]);
    return 1;
  }
  std::printf("%s: %zu bytes from %s\n", argv[2], blob.size(), argv[1]);
  return 0;
}
