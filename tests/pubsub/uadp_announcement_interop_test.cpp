// Our UADP announcements read by open62541: the metadata, connection and status
// announcements written here are handed to a peer that decodes everything behind
// their head with open62541's binary decoder (its public API has no reader of UADP
// network messages) and must find each message end with its last field.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "opcua/types/generated/opcua_structures.h"
#include "peer_process.h"
#include "pubsub/announced_connection.h"
#include "pubsub/uadp_announcement.h"
#include "required_tool.h"
#include "table.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

namespace {

using namespace std::chrono_literals;
using uadptest::PeerPath;
using uadptest::PeerProcess;

// The writer is called twice: first with a null buffer and length 0 to learn the size, then into a
// buffer of exactly that size, which must also succeed.
std::vector<uint8_t> Written(const std::function<MxResult(uint8_t*, uint32_t, uint32_t*)>& write) {
  uint32_t size = 0;
  EXPECT_EQ(write(nullptr, 0, &size), MX_OK);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(write(out.data(), size, &size), MX_OK);
  return out;
}

// Hex text of the message with its spaces removed, as one line for the peer to read.
std::string Compact(const std::vector<uint8_t>& b) {
  std::string out;
  for (char c : dztest::ToHex(b))
    if (c != ' ') out += c;
  return out;
}

// The test is skipped, not failed, when the open62541 peer program is not built or cannot be
// executed.
TEST(UadpAnnouncementInterop, Open62541DecodesWhatFollowsTheHead) {
  const std::string program = PeerPath("open62541_announce_reader");
  if (access(program.c_str(), X_OK) != 0) DZ_SKIP_MISSING_TOOL() << "open62541 test peers not built";
  static const char kId[] = "line-4";
  // Both publisher id forms are tried: a UInt16 of 100 and the six bytes of "line-4", whose count
  // of 6 leaves out the NUL.
  const UadpPublisherId ids[] = {{kUadpPublisherIdUInt16, 100, nullptr, 0},
                                 {kUadpPublisherIdString, 0, reinterpret_cast<const uint8_t*>(kId), 6}};

  DataSetMetaDataType meta;
  meta.Name = dztest::UaString("Temps");
  ASSERT_EQ(meta.Fields.Resize(2), MX_OK);
  meta.Fields.At(0)->Name = dztest::UaString("T1");
  meta.Fields.At(0)->BuiltInType = 11;
  meta.Fields.At(0)->ValueRank = -1;
  meta.Fields.At(1)->Name = dztest::UaString("T2");
  meta.Fields.At(1)->BuiltInType = 6;
  meta.Fields.At(1)->ValueRank = 1;
  meta.ConfigurationVersion.MajorVersion = 3;

  PubSubConnectionDataType source;
  source.Name = dztest::UaString("Loop");
  source.Enabled = 1;
  dztest::SetUInt16(source.PublisherId, 100);
  source.TransportProfileUri = dztest::UaString("http://opcfoundation.org/UA-Profile/Transport/pubsub-mqtt-uadp");
  auto* address = MxNew<NetworkAddressUrlDataType>();
  address->Url = dztest::UaString("mqtt://127.0.0.1:1883");
  source.Address.Reset(address, true);
  ASSERT_EQ(source.ConnectionProperties.Resize(1), MX_OK);
  ASSERT_EQ(source.ReaderGroups.Resize(1), MX_OK);
  ASSERT_EQ(source.WriterGroups.Resize(2), MX_OK);
  for (uint32_t g = 0; g < 2; ++g) {
    source.WriterGroups.At(g)->WriterGroupId = static_cast<uint16_t>(g + 1);
    ASSERT_EQ(source.WriterGroups.At(g)->DataSetWriters.Resize(int32_t(g + 1)), MX_OK);
  }
  // The expected connection line shows 0 properties and 0 reader groups although the source has
  // one of each, and writer group g+1 with g+1 writers, hence "group=1:1 group=2:2".
  PubSubConnectionDataType announced;
  ASSERT_EQ(AnnouncedConnection(source, &announced, AnnouncedAddress::Kept), MX_OK);

  PeerProcess peer;
  ASSERT_TRUE(peer.Start(program, {}));
  // Messages are sent only after the peer reports READY, so none arrive before it can decode them.
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return l == "READY"; }, 10s));
  for (const UadpPublisherId& id : ids) {
    struct Expected {
      std::vector<uint8_t> message;
      std::string line;
    };
    // Sequence numbers 7, 8 and 9, writer 11 and state 3 are chosen distinct so each value in the
    // peer's line can be matched to its field.
    const Expected expected[] = {
        {Written([&](uint8_t* b, uint32_t n, uint32_t* l) { return WriteUadpMetaDataAnnouncement(b, n, l, id, 7, 11, meta); }),
         "metadata seq=7 writer=11 name=Temps fields=2 last=T2:6 major=3 status=0x00000000"},
        {Written([&](uint8_t* b, uint32_t n, uint32_t* l) { return WriteUadpConnectionAnnouncement(b, n, l, id, 8, announced); }),
         "connection seq=8 count=1 name=Loop url=mqtt://127.0.0.1:1883 properties=0 writergroups=2 readergroups=0 "
         "group=1:1 group=2:2"},
        {Written([&](uint8_t* b, uint32_t n, uint32_t* l) { return WriteUadpStatusAnnouncement(b, n, l, id, 9, 3); }),
         "status seq=9 info=2 cyclic=0 state=3"},
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.line);
      // Old lines are cleared so the wait below sees only the reply to this message, which is its
      // first non-empty line.
      peer.lines.clear();
      ASSERT_TRUE(peer.Send(Compact(e.message)));
      std::string got;
      ASSERT_TRUE(peer.WaitFor(
          [&](const std::string& l) {
            got = l;
            return !l.empty();
          },
          10s));
      EXPECT_EQ(got, e.line);
    }
  }
  // The peer is told to end once both publisher id forms have been checked.
  peer.Send("quit");
}

}  // namespace
