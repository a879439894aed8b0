// The security group object: its parameters and its entry in the device's
// security-group map.
#include "pubsub_fixture.h"
#include "pubsub_device_probe.h"

namespace pstest {
namespace {

// Builds an encoded SecurityGroupDataType in two passes: the first Encode, given no buffer and an
// unbounded limit, only measures the record into size; the second writes it into a buffer of
// exactly that size.
Bytes Group(const char* name, double lifetime) {
  SecurityGroupDataType g;
  EXPECT_EQ(g.Name.AssignCString(name), MX_OK);
  g.KeyLifetime = lifetime;
  EXPECT_EQ(g.SecurityPolicyUri.AssignCString("http://opcfoundation.org/UA/SecurityPolicy#PubSub-Aes128-CTR"), MX_OK);
  uint32_t size = 0;
  EXPECT_EQ(g.Encode(nullptr, &size, kOpcUaMeasureUnbounded), MX_OK);
  Bytes b(size);
  uint32_t offset = 0;
  EXPECT_EQ(g.Encode(b.data(), &offset, size), MX_OK);
  return b;
}

class SecurityGroup : public PubSubDeviceTest {
 protected:
  // Creates the security group object under the device, with the given parameters packed into one
  // list. It starts in Safeop unless a state is given; a failed create leaves the result null.
  IMxObject* Make(std::vector<mxrt::ParamSpec> params, uint32_t state = kMxStateSafeop) {
    const Bytes list = mxrt::BuildParamList(params);
    IMxObject* o = nullptr;
    EXPECT_EQ(rt->Server().CreateObject(MxClsid(0x0313008F), MxIids::Object, reinterpret_cast<void**>(&o), "SG",
                                        kDeviceId, 0, state, list.data(), uint32_t(list.size())), MX_OK);
    return o;
  }
  // The object must be back in Init before its release, and the release is expected to drop the
  // last reference.
  void Drop(IMxObject* o) {
    EXPECT_EQ(o->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(o->Release(), 0u);
  }
};

TEST_F(SecurityGroup, RegistersWithTheDeviceUnderItsName) {
  ASSERT_EQ(Create(Params()), MX_OK);
  IMxObject* o = Make({{0, OpcUaSgPid::Id, U16(1200)}, {0, OpcUaSgPid::Group, Group("SG1", 60000)}});
  ASSERT_NE(o, nullptr);
  IOpcUaSecurityGroup* g = dev->GetSecurityGroup("SG1");
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->GetSecurityGroupName(), "SG1");
  // The device's lookup hands out a reference, so it is released here.
  g->Release();
  EXPECT_EQ(PubSubDeviceProbe::ChildCount(dev), 1u);
  // A new group structure while registered leaves the device's key alone.
  const Bytes other = Group("SG2", 1);
  EXPECT_EQ(o->SetObjPara(OpcUaSgPid::Group, uint32_t(other.size()), other.data(), 0), MX_OK);
  EXPECT_EQ(static_cast<COpcUaSecurityGroup*>(o)->Group().KeyLifetime, 1.0);
  // Leaving Safeop for Preop takes the group out of the device's map under its old name "SG1", and
  // its child count drops back to 0.
  EXPECT_EQ(o->SetObjState(kMxStatePreop, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(dev->GetSecurityGroup("SG1"), nullptr);
  EXPECT_EQ(PubSubDeviceProbe::ChildCount(dev), 0u);
  Drop(o);
}

TEST_F(SecurityGroup, Parameters) {
  ASSERT_EQ(Create(Params()), MX_OK);
  IMxObject* o = Make({}, kMxStatePreop);
  ASSERT_NE(o, nullptr);
  const Bytes areas(40, 7);
  EXPECT_EQ(o->SetObjPara(OpcUaSgPid::ImageAreas, 40, areas.data(), 0), MX_OK);
  uint8_t buffer[256] = {};
  void* p = buffer;
  uint32_t n = 16;
  // A 16-byte limit is too small for the stored areas, so the read is refused with a size error
  // and n reports the 32 bytes needed.
  EXPECT_EQ(o->GetObjPara(OpcUaSgPid::ImageAreas, &n, &p, 0).Word(), 0x98110705u);
  EXPECT_EQ(n, 32u);
  n = sizeof(buffer);
  EXPECT_EQ(o->GetObjPara(OpcUaSgPid::ImageAreas, &n, &p, 0), MX_OK);
  EXPECT_EQ(n, 32u);
  // Each refusal here returns its own code: a wrong length, an unknown parameter id, and a nonzero
  // last argument.
  EXPECT_EQ(o->SetObjPara(OpcUaSgPid::Id, 4, buffer, 0).Word(), 0x98110705u);
  EXPECT_EQ(o->SetObjPara(0x3138000, 1, buffer, 0), MX_S_NOTHING_DONE);
  EXPECT_EQ(o->SetObjPara(0x3130002, 1, buffer, 0).Word(), 0x98110703u);
  EXPECT_EQ(o->SetObjPara(OpcUaSgPid::Id, 2, buffer, 1).Word(), 0x98110702u);
  // The group structure: decoded, then encoded back alike.
  const Bytes g = Group("SG1", 500);
  EXPECT_EQ(o->SetObjPara(OpcUaSgPid::Group, uint32_t(g.size()), g.data(), 0), MX_OK);
  n = sizeof(buffer);
  ASSERT_EQ(o->GetObjPara(OpcUaSgPid::Group, &n, &p, 0), MX_OK);
  EXPECT_EQ(Bytes(buffer, buffer + n), g);
  // A record cut to 3 bytes cannot be decoded.
  EXPECT_TRUE(MxFailed(o->SetObjPara(OpcUaSgPid::Group, 3, g.data(), 0)));
  // A byte behind the record is no part of it: refused, the group stays.
  Bytes longer = Group("SG2", 7);
  longer.push_back(0);
  EXPECT_EQ((o->SetObjPara(OpcUaSgPid::Group, uint32_t(longer.size()), longer.data(), 0)).Word(), 0x98110705u);
  // After the refused write, KeyLifetime still holds the 500 from the accepted record.
  EXPECT_EQ(static_cast<COpcUaSecurityGroup*>(o)->Group().KeyLifetime, 500.0);
  Drop(o);
}

}  // namespace
}  // namespace pstest
