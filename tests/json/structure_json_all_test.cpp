// Every structure class: a filled and a default instance write a JSON text that
// parses, alike as its own object and nested in the caller's; a failing writer
// stops it and the reference it was given comes back.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>
#include <set>
#include <string>

#include "../types/structures_gen_fill.h"
#include "module/base/mx_alloc.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "structure_json_support.h"
#include "tests/support/owned_structure.h"
#include "tests/support/result_print.h"

using dztest::kStructureClasses;
using dztest::kStructureClassInfoCount;
using dztest::RunFake;
using dztest::WriteDocument;

namespace {

using Owned = dztest::OwnedStructure;

dztest::JsonWriteCall CallOf(const OpcUaExtensionObject& s) {
  return [&s](IJsonSaxWriter* w, uint8_t* n) { return s.WriteJson(w, n); };
}

// Parses the text and checks that it is one object whose keys appear once each
// and are no more than the class has fields (a base part written twice, or a
// field written under two keys, shows here).
void ExpectObject(const std::string& text, uint32_t fieldCount) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  ASSERT_FALSE(d.HasParseError()) << text;
  ASSERT_TRUE(d.IsObject()) << text;
  std::set<std::string> keys;
  const rapidjson::Value& object = d;
  for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
    EXPECT_TRUE(keys.insert(m->name.GetString()).second) << "key twice: " << m->name.GetString();
  EXPECT_LE(keys.size(), fieldCount) << text;
}

}  // namespace

TEST(StructureJsonAllTest, EveryClassWritesParsableJsonOwnAndNested) {
  ASSERT_EQ(kStructureClassInfoCount, kOpcUaStructureClassCount);
  for (uint32_t i = 0; i < kStructureClassInfoCount; ++i) {
    const auto& info = kStructureClasses[i];
    SCOPED_TRACE(info.name);
    for (const bool filled : {false, true}) {
      Owned s(info.make());
      ASSERT_TRUE(s);
      if (filled) info.fill(s.get(), 7 + i);
      MxResult own = MX_E_FAIL;
      MxResult nested = MX_E_FAIL;
      const std::string a = WriteDocument(CallOf(*s), false, &own);
      const std::string b = WriteDocument(CallOf(*s), true, &nested);
      EXPECT_EQ(own, MX_OK);
      EXPECT_EQ(nested, MX_OK);
      ExpectObject(a, info.fieldCount);
      // Nested, the fields land in the caller's object: the same document.
      EXPECT_EQ(a, b);
      if (info.fieldCount == 0) {
        EXPECT_EQ(a, "{}");
      }
    }
  }
}

// The writer failing at its first or its last call: the failure comes back as the
// result, and the reference handed over is released exactly once.
TEST(StructureJsonAllTest, EveryClassPassesFirstAndLastFailureOn) {
  for (uint32_t i = 0; i < kStructureClassInfoCount; ++i) {
    const auto& info = kStructureClasses[i];
    SCOPED_TRACE(info.name);
    Owned s(info.make());
    info.fill(s.get(), 3 + i);
    const auto clean = RunFake(CallOf(*s), 0);
    ASSERT_EQ(clean.result, MX_OK);
    ASSERT_GE(clean.calls, 2);  // at least its own braces
    for (const int k : {1, clean.calls}) {
      SCOPED_TRACE(k);
      const auto run = RunFake(CallOf(*s), k);
      EXPECT_EQ(run.result, MX_E_FAIL) << run.trace;
      EXPECT_EQ(run.refs, 1);
      EXPECT_FALSE(run.overReleased);
    }
    // Nested with the first call failing.
    const auto nestedClean = RunFake(CallOf(*s), 0, true);
    const auto nestedRun = RunFake(CallOf(*s), 1, true);
    EXPECT_EQ(nestedRun.result, nestedClean.calls == 0 ? MX_OK : MX_E_FAIL) << nestedRun.trace;
    EXPECT_EQ(nestedRun.refs, 1);
  }
}

TEST(StructureJsonAllTest, NullWriterIsRefused) {
  for (uint32_t i = 0; i < kStructureClassInfoCount; ++i) {
    Owned s(kStructureClasses[i].make());
    uint8_t flag = 0;
    EXPECT_EQ(s->WriteJson(nullptr, &flag), MX_E_POINTER) << kStructureClasses[i].name;
  }
}

// The writers allocate nothing of the module's memory: keys are literals, numbers
// and short texts go to the writer directly.
TEST(StructureJsonAllTest, WritingAllocatesNothing) {
  for (uint32_t i = 0; i < kStructureClassInfoCount; ++i) {
    const auto& info = kStructureClasses[i];
    Owned s(info.make());
    info.fill(s.get(), 11 + i);
    const uint64_t before = MxOsControl::AllocationCount();
    const auto run = RunFake(CallOf(*s), 0);
    EXPECT_EQ(MxOsControl::AllocationCount(), before) << info.name;
    EXPECT_EQ(run.result, MX_OK);
  }
}

// A filled instance (every text set, every array and body present) writes each
// field of the catalogue under its standard name, in declaration order, base
// fields first; only the scalar members without a JSON form are missing.
TEST(StructureJsonAllTest, FilledInstanceWritesEveryCatalogueFieldInOrder) {
  std::ifstream in(std::string(DZ_TEST_DATA) + "/../../../tools/typegen/catalogue.json");
  ASSERT_TRUE(in) << "catalogue not found";
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document cat;
  cat.Parse(text.str().c_str());
  ASSERT_TRUE(cat.IsObject());
  std::map<std::string, std::vector<std::string>> expected;
  for (const auto& c : cat["classes"].GetArray()) {
    auto& keys = expected[c["name"].GetString()];
    for (const auto& f : c["fields"].GetArray()) {
      const std::string kind = f["kind"].GetString();
      const bool noForm = kind == "expandednodeid" || kind == "datavalue" || kind == "diagnosticinfo";
      if (!noForm || f["array"].GetBool()) keys.push_back(f["name"].GetString());
    }
  }
  for (uint32_t i = 0; i < kStructureClassInfoCount; ++i) {
    const auto& info = kStructureClasses[i];
    SCOPED_TRACE(info.name);
    Owned s(info.make());
    info.fill(s.get(), 21 + i);
    const std::string json = WriteDocument(CallOf(*s), false);
    rapidjson::Document d;
    d.Parse(json.c_str());
    ASSERT_TRUE(d.IsObject()) << json;
    std::vector<std::string> keys;
    const rapidjson::Value& object = d;
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) keys.push_back(m->name.GetString());
    ASSERT_EQ(expected.count(info.name), 1u);
    EXPECT_EQ(keys, expected[info.name]) << json;
  }
}
