// The settings of a PubSub security group object (its parameter 0x3130001) as a project
// writes them, and the URIs of the two PubSub security policies.
#pragma once
#include <cstdint>
#include <vector>

#include "opcua/types/generated/opcua_structures.h"
#include "tests/support/must.h"

namespace dztest {

inline const char* PubSubPolicyUri(uint32_t aesBits) {
  return aesBits == 256 ? "http://opcfoundation.org/UA/SecurityPolicy#PubSub-Aes256-CTR"
                        : "http://opcfoundation.org/UA/SecurityPolicy#PubSub-Aes128-CTR";
}

// Name and id, a key lifetime of 60 s, the policy, the past keys kept.
inline std::vector<uint8_t> SecurityGroupRecord(const char* name, const char* policy, uint32_t maxPastKeyCount = 0) {
  SecurityGroupDataType g;
  DZ_MUST(g.Name.AssignCString(name));
  DZ_MUST(g.SecurityGroupId.AssignCString(name));
  g.KeyLifetime = 60000;
  DZ_MUST(g.SecurityPolicyUri.AssignCString(policy));
  g.MaxPastKeyCount = maxPastKeyCount;
  uint32_t size = 0;
  DZ_MUST(g.Encode(nullptr, &size, kOpcUaMeasureUnbounded));
  std::vector<uint8_t> b(size);
  uint32_t offset = 0;
  DZ_MUST(g.Encode(b.data(), &offset, size));
  return b;
}

}  // namespace dztest
