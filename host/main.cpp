// The host program: loads the module like the runtime does, creates the objects of a
// project file, runs the tasks and prints the runtime's log and the protocol log.
// On Ctrl-C (or after --cycles) it walks everything down, unloads the module and
// reports the runtime allocator's blocks still live.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "os/mx_os.h"
#include "runtime/runtime.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage() {
  std::printf(
      "usage: morlane-host [--module PATH] [--cycles N | --run] [PROJECT.json]\n"
      "  --module PATH  the module to load (default: DoDeZodEd.mxd next to the host's build folder)\n"
      "  --cycles N     run every task N cycles step by step, then stop (default 100)\n"
      "  --run          run the tasks at their cycle times until Ctrl-C\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string modulePath = DZ_DEFAULT_MODULE;
  std::string projectPath;
  long cycles = 100;
  bool run = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--module" && i + 1 < argc) modulePath = argv[++i];
    else if (a == "--cycles" && i + 1 < argc) cycles = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--run") run = true;
    else if (a == "--help" || a == "-h") return Usage(), 0;
    else if (!a.empty() && a[0] != '-') projectPath = a;
    else return Usage(), 2;
  }

  mxrt::Project project;
  if (!projectPath.empty()) {
    std::ifstream in(projectPath);
    if (!in) return std::fprintf(stderr, "cannot read %s\n", projectPath.c_str()), 1;
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!mxrt::ParseProject(text.str(), &project, &error))
      return std::fprintf(stderr, "%s: %s\n", projectPath.c_str(), error.c_str()), 1;
  }

  int64_t blocksBefore = MxOsControl::LiveBlocks();
  int failures = 0;
  {
    mxrt::CRuntime rt;
    rt.Server().SetEcho(true);
    rt.Router().Logger().SetEcho([](const mxrt::LnkLogLine& l) {
      std::printf("[%2u] %s: %s\n", l.type, l.source.empty() ? "-" : l.source.c_str(), l.text.c_str());
    });

    std::string error;
    if (!rt.LoadModule(modulePath, &error)) {
      std::fprintf(stderr, "loading %s: %s\n", modulePath.c_str(), error.c_str());
      return 1;
    }
    std::printf("module %s loaded: %zu classes registered\n", modulePath.c_str(), rt.Server().RegisteredClassCount());
    for (IMxModuleInfo* info : rt.Server().RegisteredModules()) {
      const char* name = nullptr;
      IMxModuleVersion* v = nullptr;
      uint32_t version[4] = {};
      info->GetName(&name);
      if (MxSucceeded(info->QueryInterface(MxIids::ModuleVersion, reinterpret_cast<void**>(&v)))) {
        v->GetModuleVersion(version);
        v->Release();
      }
      std::printf("module %s version %u.%u.%u.%u\n", name ? name : "?", version[0], version[1], version[2],
                  version[3]);
    }

    std::vector<std::string> errors;
    rt.ApplyProject(project, &errors);
    for (auto& e : errors) std::printf("error: %s\n", e.c_str());
    failures += static_cast<int>(errors.size());
    std::printf("%zu objects created, %zu tasks\n", rt.ObjectCount(), project.tasks.size());

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (run) {
      rt.RunTasks();
      while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rt.Router().PumpAll();
      }
      rt.StopTasks();
    } else {
      for (long c = 0; c < cycles && !g_stop; ++c) rt.StepTasks(1);
      std::printf("%ld cycles run\n", cycles);
    }
    std::printf("shutting down\n");
    rt.DestroyObjects();
    rt.UnloadModule();
  }
  int64_t leaked = MxOsControl::LiveBlocks() - blocksBefore;
  std::printf("runtime allocator: %lld blocks live after unload\n", static_cast<long long>(leaked));
  return (failures != 0 || leaked != 0) ? 1 : 0;
}
