// A decode that fails tells its caller where: the innermost structure whose decode
// failed and the byte its encoding began at, while the offset stays where the failing
// field stopped. Shown on a writer group whose writers are an array of structures, one
// of them with a structure body in an ExtensionObject field.
#include <algorithm>

#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"

using namespace builtin_test;

namespace {

// Where the bytes of part lie in whole (whole.size() when they do not).
uint32_t Find(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& part) {
  return static_cast<uint32_t>(std::search(whole.begin(), whole.end(), part.begin(), part.end()) - whole.begin());
}

TEST(DecodeFailure, NamesTheInnermostStructureAndWhereItBegan) {
  BrokerDataSetWriterTransportDataType broker;
  ASSERT_EQ(broker.QueueName.AssignCString("plant/line-4"), MX_OK);
  WriterGroupDataType group;
  ASSERT_EQ(group.Name.AssignCString("WG"), MX_OK);
  ASSERT_EQ(group.DataSetWriters.Resize(2), MX_OK);
  for (int32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(group.DataSetWriters.At(i)->Name.AssignCString(i == 0 ? "W0" : "W1"), MX_OK);
    ASSERT_EQ(group.DataSetWriters.At(i)->DataSetName.AssignCString("Demo"), MX_OK);
  }
  group.DataSetWriters.At(1)->TransportSettings.Reset(&broker, false);
  std::vector<uint8_t> whole, second, body;
  ASSERT_EQ(EncodeToVector(group, &whole), 0);
  ASSERT_EQ(EncodeToVector(*group.DataSetWriters.At(1), &second), 0);
  ASSERT_EQ(EncodeToVector(broker, &body), 0);
  group.DataSetWriters.At(1)->TransportSettings.Reset();
  const uint32_t secondAt = Find(whole, second), bodyAt = Find(whole, body);
  ASSERT_LT(bodyAt, whole.size());
  // The second writer's DataSetName follows its Name "W1" (4 + 2 bytes), Enabled (1),
  // DataSetWriterId (2), DataSetFieldContentMask (4) and KeyFrameCount (4).
  const uint32_t dataSetNameAt = secondAt + 17;
  struct Case {
    const char* what;
    uint32_t at;  // a String length set to -5 here
    const char* structure;
    uint32_t structureAt;
  } cases[] = {
      {"a writer's DataSetName, in the group's array of writers", dataSetNameAt, "DataSetWriterDataType", secondAt},
      {"the QueueName of a writer's transport settings body", bodyAt, "BrokerDataSetWriterTransportDataType", bodyAt},
      {"the group's Name, a field of its base", 0, "PubSubGroupDataType", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = whole;
    const int32_t bad = -5;
    std::memcpy(damaged.data() + c.at, &bad, 4);
    WriterGroupDataType decoded;
    uint32_t offset = 0;
    OpcUaDecodeFailure failure;
    EXPECT_TRUE(MxFailed(OpcUaDecodeStructure(&decoded, damaged.data(), &offset, uint32_t(damaged.size()), &failure)));
    EXPECT_STREQ(failure.structure, c.structure);
    EXPECT_EQ(failure.structureAt, c.structureAt);
    EXPECT_EQ(offset, c.at);
  }
  // The healthy neighbour: decoded whole, no failure noted.
  WriterGroupDataType decoded;
  uint32_t offset = 0;
  OpcUaDecodeFailure failure;
  EXPECT_EQ(OpcUaDecodeStructure(&decoded, whole.data(), &offset, uint32_t(whole.size()), &failure), MX_OK);
  EXPECT_EQ(failure.structure, nullptr);
  EXPECT_EQ(offset, whole.size());
  EXPECT_EQ(decoded.DataSetWriters.Count(), 2);
}

}  // namespace
