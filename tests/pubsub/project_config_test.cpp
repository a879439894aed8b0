// The PubSub configuration file of the default project is what its readable
// description says: our encoder makes the same bytes from projects/pubsub-loopback.json
// as the file projects/pubsub-loopback.uabin holds, so the two cannot drift apart.
// With DZ_WRITE_PROJECT_CONFIG=1 in the environment it writes the file from the
// description instead (the way the file is made after the description changed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config_builder.h"

namespace pstest {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DefaultProjectConfiguration, FileIsItsDescriptionEncoded) {
  const std::string base = std::string(DZ_SOURCE_DIR) + "/projects/pubsub-loopback";
  std::string error;
  const std::vector<uint8_t> built = BuildConfigBlob(ReadText(base + ".json"), &error);
  ASSERT_FALSE(built.empty()) << error;
  if (const char* write = std::getenv("DZ_WRITE_PROJECT_CONFIG"); write != nullptr && std::string(write) == "1") {
    std::ofstream out(base + ".uabin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(built.data()), std::streamsize(built.size()));
    ASSERT_TRUE(out.good()) << "could not write " << base << ".uabin";
  }
  std::ifstream in(base + ".uabin", std::ios::binary);
  const std::vector<uint8_t> stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(stored == built) << "projects/pubsub-loopback.uabin is not projects/pubsub-loopback.json encoded ("
                               << stored.size() << " bytes stored, " << built.size() << " built)";
}

}  // namespace
}  // namespace pstest
