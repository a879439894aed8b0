/*
 * Reads the host's own sections of the project JSON into a HostProject through CProjectReader,
 * which collects every problem as a line by path via Fail. Each section reader notes the error
 * count when it starts and turns its demo on only when that count did not grow, so one bad member
 * disables just its own section. ReadHostProject reads the client setup first, because rtDemo
 * looks up its parent in the I/O parents read there. CheckHostProject then compares the result
 * with the runtime's Project: tasks, the PubSub device's class and the boot project folder.
 */
#include "host_project.h"

#include <cstdio>

#include "runtime/project.h"
#include "runtime/project_reader.h"
#include "runtime/runtime.h"

namespace {

using mxrt::CProjectReader;

// Eight upper-case hex digits with a 0x prefix: 255 gives "0x000000FF".
std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

// An element of a list that must be an object; a line when it is not.
bool IsObjectItem(const rapidjson::Value& v, const std::string& path, CProjectReader& reader) {
  // On false the callers skip the element with continue, so nothing of it is stored.
  if (v.IsObject()) return true;
  reader.Fail(path, std::string("expected an object, found ") + mxrt::ProjectValueKind(v));
  return false;
}

// The I/O parent a demo names; null (with a line) when the project has none of that id.
const ClientSetup::Parent* DemoParent(const ClientSetup& client, uint32_t id, const std::string& path,
                                      CProjectReader& reader) {
  // Returns the first parent with that id.
  for (const auto& p : client.parents)
    if (p.id == id) return &p;
  reader.Fail(path, HexId(id) + " is not one of the project's ioParents");
  return nullptr;
}

void ReadIoParents(const rapidjson::Value& doc, CProjectReader& reader, ClientSetup* setup) {
  // No list from the reader means no parents; later lookups of a demo's parent then fail with a
  // line.
  const rapidjson::Value* list = reader.Array(doc, "", "ioParents");
  if (list == nullptr) return;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const rapidjson::Value& p = (*list)[i];
    const std::string path = CProjectReader::Item("ioParents", i);
    if (!IsObjectItem(p, path, reader)) continue;
    reader.KnownMembers(p, path, {"id", "task", "inputSize", "outputSize"});
    ClientSetup::Parent parent;
    // An id must be at least 1, so 0 never names a parent.
    const bool ok = reader.U32(p, path, "id", &parent.id, 1, UINT32_MAX, true);
    // Compares only with the parents appended before this one, and only when the id itself was
    // read; each earlier match adds its own line.
    for (size_t k = 0; ok && k < setup->parents.size(); ++k)
      if (setup->parents[k].id == parent.id)
        reader.Fail(CProjectReader::Path(path, "id"),
                    HexId(parent.id) + " is the id of " + CProjectReader::Item("ioParents", k) + " already; one each");
    reader.U32(p, path, "task", &parent.task, 0, UINT32_MAX, true);
    // The images: an I/O parent of the stand-in holds at most kIoImageMax bytes each.
    const bool sized = reader.U32(p, path, "inputSize", &parent.inputSize) &&
                       reader.U32(p, path, "outputSize", &parent.outputSize);
    // Checked only when the id and both sizes were read, so a missing size gives no second line
    // here.
    if (ok && sized && (parent.inputSize > mxrt::kIoImageMax || parent.outputSize > mxrt::kIoImageMax))
      reader.Fail(path, "I/O parent " + HexId(parent.id) + " refused: image sizes " + std::to_string(parent.inputSize) +
                            "/" + std::to_string(parent.outputSize) + " above the largest of " +
                            std::to_string(mxrt::kIoImageMax) + " bytes");
    // Appended whatever the checks above found; the failures live in the reader's error list.
    setup->parents.push_back(parent);
  }
}

// Offsets of the demo view: each value (width bytes at an offset) must lie in the
// parent's images.
void CheckDemoViewFits(const ClientSetup& setup, const ClientSetup::Parent& parent, CProjectReader& reader) {
  // One value of the view: its member name for the line, its offset, its width in bytes and the
  // size of the image it must lie in.
  struct Place {
    const char* name;
    uint32_t offset, width, size;
  };
  // Status and control are 2 bytes wide, counter and setpoints 4, message messageSize; control and
  // setpointOut lie in the output image, the others in the input image.
  const Place places[] = {{"status", setup.status, 2, parent.inputSize},
                          {"control", setup.control, 2, parent.outputSize},
                          {"counter", setup.counter, 4, parent.inputSize},
                          {"setpointIn", setup.setpointIn, 4, parent.inputSize},
                          {"setpointOut", setup.setpointOut, 4, parent.outputSize},
                          {"message", setup.message, setup.messageSize, parent.inputSize}};
  for (const Place& p : places) {
    // Summed in 64 bits: offset 0xFFFFFFFE with width 4 gives 0x100000002 and is refused, where a
    // 32-bit sum would wrap to 2 and pass.
    if (uint64_t(p.offset) + p.width > p.size)
      reader.Fail("demoView", std::string(p.name) + " at offset " + std::to_string(p.offset) +
                                  " lies outside the image of " + std::to_string(p.size) + " bytes");
  }
}

void ReadClientSetup(const rapidjson::Value& doc, CProjectReader& reader, ClientSetup* setup) {
  // Parents are read first so that the view can be checked against them.
  ReadIoParents(doc, reader, setup);
  if (const rapidjson::Value* s = reader.Object(doc, "", "outsideClientService")) {
    reader.KnownMembers(*s, "outsideClientService", {"demoModel"});
    // The service is switched on by the section's presence alone; demoModel only refines it.
    setup->service = true;
    reader.Bool(*s, "outsideClientService", "demoModel", &setup->demoModel);
  }
  const rapidjson::Value* v = reader.Object(doc, "", "demoView");
  if (v == nullptr) return;
  const std::string path = "demoView";
  // Errors of this section are counted from here, so the fit check below runs only on members that
  // read cleanly.
  const size_t before = reader.Errors().size();
  reader.KnownMembers(*v, path,
                      {"parent", "status", "control", "controlValue", "counter", "setpointIn", "setpointOut", "message",
                       "messageSize", "every"});
  reader.U32(*v, path, "parent", &setup->viewParent, 0, UINT32_MAX, true);
  reader.U32(*v, path, "status", &setup->status);
  reader.U32(*v, path, "control", &setup->control);
  reader.U32(*v, path, "controlValue", &setup->controlValue, 0, 0xFFFF);  // a 16-bit control word
  reader.U32(*v, path, "counter", &setup->counter);
  reader.U32(*v, path, "setpointIn", &setup->setpointIn);
  reader.U32(*v, path, "setpointOut", &setup->setpointOut);
  reader.U32(*v, path, "message", &setup->message);
  reader.U32(*v, path, "messageSize", &setup->messageSize, 0, 256);  // the host prints up to 256 characters
  reader.U32(*v, path, "every", &setup->every, 1);
  // Any failed demoView member stops here, before offsets read wrong could add lines of their own.
  if (reader.Errors().size() != before) return;
  if (const ClientSetup::Parent* parent = DemoParent(*setup, setup->viewParent, "demoView.parent", reader)) {
    const size_t checked = reader.Errors().size();
    CheckDemoViewFits(*setup, *parent, reader);
    // view turns on only when the fit check added no line; an unknown parent leaves it as it was.
    setup->view = reader.Errors().size() == checked;
  }
}

// "demoSymbols": a symbol table for a device's port, one symbol read and one written by name.
void ReadSymbolDemo(const rapidjson::Value& doc, CProjectReader& reader, SymbolDemoSetup* demo) {
  const rapidjson::Value* d = reader.Object(doc, "", "demoSymbols");
  if (d == nullptr) return;
  const std::string path = "demoSymbols";
  // enabled below depends on no line being added from here on.
  const size_t before = reader.Errors().size();
  reader.KnownMembers(*d, path, {"port", "download", "read", "write", "value", "countStarts"});
  reader.U16(*d, path, "port", &demo->port, 1, 0xFFFF, true);
  // A download that parsed but holds no bytes is refused.
  if (reader.Hex(*d, path, "download", &demo->download, true) && demo->download.empty())
    reader.Fail(CProjectReader::Path(path, "download"), "expected a download block, found no bytes");
  reader.Text(*d, path, "read", &demo->readName);
  reader.Text(*d, path, "write", &demo->writeName);
  reader.I32(*d, path, "value", &demo->writeValue);
  reader.Bool(*d, path, "countStarts", &demo->countStarts);
  demo->enabled = reader.Errors().size() == before;
}

// Byte width of a demo field type; text takes the size given. 0 marks a name that is no type of
// the demo, which serves both as a size and as the type check.
uint32_t FieldTypeSize(const std::string& type, uint32_t size) {
  if (type == "u8") return 1;
  if (type == "i16" || type == "u16hex") return 2;
  if (type == "i32" || type == "u32") return 4;
  if (type == "f64") return 8;
  if (type == "text") return size;
  return 0;  // not a type of the demo
}

// The value a demo writes, in the range of its type (a u8 of 300 has no byte to be).
void ReadRtDemoValue(const rapidjson::Value& f, const std::string& path, CProjectReader& reader, RtDemo::Field* field) {
  // Reads a value only for the writable types; u16hex, u32 and text read none here, and a set
  // entry with one of them is refused later.
  if (field->type == "f64") {
    reader.Real(f, path, "value", &field->real, true);
  } else if (field->type == "u8") {
    uint32_t v = 0;
    // A u8 is read as an unsigned number from 0 to 255 and stored in integer only when that read
    // succeeded.
    if (reader.U32(f, path, "value", &v, 0, 0xFF, true)) field->integer = static_cast<int32_t>(v);
  } else if (field->type == "i16") {
    // An i16 value is limited to −32768 through 32767.
    reader.I32(f, path, "value", &field->integer, true, INT16_MIN, INT16_MAX);
  } else if (field->type == "i32") {
    reader.I32(f, path, "value", &field->integer, true);
  }
}

void ReadRtDemo(const rapidjson::Value& doc, const ClientSetup& client, CProjectReader& reader, RtDemo* demo) {
  const rapidjson::Value* d = reader.Object(doc, "", "rtDemo");
  if (d == nullptr) return;
  const std::string path = "rtDemo";
  const size_t before = reader.Errors().size();
  reader.KnownMembers(*d, path, {"parent", "every", "paceUs", "print", "set"});
  reader.U32(*d, path, "parent", &demo->parent, 0, UINT32_MAX, true);
  reader.U32(*d, path, "every", &demo->every, 1);
  reader.U32(*d, path, "paceUs", &demo->paceUs, 0, kRtDemoPaceMaxUs);
  // The parent is looked up only when parent, every and paceUs read without a line, so a bad
  // parent number gives one line, not two.
  const ClientSetup::Parent* parent =
      reader.Errors().size() == before ? DemoParent(client, demo->parent, "rtDemo.parent", reader) : nullptr;
  // A value is written into the parent's output image and printed from its input image;
  // the host uses the smaller of the two for both.
  const uint32_t imageSize =
      parent == nullptr ? 0 : parent->inputSize < parent->outputSize ? parent->inputSize : parent->outputSize;
  // Both lists are read by the same loop; set decides which members are known and whether a value
  // is read.
  for (const char* listName : {"print", "set"}) {
    const rapidjson::Value* list = reader.Array(*d, path, listName);
    if (list == nullptr) continue;
    const bool set = std::string(listName) == "set";
    for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
      const std::string fieldPath = CProjectReader::Item(CProjectReader::Path(path, listName), i);
      const rapidjson::Value& f = (*list)[i];
      if (!IsObjectItem(f, fieldPath, reader)) continue;
      // Print entries take a size; set entries take a cycle and a value instead.
      reader.KnownMembers(f, fieldPath,
                          set ? std::vector<const char*>{"label", "type", "offset", "cycle", "value"}
                              : std::vector<const char*>{"label", "type", "offset", "size"});
      RtDemo::Field field;
      uint32_t cycle = 0;
      reader.Text(f, fieldPath, "label", &field.label);
      reader.Text(f, fieldPath, "type", &field.type);
      reader.U32(f, fieldPath, "offset", &field.offset);
      reader.U32(f, fieldPath, "size", &field.size);
      reader.U32(f, fieldPath, "cycle", &cycle);
      field.cycle = cycle;
      if (set) ReadRtDemoValue(f, fieldPath, reader, &field);
      const bool writable = field.type == "u8" || field.type == "i16" || field.type == "i32" || field.type == "f64";
      // The size is asked with 1 so that text counts as a type even when its size is 0; that size
      // is checked below. set additionally refuses u16hex, u32 and text, and a refused entry is
      // not appended.
      if (FieldTypeSize(field.type, 1) == 0 || (set && !writable)) {
        reader.Fail(CProjectReader::Path(fieldPath, "type"),
                    std::string("expected ") + (set ? "u8, i16, i32 or f64" : "u8, i16, u16hex, i32, u32, f64 or text") +
                        ", found \"" + field.type + "\"");
        continue;
      }
      // Text takes 1 to 100 bytes. With a bad size the offset check is skipped, since the width it
      // would use is wrong.
      if (field.type == "text" && (field.size == 0 || field.size > 100))
        reader.Fail(CProjectReader::Path(fieldPath, "size"), "expected a number from 1 to 100, found " +
                                                                 std::to_string(field.size));
      else if (parent != nullptr && uint64_t(field.offset) + RtDemoSize(field) > imageSize)
        reader.Fail(fieldPath, "offset " + std::to_string(field.offset) + " and " + std::to_string(RtDemoSize(field)) +
                                   " bytes lie outside the image of " + std::to_string(imageSize) + " bytes");
      (set ? demo->set : demo->print).push_back(field);
    }
  }
  // on requires the whole section, the parent lookup included, to have added no line.
  demo->on = reader.Errors().size() == before;
}

// Places a file named relative to the project beside it.
std::string Beside(const std::string& projectPath, std::string path) {
  // A relative path goes beside the project: "dir/project.json" and "keys.bin" give
  // "dir/keys.bin". An absolute or empty path, or a project path without a slash, leaves the path
  // unchanged.
  const size_t slash = projectPath.find_last_of('/');
  if (!path.empty() && path[0] != '/' && slash != std::string::npos) path = projectPath.substr(0, slash + 1) + path;
  return path;
}

// A text that names something and so may not be empty.
bool NamingText(const rapidjson::Value& o, const std::string& path, const char* member, std::string* out,
                CProjectReader& reader) {
  // A failed read returns false as it is; an empty text adds its own line and also returns false.
  if (!reader.Text(o, path, member, out, true)) return false;
  if (!out->empty()) return true;
  reader.Fail(CProjectReader::Path(path, member), "expected a text that is not empty");
  return false;
}

void ReadPubSubDemo(const rapidjson::Value& doc, const std::string& projectPath, CProjectReader& reader,
                    PubSubDemoSetup* setup) {
  const rapidjson::Value* d = reader.Object(doc, "", "pubsubDemo");
  if (d == nullptr) return;
  const std::string path = "pubsubDemo";
  const size_t before = reader.Errors().size();
  reader.KnownMembers(
      *d, path,
      {"imageObject", "symbolServer", "device", "symbols", "types", "publisherOffset", "subscriberOffset",
       "timestampOffset", "every", "subscriberHeaderMask", "securityKeys", "configuration"});
  // imageObject must be at least 1.
  reader.U32(*d, path, "imageObject", &setup->imageObject, 1, UINT32_MAX, true);
  reader.U32(*d, path, "symbolServer", &setup->symbolServer);
  reader.U32(*d, path, "device", &setup->device);
  reader.Hex(*d, path, "symbols", &setup->symbols);
  reader.Hex(*d, path, "types", &setup->types);
  // Image offsets travel as parameter ids with bit 31 set.
  reader.U32(*d, path, "publisherOffset", &setup->publisherOffset, 0, 0x7FFFFFFF);
  reader.U32(*d, path, "subscriberOffset", &setup->subscriberOffset, 0, 0x7FFFFFFF);
  reader.U32(*d, path, "timestampOffset", &setup->timestampOffset, 0, 0x7FFFFFFF);
  reader.U32(*d, path, "every", &setup->every, 1);
  reader.U32(*d, path, "subscriberHeaderMask", &setup->headerMask);
  if (const rapidjson::Value* k = reader.Object(*d, path, "securityKeys")) {
    const std::string keys = CProjectReader::Path(path, "securityKeys");
    reader.KnownMembers(*k, keys, {"group", "keyFile", "token", "lifetimeMs", "keyLength"});
    // The group id is measured in bytes of the text.
    if (NamingText(*k, keys, "group", &setup->keyGroup, reader) && setup->keyGroup.size() > kPubSubGroupIdMax)
      reader.Fail(CProjectReader::Path(keys, "group"), "a security group id of " +
                                                           std::to_string(setup->keyGroup.size()) + " bytes; at most " +
                                                           std::to_string(kPubSubGroupIdMax));
    // Resolved beside the project only when a non-empty name was read.
    if (NamingText(*k, keys, "keyFile", &setup->keyFile, reader)) setup->keyFile = Beside(projectPath, setup->keyFile);
    reader.U32(*k, keys, "token", &setup->keyToken);
    // Keys that live no time are never valid.
    reader.U32(*k, keys, "lifetimeMs", &setup->keyLifetimeMs, 1);
    reader.U32(*k, keys, "keyLength", &setup->keyLength, 1, kPubSubKeyMax);
    // Presence is recorded on its own: when the member is absent, keyLength keeps whatever value
    // it held, so its value alone does not tell.
    setup->keyLengthGiven = k->HasMember("keyLength");
  }
  if (NamingText(*d, path, "configuration", &setup->configurationPath, reader))
    setup->configurationPath = Beside(projectPath, setup->configurationPath);
  // enabled requires the whole section, securityKeys included, to have added no line.
  setup->enabled = reader.Errors().size() == before;
}

void ReadNotifySetup(const rapidjson::Value& doc, CProjectReader& reader, NotifySetup* setup) {
  reader.Bool(doc, "", "routerFastPath", &setup->fastPath);
  if (const rapidjson::Value* list = reader.Array(doc, "", "notificationContexts")) {
    for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
      const rapidjson::Value& e = (*list)[i];
      const std::string path = CProjectReader::Item("notificationContexts", i);
      if (!IsObjectItem(e, path, reader)) continue;
      // Each context is gathered in s and appended only when its own checks added no line, so a
      // bad entry is dropped whole while the others stay.
      NotifySetup::Served s{};
      const size_t before = reader.Errors().size();
      reader.KnownMembers(e, path, {"object", "tasks"});
      reader.U32(e, path, "object", &s.object, 0, UINT32_MAX, true);
      const rapidjson::Value* tasks = reader.Array(e, path, "tasks", true);
      // The tasks list is required and must not be empty.
      if (tasks != nullptr && tasks->Empty()) reader.Fail(CProjectReader::Path(path, "tasks"), "expected task ids, found none");
      for (rapidjson::SizeType t = 0; tasks != nullptr && t < tasks->Size(); ++t) {
        uint32_t id = 0;
        // A task id that does not read as a number adds a line, which keeps the whole context out.
        if (reader.U32Value((*tasks)[t], CProjectReader::Item(CProjectReader::Path(path, "tasks"), t), &id))
          s.tasks.push_back(id);
      }
      if (reader.Errors().size() == before) setup->served.push_back(s);
    }
  }
  if (const rapidjson::Value* d = reader.Object(doc, "", "demoNotification")) {
    const size_t before = reader.Errors().size();
    reader.KnownMembers(*d, "demoNotification", {"port", "symbol", "cycleUs"});
    reader.U16(*d, "demoNotification", "port", &setup->port, 1, 0xFFFF, true);
    reader.Text(*d, "demoNotification", "symbol", &setup->symbol, true);
    // The sampling cycle travels in 100-ns units in a 32-bit word.
    reader.U32(*d, "demoNotification", "cycleUs", &setup->cycleUs, 0, UINT32_MAX / 10);
    // demo requires the section to have added no line.
    setup->demo = reader.Errors().size() == before;
  }
}

}  // namespace

// 0 for a type name the demo does not know.
uint32_t RtDemoSize(const RtDemo::Field& f) { return FieldTypeSize(f.type, f.size); }

namespace {
// Compared with the class ids of the runtime project's objects in CheckHostProject.
const MxGuid kPubSubDeviceClass = MxClsid(0x0313007E);
const MxGuid kOwnClientClass = MxClsid(0x031300A0);

// A name 'pump' with id 5 gives "'pump' (0x00000005)".
std::string ObjectText(const mxrt::ProjectObject& o) { return "'" + o.name + "' (" + HexId(o.id) + ")"; }
}  // namespace

// Cross-checks the host sections, read before, against the runtime's own project; each mismatch
// becomes a line in reader.
void CheckHostProject(const mxrt::Project& project, const HostProject& host, CProjectReader& reader) {
  for (size_t i = 0; i < host.client.parents.size(); ++i) {
    const uint32_t task = host.client.parents[i].task;
    bool found = false;
    // Scans every task of the project; a parent's task must be one of their ids.
    for (const auto& t : project.tasks) found |= t.id == task;
    if (!found)
      reader.Fail(CProjectReader::Path(CProjectReader::Item("ioParents", i), "task"),
                  HexId(task) + " is not one of the project's tasks; an I/O device runs in a task");
  }
  // A device of 0 names none, so nothing is checked.
  if (host.pubsub.enabled && host.pubsub.device != 0) {
    const mxrt::ProjectObject* device = nullptr;
    // If ids repeat, the last object with that id is the one checked.
    for (const auto& o : project.objects)
      if (o.id == host.pubsub.device) device = &o;
    if (device == nullptr)
      reader.Fail("pubsubDemo.device", HexId(host.pubsub.device) + " is not one of the project's objects");
    else if (!(device->classId == kPubSubDeviceClass))
      reader.Fail("pubsubDemo.device", HexId(host.pubsub.device) + " is " + ObjectText(*device) +
                                           ", no PubSub device (class {0313007E-0000-0000-F000-000000000064})");
  }
  // An own client device that starts (PREOP to SAFEOP) sets up its certificate and key
  // in the boot project folder.
  if (!project.bootProjectPath.empty()) return;
  // Lists the own client objects whose state is SAFEOP or beyond, comma-separated, for one line
  // naming them all.
  std::string clients;
  size_t count = 0;
  for (const auto& o : project.objects)
    if (o.classId == kOwnClientClass && o.state >= kMxStateSafeop) {
      clients += (count++ == 0 ? "" : ", ") + ObjectText(o);
    }
  // The wording follows the count; with no such client there is no line.
  if (count == 1)
    reader.Fail("bootProjectPath", "no boot project folder given: the own client device " + clients +
                                       " starts only with one, which holds its certificate and key (PKI/CA/own)");
  else if (count > 1)
    reader.Fail("bootProjectPath", "no boot project folder given: the own client devices " + clients +
                                       " start only with one, which holds their certificate and key (PKI/CA/own)");
}

// Built once on the first call: the nine top-level members that the section readers above look up.
const std::vector<const char*>& HostProjectSections() {
  static const std::vector<const char*> sections = {
      "ioParents",      "outsideClientService", "demoView",        "demoSymbols", "rtDemo", "pubsubDemo",
      "routerFastPath", "notificationContexts", "demoNotification"};
  return sections;
}

void ReadHostProject(const rapidjson::Value& doc, const std::string& projectPath, CProjectReader& reader,
                     HostProject* host) {
  if (!doc.IsObject()) return;  // the runtime's part says so
  // The client is read first because ReadRtDemo looks up its parent among host->client's parents.
  ReadClientSetup(doc, reader, &host->client);
  ReadSymbolDemo(doc, reader, &host->symbols);
  ReadRtDemo(doc, host->client, reader, &host->rtDemo);
  ReadPubSubDemo(doc, projectPath, reader, &host->pubsub);
  ReadNotifySetup(doc, reader, &host->notify);
}
