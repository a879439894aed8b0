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
#include <vector>

#include <rapidjson/document.h>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "host_files.h"
#include "host_project.h"
#include "os/le_bytes.h"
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

using le::U32;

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
  mxrt::ReadProject(doc, project, reader, HostProjectSections());
  ReadHostProject(doc, path, reader, host);
  CheckHostProject(*project, *host, reader);
  std::string member;
  if (host->pubsub.enabled && !LoadPubSubFiles(&host->pubsub, &member, &why)) reader.Fail(member, why);
  for (const auto& e : reader.Errors()) std::fprintf(stderr, "%s: %s\n", path.c_str(), e.c_str());
  return reader.Ok();
}

// Writes or reads one value of the given type at p (the image has room and the value
// fits its type: both checked when the project was read).
void RtDemoSet(uint8_t* p, const RtDemo::Field& f) {
  if (f.type == "u8") *p = static_cast<uint8_t>(f.integer);
  if (f.type == "i16") le::Put(p, static_cast<int16_t>(f.integer));
  if (f.type == "i32") le::Put(p, static_cast<int32_t>(f.integer));
  if (f.type == "f64") le::Put(p, f.real);
}
std::string RtDemoText(const uint8_t* p, const RtDemo::Field& f) {
  char text[128] = {};
  if (f.type == "u8") std::snprintf(text, sizeof text, "%u", p[0]);
  else if (f.type == "u16hex") std::snprintf(text, sizeof text, "0x%04X", le::U16(p));
  else if (f.type == "i16") std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(le::U16(p)));
  else if (f.type == "i32") std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(U32(p)));
  else if (f.type == "f64") {
    std::snprintf(text, sizeof text, "%g", le::Get<double>(p));
  } else if (f.type == "text") {
    std::string t(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.size));
    std::snprintf(text, sizeof text, "\"%.100s\"", t.c_str());
  } else {
    std::snprintf(text, sizeof text, "%u", U32(p));
  }
  return text;
}

// What the command line asks for.
struct HostOptions {
  std::string modulePath = DefaultModulePath();
  std::string projectPath;
  long cycles = 100;
  bool cyclesGiven = false;
  bool run = false;
};

// -1 to go on; otherwise the exit code (help or a malformed command line).
int ReadOptions(int argc, char** argv, HostOptions* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cycles") o->cyclesGiven = true;
    if (a == "--module" && i + 1 < argc) o->modulePath = argv[++i];
    else if (a == "--cycles" && i + 1 < argc && ReadCycles(argv[++i], &o->cycles)) continue;
    else if (a == "--run") o->run = true;
    else if (a == "--help" || a == "-h") return Usage(), 0;
    else if (!a.empty() && a[0] != '-') o->projectPath = a;
    else return Usage(), 2;
  }
  return -1;
}

// The runtime keeps its boot project folder; here it is made when missing.
bool MakeBootFolder(const std::string& projectPath, const mxrt::Project& project) {
  std::error_code ec;
  if (project.bootProjectPath.empty() || std::filesystem::is_directory(project.bootProjectPath, ec) ||
      std::filesystem::create_directories(project.bootProjectPath, ec))
    return true;
  std::fprintf(stderr, "%s: bootProjectPath: the folder %s cannot be made: %s\n", projectPath.c_str(),
               project.bootProjectPath.c_str(), ec.message().c_str());
  return false;
}

void PrintModules(mxrt::CRuntime& rt, const std::string& modulePath) {
  std::printf("module %s loaded: %zu classes registered\n", modulePath.c_str(), rt.Server().RegisteredClassCount());
  for (IMxModuleInfo* info : rt.Server().RegisteredModules()) {
    const char* name = nullptr;
    IMxModuleVersion* v = nullptr;
    uint32_t version[4] = {};
    MxIgnore(info->GetName(&name), "outputs preset: no name");
    if (MxSucceeded(info->QueryInterface(MxIids::ModuleVersion, reinterpret_cast<void**>(&v)))) {
      MxIgnore(v->GetModuleVersion(version), "outputs preset: version 0");
      v->Release();
    }
    std::printf("module %s version %u.%u.%u.%u\n", name ? name : "?", version[0], version[1], version[2], version[3]);
  }
}

// The objects of the project and the demos around them, for one run of the host.
class HostSession {
 public:
  HostSession(mxrt::CRuntime& rt, const mxrt::Project& project, const HostProject& host)
      : m_rt(rt), m_project(project), m_host(host), m_lastSave(std::chrono::steady_clock::now()) {}

  // Creates the project's objects, the I/O parents and the demos; the count of failures.
  int Apply();
  // Runs the tasks on their threads until Ctrl-C, or step by step for the cycle count.
  int RunOnThreads();
  int RunCycles(long cycles);
  // Walks the demos down; the count of their failures.
  int Stop();

 private:
  // The host's side of cycle c, before the tasks run it (the outputs the demos write)
  // and after (what the demos read and print); the failures of the demos.
  void BeforeCycle(long c);
  int AfterCycle(long c);
  void SaveOnPeriod();
  void WriteViewOutputs(long c);
  void PrintRtDemo(long c);
  void PrintView(long c);

  mxrt::CRuntime& m_rt;
  const mxrt::Project& m_project;
  const HostProject& m_host;
  mxrt::CIoParent* m_viewParent = nullptr;
  mxrt::CIoParent* m_rtParent = nullptr;
  std::unique_ptr<PubSubDemo> m_pubsubDemo;
  std::unique_ptr<NotifyDemo> m_notifyDemo;
  std::chrono::steady_clock::time_point m_lastSave;
};

int HostSession::Apply() {
  const ClientSetup& setup = m_host.client;
  std::vector<std::string> errors;
  m_rt.Router().SetFastPathOffered(m_host.notify.fastPath);
  if (m_host.pubsub.enabled) m_pubsubDemo = std::make_unique<PubSubDemo>(m_rt, m_host.pubsub);
  m_rt.ApplyProject(m_project, &errors, [&](mxrt::CRuntime& r) {
    if (m_pubsubDemo) m_pubsubDemo->Start();
    if (setup.service && r.StartOutsideClientService(setup.demoModel) == nullptr)
      errors.push_back("outside client service not started");
    for (const auto& p : setup.parents) {
      std::string why;
      mxrt::CIoParent* parent = r.AddIoParent(p.id, p.task, p.inputSize, p.outputSize, &why);
      if (parent == nullptr) errors.push_back("I/O parent " + HexId(p.id) + " not created: " + why);
      if (parent != nullptr && setup.view && p.id == setup.viewParent) m_viewParent = parent;
      if (parent != nullptr && m_host.rtDemo.on && p.id == m_host.rtDemo.parent) m_rtParent = parent;
    }
  });
  ServeNotifications(m_rt, m_host.notify, &errors);
  if (m_host.notify.demo) m_notifyDemo = std::make_unique<NotifyDemo>(m_rt, m_host.notify);
  for (auto& e : errors) std::printf("error: %s\n", e.c_str());
  std::printf("%zu objects created, %zu tasks\n", m_rt.ObjectCount(), m_project.tasks.size());
  return static_cast<int>(errors.size());
}

// The devices' symbol state is saved on the project's period (and when the objects
// stop), between cycles.
void HostSession::SaveOnPeriod() {
  if (m_project.savePeriodMs == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastSave < std::chrono::milliseconds(m_project.savePeriodMs)) return;
  m_lastSave = now;
  m_rt.SaveSymbolState();
}

// The tasks run at their cycle times; the host's cycles, every 10 ms beside them, do
// what a stepped cycle does around its step while the tasks are held between two of
// their cycles: the demos write, publish, read and print as in a stepped run.
int HostSession::RunOnThreads() {
  int failures = 0;
  m_rt.RunTasks();
  long c = 0;
  for (; !g_stop; ++c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_rt.Router().PumpAll();
    const auto held = m_rt.HoldTasks();
    BeforeCycle(c);
    failures += AfterCycle(c);
  }
  m_rt.StopTasks();
  std::printf("%ld cycles run\n", c);
  return failures;
}

void HostSession::BeforeCycle(long c) {
  if (m_viewParent != nullptr) WriteViewOutputs(c);
  if (m_rtParent != nullptr) {
    for (const auto& f : m_host.rtDemo.set)
      if (f.cycle == c) RtDemoSet(m_rtParent->Output() + f.offset, f);
  }
}

int HostSession::AfterCycle(long c) {
  const ClientSetup& setup = m_host.client;
  int failures = 0;
  if (m_pubsubDemo) m_pubsubDemo->Cycle(c);
  // Once the device runs: its symbols by name through the router; its symbol state is
  // restored once a symbol table arrives.
  if (m_host.symbols.enabled && c == 4)
    failures += RunSymbolDemo(m_rt.Router(), m_host.symbols, [this] { m_rt.RestoreSymbolState(); });
  if (m_notifyDemo && c == 4) failures += m_notifyDemo->Start();
  SaveOnPeriod();
  if (m_rtParent != nullptr) PrintRtDemo(c);
  if (c % setup.every == 0 && m_rt.OutsideClientService() != nullptr) m_rt.OutsideClientService()->StepDemo();
  if (m_viewParent != nullptr && c % setup.every == setup.every - 1) PrintView(c);
  return failures;
}

// The task's side: write enable in the control word and a changing setpoint.
void HostSession::WriteViewOutputs(long c) {
  const ClientSetup& setup = m_host.client;
  uint8_t* out = m_viewParent->Output();
  le::Put16(out + setup.control, static_cast<uint16_t>(setup.controlValue));
  const uint32_t setpoint = 100 + static_cast<uint32_t>(c / setup.every);
  le::Put32(out + setup.setpointOut, setpoint);
}

void HostSession::PrintRtDemo(long c) {
  const RtDemo& rtDemo = m_host.rtDemo;
  if (c % rtDemo.every != rtDemo.every - 1) return;
  std::string line;
  for (const auto& f : rtDemo.print)
    line += (line.empty() ? "" : ", ") + f.label + " " + RtDemoText(m_rtParent->Input() + f.offset, f);
  std::printf("cycle %ld (own client): %s\n", c + 1, line.c_str());
}

void HostSession::PrintView(long c) {
  const ClientSetup& setup = m_host.client;
  const uint8_t* in = m_viewParent->Input();
  char message[257] = {};
  std::memcpy(message, in + setup.message, setup.messageSize);
  std::printf("cycle %ld: status 0x%04X, Counter %u, Setpoint read %d (written %d), Message \"%s\"\n", c + 1,
              le::U16(in + setup.status), U32(in + setup.counter),
              static_cast<int32_t>(U32(in + setup.setpointIn)),
              static_cast<int32_t>(U32(m_viewParent->Output() + setup.setpointOut)), message);
}

int HostSession::RunCycles(long cycles) {
  int failures = 0;
  long ran = 0;  // Ctrl-C may end the loop early
  for (long c = 0; c < cycles && !g_stop; ++c, ran = c) {
    BeforeCycle(c);
    m_rt.StepTasks(1);
    m_rt.Router().PumpAll();
    // At the task's pace what runs on the clock: the PubSub connections' timers and
    // sockets, the device's notification samples, the own client's server.
    if (m_pubsubDemo || m_notifyDemo) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    failures += AfterCycle(c);
    if (m_rtParent != nullptr) std::this_thread::sleep_for(std::chrono::microseconds(m_host.rtDemo.paceUs));
  }
  std::printf("%ld cycles run\n", ran);
  return failures;
}

int HostSession::Stop() {
  int failures = 0;
  if (m_notifyDemo) failures += m_notifyDemo->Stop();
  if (m_pubsubDemo) {
    m_pubsubDemo->Stop();
    failures += m_pubsubDemo->Failures();
  }
  m_rt.DestroyObjects();
  m_pubsubDemo.reset();
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  const int exitCode = ReadOptions(argc, argv, &options);
  if (exitCode >= 0) return exitCode;

  mxrt::Project project;
  HostProject host;
  if (!options.projectPath.empty()) {
    if (!LoadProject(options.projectPath, &project, &host)) return 1;
    if (!MakeBootFolder(options.projectPath, project)) return 1;
  }
  // The PubSub connections start 2 s after they are created: the demo runs long enough
  // to see them operational unless a cycle count is given.
  if (host.pubsub.enabled && !options.cyclesGiven) options.cycles = 400;

  int64_t blocksBefore = MxOsControl::LiveBlocks();
  int failures = 0;
  {
    mxrt::CRuntime rt;
    // Both logs are printed as they come and not kept: a run of days must not grow with
    // its log (about 1 KB for each reconnect of a client device).
    rt.Server().SetEcho(true);
    rt.Server().SetKeepLog(false);
    rt.Router().Logger().SetEcho([](const mxrt::LnkLogLine& l) {
      const char* source = l.source.empty() ? "-" : l.source.c_str();
      if (const char* word = MxLogLevelWord(l.type))
        std::printf("[%s] %s: %s\n", word, source, l.text.c_str());
      else
        std::printf("[%u] %s: %s\n", l.type, source, l.text.c_str());
    });
    rt.Router().Logger().SetKeep(false);

    std::string error;
    if (!rt.LoadModule(options.modulePath, &error)) {
      std::fprintf(stderr, "loading %s: %s\n", options.modulePath.c_str(), error.c_str());
      return 1;
    }
    PrintModules(rt, options.modulePath);

    HostSession session(rt, project, host);
    failures += session.Apply();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    failures += options.run ? session.RunOnThreads() : session.RunCycles(options.cycles);
    std::printf("shutting down\n");
    failures += session.Stop();
    rt.UnloadModule();
  }
  int64_t leaked = MxOsControl::LiveBlocks() - blocksBefore;
  std::printf("runtime allocator: %lld blocks live after unload\n", static_cast<long long>(leaked));
  return (failures != 0 || leaked != 0) ? 1 : 0;
}
