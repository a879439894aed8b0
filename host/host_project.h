// The host's own sections of a project file: the runtime pieces a client device needs
// ("ioParents", "outsideClientService"), the demos ("demoView", "demoSymbols", "rtDemo",
// "pubsubDemo", "demoNotification") and the router's settings ("routerFastPath",
// "notificationContexts"). Each member that is not as described gives a line naming
// it; so does a demo whose values would lie outside its image or whose parent is not
// one of the project's I/O parents.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "notify_demo.h"
#include "pubsub_demo.h"
#include "symbol_demo.h"

namespace mxrt {
class CProjectReader;
struct Project;
}

// Runtime pieces for client devices that the project may ask for: I/O parents, the
// outside client service, and a view of the demo values in a parent's image.
struct ClientSetup {
  struct Parent {
    uint32_t id = 0, task = 0, inputSize = 4096, outputSize = 4096;
  };
  std::vector<Parent> parents;
  bool service = false, demoModel = false;
  bool view = false;
  uint32_t viewParent = 0, status = 0, control = 0, controlValue = 4, counter = 0, setpointIn = 0, setpointOut = 0,
           message = 0, messageSize = 0, every = 10;
};

// The own client's demo: values of a parent's image printed every few cycles, and
// values the task writes at given cycles; the cycles are paced at the task's cycle
// time so that the client can talk to its server in between.
struct RtDemo {
  struct Field {
    std::string label, type = "u32";
    uint32_t offset = 0, size = 0;
    // What a set field writes: integer for u8, i16 and i32 (in the type's range),
    // real for f64.
    int32_t integer = 0;
    double real = 0;
    long cycle = 0;
  };
  bool on = false;
  uint32_t parent = 0;
  uint32_t every = 25;
  uint32_t paceUs = 10000;
  std::vector<Field> print, set;
};

// The longest pause between two stepped cycles of the own client's demo.
constexpr uint32_t kRtDemoPaceMaxUs = 1000000;

struct HostProject {
  ClientSetup client;
  SymbolDemoSetup symbols;
  RtDemo rtDemo;
  PubSubDemoSetup pubsub;
  NotifySetup notify;
};

// The top-level members of a project that the host reads (ReadHostProject).
const std::vector<const char*>& HostProjectSections();

// Reads the host's sections of a parsed project; projectPath places the files a
// section names relative to the project. Reads no file.
void ReadHostProject(const rapidjson::Value& doc, const std::string& projectPath, mxrt::CProjectReader& reader,
                     HostProject* host);
// What the host's sections need of the runtime's part of the project, each missing
// piece a line: the tasks of the I/O parents, the PubSub device of the PubSub demo, and
// a boot project folder for the own client devices that start (their certificate and
// key are kept there).
void CheckHostProject(const mxrt::Project& project, const HostProject& host, mxrt::CProjectReader& reader);

// Bytes a demo field takes in the image.
uint32_t RtDemoSize(const RtDemo::Field& f);
