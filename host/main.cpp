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

#include <rapidjson/document.h>

#include "os/mx_os.h"
#include "runtime/runtime.h"
#include "symbol_demo.h"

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

uint32_t JsonU32(const rapidjson::Value& o, const char* name, uint32_t fallback) {
  if (!o.IsObject() || !o.HasMember(name)) return fallback;
  const rapidjson::Value& v = o[name];
  if (v.IsUint()) return v.GetUint();
  if (v.IsString()) return static_cast<uint32_t>(std::strtoul(v.GetString(), nullptr, 0));
  return fallback;
}

// Runtime pieces for client devices that the project may ask for: I/O parents, the
// outside client service, and a view of the demo values in a parent's image.
struct ClientSetup {
  struct Parent {
    uint32_t id, task, inputSize, outputSize;
  };
  std::vector<Parent> parents;
  bool service = false, demoModel = false;
  bool view = false;
  uint32_t viewParent = 0, status = 0, control = 0, controlValue = 0, counter = 0, setpointIn = 0,
           setpointOut = 0, message = 0, messageSize = 0, every = 10;
};

void ParseClientSetup(const std::string& text, ClientSetup* setup) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  if (doc.HasParseError() || !doc.IsObject()) return;
  if (doc.HasMember("ioParents") && doc["ioParents"].IsArray()) {
    for (const auto& p : doc["ioParents"].GetArray())
      setup->parents.push_back({JsonU32(p, "id", 0), JsonU32(p, "task", 0), JsonU32(p, "inputSize", 4096),
                                JsonU32(p, "outputSize", 4096)});
  }
  if (doc.HasMember("outsideClientService") && doc["outsideClientService"].IsObject()) {
    setup->service = true;
    const auto& s = doc["outsideClientService"];
    setup->demoModel = s.HasMember("demoModel") && s["demoModel"].IsBool() && s["demoModel"].GetBool();
  }
  if (doc.HasMember("demoView") && doc["demoView"].IsObject()) {
    const auto& v = doc["demoView"];
    setup->view = true;
    setup->viewParent = JsonU32(v, "parent", 0);
    setup->status = JsonU32(v, "status", 0);
    setup->control = JsonU32(v, "control", 0);
    setup->controlValue = JsonU32(v, "controlValue", 4);
    setup->counter = JsonU32(v, "counter", 0);
    setup->setpointIn = JsonU32(v, "setpointIn", 0);
    setup->setpointOut = JsonU32(v, "setpointOut", 0);
    setup->message = JsonU32(v, "message", 0);
    setup->messageSize = JsonU32(v, "messageSize", 0);
    setup->every = JsonU32(v, "every", 10);
    if (setup->every == 0) setup->every = 1;
  }
}

// "demoSymbols": a symbol table for a device's port, one symbol read and one written by name.
void ParseSymbolDemo(const std::string& text, SymbolDemoSetup* demo) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("demoSymbols") || !doc["demoSymbols"].IsObject())
    return;
  const auto& d = doc["demoSymbols"];
  demo->port = static_cast<uint16_t>(JsonU32(d, "port", 0));
  if (d.HasMember("download") && d["download"].IsString()) {
    const char* hex = d["download"].GetString();
    for (const char* p = hex; *p != 0;) {
      if (*p == ' ') {
        ++p;
        continue;
      }
      char pair[3] = {p[0], p[1] != 0 ? p[1] : '0', 0};
      demo->download.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
      p += p[1] != 0 ? 2 : 1;
    }
  }
  if (d.HasMember("read") && d["read"].IsString()) demo->readName = d["read"].GetString();
  if (d.HasMember("write") && d["write"].IsString()) demo->writeName = d["write"].GetString();
  demo->writeValue = static_cast<int32_t>(JsonU32(d, "value", 0));
  demo->enabled = demo->port != 0 && !demo->download.empty();
}

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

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
  ClientSetup setup;
  SymbolDemoSetup symbols;
  if (!projectPath.empty()) {
    std::ifstream in(projectPath);
    if (!in) return std::fprintf(stderr, "cannot read %s\n", projectPath.c_str()), 1;
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!mxrt::ParseProject(text.str(), &project, &error))
      return std::fprintf(stderr, "%s: %s\n", projectPath.c_str(), error.c_str()), 1;
    ParseClientSetup(text.str(), &setup);
    ParseSymbolDemo(text.str(), &symbols);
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
    mxrt::CIoParent* viewParent = nullptr;
    rt.ApplyProject(project, &errors, [&](mxrt::CRuntime& r) {
      if (setup.service && r.StartOutsideClientService(setup.demoModel) == nullptr)
        errors.push_back("outside client service not started");
      for (const auto& p : setup.parents) {
        mxrt::CIoParent* parent = r.AddIoParent(p.id, p.task, p.inputSize, p.outputSize);
        if (parent == nullptr) errors.push_back("I/O parent " + std::to_string(p.id) + " not created");
        if (parent != nullptr && setup.view && p.id == setup.viewParent) viewParent = parent;
      }
    });
    for (auto& e : errors) std::printf("error: %s\n", e.c_str());
    failures += static_cast<int>(errors.size());
    std::printf("%zu objects created, %zu tasks\n", rt.ObjectCount(), project.tasks.size());

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (run) {
      if (symbols.enabled) failures += RunSymbolDemo(rt.Router(), symbols);
      rt.RunTasks();
      while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rt.Router().PumpAll();
      }
      rt.StopTasks();
    } else {
      for (long c = 0; c < cycles && !g_stop; ++c) {
        if (viewParent != nullptr) {
          // The task's side: write enable in the control word and a changing setpoint.
          uint8_t* out = viewParent->Output();
          out[setup.control] = static_cast<uint8_t>(setup.controlValue);
          out[setup.control + 1] = static_cast<uint8_t>(setup.controlValue >> 8);
          const uint32_t setpoint = 100 + static_cast<uint32_t>(c / setup.every);
          std::memcpy(out + setup.setpointOut, &setpoint, 4);
        }
        rt.StepTasks(1);
        rt.Router().PumpAll();
        // Once the device runs: its symbols by name through the router.
        if (symbols.enabled && c == 4) failures += RunSymbolDemo(rt.Router(), symbols);
        if (c % setup.every == 0 && rt.OutsideClientService() != nullptr) rt.OutsideClientService()->StepDemo();
        if (viewParent != nullptr && c % setup.every == setup.every - 1) {
          const uint8_t* in = viewParent->Input();
          char message[257] = {};
          std::memcpy(message, in + setup.message, setup.messageSize < 256 ? setup.messageSize : 256);
          std::printf("cycle %ld: status 0x%04X, Counter %u, Setpoint read %d (written %d), Message \"%s\"\n", c + 1,
                      in[setup.status] | in[setup.status + 1] << 8, Get32(in + setup.counter),
                      static_cast<int32_t>(Get32(in + setup.setpointIn)),
                      static_cast<int32_t>(Get32(viewParent->Output() + setup.setpointOut)), message);
        }
      }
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
