// Module entry, control object and class factory against the object server stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module/base/module_globals.h"
#include "module/factory/module_ctrl.h"
#include "module/factory/module_runtime.h"
#include "os/mx_os_control.h"
#include "runtime/object_server.h"
#include "runtime/system_services.h"
#include "tests/support/result_print.h"
#include "tests/support/runtime_stand_in_probe.h"

namespace {

// The least router the factory needs: an object with a command-block allocator.
class FakeRouter final : public IMxRouter, public IMxCmdAllocator {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // Clears *out first, so a refused interface always leaves null behind. Router and Base both give
  // the IMxRouter view, and CmdAllocator5 gives the allocator view. No reference is taken, which
  // matches the fixed counts above.
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    *out = nullptr;
    if (iid == MxIids::Router || iid == MxIids::Base) *out = static_cast<IMxRouter*>(this);
    else if (iid == MxIids::CmdAllocator5) *out = static_cast<IMxCmdAllocator*>(this);
    else return MX_E_NOINTERFACE;
    return MX_OK;
  }
  uint32_t OpenPort(const uint8_t*) override { return 0; }
  MxResult ClosePort(uint16_t) override { return MX_OK; }
  // Route frees the block it is handed, so a command the module routes leaves nothing for the
  // fixture's live-block check to find.
  MxResult Route(uint8_t* b) override { FreeCmd(b); return MX_OK; }
  // Alloc and Free forward to AllocCmd and FreeCmd, so both interfaces share one
  // MxMemAllocate/MxMemFree pair.
  uint8_t* AllocCmd(uint32_t size) override { return static_cast<uint8_t*>(MxMemAllocate(size, nullptr, 0)); }
  void FreeCmd(uint8_t* block) override { MxMemFree(block); }
  uint8_t* Alloc(uint32_t size) override { return AllocCmd(size); }
  void Free(uint8_t* block) override { FreeCmd(block); }
  MxResult Announce(const uint8_t*) override { return MX_OK; }
  MxResult Withdraw(uint16_t) override { return MX_OK; }
  uint16_t GetFreePort() override { return 300; }
  MxResult GetLocalAddress(uint8_t a[8]) override { std::memset(a, 0, 8); return MX_OK; }
};

// One expected served class: index is the position asked of Dispatch code 0, d1 is the value given
// to MxClsid to build its id, and name is the name code 2 must answer.
struct ClassRow {
  uint32_t index;
  uint32_t d1;
  const char* name;
};
// Rows 0 to 23 in index order, with every d1 distinct. Names repeat, so only ids tell classes
// apart. The d1 values skipped here (0x0313007F, 0x0313008C, 0x03130090 and 0x031300A2 just past
// the last) are the unserved ids DispatchRefusals tries. The count of 24 must match
// RegisteredClassCount and the past-the-end index.
const ClassRow kClasses[] = {
    {0, 0x0313007E, "DoDeZodEd!COpcUaClient"},       {1, 0x03130080, "DoDeZodEd!COpcUaClient"},
    {2, 0x031300A0, "DoDeZodEd!COpcUaRtClient"},     {3, 0x031300A1, "DoDeZodEd!COpcUaRtSession"},
    {4, 0x03130081, "DoDeZodEd!COpcUaNode"},         {5, 0x03130082, "DoDeZodEd!COpcUaNode"},
    {6, 0x03130083, "DoDeZodEd!COpcUaNode"},         {7, 0x03130084, "DoDeZodEd!COpcUaNode"},
    {8, 0x03130085, "DoDeZodEd!COpcUaMethod"},       {9, 0x03130086, "DoDeZodEd!COpcUaNode"},
    {10, 0x03130087, "DoDeZodEd!COpcUaNode"},        {11, 0x03130088, "DoDeZodEd!COpcUaNode"},
    {12, 0x03130089, "DoDeZodEd!COpcUaNode"},        {13, 0x0313008A, "DoDeZodEd!COpcUaNode"},
    {14, 0x0313008B, "DoDeZodEd!COpcUaNode"},        {15, 0x0313008D, "DoDeZodEd!COpcUaSubscriber"},
    {16, 0x0313008E, "DoDeZodEd!COpcUaPublisher"},   {17, 0x03130091, "DoDeZodEd!COpcUaDataSet"},
    {18, 0x03130092, "DoDeZodEd!COpcUaDataSet"},     {19, 0x03130093, "DoDeZodEd!COpcUaDataSet"},
    {20, 0x03130094, "DoDeZodEd!COpcUaDataSet"},     {21, 0x03130095, "DoDeZodEd!COpcUaProvider"},
    {22, 0x03130096, "DoDeZodEd!COpcUaLnkProvider"}, {23, 0x0313008F, "DoDeZodEd!COpcUaSecurityGroup"},
};

// SetUp records the live block count and TearDown demands the same count, so every test must give
// back each block it caused to be allocated, objects included.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { live = MxOsControl::LiveBlocks(); }
  void TearDown() override { EXPECT_EQ(MxOsControl::LiveBlocks(), live); }
  int64_t live = 0;
};

// Walks the table by index: code 0 turns an index into an id, then code 2 and code 3 are asked
// about that id. Each step must answer MX_OK.
TEST_F(FactoryTest, ClassTableEnumeratesAllIdsAndNames) {
  CModuleClassFactory f;
  for (const auto& c : kClasses) {
    SCOPED_TRACE(c.index);
    MxGuid id{};
    ASSERT_EQ(f.Dispatch(0, c.index, &id, nullptr, nullptr, nullptr), MX_OK);
    EXPECT_TRUE(id == MxClsid(c.d1));
    const char* name = nullptr;
    ASSERT_EQ(f.Dispatch(2, 0, &id, nullptr, nullptr, &name), MX_OK);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(f.Dispatch(3, 0, &id, nullptr, nullptr, nullptr), MX_OK);
  }
  // Past the end: 1 and the buffer untouched.
  MxGuid untouched = MxIid(0x12345678);
  // Index 24 is one past the last row: the factory answers MX_S_NOTHING_DONE and does not write
  // the id.
  EXPECT_EQ(f.Dispatch(0, 24, &untouched, nullptr, nullptr, nullptr), MX_S_NOTHING_DONE);
  EXPECT_TRUE(untouched == MxIid(0x12345678));
}

TEST_F(FactoryTest, DispatchRefusals) {
  CModuleClassFactory f;
  const char* name = nullptr;
  void* out = nullptr;
  MxGuid served = MxClsid(0x03130080);
  // Ids lying in the gaps of kClasses are refused by codes 1, 2 and 3 alike.
  for (uint32_t unserved : {0x0313008Cu, 0x03130090u, 0x0313007Fu, 0x031300A2u}) {
    MxGuid id = MxClsid(unserved);
    EXPECT_EQ(f.Dispatch(1, 0, &id, &MxIids::Object, &out, nullptr), MX_E_CLASS_NOT_SERVED);
    EXPECT_EQ(f.Dispatch(2, 0, &id, nullptr, nullptr, &name), MX_E_CLASS_NOT_SERVED);
    EXPECT_EQ(f.Dispatch(3, 0, &id, nullptr, nullptr, nullptr), MX_E_CLASS_NOT_SERVED);
  }
  // A null id, a null interface id or a null name output each gives MX_E_POINTER. Code 4 is no
  // operation the factory knows, and it answers as for an unserved class.
  EXPECT_EQ(f.Dispatch(0, 0, nullptr, nullptr, nullptr, nullptr), MX_E_POINTER);
  EXPECT_EQ(f.Dispatch(1, 0, nullptr, &MxIids::Object, &out, nullptr), MX_E_POINTER);
  EXPECT_EQ(f.Dispatch(1, 0, &served, nullptr, &out, nullptr), MX_E_POINTER);
  EXPECT_EQ(f.Dispatch(2, 0, &served, nullptr, nullptr, nullptr), MX_E_POINTER);
  EXPECT_EQ(f.Dispatch(4, 0, &served, nullptr, nullptr, nullptr), MX_E_CLASS_NOT_SERVED);
  // DispatchEx answers by its first argument: 0 does nothing, 2 and 1 refuse a null pointer in the
  // position each needs, and 6 is refused as not served.
  EXPECT_EQ(f.DispatchEx(0, nullptr, nullptr, nullptr, &out), MX_S_NOTHING_DONE);
  EXPECT_EQ(f.DispatchEx(2, nullptr, nullptr, nullptr, &out), MX_E_POINTER);
  EXPECT_EQ(f.DispatchEx(1, &out, nullptr, nullptr, nullptr), MX_E_POINTER);
  EXPECT_EQ(f.DispatchEx(6, &out, nullptr, nullptr, &out), MX_E_CLASS_NOT_SERVED);
}

// Each created object must report the id it was made with, and state 1. The same state is the one
// ComponentObjectTest's WalkTo starts from.
TEST_F(FactoryTest, EveryServedClassIsCreatedOrAnswersNotServed) {
  CModuleClassFactory f;
  for (const auto& c : kClasses) {
    SCOPED_TRACE(c.name);
    MxGuid id = MxClsid(c.d1);
    IMxObject* obj = nullptr;
    MxResult r = f.Dispatch(1, 0, &id, &MxIids::Object, reinterpret_cast<void**>(&obj), nullptr);
    if (r == MX_E_CLASS_NOT_SERVED) continue;  // class not in this build yet
    ASSERT_EQ(r, MX_OK);
    MxGuid reported{};
    EXPECT_EQ(obj->GetClassId(&reported), MX_OK);
    EXPECT_TRUE(reported == id);
    uint32_t state = 0;
    EXPECT_EQ(obj->GetObjState(&state), MX_OK);
    EXPECT_EQ(state, 1u);
    // Releasing here keeps the fixture's block count balanced.
    obj->Release();
  }
}

// The calls must come in this order: register the router, create the control, Attach (classes and
// module registered), Start, Stop, Detach (all unregistered), and Release. The system services are
// registered between two Starts to show that Start needs them.
TEST_F(FactoryTest, ControlObjectLifeCycle) {
  EXPECT_EQ(CreateModuleCtrl(nullptr), MX_E_POINTER);
  mxrt::CObjectServer server;
  FakeRouter router;
  mxrt::CSystemServices services;
  // Only whether the hooks are present after Start is checked, not what they answer.
  services.SetBitCopyHooks([]() -> uint64_t { return 1; }, [](uint64_t) { return 0; });
  ASSERT_EQ(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)), MX_OK);

  IMxModuleCtrl* ctrl = nullptr;
  ASSERT_EQ(CreateModuleCtrl(&ctrl), MX_OK);
  // q points at itself, so the test can see that a refused QueryInterface overwrites it with null.
  void* q = &q;
  EXPECT_EQ(ctrl->QueryInterface(MxIids::Base, &q), MX_E_NOINTERFACE);
  EXPECT_EQ(q, nullptr);

  // Start before the system services exist: not started.
  EXPECT_EQ(ctrl->Attach(server.HostServiceTable()), MX_OK);
  // 24 is the number of rows in kClasses.
  EXPECT_EQ(server.RegisteredClassCount(), 24u);
  EXPECT_EQ(server.RegisteredModules().size(), 1u);
  EXPECT_NE(ModuleCmdAllocator(), nullptr);  // the runtime services are attached
  // No system services are registered yet, so Start reports nothing done and leaves the module
  // uninitialised.
  EXPECT_EQ(ctrl->Start(nullptr), MX_S_NOTHING_DONE);
  EXPECT_EQ(ModuleBitCopyEnter(), nullptr);  // the module was not initialised

  ASSERT_EQ(server.RegisterObject(kMxSystemServicesOid, static_cast<IMxSystemServices*>(&services)), MX_OK);
  EXPECT_EQ(ctrl->Start(nullptr), MX_OK);
  // Initialised: the bit-copy hooks of the system services are in place.
  EXPECT_NE(ModuleBitCopyEnter(), nullptr);
  EXPECT_NE(ModuleBitCopyLeave(), nullptr);
  EXPECT_EQ(ModuleGetSystemTime() > 0, true);

  // The module information names the module and its version.
  IMxModuleInfo* info = server.RegisteredModules()[0];
  const char* name = nullptr;
  ASSERT_EQ(info->GetName(&name), MX_OK);
  EXPECT_STREQ(name, "DoDeZodEd.mxd");
  IMxModuleVersion* version = nullptr;
  ASSERT_EQ(info->QueryInterface(MxIids::ModuleVersion, reinterpret_cast<void**>(&version)), MX_OK);
  uint32_t v[4];
  EXPECT_EQ(version->GetModuleVersion(v), MX_OK);
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(v[1], 8u);
  EXPECT_EQ(v[2], 126u);
  EXPECT_EQ(v[3], 0u);
  version->Release();
  void* none = nullptr;
  // The refusal word is compared raw, since it has no named constant here.
  EXPECT_EQ(info->QueryInterface(MxIids::Router, &none).Word(), 0x9811071Au);

  EXPECT_EQ(ctrl->Stop(), MX_OK);
  EXPECT_EQ(ModuleBitCopyEnter(), nullptr);  // the last ModuleInit undone
  EXPECT_EQ(ModuleBitCopyLeave(), nullptr);
  EXPECT_EQ(ctrl->Detach(), MX_OK);
  EXPECT_EQ(server.RegisteredClassCount(), 0u);
  EXPECT_EQ(server.RegisteredModules().size(), 0u);
  EXPECT_EQ(ModuleCmdAllocator(), nullptr);  // the runtime services are detached
  // Zero means the pointer from CreateModuleCtrl was the only reference left.
  EXPECT_EQ(ctrl->Release(), 0u);
  // Both objects are unregistered before the server goes out of scope.
  EXPECT_EQ(server.UnregisterObject(kMxRouterOid), MX_OK);
  EXPECT_EQ(server.UnregisterObject(kMxSystemServicesOid), MX_OK);
}

// System services without the real-time interfaces: the module still starts, without
// bit-copy hooks, and says in one line what the services lack.
class BareSystemServices final : public IMxSystemServices {
 public:
  // refs starts at 1 for the test's own hold. QueryInterface adds one on each success, so refs
  // back at 1 at the end shows that every reference the module took was released.
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    *out = nullptr;
    // Only Base and SystemServices are answered. Every other interface, the real-time ones among
    // them, gets MX_E_NOINTERFACE, and the module must log that refusal.
    if (!(iid == MxIids::Base || iid == MxIids::SystemServices)) return MX_E_NOINTERFACE;
    *out = static_cast<IMxSystemServices*>(this);
    AddRef();
    return MX_OK;
  }
  MxResult GetSystemWord(uint32_t* word) override {
    *word = 1;
    return MX_OK;
  }
  MxResult GetCurrentTime(int64_t* ticks) override {
    *ticks = 1;
    return MX_OK;
  }
  uint32_t refs = 1;
};

// The log is cleared after Attach, so only Start's lines are counted. Start must still succeed and
// must name the lacking interface exactly once.
TEST_F(FactoryTest, SystemServicesWithoutRealtimeInterfacesAreNamedInTheLog) {
  mxrt::CObjectServer server;
  FakeRouter router;
  BareSystemServices services;
  ASSERT_EQ(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)), MX_OK);
  ASSERT_EQ(server.RegisterObject(kMxSystemServicesOid, static_cast<IMxSystemServices*>(&services)), MX_OK);
  IMxModuleCtrl* ctrl = nullptr;
  ASSERT_EQ(CreateModuleCtrl(&ctrl), MX_OK);
  ASSERT_EQ(ctrl->Attach(server.HostServiceTable()), MX_OK);
  server.ClearLog();
  EXPECT_EQ(ctrl->Start(nullptr), MX_OK);  // initialised, and says what the services lack
  size_t lines = 0;
  for (const auto& e : server.LogEntries())
    if (e.text.find("the system services lack an interface: 0x80004002 (interface not supported)") != std::string::npos)
      ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(ctrl->Stop(), MX_OK);
  EXPECT_EQ(ctrl->Detach(), MX_OK);
  EXPECT_EQ(ctrl->Release(), 0u);
  EXPECT_EQ(server.UnregisterObject(kMxRouterOid), MX_OK);
  EXPECT_EQ(server.UnregisterObject(kMxSystemServicesOid), MX_OK);
  EXPECT_EQ(services.refs, 1u);  // every reference the module took is given back
}

// The factory was never attached, so creation through the CreateInstance interface answers
// MX_E_NO_MEMORY instead of making an object.
TEST_F(FactoryTest, CreateInterfaceNeedsRuntimeServices) {
  CModuleClassFactory f;
  IMxClassFactory* create = nullptr;
  ASSERT_EQ(f.QueryInterface(MxIids::CreateInstance, reinterpret_cast<void**>(&create)), MX_OK);
  MxGuid id = MxClsid(0x03130080);
  void* out = nullptr;
  EXPECT_EQ(create->CreateInstance(&id, &MxIids::Object, &out), MX_E_NO_MEMORY);
  create->Release();
  void* none = nullptr;
  // A refused interface answers this raw word and leaves the output null.
  EXPECT_EQ(f.QueryInterface(MxIids::Router, &none).Word(), 0x9811071Au);
  EXPECT_EQ(none, nullptr);
  uint32_t fw = 0;
  // GetVersion writes the version word into fw. It is compared raw.
  f.GetVersion(&fw);
  EXPECT_EQ(fw, 0xB0103u);
}

// The initialiser table lives as long as the process: the test's initialisers are
// registered once, and the throwing one throws only while its test runs, so the
// factories of the tests after it start their static objects cleanly.
int g_initRuns = 0;
// The gate for ThrowingInit. It is true only while a ThrowingInitArmed is alive.
bool g_initThrows = false;
void CountingInit() { ++g_initRuns; }
void ThrowingInit() {
  // The word thrown here is the one RuntimeStandInProbe must later show as reported.
  if (g_initThrows) throw MxRuntimeException{0xE8910102u};
}
void NoTerminator() {}
// Arms the throw for one scope. The destructor disarms it even when an ASSERT leaves the test
// early.
struct ThrowingInitArmed {
  ThrowingInitArmed() { g_initThrows = true; }
  ~ThrowingInitArmed() { g_initThrows = false; }
};
// The function-local static registers both initialisers once per process, however often the test
// runs. The && runs the second registration only if the first succeeded.
bool RegisterTestInitializersOnce() {
  static const bool registered = MxRegisterStaticInitializer(CountingInit) && MxRegisterStaticInitializer(ThrowingInit);
  return registered;
}

TEST_F(FactoryTest, StaticObjectsStartOnceAndReportExceptions) {
  mxrt::CObjectServer server;
  mxrt::CSystemServices services;
  ASSERT_EQ(server.RegisterObject(kMxSystemServicesOid, static_cast<IMxSystemServices*>(&services)), MX_OK);
  // Starting from an empty terminator table makes the overflow count depend on this test alone.
  MxClearTerminators();
  ASSERT_TRUE(RegisterTestInitializersOnce());
  // Registration outlives the test, so the run counter is reset instead of relying on a fresh
  // table.
  g_initRuns = 0;
  const ThrowingInitArmed armed;
  // Eighteen registrations leave an overflow of 2, the count that both the startup and the
  // shutdown log lines report.
  for (int i = 0; i < 18; ++i) MxRegisterTerminator(NoTerminator);
  EXPECT_EQ(MxTerminatorOverflow(), 2);

  // Without a router the factory still attaches its services and starts static objects.
  CModuleClassFactory f;
  // Attach alone starts the static objects: CountingInit runs once, and ThrowingInit's exception
  // is reported, not passed on.
  f.Attach(server.HostServiceTable());
  EXPECT_EQ(g_initRuns, 1);
  f.StartStaticObjects();  // a second start runs nothing
  EXPECT_EQ(g_initRuns, 1);
  // Exactly one exception is reported, carrying ThrowingInit's word.
  ASSERT_EQ(mxrt::RuntimeStandInProbe::ReportedExceptions(services).size(), 1u);
  EXPECT_EQ(mxrt::RuntimeStandInProbe::ReportedExceptions(services)[0], 0xE8910102u);
  auto log = server.LogEntries();
  ASSERT_GE(log.size(), 2u);
  // The exception line comes first and the overflow line second, each at its own level.
  EXPECT_EQ(log[0].level, 0x94u);
  EXPECT_EQ(log[0].text,
            "Exception occured or MxRaise was thrown while class factory DoDeZodEd.mxd initializes static variables. "
            "Please check your static variables and their initializing code.");
  EXPECT_EQ(log[1].level, 2u);
  EXPECT_EQ(log[1].text,
            "Too many static objects detected on startup of class factory DoDeZodEd.mxd. Max Number of static objects "
            "exceeded by 2 item(s). This may result in a memory leak.");
  f.StopStaticObjects();  // the second stop ends the static objects
  f.Detach();
  log = server.LogEntries();
  // Shutdown repeats the overflow of 2 as its last log line.
  EXPECT_EQ(log.back().text,
            "Too many static objects detected on shutdown of class factory DoDeZodEd.mxd. Max Number of static objects "
            "exceeded by 2 item(s). This may result in a memory leak.");
  // Restarted only after the count dropped to 0.
  f.StartStaticObjects();
  // The restart runs the initialisers again, so CountingInit's count rises to 2.
  EXPECT_EQ(g_initRuns, 2);
  f.StopStaticObjects();
  // Clears the NoTerminator entries so they do not outlast this test.
  MxClearTerminators();
  EXPECT_EQ(server.UnregisterObject(kMxSystemServicesOid), MX_OK);
}

// An empty service table and a null one both leave the factory without an object server. Start
// still answers through its output, and Stop still succeeds.
TEST_F(FactoryTest, AttachWithoutObjectServerDoesNothing) {
  CModuleClassFactory f;
  MxHostServiceTable empty{};
  f.Attach(&empty);
  f.Attach(nullptr);
  EXPECT_EQ(f.ObjectServer(), nullptr);
  // Preset to 7 so that a write by Start can be seen.
  uint32_t result = 7;
  f.Start(nullptr, &result);
  EXPECT_EQ(result, 2u);
  EXPECT_EQ(f.Stop(), MX_OK);
}

}  // namespace

namespace {

// Every allocation of a creation failed in turn: the factory answers 0x9811070A and
// nothing stays allocated; once no allocation fails, the object is made.
TEST_F(FactoryTest, AllocationFailuresDuringCreationLeaveNothingBehind) {
  // For each class, fails the 1st, then the 2nd, then the 3rd allocation and so on, until creation
  // succeeds. Every failed try must answer the word below, leave obj null and restore the live
  // block count. A class with more than 63 allocations would end the loop uncreated and fail the
  // check after it.
  CModuleClassFactory f;
  for (const auto& c : kClasses) {
    SCOPED_TRACE(c.name);
    MxGuid id = MxClsid(c.d1);
    bool created = false, served = true;
    for (uint64_t nth = 1; nth < 64 && !created && served; ++nth) {
      const int64_t before = MxOsControl::LiveBlocks();
      IMxObject* obj = nullptr;
      MxOsControl::FailAllocation(nth);
      MxResult r = f.Dispatch(1, 0, &id, &MxIids::Object, reinterpret_cast<void**>(&obj), nullptr);
      // Injection is switched off before any check, so an ASSERT that leaves early cannot leave
      // the next allocation armed to fail.
      MxOsControl::FailAllocation(0);
      if (r == MX_E_CLASS_NOT_SERVED) {  // class not in this build yet
        served = false;
        break;
      }
      if (MxSucceeded(r)) {
        ASSERT_NE(obj, nullptr);
        obj->Release();
        created = true;
      } else {
        EXPECT_EQ(r.Word(), 0x9811070Au);
        EXPECT_EQ(obj, nullptr);
      }
      EXPECT_EQ(MxOsControl::LiveBlocks(), before);
    }
    // A served class must be created once no allocation fails, within the 63 tries.
    if (served) {
      EXPECT_TRUE(created);
    }
  }
}

}  // namespace
