// The key lengths of a security group's key sets: the PubSub policy of the group's
// SecurityPolicyUri (security group object under the device), else the one whose
// lengths the key data has.
#include <cstring>

#include "os/mx_os.h"
#include "pubsub/opcua_security_group.h"
#include "pubsub/pubsub_connection.h"

namespace {

constexpr char kPolicyAes128[] = "http://opcfoundation.org/UA/SecurityPolicy#PubSub-Aes128-CTR";
constexpr char kPolicyAes256[] = "http://opcfoundation.org/UA/SecurityPolicy#PubSub-Aes256-CTR";
constexpr uint32_t kGroupRecordSize = 8192;

bool TextIs(const OpcUaString& s, const char* text) {
  const size_t n = std::strlen(text);
  return s.Size() == static_cast<int32_t>(n) && std::memcmp(s.Data(), text, n) == 0;
}

}  // namespace

uint32_t PubSubKeyDataLength(uint32_t mode) { return 32 + (mode == 1 ? 32 : 16) + 4; }

MxResult COpcUaPubSubConnection::GroupKeyMode(const char* groupId, uint32_t keyDataLength, uint32_t* mode) {
  IOpcUaSecurityGroup* group = m_pDevice != nullptr ? m_pDevice->GetSecurityGroup(groupId) : nullptr;
  IMxObject* obj = nullptr;
  if (group != nullptr) {
    if (MxFailed(group->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj)))) obj = nullptr;
    group->Release();  // the device's lookup took a reference
  }
  if (obj == nullptr) {
    // No group object: the two PubSub policies differ in their key data length.
    if (keyDataLength == PubSubKeyDataLength(0)) *mode = 0;
    else if (keyDataLength == PubSubKeyDataLength(1)) *mode = 1;
    else *mode = LoadKeyLengthSelector();
    return MX_OK;
  }
  MxResult r = MX_OK;
  auto* buffer = static_cast<uint8_t*>(ModuleMemAlloc(kGroupRecordSize));
  SecurityGroupDataType* settings = MxNew<SecurityGroupDataType>();
  if (buffer == nullptr || settings == nullptr) r = MX_E_NO_MEMORY;
  uint32_t length = kGroupRecordSize;
  void* p = buffer;
  if (MxSucceeded(r)) r = obj->GetObjPara(OpcUaSgPid::Group, &length, &p, 0);
  uint32_t offset = 0;
  if (MxSucceeded(r)) r = settings->Decode(buffer, &offset, length);
  if (MxSucceeded(r)) {
    if (TextIs(settings->SecurityPolicyUri, kPolicyAes128)) {
      *mode = 0;
    } else if (TextIs(settings->SecurityPolicyUri, kPolicyAes256)) {
      *mode = 1;
    } else {
      Log(OpcUaPsLog::Error, "Security group %s: policy %.*s is not supported.", groupId,
          static_cast<int>(settings->SecurityPolicyUri.Size() > 0 ? settings->SecurityPolicyUri.Size() : 0),
          settings->SecurityPolicyUri.Data() != nullptr ? settings->SecurityPolicyUri.Data() : "");
      r = MX_E_NOT_FOUND;
    }
  }
  MxDelete(settings);
  ModuleMemFree(buffer);
  obj->Release();
  return r;
}
