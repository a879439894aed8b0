// The host program: loads the module like the runtime does, creates the objects of a
// project file, runs the tasks and prints the runtime's log and the protocol log.
// On Ctrl-C (or after --cycles) it walks everything down, unloads the module and
// reports the runtime allocator's blocks still live.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include "os/mx_os.h"
#include "host_files.h"
#include "host_project.h"
#include "runtime/project_json.h"
#include "runtime/project_reader.h"
#include "runtime/runtime.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage() {
  std::printf(
      "usage: morlane-host [--module PATH] [--cycles N | --run] [PROJECT.json]\n"
      "  --module PATH  the module to load (default: the DoDeZodEd.mxd built with the host; an installed\n"
      "                 host loads " DZ_INSTALLED_MODULE " from its own folder)\n"
      "  --cycles N     run every task N cycles step by step, then stop (default 100)\n"
      "  --run          run the tasks at their cycle times until Ctrl-C\n");
}

// "--cycles N": decimal digits only.
bool ReadCycles(const char* text, long* cycles) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < 0 || text[0] < '0' || text[0] > '9') return false;
  *cycles = n;
  return true;
}

// The module built with this host when it runs from its build folder; otherwise (installed)
// the module installed beside it, never one of a build folder.
std::string DefaultModulePath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return DZ_DEFAULT_MODULE;
  if (std::filesystem::equivalent(self.parent_path(), DZ_BUILT_HOST_DIR, ec)) return DZ_DEFAULT_MODULE;
  return (self.parent_path() / DZ_INSTALLED_MODULE).lexically_normal().string();
}

std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A project file is read whole; none is near this size.
constexpr size_t kProjectMax = 16u << 20;

// Reads, parses (once) and checks the project file and the files it names; every
// refusal is a line on stderr.
bool LoadProject(const std::string& path, mxrt::Project* project, HostProject* host) {
  std::string text, why;
  if (!ReadBoundedFile(path, kProjectMax, &text, &why)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  rapidjson::Document doc;
  if (!mxrt::ParseProjectJson(text, &doc, &why)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  mxrt::CProjectReader reader;
  mxrt::ReadProject(doc, project, reader);
  ReadHostProject(doc, path, reader, host);
  std::string member;
  if (host->pubsub.enabled && !LoadPubSubFiles(&host->pubsub, &member, &why)) reader.Fail(member, why);
  for (const auto& e : reader.Errors()) std::fprintf(stderr, "%s: %s\n", path.c_str(), e.c_str());
  return reader.Ok();
}

// Writes or reads one value of the given type at p (the image has room: checked when
// the project was read).
void RtDemoSet(uint8_t* p, const RtDemo::Field& f) {
  if (f.type == "u8") *p = static_cast<uint8_t>(f.value);
  if (f.type == "i16") {
    int16_t v = static_cast<int16_t>(f.value);
    std::memcpy(p, &v, 2);
  }
  if (f.type == "i32") {
    int32_t v = static_cast<int32_t>(f.value);
    std::memcpy(p, &v, 4);
  }
  if (f.type == "f64") std::memcpy(p, &f.value, 8);
}
std::string RtDemoText(const uint8_t* p, const RtDemo::Field& f) {
  char text[128] = {};
  if (f.type == "u8") std::snprintf(text, sizeof text, "%u", p[0]);
  else if (f.type == "u16hex") std::snprintf(text, sizeof text, "0x%04X", p[0] | p[1] << 8);
  else if (f.type == "i16") std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(p[0] | p[1] << 8));
  else if (f.type == "i32") std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(Get32(p)));
  else if (f.type == "f64") {
    double v;
    std::memcpy(&v, p, 8);
    std::snprintf(text, sizeof text, "%g", v);
  } else if (f.type == "text") {
    std::string t(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.size));
    std::snprintf(text, sizeof text, "\"%.100s\"", t.c_str());
  } else {
    std::snprintf(text, sizeof text, "%u", Get32(p));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modulePath = DefaultModulePath();
  std::string projectPath;
  long cycles = 100;
  bool run = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--module" && i + 1 < argc) modulePath = argv[++i];
    else if (a == "--cycles" && i + 1 < argc && ReadCycles(argv[++i], &cycles)) continue;
    else if (a == "--run") run = true;
    else if (a == "--help" || a == "-h") return Usage(), 0;
    else if (!a.empty() && a[0] != '-') projectPath = a;
    else return Usage(), 2;
  }

  mxrt::Project project;
  HostProject host;
  const ClientSetup& setup = host.client;
  const SymbolDemoSetup& symbols = host.symbols;
  const RtDemo& rtDemo = host.rtDemo;
  const PubSubDemoSetup& pubsub = host.pubsub;
  const NotifySetup& notify = host.notify;
  bool cyclesGiven = false;
  for (int i = 1; i < argc; ++i) cyclesGiven = cyclesGiven || std::string(argv[i]) == "--cycles";
  if (!projectPath.empty()) {
    if (!LoadProject(projectPath, &project, &host)) return 1;
    // The runtime keeps its boot project folder; here it is made when missing.
    std::error_code ec;
    if (!project.bootProjectPath.empty() && !std::filesystem::is_directory(project.bootProjectPath, ec) &&
        !std::filesystem::create_directories(project.bootProjectPath, ec))
      return std::fprintf(stderr, "%s: bootProjectPath: the folder %s cannot be made: %s\n", projectPath.c_str(),
                          project.bootProjectPath.c_str(), ec.message().c_str()),
             1;
  }
  // The PubSub connections start 2 s after they are created: the demo runs long enough
  // to see them operational unless a cycle count is given.
  if (pubsub.enabled && !cyclesGiven) cycles = 400;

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
    rt.Router().SetFastPathOffered(notify.fastPath);
    mxrt::CIoParent* viewParent = nullptr;
    mxrt::CIoParent* rtParent = nullptr;
    std::unique_ptr<PubSubDemo> pubsubDemo;
    if (pubsub.enabled) pubsubDemo = std::make_unique<PubSubDemo>(rt, pubsub);
    rt.ApplyProject(project, &errors, [&](mxrt::CRuntime& r) {
      if (pubsubDemo) pubsubDemo->Start();
      if (setup.service && r.StartOutsideClientService(setup.demoModel) == nullptr)
        errors.push_back("outside client service not started");
      for (const auto& p : setup.parents) {
        mxrt::CIoParent* parent = r.AddIoParent(p.id, p.task, p.inputSize, p.outputSize);
        if (parent == nullptr) errors.push_back("I/O parent " + HexId(p.id) + " not created");
        if (parent != nullptr && setup.view && p.id == setup.viewParent) viewParent = parent;
        if (parent != nullptr && rtDemo.on && p.id == rtDemo.parent) rtParent = parent;
      }
    });
    ServeNotifications(rt, notify, &errors);
    std::unique_ptr<NotifyDemo> notifyDemo;
    if (notify.demo) notifyDemo = std::make_unique<NotifyDemo>(rt, notify);
    for (auto& e : errors) std::printf("error: %s\n", e.c_str());
    failures += static_cast<int>(errors.size());
    std::printf("%zu objects created, %zu tasks\n", rt.ObjectCount(), project.tasks.size());

    // The devices' symbol state: restored once a symbol table arrives, saved on the
    // project's period (and when the objects stop).
    const auto restore = [&rt] { rt.RestoreSymbolState(); };
    auto lastSave = std::chrono::steady_clock::now();
    const auto saveOnPeriod = [&] {
      if (project.savePeriodMs == 0) return;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastSave < std::chrono::milliseconds(project.savePeriodMs)) return;
      lastSave = now;
      // Between cycles: tasks running on their threads are held while the devices'
      // values and state are taken.
      if (run) rt.StopTasks();
      rt.SaveSymbolState();
      if (run) rt.RunTasks();
    };
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (run) {
      if (symbols.enabled) failures += RunSymbolDemo(rt.Router(), symbols, restore);
      if (notifyDemo) failures += notifyDemo->Start();
      rt.RunTasks();
      while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rt.Router().PumpAll();
        if (pubsubDemo) pubsubDemo->Cycle(0, false);
        saveOnPeriod();
      }
      rt.StopTasks();
    } else {
      long ran = 0;  // Ctrl-C may end the loop early
      for (long c = 0; c < cycles && !g_stop; ++c, ran = c) {
        if (viewParent != nullptr) {
          // The task's side: write enable in the control word and a changing setpoint.
          uint8_t* out = viewParent->Output();
          out[setup.control] = static_cast<uint8_t>(setup.controlValue);
          out[setup.control + 1] = static_cast<uint8_t>(setup.controlValue >> 8);
          const uint32_t setpoint = 100 + static_cast<uint32_t>(c / setup.every);
          std::memcpy(out + setup.setpointOut, &setpoint, 4);
        }
        if (rtParent != nullptr) {
          for (const auto& f : rtDemo.set)
            if (f.cycle == c) RtDemoSet(rtParent->Output() + f.offset, f);
        }
        rt.StepTasks(1);
        rt.Router().PumpAll();
        if (pubsubDemo) {
          // At the task's pace: the connections' timers and the sockets run in real time.
          pubsubDemo->Cycle(c);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Once the device runs: its symbols by name through the router.
        if (symbols.enabled && c == 4) failures += RunSymbolDemo(rt.Router(), symbols, restore);
        if (notifyDemo && c == 4) failures += notifyDemo->Start();
        saveOnPeriod();
        if (rtParent != nullptr) {
          if (c % rtDemo.every == rtDemo.every - 1) {
            std::string line;
            for (const auto& f : rtDemo.print) {
              line += (line.empty() ? "" : ", ") + f.label + " " + RtDemoText(rtParent->Input() + f.offset, f);
            }
            std::printf("cycle %ld (own client): %s\n", c + 1, line.c_str());
          }
          std::this_thread::sleep_for(std::chrono::microseconds(rtDemo.paceUs));
        }
        if (c % setup.every == 0 && rt.OutsideClientService() != nullptr) rt.OutsideClientService()->StepDemo();
        if (viewParent != nullptr && c % setup.every == setup.every - 1) {
          const uint8_t* in = viewParent->Input();
          char message[257] = {};
          std::memcpy(message, in + setup.message, setup.messageSize);
          std::printf("cycle %ld: status 0x%04X, Counter %u, Setpoint read %d (written %d), Message \"%s\"\n", c + 1,
                      in[setup.status] | in[setup.status + 1] << 8, Get32(in + setup.counter),
                      static_cast<int32_t>(Get32(in + setup.setpointIn)),
                      static_cast<int32_t>(Get32(viewParent->Output() + setup.setpointOut)), message);
        }
      }
      std::printf("%ld cycles run\n", ran);
    }
    std::printf("shutting down\n");
    if (notifyDemo) failures += notifyDemo->Stop();
    if (pubsubDemo) {
      pubsubDemo->Stop();
      failures += pubsubDemo->Failures();
    }
    rt.DestroyObjects();
    pubsubDemo.reset();
    rt.UnloadModule();
  }
  int64_t leaked = MxOsControl::LiveBlocks() - blocksBefore;
  std::printf("runtime allocator: %lld blocks live after unload\n", static_cast<long long>(leaked));
  return (failures != 0 || leaked != 0) ? 1 : 0;
}
