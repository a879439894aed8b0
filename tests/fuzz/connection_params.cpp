// Fuzz target: bytes a connection takes from outside: the first byte chooses between
// an encoded PubSubConnectionDataType (parameter 0x3130016) and a security group's key
// record (as the device passes on from its index group 0x80010005). Nothing may crash
// or leak; a record is taken only when every inner length lies inside it.
#include <cstdint>
#include <cstring>

#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/pubsub_connection.h"

namespace {

// A connection whose writer group names security group "SG1".
const uint8_t* Connection(uint32_t* length) {
  static uint8_t buffer[512];
  static uint32_t size = 0;
  if (size == 0) {
    PubSubConnectionDataType c;
    MxIgnore(c.Name.AssignCString("Fuzz"), "fuzzing: every result is an outcome to explore");
    c.Enabled = 1;
    MxIgnore(c.WriterGroups.Resize(1), "fuzzing: every result is an outcome to explore");
    c.WriterGroups[0].Enabled = 1;
    MxIgnore(c.WriterGroups[0].SecurityGroupId.AssignCString("SG1"), "fuzzing: every result is an outcome to explore");
    uint32_t offset = 0;
    if (MxSucceeded(c.Encode(buffer, &offset, sizeof(buffer)))) size = offset;
  }
  *length = size;
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  void* out = nullptr;
  if (MxFailed(CreateOpcUaPublisher(MxClsid(0x0313008E), MxIids::Object, &out))) return 0;
  auto* obj = static_cast<IMxObject*>(out);
  auto* conn = static_cast<COpcUaPublisher*>(obj);
  if ((data[0] & 1) == 0) {
    MxIgnore(obj->SetObjPara(OpcUaConnPid::Connection, static_cast<uint32_t>(size - 1), data + 1, 0),
             "fuzzing: every result is an outcome to explore");
  } else {
    uint32_t length = 0;
    const uint8_t* c = Connection(&length);
    MxIgnore(obj->SetObjPara(OpcUaConnPid::Connection, length, c, 0), "fuzzing: every result is an outcome to explore");
    MxIgnore(static_cast<IOpcUaPubSubConnection*>(conn)->SetSecurityKeys(data + 1, static_cast<uint32_t>(size - 1)),
             "fuzzing: every result is an outcome to explore");
  }
  obj->Release();
  return 0;
}
