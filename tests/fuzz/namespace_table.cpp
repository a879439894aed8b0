// Fuzz target: the namespace table a project writes to a client device (parameter
// 0x3130007), as the own client and the client device take it. Nothing may crash or
// leak; a kept table's records lie inside the block and match its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/opcua_client.h"
#include "client/opcua_namespace_table.h"
#include "client/opcua_rt_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const auto length = static_cast<uint32_t>(size);
  OpcUaNamespaceParse p = ParseNamespaceTable(data, length);
  if (MxSucceeded(p.result)) {
    uint64_t at = 4;
    for (uint32_t i = 0; i < p.count; ++i) {
      const OpcUaNamespaceEntry& e = p.entries[i];
      at += 4;
      if (e.position != i || e.serverIndex != kOpcUaNamespaceUnresolved || at + e.length > size ||
          std::memcmp(e.text, data + at, e.length) != 0 || e.text[e.length] != '\0')
        std::abort();
      at += e.length;
    }
    if (at != p.used || p.used > size) std::abort();
    FreeNamespaceTable(p.entries, p.count);
  } else if (p.entries != nullptr || p.why == nullptr) {
    std::abort();
  }
  void* out = nullptr;
  if (MxSucceeded(CreateOpcUaRtClient(MxClsid(0x031300A0), MxIids::Object, &out))) {
    auto* client = static_cast<COpcUaRtClient*>(static_cast<IMxObject*>(out));
    const MxResult r = client->SetObjPara(OpcUaRtClientPid::NamespaceTable, length, data, 0);
    if (MxSucceeded(r) != (MxSucceeded(p.result) && p.used == size)) std::abort();
    static_cast<IMxObject*>(out)->Release();
  }
  if (MxSucceeded(CreateOpcUaClient(MxClsid(0x03130080), MxIids::Object, &out))) {
    auto* obj = static_cast<IMxObject*>(out);
    MxIgnore(obj->SetObjPara(OpcUaClientPid::NamespaceTable, length, data, 0),
             "fuzzing: every result is an outcome to explore");
    obj->Release();
  }
  return 0;
}
