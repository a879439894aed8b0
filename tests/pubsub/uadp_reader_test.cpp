// The UADP reader against hostile and unusual input, the writer's size bound and
// chunking, dataset-message checks, sequence numbers and receive time-outs.
#include <gtest/gtest.h>

#include <cstring>

#include "os/mx_os_control.h"
#include "uadp_test_support.h"
#include "tests/support/result_print.h"

namespace {

using namespace uadptest;

constexpr uint32_t kFullMask = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmGroupVersion |
                               kUadpNmNetworkMessageNumber | kUadpNmSequenceNumber | kUadpNmPayloadHeader |
                               kUadpNmTimestamp | kUadpNmPicoSeconds | kUadpNmDataSetClassId;
constexpr int64_t kTicksPerMs = 10000;

class UadpReader : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::now = 133862484300000000LL;
    MxOsControl::SetClock(&Clock::Read, nullptr);
  }
  void TearDown() override { MxOsControl::SetClock(nullptr, nullptr); }
  static void Readers(Subscriber& sub, const Publisher& pub, const std::string& fields) {
    for (const Writer& w : pub.writers) sub.AddReader(3, w.settings.DataSetWriterId, fields).settings.HasUadpSettings = true;
  }
  static void ExpectSame(const Subscriber& sub, const Publisher& pub) {
    for (size_t i = 0; i < pub.writers.size(); ++i)
      for (size_t f = 0; f < pub.writers[i].fields.size(); ++f)
        EXPECT_EQ(GetValue(sub.readers[i].fields[f]), GetValue(pub.writers[i].fields[f])) << i << "/" << f;
  }
};

TEST_F(UadpReader, EveryNetworkMessageStaysWithinTheLimitAndReadsBack) {
  // Every header part counted (DataSetClassId, the whole security header, Sizes): no
  // message exceeds the limit, whatever it is; what does not fit goes into chunks.
  for (uint8_t security : {kUadpSecurityNone, kUadpSecuritySignAndEncrypt}) {
    for (uint32_t limit = security == kUadpSecurityNone ? 60 : 120; limit <= 320; limit += 7) {
      SCOPED_TRACE(std::to_string(limit) + " security " + std::to_string(security));
      Publisher pub;
      UadpWriterGroupSettings& g = pub.AddGroup(3, kFullMask, security);
      g.MaxNetworkMessageSize = limit;
      for (uint16_t id = 1; id <= 3; ++id) {
        Writer& w = pub.AddWriter(id, "int32,double,int16x5", 0, kUadpDsmSequenceNumber);
        SetValue(w.fields[0], std::to_string(id * 11));
        SetValue(w.fields[1], "1.5");
        SetValue(w.fields[2], "1/2/3/4/" + std::to_string(id));
      }
      if (security != kUadpSecurityNone) InstallKeys(pub.security, 128, 1, 1, 60000);
      ASSERT_EQ(pub.Prepare(1472), MX_OK);
      Subscriber sub;
      sub.AddGroup(security, 4000);
      Readers(sub, pub, "int32,double,int16x5");
      if (security != kUadpSecurityNone) InstallKeys(sub.security, 128, 1, 1, 60000);
      ASSERT_EQ(sub.Prepare(limit), MX_OK);  // room for the chunks of messages this size
      ASSERT_EQ(pub.Publish(), MX_OK);
      for (const auto& m : pub.sent) {
        EXPECT_LE(m.size(), limit);
        EXPECT_EQ(sub.Receive(m), MX_OK);
      }
      ExpectSame(sub, pub);
      EXPECT_EQ(sub.codec.counters.receiveErrors + sub.codec.counters.chunkErrors, 0u);
    }
  }
}

TEST_F(UadpReader, ChunksAreJoinedInOffsetOrderOnly) {
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmPayloadHeader);
  Writer& w = pub.AddWriter(11, "int32x30");
  ASSERT_EQ(pub.Prepare(64), MX_OK);
  Subscriber sub;
  sub.AddGroup(kUadpSecurityNone, 640);  // 10 chunk records
  sub.AddReader(3, 11, "int32x30");
  ASSERT_EQ(sub.Prepare(64), MX_OK);
  ASSERT_EQ(sub.codec.ChunkCapacity(), 10u);

  SetValue(w.fields[0], "1/2/3");
  ASSERT_EQ(pub.Publish(), MX_OK);
  const auto first = pub.sent;
  ASSERT_GE(first.size(), 3u);
  // Reversed: never joined, the pieces stay until they age out.
  for (size_t i = first.size(); i-- > 0;) EXPECT_EQ(sub.Receive(first[i]), MX_OK);
  EXPECT_EQ(GetValue(sub.readers[0].fields[0]).substr(0, 5), "0/0/0");
  EXPECT_EQ(sub.codec.StoredChunks(), first.size());
  for (uint32_t i = 0; i < UadpSubscriberCodec::kChunkMaxAge; ++i) sub.codec.Cycle(Clock::now);
  EXPECT_EQ(sub.codec.StoredChunks(), first.size());
  sub.codec.Cycle(Clock::now);
  EXPECT_EQ(sub.codec.StoredChunks(), 0u);
  EXPECT_EQ(sub.codec.counters.chunkErrors, first.size());

  // A newer MessageSequenceNumber of the same writer drops the older pieces.
  pub.sent.clear();
  SetValue(w.fields[0], "4/5/6");
  ASSERT_EQ(pub.Publish(), MX_OK);
  const auto second = pub.sent;
  EXPECT_EQ(sub.Receive(first[0]), MX_OK);
  for (const auto& m : second) EXPECT_EQ(sub.Receive(m), MX_OK);
  EXPECT_EQ(GetValue(sub.readers[0].fields[0]).substr(0, 5), "4/5/6");
  EXPECT_EQ(sub.codec.StoredChunks(), 0u);
  EXPECT_EQ(sub.codec.counters.received, 1u);
}

// The joined message cannot be allocated: said once, counted, its pieces dropped; the
// next message of the writer is joined again.
TEST_F(UadpReader, AChunkFrameThatCannotBeConstructedIsDroppedWithItsPieces) {
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmPayloadHeader);
  Writer& w = pub.AddWriter(11, "int32x30");
  ASSERT_EQ(pub.Prepare(64), MX_OK);
  Subscriber sub;
  sub.AddGroup(kUadpSecurityNone, 640);
  sub.AddReader(3, 11, "int32x30");
  ASSERT_EQ(sub.Prepare(64), MX_OK);
  SetValue(w.fields[0], "1/2/3");
  ASSERT_EQ(pub.Publish(), MX_OK);
  const auto pieces = pub.sent;
  ASSERT_GE(pieces.size(), 3u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) ASSERT_EQ(sub.Receive(pieces[i]), MX_OK);
  MxOsControl::FailAllocation(2);  // the last piece's record is the first, the joined message the second
  EXPECT_EQ(sub.Receive(pieces.back()), MX_E_NO_MEMORY);
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(sub.log.back(), "2 Error constructing chunk frame.");
  EXPECT_EQ(sub.codec.StoredChunks(), 0u);
  EXPECT_EQ(sub.codec.counters.chunkErrors, 1u);
  EXPECT_EQ(GetValue(sub.readers[0].fields[0]).substr(0, 5), "0/0/0");

  pub.sent.clear();
  SetValue(w.fields[0], "4/5/6");
  ASSERT_EQ(pub.Publish(), MX_OK);
  for (const auto& m : pub.sent) EXPECT_EQ(sub.Receive(m), MX_OK);
  EXPECT_EQ(GetValue(sub.readers[0].fields[0]).substr(0, 5), "4/5/6");
}

TEST_F(UadpReader, ChunkFaultsAreRefusedBeforeAnythingIsStored) {
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmPayloadHeader);
  pub.AddWriter(11, "int32x30");
  ASSERT_EQ(pub.Prepare(64), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  // Chunk fields after flags (3), PublisherId (2) and DataSetWriterId (2).
  constexpr size_t kOffset = 7 + 2, kTotal = kOffset + 4, kLength = kTotal + 4;

  Subscriber noStore;
  noStore.AddGroup();
  noStore.AddReader(3, 11, "int32x30");
  ASSERT_EQ(noStore.Prepare(64), MX_OK);
  EXPECT_EQ(noStore.Receive(pub.sent[0]), MX_E_DATA_INVALID);
  EXPECT_EQ(noStore.log.back(), "2 Received chunk frame, but chunking is not enabled.");

  Subscriber sub;
  sub.AddGroup(kUadpSecurityNone, 256);  // 4 records, dataset messages up to 256 bytes
  sub.AddReader(3, 11, "int32x30");
  ASSERT_EQ(sub.Prepare(64), MX_OK);
  struct Mutation {
    size_t at;
    uint32_t value;
  };
  for (const Mutation& mu : {Mutation{kLength, 1000}, Mutation{kLength, 0xFFFFFFFF}, Mutation{kTotal, 0x7FFFFFFF},
                             Mutation{kOffset, 0xFFFFFFF0}, Mutation{kTotal, 10}}) {
    SCOPED_TRACE(mu.at);
    std::vector<uint8_t> m = pub.sent[0];
    std::memcpy(m.data() + mu.at, &mu.value, 4);
    EXPECT_EQ(sub.Receive(m), MX_OK);
    EXPECT_EQ(sub.codec.StoredChunks(), 0u);
    EXPECT_EQ(sub.log.back(), "2 Invalid chunk size detected.");
  }
  EXPECT_EQ(sub.codec.counters.chunkErrors, 5u);
  // The store full: refused and counted.
  for (uint8_t writer = 1; writer <= 5; ++writer) {
    std::vector<uint8_t> m = pub.sent[0];
    m[5] = writer;  // pieces of other writers: nothing is replaced
    EXPECT_EQ(sub.Receive(m), MX_OK);
  }
  EXPECT_EQ(sub.codec.StoredChunks(), 4u);
  EXPECT_EQ(sub.log.back(), "2 No more space to save chunk frame.");
}

TEST_F(UadpReader, TruncatedAndInflatedHeadersAreRefusedWithoutReadingPast) {
  Publisher pub;
  pub.AddGroup(3, kFullMask);
  pub.AddWriter(11, "int32,string8", kUadpFieldStatusCode, 0x3F);
  pub.AddWriter(12, "double");
  ASSERT_EQ(pub.Prepare(), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  const std::vector<uint8_t> m = pub.sent[0];
  Subscriber sub;
  sub.AddGroup();
  Readers(sub, pub, "int32,string8");
  sub.readers[1].fields.resize(1);
  sub.readers[1].fields[0] = ParseFieldSpec("double").field;
  sub.readers[1].fields[0].image = sub.readers[1].image.data();
  ASSERT_EQ(sub.Prepare(), MX_OK);
  // Every shorter prefix, copied so that reading one byte past would be caught.
  for (size_t n = 1; n < m.size(); ++n) {
    std::vector<uint8_t> cut(m.begin(), m.begin() + static_cast<long>(n));
    cut.shrink_to_fit();
    MxIgnore(sub.Receive(cut), "the counters below decide");
    EXPECT_EQ(sub.codec.counters.received, 0u) << n;  // no prefix passes as a whole message
  }
  EXPECT_EQ(sub.Receive(m), MX_OK);
  EXPECT_EQ(sub.codec.counters.received, 1u) << sub.codec.counters.receiveErrors;
  for (auto& l : sub.log) ADD_FAILURE() << l;
  // Inflated counts and lengths.
  constexpr size_t kCountAt = 1 + 1 + 2 + 16 + 1 + 2 + 4 + 2 + 2;
  std::vector<uint8_t> big = m;
  big[kCountAt] = 255;
  EXPECT_EQ(sub.Receive(big), MX_E_DATA_INVALID);
  std::vector<uint8_t> sizes = m;
  sizes[kCountAt + 15] = 0xFF;  // first Size, after the ids, Timestamp and PicoSeconds
  sizes[kCountAt + 16] = 0xFF;
  EXPECT_EQ(sub.Receive(sizes), MX_E_DATA_INVALID);
  std::vector<uint8_t> idString = {0x91, 0x04, 0xF0, 0xFF, 0xFF, 0x7F, 'a'};
  EXPECT_EQ(sub.Receive(idString), MX_E_DATA_INVALID);
}

TEST_F(UadpReader, MessagesNotAddressedHereAreIgnoredSilently) {
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmPayloadHeader);
  pub.AddWriter(11, "int32");
  ASSERT_EQ(pub.Prepare(), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  Subscriber otherPublisher, otherGroup;
  otherPublisher.AddGroup();
  otherPublisher.AddReader(3, 11, "int32", 8);
  otherGroup.AddGroup();
  otherGroup.AddReader(4, 11, "int32");
  for (Subscriber* s : {&otherPublisher, &otherGroup}) {
    ASSERT_EQ(s->Prepare(), MX_OK);
    EXPECT_EQ(s->Receive(pub.sent[0]), MX_S_NOTHING_DONE);
    EXPECT_TRUE(s->log.empty());
    EXPECT_EQ(s->codec.counters.received + s->codec.counters.receiveErrors, 0u);
  }
  std::vector<uint8_t> version2 = pub.sent[0];
  version2[0] = (version2[0] & 0xF0) | 2;
  EXPECT_EQ(otherGroup.Receive(version2), MX_S_NOTHING_DONE);
}

// Dataset messages of a writer that no reader takes, as any host can send them: the
// first is logged in its own words, repeats only counted, and a minute on a doubling
// of the count is logged with it.
TEST_F(UadpReader, DataSetMessagesOfUnknownWritersAreLoggedOnceThenCounted) {
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmPayloadHeader);
  SetValue(pub.AddWriter(11, "int32").fields[0], "5");
  pub.AddWriter(12, "int32");
  ASSERT_EQ(pub.Prepare(), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  Subscriber sub;
  sub.AddGroup();
  sub.AddReader(3, 11, "int32");
  ASSERT_EQ(sub.Prepare(), MX_OK);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(sub.Receive(pub.sent[0]), MX_OK);
  EXPECT_EQ(GetValue(sub.readers[0].fields[0]), "5");
  EXPECT_EQ(sub.codec.counters.noReaderSkipped, 200u);
  EXPECT_EQ(sub.log, std::vector<std::string>{"1 No dataset reader for ID=12 configured. Dataset message skipped."});
  Clock::now += 61 * 1000 * kTicksPerMs;
  for (int i = 200; i < 300; ++i) ASSERT_EQ(sub.Receive(pub.sent[0]), MX_OK);
  ASSERT_EQ(sub.log.size(), 2u);
  EXPECT_EQ(sub.log.back(), "1 No dataset reader for ID=12 configured. Dataset message skipped. (256 skipped so far)");
}

TEST_F(UadpReader, DataSetMessageChecks) {
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmPayloadHeader);
  Writer& w = pub.AddWriter(11, "int32,uint64", 0, 0, 0);
  ASSERT_EQ(pub.Prepare(), MX_OK);
  SetValue(w.fields[1], "77");
  ASSERT_EQ(pub.Publish(), MX_OK);

  // A key frame with one field fewer than configured.
  Subscriber more;
  more.AddGroup();
  more.AddReader(3, 11, "int32,uint64,int32");
  ASSERT_EQ(more.Prepare(), MX_OK);
  EXPECT_EQ(more.Receive(pub.sent[0]), MX_OK);
  EXPECT_EQ(more.codec.counters.receiveErrors, 1u);
  EXPECT_EQ(more.log.back(), "2 Dataset reader11 - Invalid field count in DataKeyFrame [2/3]");

  // A delta frame index equal to the field count.
  SetValue(w.fields[0], "5");
  ASSERT_EQ(pub.Publish(), MX_OK);  // key frame of field 0 is larger: delta frame of index 0
  std::vector<uint8_t> delta = pub.sent.back();
  ASSERT_EQ(delta[8] & 0x0F, kUadpDeltaFrame);
  Subscriber sub;
  sub.AddGroup();
  sub.AddReader(3, 11, "int32,uint64");
  ASSERT_EQ(sub.Prepare(), MX_OK);
  // A delta frame without the key frame before it: the changed field is taken.
  EXPECT_EQ(sub.Receive(delta), MX_OK);
  EXPECT_EQ(GetValue(sub.readers[0].fields[0]), "5");
  EXPECT_EQ(sub.readers[0].dataSet.receiveState, 2u);
  delta[11] = 2;  // field index 2 of 2
  EXPECT_EQ(sub.Receive(delta), MX_OK);
  EXPECT_EQ(sub.log.back(), "2 Dataset reader11 - Invalid field index in DeltaFrame [2]");
  EXPECT_EQ(sub.codec.counters.deltaFramesFailed, 1u);

  // A UInt64 field takes a DateTime; an array longer than the field does not fit.
  std::vector<uint8_t> key = pub.sent[0];
  const size_t typeAt = key.size() - 9;
  ASSERT_EQ(key[typeAt], kUaUInt64);
  key[typeAt] = kUaDateTime;
  EXPECT_EQ(sub.Receive(key), MX_OK);
  EXPECT_EQ(GetValue(sub.readers[0].fields[1]), "77");
  key[typeAt] = kUaDouble;
  const uint32_t errors = sub.codec.counters.receiveErrors;
  EXPECT_EQ(sub.Receive(key), MX_OK);
  EXPECT_EQ(sub.codec.counters.receiveErrors, errors + 1);
}

TEST_F(UadpReader, WriterEntriesWithNothingToSendAndFailingEncodes) {
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmPayloadHeader);
  pub.AddWriter(10, "int32", 0, 0, 0);
  pub.AddWriter(11, "int32").settings.Enabled = false;
  pub.AddWriter(12, "byte");
  ASSERT_EQ(pub.Prepare(), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);  // writer 10 has nothing new, the keep-alive is not due
  // Count 1, writer 12 only; the disabled writer in the middle is left out.
  ASSERT_EQ(pub.sent.size(), 2u);
  EXPECT_EQ(pub.sent[1][4], 1);
  EXPECT_EQ(pub.sent[1][5], 12);
  pub.writers[0].fields[0].image = nullptr;  // the process image is gone
  pub.entries[0].fields[0].image = nullptr;
  pub.codec.Cycle();
  EXPECT_TRUE(MxFailed(pub.Publish()));
  EXPECT_FALSE(pub.groupArray[0].Enabled);
  EXPECT_EQ(pub.writers[0].dataSet.receiveState, 3u);
  EXPECT_EQ(pub.Publish(), MX_S_NOTHING_DONE);  // the group stays disabled
  ASSERT_EQ(pub.log.size(), 1u);
  EXPECT_EQ(pub.log[0], "2 Error encoding dataset - writer group 3 has been disabled.");
}

TEST_F(UadpReader, SequenceNumbersDuplicatesAndReceiveTimeouts) {
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmPayloadHeader);
  pub.AddWriter(11, "int32", 0, kUadpDsmSequenceNumber);
  ASSERT_EQ(pub.Prepare(), MX_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pub.Publish(), MX_OK);
  Subscriber sub;
  sub.AddGroup();
  Reader& r = sub.AddReader(3, 11, "int32");
  r.settings.MessageReceiveTimeout = 100;
  ASSERT_EQ(sub.Prepare(), MX_OK);
  UadpReaderEntry& entry = sub.entries[0];

  EXPECT_EQ(sub.Receive(pub.sent[1]), MX_OK);
  EXPECT_EQ(r.dataSet.receiveState, 2u);
  const int64_t first = entry.lastMessageTime;
  Clock::now += 60 * kTicksPerMs;
  EXPECT_EQ(sub.Receive(pub.sent[1]), MX_OK);  // duplicate: does not re-arm
  EXPECT_EQ(entry.lastMessageTime, first);
  EXPECT_EQ(sub.Receive(pub.sent[0]), MX_OK);  // an older one came late: not applied, not new
  EXPECT_EQ(entry.lastMessageTime, first);
  EXPECT_EQ(sub.codec.counters.lateDropped, 1u);
  EXPECT_EQ(sub.Receive(pub.sent[2]), MX_OK);  // a newer one is new
  EXPECT_EQ(entry.lastMessageTime, Clock::now);

  sub.codec.Cycle(Clock::now + 100 * kTicksPerMs);
  EXPECT_EQ(r.dataSet.receiveState, 2u);
  sub.codec.Cycle(Clock::now + 100 * kTicksPerMs + 1);
  EXPECT_EQ(r.dataSet.receiveState, 3u);
  EXPECT_EQ(sub.log.back(), "2 Dataset reader11 - Message receive timeout expired.");
  ASSERT_EQ(pub.Publish(), MX_OK);
  EXPECT_EQ(sub.Receive(pub.sent[3]), MX_OK);
  EXPECT_EQ(r.dataSet.receiveState, 2u);

  // 49.7 days on (2^32 ms) plus half the time-out: expired, no wrap of a 32-bit count.
  sub.codec.Cycle(Clock::now + (int64_t{1} << 32) * kTicksPerMs + 50 * kTicksPerMs);
  EXPECT_EQ(r.dataSet.receiveState, 3u);
}

TEST_F(UadpReader, FixedLayoutReadersTakeTheirDataSetOffsets) {
  // No payload header: the readers of the message's group and NetworkMessageNumber find
  // their dataset messages at fixed offsets (header 9 bytes, dataset messages 8 bytes).
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmNetworkMessageNumber);
  SetValue(pub.AddWriter(11, "int32").fields[0], "1001");
  SetValue(pub.AddWriter(12, "int32").fields[0], "1002");
  ASSERT_EQ(pub.Prepare(), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  ASSERT_EQ(pub.sent.size(), 1u);
  ASSERT_EQ(pub.sent[0].size(), 9u + 8 + 8);
  Subscriber sub;
  sub.AddGroup();
  for (uint16_t i = 0; i < 2; ++i) {
    Reader& r = sub.AddReader(3, static_cast<uint16_t>(11 + i), "int32");
    r.settings.HasUadpSettings = true;
    r.settings.DataSetOffset = static_cast<uint16_t>(9 + 8 * i);
  }
  sub.config.fixedLayout = true;
  ASSERT_EQ(sub.Prepare(), MX_OK);
  EXPECT_EQ(sub.Receive(pub.sent[0]), MX_OK);
  EXPECT_EQ(GetValue(sub.readers[0].fields[0]), "1001");
  EXPECT_EQ(GetValue(sub.readers[1].fields[0]), "1002");
  // An offset outside the payload is refused, not read.
  sub.readers[1].settings.DataSetOffset = 30;
  EXPECT_EQ(sub.Receive(pub.sent[0]), MX_OK);
  EXPECT_EQ(sub.codec.counters.receiveErrors, 1u);
}

}  // namespace

namespace {

TEST(UadpValues, DateTimeToSecondsSince1970AtTheEdges) {
  UadpField f = uadptest::ParseFieldSpec("epoch").field;
  uint32_t seconds = 7;
  f.image = reinterpret_cast<uint8_t*>(&seconds);
  struct Case {
    int64_t ticks;
    uint32_t seconds;
  };
  for (const Case& c : {Case{INT64_MIN, 0}, Case{-1, 0}, Case{116444736000000000LL, 0},
                        Case{116444736000000000LL + 15000000, 2}, Case{116444736000000000LL + 14999999, 1},
                        Case{INT64_MAX, UINT32_MAX}}) {
    SCOPED_TRACE(c.ticks);
    uint8_t wire[9] = {kUaDateTime};
    std::memcpy(wire + 1, &c.ticks, 8);
    UadpReadCursor in(wire, sizeof wire);
    uint32_t work = 0;
    ASSERT_EQ(DecodeField(f, in, false, reinterpret_cast<uint8_t*>(&work)), MX_OK);
    EXPECT_EQ(seconds, c.seconds);
  }
}

}  // namespace
