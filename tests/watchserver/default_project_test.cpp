// The symbol table of the default project (projects/default.json, "demoSymbols") is the
// download block of the description below; DZ_PRINT_DEMO_SYMBOLS=1 prints its hex.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <rapidjson/document.h>

#include "lnk_table_builder.h"
#include "table.h"

namespace {

dztest::LnkTableBuilder DemoTable() {
  dztest::LnkTableBuilder t;
  t.Symbol("Demo.Status", "UINT", 0xF020, 0, 2).Comment("status word of the client device");
  t.Symbol("Demo.Control", "UINT", 0xF030, 0, 2).Comment("control word of the client device");
  // Persistent: it counts the starts of the project across restarts of the host.
  t.Symbol("Demo.Spare", "DINT", 0xF030, 12, 4).Comment("a spare word of the output area").Flags(0x1);
  return t;
}

TEST(DefaultProject, DemoSymbolTableIsTheDescribedOne) {
  const std::string hex = dztest::ToHex(DemoTable().Download2());
  if (std::getenv("DZ_PRINT_DEMO_SYMBOLS") != nullptr) std::printf("%s\n", hex.c_str());
  std::ifstream in(DZ_SOURCE_DIR "/projects/default.json");
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  ASSERT_TRUE(doc.IsObject());
  ASSERT_TRUE(doc.HasMember("demoSymbols"));
  EXPECT_EQ(std::string(doc["demoSymbols"]["download"].GetString()), hex);
}

}  // namespace
