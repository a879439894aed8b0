// The PubSub configuration file of the default project is what its readable
// description says: our encoder makes the same bytes from projects/pubsub-loopback.json
// as the file projects/pubsub-loopback.uabin holds, so the two cannot drift apart
// (projects/make_pubsub_config.sh writes the file after the description changed).
#include <gtest/gtest.h>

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
  const std::string base = DZ_SOURCE_DIR "/projects/pubsub-loopback";
  std::string error;
  const std::vector<uint8_t> built = BuildConfigBlob(ReadText(base + ".json"), &error);
  ASSERT_FALSE(built.empty()) << error;
  std::ifstream in(base + ".uabin", std::ios::binary);
  const std::vector<uint8_t> stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(stored == built) << "projects/pubsub-loopback.uabin is not projects/pubsub-loopback.json encoded ("
                               << stored.size() << " bytes stored, " << built.size()
                               << " built): run projects/make_pubsub_config.sh";
}

}  // namespace
}  // namespace pstest
