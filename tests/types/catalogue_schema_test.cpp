// The committed structure catalogue against the standard OPC UA schema, and the
// generated code against the catalogue. The schema files are installed by
// scripts/setup.sh (tools/typegen/schema.py says where); without them (or without
// python3) the schema tests are skipped, or fail under DZ_REQUIRE_PEERS=1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "required_tool.h"

namespace {

namespace fs = std::filesystem;

std::string Typegen() { return std::string(DZ_SOURCE_DIR) + "/tools/typegen"; }

bool HaveSchemaFiles() { return std::system(("python3 " + Typegen() + "/schema.py missing >/dev/null 2>&1").c_str()) == 0; }

bool HavePython() { return std::system("python3 -c 'import xml.etree.ElementTree' >/dev/null 2>&1") == 0; }

int RunChecker(const std::string& catalogue) {
  const std::string cmd = "python3 " + Typegen() + "/check_catalogue.py --catalogue " + catalogue + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

class CatalogueSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePython()) DZ_SKIP_MISSING_TOOL() << "no python3";
    if (!HaveSchemaFiles()) DZ_SKIP_MISSING_TOOL() << "the OPC UA schema files are not installed (scripts/setup.sh)";
  }
};

TEST_F(CatalogueSchema, EveryClassAgreesWithTheStandard) { EXPECT_EQ(RunChecker(Typegen() + "/catalogue.json"), 0); }

// The checker itself must notice a changed id, a moved field, a wrong base and a service
// message as the older release has it.
TEST_F(CatalogueSchema, CheckerRejectsAlteredCatalogues) {
  std::ifstream in(Typegen() + "/catalogue.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  struct Change {
    const char* what;
    const char* from;
    const char* to;
  };
  const Change changes[] = {
      {"encoding id", "\"binaryId\": 631,", "\"binaryId\": 632,"},
      {"field name", "\"name\": \"MaxAge\"", "\"name\": \"MaximumAge\""},
      {"array flag", "\"name\": \"NodesToRead\",\n     \"type\": \"ReadValueId\",\n     \"typeId\": 626,\n     \"kind\": \"struct\",\n     \"array\": true",
       "\"name\": \"NodesToRead\",\n     \"type\": \"ReadValueId\",\n     \"typeId\": 626,\n     \"kind\": \"struct\",\n     \"array\": false"},
      {"base", "\"base\": \"EnumValueType\"", "\"base\": \"Node\""},
      // The service messages as the newer release changed them: a base made abstract, and
      // the NodeId moved from HistoryUpdateDetails into each of its subtypes.
      {"abstract service base", "\"binaryId\": 643,\n   \"base\": \"\",\n   \"abstract\": true",
       "\"binaryId\": 643,\n   \"base\": \"\",\n   \"abstract\": false"},
      {"moved NodeId",
       "\"binaryId\": 682,\n   \"base\": \"\",\n   \"abstract\": false,\n   \"fields\": [\n    {\n     \"name\": "
       "\"NodeId\",\n     \"type\": \"NodeId\",\n     \"typeId\": 17,\n     \"kind\": \"nodeid\",\n     \"array\": false\n    "
       "},\n",
       "\"binaryId\": 682,\n   \"base\": \"\",\n   \"abstract\": false,\n   \"fields\": [\n"},
  };
  const fs::path tmp = fs::temp_directory_path() / ("dz_catalogue_" + std::to_string(::getpid()) + ".json");
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    std::string altered = text;
    altered.replace(at, std::strlen(c.from), c.to);
    std::ofstream(tmp) << altered;
    EXPECT_NE(RunChecker(tmp.string()), 0);
  }
  fs::remove(tmp);
}

// The committed generated files are what the generator makes from the catalogue.
TEST(CatalogueGenerated, OutputIsUpToDate) {
  if (!HavePython()) DZ_SKIP_MISSING_TOOL() << "no python3";
  const std::string cmd = "sh " + Typegen() + "/check.sh >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "run tools/typegen/check.sh";
}

}  // namespace
