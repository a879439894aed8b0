// Objects of every class created under a parent of the wrong kind. The interface ids a
// child asks its parent for are shared by kinds ({03130002} is the PubSub device's
// service interface and the I/O device's registry of cyclic interfaces), so a child
// that took one for the other would call through the wrong table; each refuses its
// start-up with a line instead.
#include <gtest/gtest.h>

#include "module/factory/module_class_factory.h"
#include "pubsub_fixture.h"
#include "table.h"
#include "tests/support/result_print.h"

using namespace pstest;

namespace {

// The module's own classes, created as the class factory creates them.
class ModuleClasses final : public IMxClassFactory {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }
  MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override {
    const MxClassEntry* table = ModuleClassTable();
    for (uint32_t i = 0; i < kModuleClassCount; ++i)
      if (table[i].classId == *classId) return table[i].creator(*classId, *iid, out);
    return MX_E_CLASS_NOT_SERVED;
  }
  MxResult NextClassId(uint32_t*, MxGuid*) override { return MX_S_NOTHING_DONE; }
  MxResult GetClassName(const MxGuid*, const char**) override { return MX_E_NOTIMPL; }
};

constexpr uint32_t kIoParent = 0x3000100;
constexpr uint32_t kClient = 0x3130100;
constexpr uint32_t kChild = 0x3130900;

class ParentKind : public PubSubDeviceTest {
 protected:
  void SetUp() override {
    PubSubDeviceTest::SetUp();
    // The real connection classes instead of the fixture's stand-ins, and every other class.
    for (uint32_t k : {0x0313008Du, 0x0313008Eu}) EXPECT_EQ(rt->Server().UnregisterClass(MxClsid(k)), MX_OK);
    const MxClassEntry* table = ModuleClassTable();
    // The classes the fixture registered already stay as they are.
    for (uint32_t i = 0; i < kModuleClassCount; ++i) {
      const MxResult r = rt->Server().RegisterClass(table[i].classId, &classes);
      EXPECT_TRUE(r == MX_OK || r == MxModuleError(LnkErr::AlreadyPresent)) << r.Word();
    }
    ASSERT_NE(rt->AddIoParent(kIoParent, kTaskId, 256, 256), nullptr);
  }
  void TearDown() override {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      EXPECT_EQ((*it)->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      (*it)->Release();
    }
    made.clear();
    PubSubDeviceTest::TearDown();
  }
  MxResult Make(uint32_t classId, const char* name, uint32_t parent, uint32_t id, uint32_t state) {
    IMxObject* o = nullptr;
    const MxResult r = rt->Server().CreateObject(MxClsid(classId), MxIids::Object, reinterpret_cast<void**>(&o), name,
                                                 parent, id, state);
    if (o != nullptr) made.push_back(o);
    return r;
  }
  ModuleClasses classes;
  std::vector<IMxObject*> made;
};

TEST_F(ParentKind, AChildUnderAParentOfTheWrongKindFailsItsStartUpWithALine) {
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  ASSERT_EQ(Make(0x03130080, "Client", kIoParent, kClient, kMxStatePreop), MX_OK);
  const std::map<std::string, uint32_t> parents = {
      {"io", kIoParent}, {"client", kClient}, {"device", kDeviceId}, {"task", kTaskId}, {"missing", 0x3999999},
      {"none", 0}};
  const std::map<std::string, uint32_t> states = {
      {"PREOP", kMxStatePreop}, {"SAFEOP", kMxStateSafeop}, {"OP", kMxStateOp}};
  for (const auto& row : dztest::LoadTable("parent_kinds.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    rt->Server().ClearLog();
    const size_t before = made.size();
    const MxResult r = Make(static_cast<uint32_t>(std::stoul(row[1], nullptr, 16)), "Child", parents.at(row[2]),
                            kChild, states.at(row[3]));
    EXPECT_EQ(r.Word(), static_cast<uint32_t>(dztest::Int(row[4])));
    std::vector<std::string> lines;
    for (const auto& e : rt->Server().LogEntries())
      if (e.text.find("'Child'") != std::string::npos && e.text.find("not started") != std::string::npos)
        lines.push_back(e.text);
    if (row[5].empty()) EXPECT_TRUE(lines.empty());
    else EXPECT_EQ(lines, std::vector<std::string>{row[5]});
    // A healthy child is walked down again before the next row takes its id.
    while (made.size() > before) {
      EXPECT_EQ(made.back()->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      made.back()->Release();
      made.pop_back();
    }
  }
}

}  // namespace
