// What a connection takes from a security group for the group's key sets: the key
// lengths from the PubSub policy of its SecurityPolicyUri (security group object under
// the device), else the policy whose lengths the key data has; how many replaced key
// sets a subscriber keeps from its MaxPastKeyCount.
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

MxResult COpcUaPubSubConnection::GroupKeySettings(const char* groupId, uint32_t keyDataLength, uint32_t* mode,
                                                  uint32_t* pastKeys) {
  *pastKeys = 1;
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
  if (MxSucceeded(r)) {
    const uint32_t count = settings->MaxPastKeyCount;
    if (count > CMxTlsSecurity::kMaxPastKeySets && GetKind() == OpcUaPsKind::Subscriber)
      Log(OpcUaPsLog::Warning, "Security group %s: MaxPastKeyCount %u is above %u; %u replaced key sets are kept.", groupId,
          count, CMxTlsSecurity::kMaxPastKeySets, CMxTlsSecurity::kMaxPastKeySets);
    *pastKeys = count;
  }
  MxDelete(settings);
  ModuleMemFree(buffer);
  obj->Release();
  return r;
}
