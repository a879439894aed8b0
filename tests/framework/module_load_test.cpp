// The loadable module as the runtime sees it: loaded with dlopen, attached, started,
// stopped, detached and unloaded again without a block left behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "tests/support/result_print.h"

namespace {

TEST(ModuleLoad, LoadAttachStartAndUnloadLeaveNothingBehind) {
  const int64_t live = MxOsControl::LiveBlocks();
  {
    mxrt::CRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.LoadModule(DZ_BINARY_DIR "/DoDeZodEd.mxd", &error)) << error;
    EXPECT_EQ(rt.Server().RegisteredClassCount(), 24u);
    ASSERT_EQ(rt.Server().RegisteredModules().size(), 1u);
    const char* name = nullptr;
    EXPECT_EQ(rt.Server().RegisteredModules()[0]->GetName(&name), MX_OK);
    EXPECT_STREQ(name, "DoDeZodEd.mxd");
    char path[260];
    ASSERT_EQ(rt.Server().RegisteredModules()[0]->GetPath(path, sizeof path), MX_OK);
    EXPECT_NE(std::string(path).find("DoDeZodEd.mxd"), std::string::npos);
    // An unserved class id answers the factory's own error through the object server.
    void* out = nullptr;
    EXPECT_EQ(rt.Server().CreateObject(MxClsid(0x0313008C), MxIids::Object, &out, "x", 0, 0, 1),
              MX_E_CLASS_NOT_SERVED);
    rt.UnloadModule();
    EXPECT_EQ(rt.Server().RegisteredClassCount(), 0u);
    EXPECT_EQ(rt.Server().RegisteredModules().size(), 0u);
    EXPECT_EQ(rt.Router().LiveBlocks(), 0);
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

// The loader finds the entry and the control-object export by name, and nothing else.
TEST(ModuleLoad, ExportsItsEntryAndTheControlObjectOnly) {
  void* module = dlopen(DZ_BINARY_DIR "/DoDeZodEd.mxd", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using Entry = int (*)(void*, uint32_t, void*);
  auto entry = reinterpret_cast<Entry>(dlsym(module, "DllMain"));
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(dlsym(module, "DllGetMxCtrl"), nullptr);
  EXPECT_EQ(dlsym(module, "MxRunTerminators"), nullptr);
  // A reason other than attach (1) or detach (0) changes nothing and still answers 1.
  EXPECT_EQ(entry(module, 2, nullptr), 1);
  dlclose(module);
}

TEST(ModuleLoad, MissingModuleIsReported) {
  mxrt::CRuntime rt;
  std::string error;
  EXPECT_FALSE(rt.LoadModule(DZ_BINARY_DIR "/no-such-module.mxd", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
