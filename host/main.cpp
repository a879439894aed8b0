// The host program: loads the module like the runtime does, creates the objects of a
// project file, runs the tasks and prints the runtime's log and the protocol log.
// On Ctrl-C (or after --cycles) it walks everything down, unloads the module and
// reports the runtime allocator's blocks still live.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include "os/mx_os.h"
#include "runtime/project_json.h"
#include "runtime/runtime.h"
#include "notify_demo.h"
#include "pubsub_demo.h"
#include "symbol_demo.h"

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

// The module built with this host when it runs from its build folder; otherwise (installed)
// the module installed beside it, never one of a build folder.
std::string DefaultModulePath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return DZ_DEFAULT_MODULE;
  if (std::filesystem::equivalent(self.parent_path(), DZ_BUILT_HOST_DIR, ec)) return DZ_DEFAULT_MODULE;
  return (self.parent_path() / DZ_INSTALLED_MODULE).lexically_normal().string();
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

std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

// Offsets of the demo view: each value (width bytes at an offset) must lie in the
// parent's images; a view that does not fit is refused with a line.
bool DemoViewFits(const ClientSetup& setup, uint32_t inputSize, uint32_t outputSize, std::string* why) {
  struct Place {
    const char* name;
    uint32_t offset, width, size;
  };
  const Place places[] = {{"status", setup.status, 2, inputSize},         {"control", setup.control, 2, outputSize},
                          {"counter", setup.counter, 4, inputSize},       {"setpointIn", setup.setpointIn, 4, inputSize},
                          {"setpointOut", setup.setpointOut, 4, outputSize},
                          {"message", setup.message, setup.messageSize < 256 ? setup.messageSize : 256, inputSize}};
  for (const Place& p : places) {
    if (uint64_t(p.offset) + p.width > p.size) {
      *why = std::string("demoView: ") + p.name + " at offset " + std::to_string(p.offset) + " lies outside the image of " +
             std::to_string(p.size) + " bytes";
      return false;
    }
  }
  return true;
}

void ParseClientSetup(const rapidjson::Document& doc, ClientSetup* setup, std::vector<std::string>* errors) {
  if (doc.HasMember("ioParents") && !doc["ioParents"].IsArray()) errors->push_back("\"ioParents\" is not an array");
  if (doc.HasMember("ioParents") && doc["ioParents"].IsArray()) {
    for (const auto& p : doc["ioParents"].GetArray()) {
      const ClientSetup::Parent parent{JsonU32(p, "id", 0), JsonU32(p, "task", 0), JsonU32(p, "inputSize", 4096),
                                       JsonU32(p, "outputSize", 4096)};
      if (parent.inputSize > mxrt::kIoImageMax || parent.outputSize > mxrt::kIoImageMax) {
        errors->push_back("I/O parent " + HexId(parent.id) + " refused: image sizes " +
                          std::to_string(parent.inputSize) + "/" + std::to_string(parent.outputSize) +
                          " above the largest of " + std::to_string(mxrt::kIoImageMax) + " bytes");
        continue;
      }
      setup->parents.push_back(parent);
    }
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
void ParseSymbolDemo(const rapidjson::Document& doc, SymbolDemoSetup* demo) {
  if (!doc.HasMember("demoSymbols") || !doc["demoSymbols"].IsObject()) return;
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
  demo->countStarts = d.HasMember("countStarts") && d["countStarts"].IsBool() && d["countStarts"].GetBool();
  demo->enabled = demo->port != 0 && !demo->download.empty();
}

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The own client's demo: values of a parent's image printed every few cycles, and
// values the task writes at given cycles; the cycles are paced at the task's cycle
// time so that the client can talk to its server in between.
struct RtDemo {
  struct Field {
    std::string label, type;
    uint32_t offset = 0, size = 0;
    double value = 0;
    long cycle = 0;
  };
  bool on = false;
  uint32_t parent = 0;
  uint32_t every = 25;
  uint32_t paceUs = 10000;
  std::vector<Field> print, set;
};

void ParseRtDemo(const rapidjson::Document& doc, RtDemo* demo) {
  if (!doc.HasMember("rtDemo") || !doc["rtDemo"].IsObject()) return;
  const auto& d = doc["rtDemo"];
  demo->on = true;
  demo->parent = JsonU32(d, "parent", 0);
  demo->every = JsonU32(d, "every", 25);
  demo->paceUs = JsonU32(d, "paceUs", 10000);
  if (demo->every == 0) demo->every = 1;
  for (const char* list : {"print", "set"}) {
    if (!d.HasMember(list) || !d[list].IsArray()) continue;
    for (const auto& f : d[list].GetArray()) {
      RtDemo::Field field;
      field.label = f.HasMember("label") && f["label"].IsString() ? f["label"].GetString() : "";
      field.type = f.HasMember("type") && f["type"].IsString() ? f["type"].GetString() : "u32";
      field.offset = JsonU32(f, "offset", 0);
      field.size = JsonU32(f, "size", 0);
      field.cycle = JsonU32(f, "cycle", 0);
      field.value = f.HasMember("value") && f["value"].IsNumber() ? f["value"].GetDouble() : 0;
      (std::strcmp(list, "print") == 0 ? demo->print : demo->set).push_back(field);
    }
  }
}

// Reads or writes one value of the given type at p (the image has room: checked by the caller).
uint32_t RtDemoSize(const RtDemo::Field& f) {
  if (f.type == "u8") return 1;
  if (f.type == "i16" || f.type == "u16hex") return 2;
  if (f.type == "f64") return 8;
  if (f.type == "text") return f.size;
  return 4;
}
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
    else if (a == "--cycles" && i + 1 < argc) cycles = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--run") run = true;
    else if (a == "--help" || a == "-h") return Usage(), 0;
    else if (!a.empty() && a[0] != '-') projectPath = a;
    else return Usage(), 2;
  }

  mxrt::Project project;
  ClientSetup setup;
  SymbolDemoSetup symbols;
  RtDemo rtDemo;
  PubSubDemoSetup pubsub;
  NotifySetup notify;
  std::vector<std::string> notifyErrors;
  bool cyclesGiven = false;
  for (int i = 1; i < argc; ++i) cyclesGiven = cyclesGiven || std::string(argv[i]) == "--cycles";
  if (!projectPath.empty()) {
    std::ifstream in(projectPath);
    if (!in) return std::fprintf(stderr, "cannot read %s\n", projectPath.c_str()), 1;
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    rapidjson::Document doc;
    if (!mxrt::ParseProject(text.str(), &project, &error) || !mxrt::ParseProjectJson(text.str(), &doc, &error))
      return std::fprintf(stderr, "%s: %s\n", projectPath.c_str(), error.c_str()), 1;
    std::vector<std::string> setupErrors;
    ParseClientSetup(doc, &setup, &setupErrors);
    for (const auto& e : setupErrors) std::fprintf(stderr, "%s: %s\n", projectPath.c_str(), e.c_str());
    if (!setupErrors.empty()) return 1;
    ParseSymbolDemo(doc, &symbols);
    ParseNotifySetup(doc, &notify, &notifyErrors);
    ParseRtDemo(doc, &rtDemo);
    // The runtime keeps its boot project folder; here it is made when missing.
    std::error_code ec;
    if (!project.bootProjectPath.empty()) std::filesystem::create_directories(project.bootProjectPath, ec);
    std::string pubsubError;
    if (!ParsePubSubDemo(doc, projectPath, &pubsub, &pubsubError))
      return std::fprintf(stderr, "%s: %s\n", projectPath.c_str(), pubsubError.c_str()), 1;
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

    std::vector<std::string> errors = notifyErrors;
    rt.Router().SetFastPathOffered(notify.fastPath);
    mxrt::CIoParent* viewParent = nullptr;
    mxrt::CIoParent* rtParent = nullptr;
    uint32_t rtImageSize = 0;
    std::unique_ptr<PubSubDemo> pubsubDemo;
    if (pubsub.enabled) pubsubDemo = std::make_unique<PubSubDemo>(rt, pubsub);
    rt.ApplyProject(project, &errors, [&](mxrt::CRuntime& r) {
      if (pubsubDemo) pubsubDemo->Start();
      if (setup.service && r.StartOutsideClientService(setup.demoModel) == nullptr)
        errors.push_back("outside client service not started");
      for (const auto& p : setup.parents) {
        mxrt::CIoParent* parent = r.AddIoParent(p.id, p.task, p.inputSize, p.outputSize);
        if (parent == nullptr) errors.push_back("I/O parent " + HexId(p.id) + " not created");
        std::string why;
        if (parent != nullptr && setup.view && p.id == setup.viewParent) {
          if (DemoViewFits(setup, p.inputSize, p.outputSize, &why)) viewParent = parent;
          else errors.push_back(why);
        }
        if (parent != nullptr && rtDemo.on && p.id == rtDemo.parent) {
          rtParent = parent;
          rtImageSize = p.inputSize < p.outputSize ? p.inputSize : p.outputSize;
        }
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
            if (f.cycle == c && uint64_t(f.offset) + RtDemoSize(f) <= rtImageSize) RtDemoSet(rtParent->Output() + f.offset, f);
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
              if (uint64_t(f.offset) + RtDemoSize(f) > rtImageSize) continue;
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
          std::memcpy(message, in + setup.message, setup.messageSize < 256 ? setup.messageSize : 256);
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
