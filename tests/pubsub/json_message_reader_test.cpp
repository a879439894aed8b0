// Reception of JSON data messages: what our writer gives comes back into the image
// byte for byte for every data type, arrays and structures under every message and
// field form; hostile and malformed texts (tests/pubsub/data/json_reader_refusals.txt
// and built ones) are refused and counted and leave the image untouched; several
// readers, bookkeeping and the header values at commit; topics of the readers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/table.h"
#include "json_reader_dataset.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "../support/json_message_receive.h"
#include "tests/support/json_writer_object.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

using dztest::JsonReaderDataset;

namespace {

// Holds one reference to a SAX reader object from CreateJsonReaderObject and releases it when the
// holder goes out of scope. A test can therefore reuse one parser across all its cases, because
// each case gets its own CJsonMessageReader.
struct Parser {
  Parser() {
    void* out = nullptr;
    EXPECT_EQ(CreateJsonReaderObject(MxIids::JsonReader, &out), MX_OK);
    reader = static_cast<IJsonSaxReader*>(out);
  }
  ~Parser() { reader->Release(); }
  IJsonSaxReader* reader = nullptr;
};

// Serializes the dataset's network message with a fresh writer. A null text from GetString becomes
// an empty string, so a caller's emptiness check catches a writer that produced nothing.
std::string Write(const JsonReaderDataset& ds) {
  JsonWriterPtr w = dztest::NewJsonWriter();
  EXPECT_EQ(WriteJsonDataMessage(w, ds.network), MX_OK);
  const char* text = nullptr;
  EXPECT_EQ(w->GetString(&text, 0), MX_OK);
  return text != nullptr ? text : "";
}

// Records every callback. networkTimestamp starts at -1 so that a test can tell the network
// timestamp was never reported, and targets and headers grow in step, one entry per committed
// dataset message.
class CSink final : public IJsonReceiveSink {
 public:
  void OnNetworkTimestamp(int64_t ticks) override { networkTimestamp = ticks; }
  void OnDataSetReceived(uint32_t target, const JsonReceivedDataSet& header) override {
    targets.push_back(target);
    headers.push_back(header);
  }
  int64_t networkTimestamp = -1;
  std::vector<uint32_t> targets;
  std::vector<JsonReceivedDataSet> headers;
};

// Each line is the level number, a space and the text as the reader passed it. The tests compare
// whole lines, including the reader's trailing newline.
class CLog final : public IJsonReceiveLog {
 public:
  void Log(uint32_t level, const char* text) override { lines.push_back(std::to_string(level) + " " + text); }
  std::vector<std::string> lines;
};

// ---- round trips ----------------------------------------------------------------------------

TEST(JsonMessageReaderTest, WriterMessagesComeBackByteForByteUnderEveryForm) {
  // Each form gives the network, dataset and field content masks for one writer configuration. The
  // "every header field" row clears the reversible bit from the all-ones dataset mask, so
  // reversible encoding is covered only by the rows that set it.
  const struct {
    const char* name;
    uint32_t network, dataSet, field;
  } forms[] = {
      {"headers", 0x03, 0x0D, 0},
      {"every header field", 0x0B, 0x7FF & ~JsonDataSetMask::ReversibleFieldEncoding, 0},
      {"reversible", 0x03, 0x8D, 0},
      {"data values", 0x03, 0x0D, 0x1F},
      {"reversible data values", 0x03, 0x8D, 0x1F},
      {"raw", 0x03, 0x0D, 0x20},
      {"raw reversible", 0x03, 0x8D, 0x20},
      {"bare array of payloads", 0x00, 0, 0},
      {"bare single payload", 0x04, 0, 0},
      {"single with class id", 0x1B, 0x01, 0},
      {"dataset messages without network header", 0x02, 0x0D, 0},
  };
  // One parser serves every form, while the reader, target and image are rebuilt per form so that
  // no staged data or counter carries over.
  Parser parser;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    JsonReaderDataset ds;
    ds.network.contentMask = form.network;
    ds.message.contentMask = form.dataSet;
    ds.message.fieldContentMask = form.field;
    const std::string text = Write(ds);
    ASSERT_FALSE(text.empty());

    std::vector<uint8_t> image;
    JsonReaderTarget target = ds.Target(&image);
    CJsonMessageReader reader;
    ASSERT_EQ(reader.Configure(&target, 1, nullptr), MX_OK);
    ASSERT_EQ(reader.Read(parser.reader, 0, text.data(), uint32_t(text.size())), MX_OK)
        << reader.LastText() << "\n" << text;
    // Read only stages the decoded values; the image must still be all zeros until Commit.
    EXPECT_EQ(image, std::vector<uint8_t>(image.size(), 0)) << "nothing before the commit";
    CSink sink;
    // Commit takes the cycle number, stores it as the target's lastMessageCycle, arms the timeout
    // word and returns the number of dataset messages written, which is one here.
    EXPECT_EQ(reader.Commit(42, &sink), 1u);
    EXPECT_EQ(dztest::ToHex(image), dztest::ToHex(ds.image)) << text;
    EXPECT_EQ(target.lastMessageCycle, 42u);
    EXPECT_EQ(target.timeoutWord, kJsonReceiveTimeoutArmed);
    EXPECT_EQ(reader.Counters().success[JsonMessageType::Frame], 1u);
    EXPECT_EQ(reader.Counters().received, 1u);
    ASSERT_EQ(sink.headers.size(), 1u);
    EXPECT_TRUE(sink.headers[0].valuesWritten);
    // A sequence number is reported only when the network mask carries the dataset message header
    // and the dataset mask also asks for the sequence number; either bit alone is not enough.
    const bool dataSetHeader = (form.network & JsonNetworkMask::DataSetMessageHeader) != 0;
    EXPECT_EQ(sink.headers[0].hasSequenceNumber, dataSetHeader && (form.dataSet & JsonDataSetMask::SequenceNumber) != 0);
    if (sink.headers[0].hasSequenceNumber) {
      EXPECT_EQ(sink.headers[0].sequenceNumber, 5u);
    }
    if (sink.headers[0].hasTimestamp) {
      EXPECT_EQ(sink.headers[0].timestamp, dztest::kReaderNow);
    }
    // Nothing is left staged: a second commit writes nothing.
    EXPECT_EQ(reader.Commit(43, &sink), 0u);
    // The second commit, with cycle 43, must leave the cycle of the first commit in place.
    EXPECT_EQ(target.lastMessageCycle, 42u);
  }
}

// Every field alone, so that a field the writer gives and the reader misses, or one
// that lands on another field's bytes, shows by name.
TEST(JsonMessageReaderTest, EachFieldAloneLandsOnItsOwnBytes) {
  Parser parser;
  JsonReaderDataset all;
  // `all` only supplies the field count. Each pass builds a fresh dataset whose message points at
  // just field i, so the writer emits a payload with that one field.
  for (size_t i = 0; i < all.fields.size(); ++i) {
    JsonReaderDataset ds;
    SCOPED_TRACE(ds.fields[i].name);
    ds.message.fields = &ds.fields[i];
    ds.message.fieldCount = 1;
    const std::string text = Write(ds);
    std::vector<uint8_t> image;
    JsonReaderTarget target = ds.Target(&image);
    CJsonMessageReader reader;
    ASSERT_EQ(reader.Configure(&target, 1, nullptr), MX_OK);
    ASSERT_EQ(dztest::ReceiveJson(reader, parser.reader, 0, text.data(), uint32_t(text.size()), 1, nullptr), MX_OK)
        << reader.LastText() << "\n" << text;
    std::vector<uint8_t> expected(ds.image.size(), 0);
    // The expected bytes of field i run from its offset to the next field's offset, or to the
    // image end for the last field. This assumes the fields are listed in offset order. For
    // example, a field at offset 4 followed by one at 8 expects bytes 4 to 7 from ds.image and
    // zeros everywhere else.
    const uint32_t next = i + 1 < ds.fields.size() ? ds.fields[i + 1].offset : uint32_t(ds.image.size());
    std::copy(ds.image.begin() + ds.fields[i].offset, ds.image.begin() + next, expected.begin() + ds.fields[i].offset);
    EXPECT_EQ(dztest::ToHex(image), dztest::ToHex(expected)) << text;
  }
}

// ---- refusals -------------------------------------------------------------------------------

// The reader of the refusal table: fields of the shared dataset, with headers.
struct Refusals {
  // Members are built in declaration order. target is default-built here and assigned in the
  // constructor from ds.Target, which sizes image.
  JsonReaderDataset ds;
  std::vector<uint8_t> image;
  JsonReaderTarget target;
  CJsonMessageReader reader;
  CLog log;
  Parser parser;

  Refusals() {
    target = ds.Target(&image);
    // Filling the image with 0xA5 ^ i gives neighbouring bytes different values (0xA5, 0xA4, 0xA7,
    // …). Any write by a refused message, zeros included, then shows as a changed byte.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(0xA5 ^ i);
    EXPECT_EQ(reader.Configure(&target, 1, nullptr), MX_OK);
    reader.SetLog(&log);
  }
  MxResult Receive(const std::string& text) {
    // Cycle 9 with no sink: after a refusal lastMessageCycle must still be 0, which proves the
    // cycle was never recorded.
    return dztest::ReceiveJson(reader, parser.reader, 0, text.data(), uint32_t(text.size()), 9, nullptr);
  }
};

// Every row: a message that passes all checks but one. Nothing of it is written,
// the code and text say why, and the counters say what kind of refusal it was.
TEST(JsonMessageReaderTest, RefusedMessagesWriteNothingAndAreCounted) {
  // The columns are: name, the expected result as an integer word, the expected LastText, the
  // refusal kind and the message text. The lower bound on the row count catches a table that
  // loaded only partly.
  const auto rows = dztest::LoadTable("json_reader_refusals.txt");
  ASSERT_GE(rows.size(), 30u);
  for (const auto& row : rows) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    Refusals r;
    const std::vector<uint8_t> before = r.image;
    const MxResult result = r.Receive(row[4]);
    EXPECT_EQ(result, MxResult::FromWord(uint32_t(dztest::Int(row[1]))));
    EXPECT_STREQ(r.reader.LastText(), row[2].c_str());
    EXPECT_EQ(r.image, before) << "nothing written";
    EXPECT_EQ(r.target.lastMessageCycle, 0u);
    EXPECT_EQ(r.target.timeoutWord, 0u);
    const JsonReceiveCounters& c = r.reader.Counters();
    EXPECT_EQ(c.messages, 1u);
    EXPECT_EQ(c.received, 0u);
    const std::string& kind = row[3];
    // The kind "ignored" counts only under ignored. Every other kind counts under refused, and
    // "text" or "value" also raise their own sub-counter.
    EXPECT_EQ(c.ignored, kind == "ignored" ? 1u : 0u);
    EXPECT_EQ(c.refused, kind == "ignored" ? 0u : 1u);
    EXPECT_EQ(c.refusedText, kind == "text" ? 1u : 0u);
    EXPECT_EQ(c.refusedValue, kind == "value" ? 1u : 0u);
    EXPECT_EQ(c.success[0] + c.success[2] + c.success[3], 0u);
  }
}

// Texts the table cannot hold: bytes that are not UTF-8, and texts beyond the limits.
TEST(JsonMessageReaderTest, TextsNotUtf8OrBeyondTheLimitsAreRefused) {
  // head leaves the string value of field "s" open and tail closes it, so each case's bytes sit
  // inside a JSON string in an otherwise valid message.
  const std::string head = R"({"MessageId":"32235546-05D9-4FD7-97DF-EA3FF3408574","MessageType":"ua-data","Messages":[{"DataSetWriterId":7,"Payload":{"i16":5,"s":")";
  const std::string tail = R"("}}]})";
  const struct {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"overlong encoding", head + "\xC0\xAF" + tail, "Invalid UTF-8 text"},
      {"lone continuation byte", head + "a\x80" + tail, "Invalid UTF-8 text"},
      {"surrogate as UTF-8", head + "\xED\xA0\x80" + tail, "Invalid UTF-8 text"},
      {"escaped lone low surrogate", head + "\\udc00" + tail, "Invalid UTF-8 text"},
      {"beyond U+10FFFF", head + "\xF4\x90\x80\x80" + tail, "Invalid UTF-8 text"},
      {"string beyond the limit", head + std::string(5000, 'x') + tail, "JSON text beyond the limits"},
      {"key beyond the limit",
       R"({"MessageId":"32235546-05D9-4FD7-97DF-EA3FF3408574",")" + std::string(300, 'k') + R"(":1})",
       "JSON text beyond the limits"},
      {"NUL inside the text", head + tail + std::string(1, '\0') + "x", "Invalid JSON text"},
      {"empty", "", "Invalid JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Refusals r;
    const std::vector<uint8_t> before = r.image;
    EXPECT_EQ(r.Receive(c.text), MX_E_DATA_INVALID);
    EXPECT_STREQ(r.reader.LastText(), c.why);
    EXPECT_EQ(r.image, before);
    EXPECT_EQ(r.reader.Counters().refusedText, 1u);
  }
}

TEST(JsonMessageReaderTest, RefusalsAreLoggedWithTheDatasetName) {
  Refusals r;
  for (const char* refused :
       {R"({"Messages":[{"DataSetWriterId":7,"Payload":{"nope\nforged":1}}]})",
        R"({"Messages":[{"DataSetWriterId":7,"MinorVersion":9,"Payload":{}}]})",
        R"({"Messages":[{"DataSetWriterId":7,"MetaDataVersion":{"MajorVersion":2},"Payload":{}}]})"})
    MxIgnore(r.Receive(refused), "what counts here is the line each refusal logs");
  ASSERT_EQ(r.log.lines.size(), 3u);
  EXPECT_EQ(r.log.lines[0], "2 Dataset ds - Field not found: nope?forged\n");
  EXPECT_EQ(r.log.lines[1], "2 Dataset ds - Invalid minor version received: 9\n");
  EXPECT_EQ(r.log.lines[2], "2 Dataset ds - Invalid major version received: 2\n");
  // The reversible form names a type the field does not take.
  JsonReaderDataset ds;
  std::vector<uint8_t> image;
  JsonReaderTarget t = ds.Target(&image);
  // Reversible encoding is switched on in the target only. The message then sends Type 6 for the
  // i16 field, which the field does not take.
  t.dataSetContentMask |= JsonDataSetMask::ReversibleFieldEncoding;
  CJsonMessageReader reader;
  CLog log;
  ASSERT_EQ(reader.Configure(&t, 1, nullptr), MX_OK);
  reader.SetLog(&log);
  Parser parser;
  const std::string text = R"({"Messages":[{"Payload":{"i16":{"Type":6,"Body":5}}}]})";
  // Read is called directly, without the commit helper. LastText and the log line use different
  // wording for the same refusal, and the refusal is counted as a value refusal.
  EXPECT_EQ(reader.Read(parser.reader, 0, text.data(), uint32_t(text.size())), MX_E_FAIL);
  EXPECT_STREQ(reader.LastText(), "Incompatible data type when decoding field");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "2 Dataset ds - Incompatible type when decoding field (i16).\n");
  EXPECT_EQ(reader.Counters().refusedValue, 1u);
}

// ---- several readers ----------------------------------------------------------------------

TEST(JsonMessageReaderTest, DataSetWriterIdSelectsTheReaderAndABrokenMessageWritesNoReader) {
  JsonReaderDataset a, b;
  std::vector<uint8_t> imageA, imageB;
  // targets[2] shares imageB with targets[1] but is disabled with writer id 9. targets[0] keeps
  // the dataset's own writer id, which the messages below address as 7.
  JsonReaderTarget targets[3] = {a.Target(&imageA), b.Target(&imageB), b.Target(&imageB)};
  targets[1].dataSetWriterId = 8;
  targets[1].name = "second";
  targets[2].dataSetWriterId = 9;
  targets[2].enabled = false;
  OpcUaVariant connectionId;
  dztest::SetUInt32(connectionId, 99);
  CJsonMessageReader reader;
  // The connection's PublisherId is the UInt32 99, which the first message's "PublisherId":"99"
  // has to match.
  ASSERT_EQ(reader.Configure(targets, 3, &connectionId), MX_OK);
  Parser parser;
  CSink sink;
  auto receive = [&](const std::string& text) {
    return dztest::ReceiveJson(reader, parser.reader, 0, text.data(), uint32_t(text.size()), 77, &sink);
  };
  // Two dataset messages for two readers; the connection's PublisherId is taken too.
  EXPECT_EQ(receive(R"({"MessageId":"32235546-05D9-4FD7-97DF-EA3FF3408574","MessageType":"ua-data","PublisherId":"99",)"
                    R"("Timestamp":"2024-02-29T23:59:59.1234567Z","Messages":[)"
                    R"({"DataSetWriterId":7,"SequenceNumber":11,"Payload":{"i16":1}},)"
                    R"({"DataSetWriterId":8,"SequenceNumber":12,"MessageType":"ua-keepalive","Payload":{"i16":2}}]})"),
            MX_OK)
      << reader.LastText();
  EXPECT_EQ(imageA[0], 1);
  EXPECT_EQ(imageB[0], 2);
  EXPECT_EQ(targets[0].lastMessageCycle, 77u);
  EXPECT_EQ(targets[1].lastMessageCycle, 77u);
  EXPECT_EQ(sink.networkTimestamp, dztest::kReaderNow);
  ASSERT_EQ(sink.headers.size(), 2u);
  // The sink reports the index of the target that took the second dataset message, which is 1 for
  // writer id 8.
  EXPECT_EQ(sink.targets[1], 1u);
  EXPECT_EQ(sink.headers[1].sequenceNumber, 12u);
  // The keepalive type given per dataset message is reported in the header and counted under
  // KeepAlive, yet its payload is still written to imageB.
  EXPECT_EQ(sink.headers[1].messageType, JsonMessageType::KeepAlive);
  EXPECT_EQ(reader.Counters().success[JsonMessageType::Frame], 1u);
  EXPECT_EQ(reader.Counters().success[JsonMessageType::KeepAlive], 1u);

  // The second dataset message is broken: the first is not written either.
  EXPECT_EQ(receive(R"({"Messages":[{"DataSetWriterId":7,"Payload":{"i16":3}},)"
                    R"({"DataSetWriterId":8,"Payload":{"i16":"x"}}]})"),
            MX_E_DATA_INVALID);
  // Both images keep their values: a network message is written all or nothing, so the valid first
  // dataset message is dropped along with the broken second one.
  EXPECT_EQ(imageA[0], 1);
  EXPECT_EQ(imageB[0], 2);
  // A disabled reader is not found; a writer id switched after the payload is refused.
  EXPECT_EQ(receive(R"({"Messages":[{"DataSetWriterId":9,"Payload":{"i16":3}}]})"), MX_E_FAIL);
  EXPECT_STREQ(reader.LastText(), "Could not find dataset writer.");
  // Topic index 0 selects targets[0] for the payload. The writer id 8 that arrives after the
  // payload then disagrees with that reader and the message is refused.
  EXPECT_EQ(receive(R"({"Messages":[{"Payload":{"i16":3},"DataSetWriterId":8}]})"), MX_E_FAIL);
  EXPECT_STREQ(reader.LastText(), "Unmatching DataSetWriterId");
  EXPECT_EQ(imageA[0], 1);
  // The topic's reader is the one for a dataset message without DataSetWriterId.
  const std::string noWriterId = R"({"Messages":[{"Payload":{"i16":4}}]})";
  // Topic index 1 selects targets[1], so a dataset message with no DataSetWriterId lands in
  // imageB.
  EXPECT_EQ(dztest::ReceiveJson(reader, parser.reader, 1, noWriterId.data(), uint32_t(noWriterId.size()), 78, nullptr), MX_OK);
  EXPECT_EQ(imageB[0], 4);
  // Index 2 is the disabled target, so Read refuses it before parsing even the empty object.
  EXPECT_EQ(reader.Read(parser.reader, 2, "{}", 2), MX_E_INVALID_PARAM) << "a disabled reader reads nothing";
}

// A struct field given partly, a bit among other bits: only what the message holds
// is written, the rest of the image keeps its bits.
TEST(JsonMessageReaderTest, OnlyTheReceivedBitsAndBytesChange) {
  // The Refusals image holds the 0xA5 pattern, so every byte the message does not touch must keep
  // its pattern byte.
  Refusals r;
  std::vector<uint8_t> expected = r.image;
  const JsonMessageField* bit = nullptr;
  const JsonMessageField* outer = nullptr;
  for (const auto& f : r.ds.fields) {
    if (std::string(f.name) == "bit") bit = &f;
    if (std::string(f.name) == "outer") outer = &f;
  }
  ASSERT_NE(bit, nullptr);
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(r.Receive(R"({"Messages":[{"Payload":{"bit":false,"outer":{"b3":true,"inner":{"y":2.5}}}}]})"), MX_OK)
      << r.reader.LastText();
  // The expected changes are traced from the message: "bit" false clears bit 0x20 of its byte,
  // "b3" true sets bit 0x08 at outer+18, and "inner.y" 2.5 replaces the four bytes at outer+8.
  // "inner.x" and the rest of outer are absent, so they keep their bytes.
  expected[bit->offset] &= uint8_t(~0x20);
  expected[outer->offset + 18] |= 0x08;
  const float y = 2.5f;
  std::memcpy(&expected[outer->offset + 8], &y, 4);
  EXPECT_EQ(dztest::ToHex(r.image), dztest::ToHex(expected));
}

// ---- topics ---------------------------------------------------------------------------------

TEST(JsonMessageReaderTest, ReaderTopicsAreBoundedAndMatchedExactly) {
  const OpcUaString queue = dztest::UaString("plant/line4/writer");
  // The buffer holds exactly the queue name plus its terminating NUL, so one byte less must fail.
  char topic[sizeof "plant/line4/writer"];
  ASSERT_EQ(JsonReaderTopic(queue, topic, sizeof topic), MX_OK);
  EXPECT_STREQ(topic, "plant/line4/writer");
  EXPECT_EQ(JsonReaderTopic(queue, topic, sizeof topic - 1), MX_E_SIZE) << "refused, not cut";
  // On MX_E_SIZE the buffer is set to an empty string rather than left holding a cut topic.
  EXPECT_STREQ(topic, "");
  for (const char* bad : {"", "plant/+/writer", "plant/#"}) {
    const OpcUaString name = dztest::UaString(bad);
    EXPECT_EQ(JsonReaderTopic(name, topic, sizeof topic), MX_E_INVALID_PARAM) << bad;
  }
  OpcUaString withNul;
  // The five bytes include an embedded NUL, which a topic must not hold.
  ASSERT_EQ(withNul.Assign("ab\0cd", 5), MX_OK);
  EXPECT_EQ(JsonReaderTopic(withNul, topic, sizeof topic), MX_E_INVALID_PARAM);

  // A match needs both the same length and the same bytes. A prefix or a longer topic fails, and
  // an empty queue name matches nothing, not even an empty topic.
  EXPECT_TRUE(JsonTopicIsQueue(queue, "plant/line4/writer", 18));
  EXPECT_FALSE(JsonTopicIsQueue(queue, "plant/line4/write", 17)) << "a prefix";
  EXPECT_FALSE(JsonTopicIsQueue(queue, "plant/line4/writer/x", 20)) << "longer";
  EXPECT_FALSE(JsonTopicIsQueue(dztest::UaString(""), "", 0));
}

}  // namespace
