// Every structure class as another OPC UA stack reads it: the filled value of each
// class is encoded here and decoded and encoded again by node-opcua, which must
// give the same bytes. Skipped when node or node-opcua is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "tests/support/owned_structure.h"
#include "required_tool.h"
#include "structures_gen_fill.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;


std::string NodeModules() { return std::string(DZ_SOURCE_DIR) + "/tools/node/node_modules"; }

TEST(StructureInterop, NodeOpcuaReadsEveryClassAsWritten) {
  if (!fs::exists(NodeModules() + "/node-opcua-types")) DZ_SKIP_MISSING_TOOL() << "node-opcua not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) DZ_SKIP_MISSING_TOOL() << "no node";

  const fs::path input = fs::temp_directory_path() / ("dz_structures_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(input);
    for (uint32_t i = 0; i < dztest::kStructureClassInfoCount; ++i) {
      const auto& info = dztest::kStructureClasses[i];
      dztest::OwnedStructure v(info.make());
      info.fill(v.get(), 21 + i);
      uint32_t size = 0;
      ASSERT_EQ(v->Encode(nullptr, &size, kOpcUaMeasureUnbounded), MX_OK) << info.name;
      std::vector<uint8_t> bytes(size);
      uint32_t offset = 0;
      ASSERT_EQ(v->Encode(bytes.data(), &offset, size), MX_OK) << info.name;
      std::string hex = dztest::ToHex(bytes);
      hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
      out << info.name << ' ' << hex << '\n';
    }
  }
  const fs::path report = input.string() + ".out";
  const std::string cmd = "node " + std::string(DZ_TEST_DATA) + "/structures_node_check.js " + NodeModules() + " " +
                          input.string() + " >" + report.string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << text;
  // node-opcua knows neither the address-space Node structures nor DecimalDataType.
  EXPECT_NE(text.find("unknown to node-opcua 13:"), std::string::npos) << text;
  fs::remove(input);
  fs::remove(report);
}

}  // namespace
