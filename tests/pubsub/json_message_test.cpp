// PubSub JSON messages from plain inputs against exact texts
// (tests/pubsub/data/json_messages.txt), each also parsed and checked for the
// fields the JSON message mapping requires; writer failures; topics and QoS.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../json/fake_writer.h"
#include "../support/fake_type_lookup.h"
#include "../support/lnk_type_entry.h"
#include "../support/table.h"
#include "json_message_validator.h"
#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/announced_connection.h"
#include "pubsub/json_message_announce.h"
#include "pubsub/json_message_data.h"
#include "pubsub/json_message_topic.h"
#include "runtime/json_writer.h"
#include "tests/support/json_writer_object.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

// Entries are written as designated initializers of their spec; the fields left
// out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using dztest::JsonMessageValidator;

namespace {

// Used as network.now for data messages and as the timestamp of status and connection messages;
// test 667 compares its text form exactly.
constexpr int64_t kLeapTicks = 133537247991234567;  // 2024-02-29T23:59:59.1234567Z
const MxGuid kMessageId{0x32235546, 0x05D9, 0x4FD7, {0x97, 0xDF, 0xEA, 0x3F, 0xF3, 0x40, 0x85, 0x74}};
const MxGuid kClassId{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// Builds a field descriptor from a one-member entry named "v" with the given type id and size. A
// nonzero dims passes one pair holding 0 and dims. The entry vector lives only inside this
// function, and entry and entryLength are cleared before returning.
OpcUaFieldTypeDesc Scalar(uint32_t typeId, uint32_t size, int32_t dims = 0) {
  OpcUaFieldTypeDesc d;
  d.elementSize = d.copySize = d.totalSize = size;
  const std::vector<uint8_t> entry = dztest::BuildLnkEntry({.name = "v", .size = size, .typeId = typeId});
  const uint32_t pairs[] = {0, uint32_t(dims)};
  EXPECT_EQ(LnkTypeToTypeDesc(nullptr, &d, entry.data(), uint32_t(entry.size()), dims != 0 ? 1 : 0, pairs), MX_OK);
  d.entry = nullptr;  // the entry is not needed by scalars
  d.entryLength = 0;
  return d;
}

// Inputs of the data messages: two fields and an array field in one image.
struct DataInputs {
  // structField points at pos, which stays default until the structure case fills it. The other
  // cases never use structField.
  dztest::FakeTypeLookup types;  // before the descriptors that hold it
  OpcUaFieldTypeDesc pos;
  JsonMessageField structField[1] = {{"pos", &pos, 0, 22}};
  OpcUaFieldTypeDesc speed = Scalar(2, 2);
  OpcUaFieldTypeDesc temp = Scalar(4, 4);
  OpcUaFieldTypeDesc levels = Scalar(2, 2, 3);
  OpcUaFieldTypeDesc noForm = Scalar(0, 1);
  // The image is 15 bytes. fields and rawFields give each field's offset as the third member; test
  // 657 relies on temp sitting at offset 4.
  std::vector<uint8_t> image = dztest::Hex("fe ff 00 00 00 00 30 40 01 00 fe ff 03 00 00");
  JsonMessageField fields[2] = {{"speed", &speed, 0, 4}, {"temp", &temp, 4, 10}};
  // rawFields lists the fields in a different order from fields and adds the three-element array
  // "levels" and a field of type id 0.
  JsonMessageField rawFields[4] = {{"speed", &speed, 0, 4}, {"levels", &levels, 8, 4}, {"none", &noForm, 14, 0},
                                   {"temp", &temp, 4, 10}};
  OpcUaVariant publisherId;
  JsonDataSetMessage messages[2];
  JsonNetworkMessage network;

  DataInputs() {
    dztest::SetUInt16(publisherId, 7);
    // Both dataset messages are identical, so the bare-array case with messageCount 2 writes the
    // same message twice.
    for (auto& m : messages) {
      m.dataSetWriterId = 7;
      m.writerGroupName = "group";
      m.dataSetWriterName = "writer";
      m.sequenceNumber = 5;
      m.majorVersion = 3;
      m.minorVersion = 4;
      m.fields = fields;
      m.fieldCount = 2;
      m.image = image.data();
      m.imageSize = uint32_t(image.size());
    }
    network.messageId = kMessageId;
    network.publisherId = &publisherId;
    network.dataSetClassId = kClassId;
    network.now = kLeapTicks;
    network.messages = messages;
    network.messageCount = 1;
  }
};

// Besides the result and text, it records whether the network mask asked for the network and
// dataset headers, because the validator checks required fields against those two flags.
struct Message {
  std::string text;
  MxResult result = MX_OK;
  bool networkHeader = true;
  bool dataSetHeader = true;
};

// The text is taken even when r reports a failure, so a test can see what was written before it.
Message MessageOf(const JsonWriterPtr& w, MxResult r) {
  Message m;
  m.result = r;
  const char* text = nullptr;
  EXPECT_EQ(w->GetString(&text, 0), MX_OK);
  m.text = text != nullptr ? text : "";
  return m;
}

// Writes the data message of the inputs after fill has set them up.
Message Data(const std::function<void(DataInputs&)>& fill) {
  DataInputs in;
  fill(in);
  JsonWriterPtr w = dztest::NewJsonWriter();
  // Text left in the writer from an earlier message must not show up: the table texts are compared
  // exactly, so WriteJsonDataMessage has to start from an empty writer.
  EXPECT_EQ(w->String("left over from the last message"), MX_OK);
  Message m = MessageOf(w, WriteJsonDataMessage(w, in.network));
  m.networkHeader = (in.network.contentMask & JsonNetworkMask::NetworkMessageHeader) != 0;
  m.dataSetHeader = (in.network.contentMask & JsonNetworkMask::DataSetMessageHeader) != 0;
  return m;
}

// One scalar field "speed" (ValueRank -1). The class id and the version numbers 3 and 4 are the
// same ones the data inputs use.
void MetaData(DataSetMetaDataType& md) {
  ASSERT_EQ(md.Name.AssignCString("ds"), MX_OK);
  ASSERT_EQ(md.Fields.Resize(1), MX_OK);
  ASSERT_EQ(md.Fields.At(0)->Name.AssignCString("speed"), MX_OK);
  md.Fields.At(0)->BuiltInType = 4;
  md.Fields.At(0)->ValueRank = -1;
  md.Fields.At(0)->DataType.SetNumeric(0, 4);
  md.DataSetClassId = kClassId;
  md.ConfigurationVersion.MajorVersion = 3;
  md.ConfigurationVersion.MinorVersion = 4;
}

// Keyed by the table's first column. The map is built once, on the first call. The test requires
// the table's row count to equal the map's size and every row to name a case.
const std::map<std::string, std::function<Message()>>& Cases() {
  static const std::map<std::string, std::function<Message()>> cases = {
      {"data header and writer id",
       [] {
         return Data([](DataInputs& in) {
           in.network.contentMask = 0x03;
           in.messages[0].contentMask = 0x0D;
         });
       }},
      {"data every header field",
       [] {
         return Data([](DataInputs& in) {
           in.network.contentMask = 0x0B;
           in.messages[0].contentMask = 0x7FF & ~JsonDataSetMask::ReversibleFieldEncoding;
         });
       }},
      {"data bare array",
       [] {
         return Data([](DataInputs& in) {
           in.network.contentMask = 0;
           in.network.messageCount = 2;
         });
       }},
      {"data bare single", [] { return Data([](DataInputs& in) { in.network.contentMask = 0x04; }); }},
      {"data single with class id",
       [] {
         return Data([](DataInputs& in) {
           in.network.contentMask = 0x1B;
           in.messages[0].contentMask = 0x01;
         });
       }},
      {"data reversible",
       [] {
         return Data([](DataInputs& in) {
           in.network.contentMask = 0x03;
           in.messages[0].contentMask = JsonDataSetMask::ReversibleFieldEncoding;
         });
       }},
      {"data value fields",
       [] {
         return Data([](DataInputs& in) {
           in.network.contentMask = 0x03;
           in.messages[0].fieldContentMask = 0x1F;
         });
       }},
      {"data raw with array",
       [] {
         return Data([](DataInputs& in) {
           in.network.contentMask = 0x03;
           in.messages[0].fieldContentMask = JsonFieldMask::RawData;
           in.messages[0].fields = in.rawFields;
           in.messages[0].fieldCount = 4;
         });
       }},
      {"data reversible structure",
       [] {
         return Data([](DataInputs& in) {
           // ST_Pos {x INT; y REAL} with its encoding NodeId, over the first 8 bytes.
           in.types.Add("ST_Pos",
                           dztest::BuildLnkEntry({.name = "ST_Pos", .size = 8, .typeId = 65,
                                                  .subItems = {dztest::LnkMember("x", "INT", 2, 0, 2),
                                                               dztest::LnkMember("y", "REAL", 4, 4, 4)}}),
                           5001, 2);
           // FindType returns the entry just registered. Its descriptor is built with the lookup,
           // and in.pos.types points back at in.types, which is why types is declared before pos.
           LnkTypeInfo info;
           ASSERT_EQ(in.types.FindType("ST_Pos", &info), MX_OK);
           in.pos.elementSize = in.pos.copySize = in.pos.totalSize = 8;
           ASSERT_EQ(LnkTypeToTypeDesc(&in.types, &in.pos, info.entry, info.entryLength, 0, nullptr), MX_OK);
           in.pos.types = &in.types;
           in.network.contentMask = 0x03;
           in.messages[0].contentMask = JsonDataSetMask::ReversibleFieldEncoding;
           in.messages[0].fields = in.structField;
           in.messages[0].fieldCount = 1;
         });
       }},
      {"metadata",
       [] {
         DataSetMetaDataType md;
         MetaData(md);
         OpcUaVariant id;
         dztest::SetUInt16(id, 7);
         JsonWriterPtr w = dztest::NewJsonWriter();
         return MessageOf(w, WriteJsonMetaDataMessage(w, kMessageId, id, 7, md));
       }},
      {"status",
       [] {
         OpcUaString name = dztest::UaString("publisher-1");
         OpcUaVariant id;
         dztest::SetString(id, &name);
         JsonWriterPtr w = dztest::NewJsonWriter();
         return MessageOf(w, WriteJsonStatusMessage(w, kMessageId, id, kLeapTicks, 2));
       }},
  };
  return cases;
}

TEST(JsonMessageTest, MessagesAsTheTableSays) {
  const auto rows = dztest::LoadTable("json_messages.txt");
  ASSERT_EQ(rows.size(), Cases().size());
  for (const auto& row : rows) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    auto it = Cases().find(row[0]);
    ASSERT_NE(it, Cases().end());
    const Message m = it->second();
    EXPECT_EQ(m.result, MX_OK);
    // The exact text comparison fixes key order and number formatting. The parsed comparison and
    // the validator then check the same text as JSON and against the message mapping.
    EXPECT_EQ(m.text, row[1]);
    rapidjson::Document a, e;
    a.Parse(m.text.c_str());
    e.Parse(row[1].c_str());
    ASSERT_FALSE(a.HasParseError());
    EXPECT_TRUE(a == e);
    EXPECT_EQ(JsonMessageValidator::Check(m.text, m.networkHeader, m.dataSetHeader), "");
  }
}

// A single-message mask with other than one dataset message is refused, not
// written as another message form.
TEST(JsonMessageTest, SingleModeTakesExactlyOneMessage) {
  // With the single-message mask, both no message and two messages are refused with
  // MX_E_INVALID_PARAM instead of being written in another form.
  for (uint32_t count : {0u, 2u}) {
    const Message m = Data([count](DataInputs& in) {
      in.network.contentMask = 0x05;
      in.network.messageCount = count;
    });
    EXPECT_EQ(m.result, MX_E_INVALID_PARAM);
  }
  // A PublisherId without a text form fails the message.
  const Message m = Data([](DataInputs& in) {
    in.network.contentMask = 0x09;
    // An Int32 PublisherId of -1 has no text form, so the message fails with MX_E_FAIL.
    dztest::SetInt32(in.publisherId, -1);
  });
  EXPECT_EQ(m.result, MX_E_FAIL);
}

// Every writer failure is returned and nothing is written after it, so that no
// half-written message is taken for a whole one.
TEST(JsonMessageTest, EveryWriterFailureIsReturned) {
  DataInputs in;
  // The probe writes with every header and field bit set, to count how many writer calls a
  // complete message takes. The bound of more than 20 calls makes sure the long path was the one
  // run.
  in.network.contentMask = 0x0B;
  in.messages[0].contentMask = 0x7FF;
  in.messages[0].fieldContentMask = 0x1F;
  dztest::FakeJsonWriter probe;
  ASSERT_EQ(WriteJsonDataMessage(probe.Ptr(), in.network), MX_OK);
  const int calls = probe.Calls();
  ASSERT_GT(calls, 20);
  // For each k, a fake writer fails call k. The message must return that same error, make no
  // writer call after k, and leave the writer's reference count at 1.
  for (int k = 1; k <= calls; ++k) {
    dztest::FakeJsonWriter w(k, MxModuleError(LnkErr::NoMemory));
    EXPECT_EQ(WriteJsonDataMessage(w.Ptr(), in.network), MxModuleError(LnkErr::NoMemory)) << k;
    EXPECT_EQ(w.Calls(), k) << "nothing after the failing call " << k << ": " << w.Trace();
    EXPECT_EQ(w.Refs(), 1);
  }
  // The announcements the same way (their structures close the objects they opened).
  DataSetMetaDataType md;
  MetaData(md);
  OpcUaVariant id;
  dztest::SetUInt16(id, 7);
  const std::function<MxResult(JsonWriterPtr)> announcements[] = {
      [&](JsonWriterPtr w) { return WriteJsonMetaDataMessage(w, kMessageId, id, 7, md); },
      [&](JsonWriterPtr w) { return WriteJsonStatusMessage(w, kMessageId, id, kLeapTicks, 2); },
  };
  for (const auto& write : announcements) {
    dztest::FakeJsonWriter p;
    ASSERT_EQ(write(p.Ptr()), MX_OK);
    for (int k = 1; k <= p.Calls(); ++k) {
      dztest::FakeJsonWriter w(k, MxModuleError(LnkErr::NoMemory));
      EXPECT_EQ(write(w.Ptr()), MxModuleError(LnkErr::NoMemory)) << k << ": " << w.Trace();
      EXPECT_EQ(w.Refs(), 1);
    }
  }
}

TEST(JsonMessageTest, FieldOutsideTheImageFailsTheMessage) {
  const Message m = Data([](DataInputs& in) {
    in.network.contentMask = 0x03;
    // temp starts at offset 4, so an image of 6 bytes cuts it off and the whole message fails.
    in.messages[0].imageSize = 6;  // temp lies at 4..8
  });
  EXPECT_EQ(m.result, MX_E_DATA_INVALID);
}

// ---- the connection announcement -------------------------------------------------------

TEST(JsonMessageTest, ConnectionIsAnnouncedWithoutAddressPropertiesAndReaders) {
  // The connection carries an address, a property with key "secret", a reader group, two
  // writer-group properties and three writer properties. Each of these must be missing from the
  // announcement.
  PubSubConnectionDataType c;
  ASSERT_EQ(c.Name.AssignCString("c1"), MX_OK);
  c.Enabled = 1;
  dztest::SetUInt16(c.PublisherId, 7);
  auto* address = MxNew<NetworkAddressUrlDataType>();
  ASSERT_NE(address, nullptr);
  ASSERT_EQ(address->Url.AssignCString("mqtt://127.0.0.1:1883"), MX_OK);
  c.Address.Reset(address, true);
  ASSERT_EQ(c.ConnectionProperties.Resize(1), MX_OK);
  ASSERT_EQ(c.ConnectionProperties.At(0)->Key.AssignCString("secret"), MX_OK);
  ASSERT_EQ(c.ReaderGroups.Resize(1), MX_OK);
  ASSERT_EQ(c.WriterGroups.Resize(1), MX_OK);
  WriterGroupDataType& g = *c.WriterGroups.At(0);
  ASSERT_EQ(g.Name.AssignCString("g1"), MX_OK);
  g.WriterGroupId = 1;
  ASSERT_EQ(g.GroupProperties.Resize(2), MX_OK);
  ASSERT_EQ(g.DataSetWriters.Resize(1), MX_OK);
  ASSERT_EQ(g.DataSetWriters.At(0)->Name.AssignCString("w1"), MX_OK);
  g.DataSetWriters.At(0)->DataSetWriterId = 7;
  ASSERT_EQ(g.DataSetWriters.At(0)->DataSetWriterProperties.Resize(3), MX_OK);

  PubSubConnectionDataType announced;
  ASSERT_EQ(AnnouncedConnection(c, &announced, AnnouncedAddress::Dropped), MX_OK);
  EXPECT_EQ(announced.Address.Get(), nullptr);
  EXPECT_EQ(announced.ConnectionProperties.Count(), 0);
  EXPECT_EQ(announced.ReaderGroups.Count(), 0);
  ASSERT_EQ(announced.WriterGroups.Count(), 1);
  EXPECT_EQ(announced.WriterGroups.At(0)->GroupProperties.Count(), 0);
  ASSERT_EQ(announced.WriterGroups.At(0)->DataSetWriters.Count(), 1);
  EXPECT_EQ(announced.WriterGroups.At(0)->DataSetWriters.At(0)->DataSetWriterProperties.Count(), 0);
  EXPECT_EQ(announced.WriterGroups.At(0)->DataSetWriters.At(0)->DataSetWriterId, 7);
  // The original keeps everything.
  EXPECT_NE(c.Address.Get(), nullptr);
  EXPECT_EQ(c.ConnectionProperties.Count(), 1);

  JsonWriterPtr w = dztest::NewJsonWriter();
  const Message m = MessageOf(w, WriteJsonConnectionMessage(w, kMessageId, c.PublisherId, kLeapTicks, announced));
  ASSERT_EQ(m.result, MX_OK);
  EXPECT_EQ(JsonMessageValidator::Check(m.text), "");
  rapidjson::Document d;
  d.Parse(m.text.c_str());
  ASSERT_TRUE(d.IsObject());
  EXPECT_STREQ(d["MessageType"].GetString(), "ua-connection");
  EXPECT_STREQ(d["PublisherId"].GetString(), "7");
  EXPECT_STREQ(d["Timestamp"].GetString(), "2024-02-29T23:59:59.1234567Z");
  const auto& conn = d["Connection"];
  EXPECT_STREQ(conn["Name"].GetString(), "c1");
  EXPECT_FALSE(conn.HasMember("Address"));
  EXPECT_EQ(conn["ConnectionProperties"].Size(), 0u);
  EXPECT_EQ(conn["ReaderGroups"].Size(), 0u);
  EXPECT_EQ(conn["WriterGroups"][0]["GroupProperties"].Size(), 0u);
  EXPECT_EQ(conn["WriterGroups"][0]["DataSetWriters"][0]["DataSetWriterProperties"].Size(), 0u);
  // The property key must not appear anywhere in the written text, not only in the fields checked
  // above.
  EXPECT_EQ(m.text.find("secret"), std::string::npos);
}

// ---- the validator itself ------------------------------------------------------------------

TEST(JsonMessageValidatorTest, RefusesMessagesWithoutTheRequiredFields) {
  // Each text breaks one rule of the validator. The cases include a missing MessageId, MessageType
  // or Messages, a dataset message without a Payload, a numeric PublisherId, a bad class id or
  // message type, incomplete announcements, a top-level array and a truncated text.
  const char* bad[] = {
      R"({"MessageType":"ua-data","Messages":[]})",
      R"({"MessageId":"x","Messages":[]})",
      R"({"MessageId":"x","MessageType":"ua-data"})",
      R"({"MessageId":"x","MessageType":"ua-data","Messages":[{"DataSetWriterId":7}]})",
      R"({"MessageId":"x","MessageType":"ua-data","Messages":[{"DataSetWriterId":70000,"Payload":{}}]})",
      R"({"MessageId":"x","MessageType":"ua-data","PublisherId":7,"Messages":[]})",
      R"({"MessageId":"x","MessageType":"ua-data","DataSetClassId":"nope","Messages":[]})",
      R"({"MessageId":"x","MessageType":"ua-data","Messages":[{"MessageType":"ua-other","Payload":{}}]})",
      R"({"MessageId":"x","MessageType":"ua-metadata","PublisherId":"7","MetaData":{}})",
      R"({"MessageId":"x","MessageType":"ua-status","PublisherId":"7","Status":0})",
      R"({"MessageId":"x","MessageType":"ua-status","PublisherId":"7","IsCyclic":false,"Status":0,"Timestamp":"now"})",
      R"({"MessageId":"x","MessageType":"ua-connection","PublisherId":"7"})",
      R"({"MessageId":"x","MessageType":"ua-status","IsCyclic":false,"Status":0})",
      R"([{"MessageId":"x"}])",
      "{",
  };
  for (const char* text : bad) EXPECT_NE(JsonMessageValidator::Check(text), "") << text;
  // The smallest accepted data message has no PublisherId and no DataSetWriterId.
  EXPECT_EQ(JsonMessageValidator::Check(R"({"MessageId":"x","MessageType":"ua-data","Messages":[{"Payload":{}}]})"), "");
}

// ---- topics and QoS -------------------------------------------------------------------------

TEST(JsonMessageTopicTest, AnnouncementTopicsByPublisherId) {
  char topic[kJsonTopicSize];
  OpcUaVariant id;
  const struct {
    std::function<void(OpcUaVariant&)> set;
    const char* connection;
    const char* status;
  } cases[] = {
      {[](OpcUaVariant& v) { dztest::SetByte(v, 7); }, "opcua/json/connection/7", "opcua/json/status/7"},
      {[](OpcUaVariant& v) { dztest::SetUInt32(v, 4294967295u); }, "opcua/json/connection/4294967295",
       "opcua/json/status/4294967295"},
      {[](OpcUaVariant& v) { dztest::SetUInt64(v, 18446744073709551615ull); }, "opcua/json/connection/18446744073709551615",
       "opcua/json/status/18446744073709551615"},
  };
  // Unsigned PublisherIds are written in decimal, up to the UInt64 maximum. A string id is used as
  // it is, and an Int32 id has no topic form, so the topic call fails.
  for (const auto& c : cases) {
    c.set(id);
    ASSERT_EQ(JsonConnectionTopic(id, topic, sizeof topic), MX_OK);
    EXPECT_STREQ(topic, c.connection);
    ASSERT_EQ(JsonStatusTopic(id, topic, sizeof topic), MX_OK);
    EXPECT_STREQ(topic, c.status);
  }
  OpcUaString name = dztest::UaString("line-4");
  dztest::SetString(id, &name);
  ASSERT_EQ(JsonStatusTopic(id, topic, sizeof topic), MX_OK);
  EXPECT_STREQ(topic, "opcua/json/status/line-4");
  dztest::SetInt32(id, 5);
  EXPECT_EQ(JsonStatusTopic(id, topic, sizeof topic), MX_E_FAIL);
}

// A topic that does not fit is refused, not cut into another topic; wildcards too.
TEST(JsonMessageTopicTest, TopicThatDoesNotFitOrHoldsWildcardsIsRefused) {
  OpcUaVariant id;
  dztest::SetUInt16(id, 65535);
  const char full[] = "opcua/json/status/65535";
  char topic[sizeof full];
  // The buffer is exactly the status topic plus its NUL. One byte less fails and leaves an empty
  // string. The connection topic is longer than the status topic, so it fails in the same buffer.
  ASSERT_EQ(JsonStatusTopic(id, topic, sizeof full), MX_OK);
  EXPECT_STREQ(topic, full);
  EXPECT_EQ(JsonStatusTopic(id, topic, sizeof full - 1), MX_E_SIZE);
  EXPECT_STREQ(topic, "");
  EXPECT_EQ(JsonConnectionTopic(id, topic, sizeof full), MX_E_SIZE);
  EXPECT_STREQ(topic, "");

  std::string longName(300, 'p');
  OpcUaString name = dztest::UaString(longName.c_str());
  dztest::SetString(id, &name);
  char big[kJsonTopicSize];
  // A 300-character PublisherId fails even in a kJsonTopicSize buffer. A PublisherId holding + or
  // # is refused as a parameter error, not a size error.
  EXPECT_EQ(JsonStatusTopic(id, big, sizeof big), MX_E_SIZE) << "the PublisherId text itself is bounded";
  for (const char* bad : {"a/+/b", "a/#"}) {
    OpcUaString wild = dztest::UaString(bad);
    dztest::SetString(id, &wild);
    EXPECT_EQ(JsonStatusTopic(id, big, sizeof big), MX_E_INVALID_PARAM) << bad;
  }
}

TEST(JsonMessageTopicTest, QueueNamesOfDataAndMetaData) {
  const OpcUaString group = dztest::UaString("plant/line4/group");
  const OpcUaString writer = dztest::UaString("plant/line4/writer");
  const OpcUaString meta = dztest::UaString("plant/line4/meta");
  const OpcUaString empty = dztest::UaString("");
  char topic[kJsonTopicSize];
  // The writer's queue is used only when the flag is true and the name is non-empty; otherwise the
  // group's queue is used. Metadata falls back to the group's queue when its own name is empty.
  ASSERT_EQ(JsonDataTopic(group, &writer, true, topic, sizeof topic), MX_OK);
  EXPECT_STREQ(topic, "plant/line4/writer");
  ASSERT_EQ(JsonDataTopic(group, &writer, false, topic, sizeof topic), MX_OK);
  EXPECT_STREQ(topic, "plant/line4/group");
  ASSERT_EQ(JsonDataTopic(group, &empty, true, topic, sizeof topic), MX_OK);
  EXPECT_STREQ(topic, "plant/line4/group");
  ASSERT_EQ(JsonDataTopic(group, nullptr, true, topic, sizeof topic), MX_OK);
  EXPECT_STREQ(topic, "plant/line4/group");
  ASSERT_EQ(JsonMetaDataTopic(group, &meta, topic, sizeof topic), MX_OK);
  EXPECT_STREQ(topic, "plant/line4/meta");
  ASSERT_EQ(JsonMetaDataTopic(group, &empty, topic, sizeof topic), MX_OK);
  EXPECT_STREQ(topic, "plant/line4/group");
  // Bounded: the exact fit, one byte less, no queue name at all, wildcards.
  char small[sizeof "plant/line4/group"];
  EXPECT_EQ(JsonDataTopic(group, nullptr, false, small, sizeof small), MX_OK);
  EXPECT_EQ(JsonDataTopic(group, nullptr, false, small, sizeof small - 1), MX_E_SIZE);
  EXPECT_STREQ(small, "");
  // An empty group queue with no writer queue leaves no topic at all, so the call is refused.
  EXPECT_EQ(JsonDataTopic(empty, nullptr, false, topic, sizeof topic), MX_E_INVALID_PARAM);
  const OpcUaString wild = dztest::UaString("plant/+/group");
  EXPECT_EQ(JsonDataTopic(wild, nullptr, false, topic, sizeof topic), MX_E_INVALID_PARAM);
}

TEST(JsonMessageTopicTest, QosFromTheDeliveryGuarantees) {
  const struct {
    uint32_t group, writer;
    uint8_t qos;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {4, 0, 2}, {3, 0, 0}, {2, 4, 2}, {4, 2, 1}, {4, 1, 2}, {0, 3, 0}};
  for (const auto& c : cases) EXPECT_EQ(JsonMessageQos(c.group, c.writer), c.qos) << c.group << "/" << c.writer;
}

}  // namespace
