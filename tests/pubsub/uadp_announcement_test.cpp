// UADP announcements: exact bytes of the metadata, connection and status
// announcements for each PublisherId type, each read back through the reader;
// the announced form of a connection; what the reader refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/announced_connection.h"
#include "tests/support/variant_builders.h"
#include "uadp_announcement_reader.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A writer called once to measure and once into a buffer of exactly that size.
Bytes Written(const std::function<MxResult(uint8_t*, uint32_t, uint32_t*)>& write) {
  // The first call passes no buffer and zero capacity, so the writer only reports the length it
  // needs. The second call must fill a buffer of exactly that length. A third call into a buffer
  // one byte short must fail with MX_E_SIZE, so a writer cannot quietly cut a message.
  uint32_t size = 0;
  EXPECT_EQ(write(nullptr, 0, &size), MX_OK);
  Bytes out(size);
  uint32_t length = 0;
  EXPECT_EQ(write(out.data(), size, &length), MX_OK);
  EXPECT_EQ(length, size);
  // One byte less does not fit.
  if (size > 0) {
    // This is skipped for an empty result, where size - 1 would wrap around to the largest
    // uint32_t.
    Bytes small(size - 1);
    uint32_t ignored = 0;
    EXPECT_EQ(write(small.data(), size - 1, &ignored), MX_E_SIZE);
  }
  return out;
}

// Actual bytes and expected text both end in dztest::ToHex, so they compare in one spelling.
std::string Hex(const Bytes& b) { return dztest::ToHex(b); }
// Spaces only group the bytes for reading. They are stripped, and the text goes through Hex and
// back so that the comparison does not depend on how the table writes its digits.
std::string Expect(const std::string& compactable) {
  std::string c;
  for (char ch : compactable)
    if (ch != ' ') c += ch;
  return dztest::ToHex(dztest::Hex(c));
}

// head is the prefix shared by all three announcement kinds for one PublisherId. Each test appends
// the type byte and body after it.
struct PublisherIdCase {
  const char* name;
  UadpPublisherId id;
  const char* head;  // flags, PublisherId and security header as they must be written
};

const char kPub1[] = "pub1";
// Only the second byte and the id bytes differ between rows. Each numeric id is written
// little-endian in its own width, so UInt16 0x1234 becomes 34 12. The String id is its length 4 as
// a four-byte little-endian count, followed by the four bytes of pub1.
const PublisherIdCase kIds[] = {
    {"Byte", {kUadpPublisherIdByte, 5, nullptr, 0}, "91 90 08 05 00 00000000 00"},
    {"UInt16", {kUadpPublisherIdUInt16, 0x1234, nullptr, 0}, "91 91 08 3412 00 00000000 00"},
    {"UInt32", {kUadpPublisherIdUInt32, 0x01020304, nullptr, 0}, "91 92 08 04030201 00 00000000 00"},
    {"UInt64", {kUadpPublisherIdUInt64, 0x1122334455667788ull, nullptr, 0},
     "91 93 08 8877665544332211 00 00000000 00"},
    {"String", {kUadpPublisherIdString, 0, reinterpret_cast<const uint8_t*>(kPub1), 4},
     "91 94 08 04000000 70756231 00 00000000 00"},
};

// Only Name and ConfigurationVersion are set. In kMetaDataBody they appear as length 02000000 with
// the bytes 4453, and as 01000000 and 02000000.
DataSetMetaDataType SmallMetaData() {
  DataSetMetaDataType m;
  m.Name = dztest::UaString("DS");
  m.ConfigurationVersion.MajorVersion = 1;
  m.ConfigurationVersion.MinorVersion = 2;
  return m;
}

// Name "C", enabled, PublisherId UInt16 7, nothing else.
void SmallConnection(PubSubConnectionDataType& c) {
  c.Name = dztest::UaString("C");
  c.Enabled = 1;
  dztest::SetUInt16(c.PublisherId, 7);
}

// The encoded forms of the small structures: four empty arrays of the schema
// header, Name, Description, Fields, DataSetClassId, ConfigurationVersion; and
// Name, Enabled, PublisherId, TransportProfileUri, Address, ConnectionProperties,
// TransportSettings, WriterGroups, ReaderGroups.
const char kMetaDataBody[] =
    "00000000 00000000 00000000 00000000 02000000 4453 00 00000000 00000000000000000000000000000000 01000000 02000000";
// After the name length 1 and its byte come the Enabled byte 01 and PublisherId 7 as 0700,
// preceded by its type byte 05. The TransportProfileUri is written with length ffffffff, that is
// -1.
const char kConnectionBody[] = "01000000 43 01 05 0700 ffffffff 000000 00000000 000000 00000000 00000000";

TEST(UadpAnnouncement, ExactBytesForEveryPublisherIdTypeAndReadBack) {
  const DataSetMetaDataType meta = SmallMetaData();
  PubSubConnectionDataType connection;
  SmallConnection(connection);
  for (const PublisherIdCase& c : kIds) {
    SCOPED_TRACE(c.name);
    const Bytes metaBytes = Written([&](uint8_t* b, uint32_t n, uint32_t* l) {
      return WriteUadpMetaDataAnnouncement(b, n, l, c.id, 0x0102, 0x0B0A, meta);
    });
    // The metadata kind is type byte 02, then sequence number 0x0102 and writer id 0x0B0A, each as
    // a little-endian UInt16 (01 02 is written 02 01). Four zero bytes follow the body.
    EXPECT_EQ(Hex(metaBytes), Expect(std::string(c.head) + " 02 0201 0a0b" + kMetaDataBody + "00000000"));
    const Bytes connectionBytes = Written([&](uint8_t* b, uint32_t n, uint32_t* l) {
      return WriteUadpConnectionAnnouncement(b, n, l, c.id, 3, connection);
    });
    // Type byte 04 and sequence 3 are followed by an array count of 1 and the single connection's
    // body.
    EXPECT_EQ(Hex(connectionBytes), Expect(std::string(c.head) + " 04 0300 01000000" + kConnectionBody));
    const Bytes statusBytes = Written([&](uint8_t* b, uint32_t n, uint32_t* l) {
      return WriteUadpStatusAnnouncement(b, n, l, c.id, 0xFFFF, 2);
    });
    // Type byte 05 and sequence 0xFFFF come first. Then 0200 selects status information (the
    // reader refuses 0100 below), 00 marks it not cyclic, and 02000000 is state 2.
    EXPECT_EQ(Hex(statusBytes), Expect(std::string(c.head) + " 05 ffff 0200 00 02000000"));

    // Read back: header, type, sequence number and contents.
    UadpAnnouncement a;
    DataSetMetaDataType readMeta;
    // Only the metadata output is passed here. The connection output is passed in the next read,
    // and the status read passes none, so each kind fills just the out-parameter it has.
    ASSERT_EQ(ReadUadpAnnouncement(metaBytes.data(), uint32_t(metaBytes.size()), &a, &readMeta), MX_OK);
    EXPECT_TRUE(UadpPublisherIdEquals(a.publisherId, c.id));
    EXPECT_EQ(a.type, kUadpAnnounceMetaData);
    EXPECT_EQ(a.sequenceNumber, 0x0102);
    EXPECT_EQ(a.dataSetWriterId, 0x0B0A);
    EXPECT_EQ(a.statusCode, 0u);
    EXPECT_EQ(std::string(readMeta.Name.Data(), size_t(readMeta.Name.Size())), "DS");
    EXPECT_EQ(readMeta.ConfigurationVersion.MinorVersion, 2u);

    OpcUaArray<PubSubConnectionDataType> readConnections;
    ASSERT_EQ(ReadUadpAnnouncement(connectionBytes.data(), uint32_t(connectionBytes.size()), &a, nullptr,
                                   &readConnections),
              MX_OK);
    EXPECT_EQ(a.type, kUadpAnnounceConnection);
    EXPECT_EQ(a.sequenceNumber, 3);
    ASSERT_EQ(readConnections.Count(), 1);
    // This is the PublisherId inside the connection body, UInt16 7 for every case. It is separate
    // from the announcement's own PublisherId c.id.
    EXPECT_EQ(readConnections[0].PublisherId.Scalar<uint16_t>(), 7);

    ASSERT_EQ(ReadUadpAnnouncement(statusBytes.data(), uint32_t(statusBytes.size()), &a), MX_OK);
    EXPECT_EQ(a.type, kUadpAnnounceApplication);
    EXPECT_EQ(a.applicationInformationType, kUadpApplicationInfoStatus);
    EXPECT_FALSE(a.isCyclic);
    EXPECT_EQ(a.state, 2);
  }
}

TEST(UadpAnnouncement, AnnouncedConnectionKeepsTheAddressAndDropsPropertiesAndReaderGroups) {
  PubSubConnectionDataType c;
  SmallConnection(c);
  auto* address = MxNew<NetworkAddressUrlDataType>();
  address->Url = dztest::UaString("mqtt://127.0.0.1:1883");
  c.Address.Reset(address, true);
  ASSERT_EQ(c.ConnectionProperties.Resize(2), MX_OK);
  ASSERT_EQ(c.ReaderGroups.Resize(1), MX_OK);
  // Two writer groups with ids 10 and 11, each holding two writers with ids 0, 1 and 100, 101.
  // Every level carries properties, so the test can show that each level loses them.
  ASSERT_EQ(c.WriterGroups.Resize(2), MX_OK);
  for (uint32_t g = 0; g < 2; ++g) {
    WriterGroupDataType* wg = c.WriterGroups.At(g);
    wg->WriterGroupId = static_cast<uint16_t>(10 + g);
    ASSERT_EQ(wg->GroupProperties.Resize(1), MX_OK);
    ASSERT_EQ(wg->DataSetWriters.Resize(2), MX_OK);
    for (uint32_t w = 0; w < 2; ++w) {
      wg->DataSetWriters.At(w)->DataSetWriterId = static_cast<uint16_t>(100 * g + w);
      ASSERT_EQ(wg->DataSetWriters.At(w)->DataSetWriterProperties.Resize(3), MX_OK);
    }
  }
  PubSubConnectionDataType announced;
  // With AnnouncedAddress::Kept the address stays, while ConnectionProperties, ReaderGroups,
  // GroupProperties and DataSetWriterProperties come back empty. Group and writer ids are kept.
  ASSERT_EQ(AnnouncedConnection(c, &announced, AnnouncedAddress::Kept), MX_OK);
  EXPECT_EQ(announced.ConnectionProperties.Count(), 0);
  EXPECT_EQ(announced.ReaderGroups.Count(), 0);
  ASSERT_EQ(announced.WriterGroups.Count(), 2);
  for (uint32_t g = 0; g < 2; ++g) {
    const WriterGroupDataType& wg = announced.WriterGroups[int32_t(g)];
    EXPECT_EQ(wg.WriterGroupId, 10 + g);
    EXPECT_EQ(wg.GroupProperties.Count(), 0);
    ASSERT_EQ(wg.DataSetWriters.Count(), 2);
    for (uint32_t w = 0; w < 2; ++w) {
      EXPECT_EQ(wg.DataSetWriters[int32_t(w)].DataSetWriterId, 100 * g + w);
      EXPECT_EQ(wg.DataSetWriters[int32_t(w)].DataSetWriterProperties.Count(), 0);
    }
  }
  const OpcUaExtensionObject* a = announced.Address.Get();
  ASSERT_NE(a, nullptr);
  // The encoding id is checked first because the static_cast below is only valid for a
  // NetworkAddressUrlDataType.
  ASSERT_EQ(a->GetBinaryEncodingId(), NetworkAddressUrlDataType::kBinaryEncodingId);
  const OpcUaString& url = static_cast<const NetworkAddressUrlDataType*>(a)->Url;
  EXPECT_EQ(std::string(url.Data(), size_t(url.Size())), "mqtt://127.0.0.1:1883");
  // The source is left as it was.
  EXPECT_EQ(c.ReaderGroups.Count(), 1);
  EXPECT_EQ(c.WriterGroups[0].GroupProperties.Count(), 1);
}

// Messages the reader refuses or passes over, and every cut of a valid one.
TEST(UadpAnnouncement, ReaderRefusesWhatItCannotTakeAndEveryCutMessage) {
  // The status uses the String id and the metadata the UInt16 id. The cut loop below thus covers a
  // variable-length PublisherId and a structured body.
  const Bytes status = Written([&](uint8_t* b, uint32_t n, uint32_t* l) {
    return WriteUadpStatusAnnouncement(b, n, l, kIds[4].id, 1, 2);
  });
  const DataSetMetaDataType meta = SmallMetaData();
  const Bytes metaBytes = Written([&](uint8_t* b, uint32_t n, uint32_t* l) {
    return WriteUadpMetaDataAnnouncement(b, n, l, kIds[1].id, 1, 2, meta);
  });
  // The reader returns three kinds of result. Messages it recognises but does not support give
  // this module error. MX_S_NOTHING_DONE is for messages it passes over, and MX_E_DATA_INVALID for
  // malformed ones.
  constexpr MxResult kNotTaken = MxModuleError(LnkErr::NotSupported);
  struct Case {
    const char* name;
    std::string hex;
    MxResult result;
  };
  // Most rows are the Byte-id status message with one header byte changed, for example 92 for
  // version 2, 09 for the chunk bit, and security byte 01 or 02. Length rows claim more than
  // follows. The String id claims 0x7FFFFFFF bytes with one left, the nonce claims ff bytes with
  // two left, and the connection array claims a count of 0x7FFFFFFF.
  const Case cases[] = {
      {"empty", "", MX_S_NOTHING_DONE},
      {"version 2", "92 90 08 05 00 00000000 00 05 0100 0200 00 02000000", MX_S_NOTHING_DONE},
      {"a dataset message", "11 05 01 01 00 06 01000000", MX_S_NOTHING_DONE},
      {"discovery probe", "91 90 04 05 00 00000000 00 05 0100", MX_S_NOTHING_DONE},
      {"chunk bit", "91 90 09 05 00 00000000 00 05 0100 0200 00 02000000", kNotTaken},
      {"payload header", "d1 90 08 05 00 00000000 00 05 0100 0200 00 02000000", kNotTaken},
      {"signed", "91 90 08 05 01 00000000 00 05 0100 0200 00 02000000", kNotTaken},
      {"encrypted", "91 90 08 05 02 00000000 00 05 0100 0200 00 02000000", kNotTaken},
      {"application description", "91 90 08 05 00 00000000 00 05 0100 0100 00", kNotTaken},
      {"endpoints", "91 90 08 05 00 00000000 00 01 0100 00000000 00000000", kNotTaken},
      {"PublisherId type 5", "91 95 08 00 00000000 00 05 0100 0200 00 02000000", MX_E_DATA_INVALID},
      {"String PublisherId of negative length", "91 94 08 ffffffff 00 00000000 00 05 0100 0200 00 02000000",
       MX_E_DATA_INVALID},
      {"String PublisherId past the end", "91 94 08 ffffff7f 41", MX_E_DATA_INVALID},
      {"nonce past the end", "91 90 08 05 00 00000000 ff 0102", MX_E_DATA_INVALID},
      {"a byte after the status", "91 90 08 05 00 00000000 00 05 0100 0200 00 02000000 00", MX_E_DATA_INVALID},
      {"cyclic status with its times", "91 90 08 05 00 00000000 00 05 0100 0200 01 02000000 0100000000000000 0200000000000000",
       MX_OK},
      {"metadata with a field count past the end",
       "91 90 08 05 00 00000000 00 02 0100 0200 00000000 00000000 00000000 00000000 ffffffff 00 ffffff7f",
       MX_E_DATA_INVALID},
      {"connection array of a huge count", "91 90 08 05 00 00000000 00 04 0100 ffffff7f 00", MX_E_DATA_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compact;
    for (char ch : c.hex)
      if (ch != ' ') compact += ch;
    const Bytes b = dztest::Hex(compact);
    UadpAnnouncement a;
    // The empty case passes a null pointer with length 0 and must still yield MX_S_NOTHING_DONE.
    EXPECT_EQ(ReadUadpAnnouncement(b.empty() ? nullptr : b.data(), uint32_t(b.size()), &a), c.result);
  }
  // Every message cut short is refused as one that does not hold what it says.
  for (const Bytes* m : {&status, &metaBytes}) {
    // Each cut keeps the first three bytes, which the cases above change to make the reader pass a
    // message over. So every length up to one byte short must give MX_E_DATA_INVALID.
    for (size_t n = 3; n < m->size(); ++n) {
      Bytes cut(m->begin(), m->begin() + long(n));
      UadpAnnouncement a;
      DataSetMetaDataType readMeta;
      EXPECT_EQ(ReadUadpAnnouncement(cut.data(), uint32_t(n), &a, &readMeta), MX_E_DATA_INVALID) << "cut at " << n;
    }
  }
}

}  // namespace
