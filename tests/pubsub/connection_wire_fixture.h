// The connection wire tests' device: one connection publishing dataset "Temps" and
// reading it back over real loopback sockets, with the helpers that read and write its
// image and the key records of security group "SG1".
#pragma once
#include <unistd.h>

#include <string>

#include "connection_fixture.h"
#include "pubsub_key_record.h"
#include "uadp_test_support.h"

namespace pstest {

// The fields of dataset "Temps" (T1 LREAL, T2 DINT) and its published dataset, as the
// wire tests' configurations write them; the group settings of security group "SG1".
inline std::string TempsFields() {
  return R"("fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}])";
}
inline std::string TempsPublished() {
  return R"("publishedDataSets": [{"name": "Temps", "major": 1, )" + TempsFields() + R"(,
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}])";
}
constexpr char kSecuredBySG1[] = R"(, "securityMode": 3, "securityGroupId": "SG1")";

// Dataset "Temps" (T1 LREAL, T2 DINT) published by writer group 1 and read back into
// R1 and R2 by the same connection. extra goes into both groups (security).
inline std::string WireConfig(const std::string& url, const std::string& groupExtra = "", double interval = 10) {
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Wire", "publisherId": 100, "url": ")" +
         url + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": )" + std::to_string(interval) + groupExtra + R"(,
                       "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}],
     "readerGroups": [{"name": "RG1")" + groupExtra + R"(, "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

inline int32_t ImageDint(COpcUaPubSubConnection* c, uint32_t offset) {
  int32_t v = 0;
  uint32_t length = 4;
  void* p = &v;
  EXPECT_EQ(c->GetObjPara(0x80000000u | offset, &length, &p, 0), MX_OK);
  return v;
}
inline void SetDint(COpcUaPubSubConnection* c, uint32_t offset, int32_t v) {
  ASSERT_EQ(c->SetObjPara(0x80000000u | offset, 4, &v, 0), MX_OK);
}

// Four groups of its own per process (TestGroup() + 0 to 3), so that parallel test
// programs, whose process ids lie close together, do not meet.
inline uint32_t TestGroup() { return 0xEFFF4700u | ((static_cast<uint32_t>(getpid()) % 60u) * 4u + 10u); }
inline std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

// The token of a key set the provider holds, 0 when it holds none (a test that finds a
// key set gone fails instead of crashing).
inline uint32_t TokenOf(const SecurityKeySet* keys) { return keys != nullptr ? keys->tokenId : 0; }

// Key set of security group "SG1" for AES-128 (token 1, 60 s).
inline Bytes GroupKeys(uint32_t aesBits = 128, uint32_t token = 1, uint8_t seed = 1) {
  return dztest::PubSubKeyRecord("SG1", token, 60000, uadptest::KeyMaterial(aesBits, seed));
}

class ConnectionWire : public ConnectionTest {
 protected:
  void StartDevice() {
    port = FreeLoopbackUdpPort();
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
    InstallSymbols(TaskSymbols());
  }
  void Start(const std::string& config) {
    ASSERT_EQ(Load(config), 0u);
    CreateMappedProvider();
    now += 25000000;  // past the connections' start-up wait
  }
  uint16_t port = 0;
};

}  // namespace pstest
