// UA TCP framing of the own client: the bytes of HEL, OPN, MSG and CLO against
// messages written by node-opcua (data/ua_tcp_golden.txt, made by
// tools/node/golden/ua_tcp_golden.js), decoding of the server's answers, and
// hostile or truncated input.
#include "client/ua_tcp_framing.h"
#include "os/mx_os_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "opcua/types/generated/opcua_structures.h"
#include "tests/support/required_tool.h"
#include "tests/support/table.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

const std::map<std::string, Bytes>& Golden() {
  static const std::map<std::string, Bytes> golden = [] {
    std::map<std::string, Bytes> m;
    for (const auto& row : dztest::LoadTable("ua_tcp_golden.txt")) m[row[0]] = dztest::Hex(row[1]);
    return m;
  }();
  return golden;
}

const Bytes& GoldenBytes(const std::string& name) {
  auto it = Golden().find(name);
  if (it == Golden().end()) throw std::runtime_error("no golden message " + name);
  return it->second;
}

// An exactly sized heap copy, so that a read past the end is caught by ASan.
struct Block {
  explicit Block(const Bytes& b) : size(uint32_t(b.size())), data(new uint8_t[b.empty() ? 1 : b.size()]) {
    if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
  }
  uint32_t size;
  std::unique_ptr<uint8_t[]> data;
};

void FillRequestHeader(RequestHeader* h, uint32_t handle) {
  h->RequestHandle = handle;
  h->TimeoutHint = 10000;
}

// The records matching the fixtures of the golden script.
void FillOpenRequest(UaTcpOpenSecureChannel* opn, OpenSecureChannelRequest* body) {
  FillRequestHeader(&body->RequestHeader, 1);
  body->RequestType = 0;
  body->SecurityMode = 1;
  body->RequestedLifetime = 3600000;
  opn->SecureChannelId = 0;
  EXPECT_EQ(opn->SecurityPolicyUri.AssignCString(kPolicyNone), MX_OK);
  opn->SequenceNumber = 1;
  opn->RequestId = 1;
  opn->Body = body;
}

void FillReadRequest(ReadRequest* req) {
  FillRequestHeader(&req->RequestHeader, 2);
  req->TimestampsToReturn = 2;
  ASSERT_EQ(req->NodesToRead.Resize(2), MX_OK);
  ASSERT_EQ(dztest::SetString(req->NodesToRead[0].NodeId, 2, "Motor.Speed"), MX_OK);
  req->NodesToRead[0].AttributeId = 13;
  req->NodesToRead[1].NodeId.SetNumeric(1, 1001);
  req->NodesToRead[1].AttributeId = 13;
}

void FillChannel(UaTcpChannelMessage* msg, uint32_t sequence) {
  msg->SecureChannelId = 7;
  msg->TokenId = 3;
  msg->SequenceNumber = sequence;
  msg->RequestId = sequence;
}

Bytes EncodeWith(MxResult (*encode)(const UaTcpChannelMessage&, uint8_t*, uint32_t*, uint32_t),
                 const UaTcpChannelMessage& msg, MxResult expect = MX_OK) {
  Bytes buf(kUaTcpBufferSize);
  uint32_t off = 0;
  EXPECT_EQ(encode(msg, buf.data(), &off, kUaTcpBufferSize), expect);
  buf.resize(off);
  return buf;
}

uint32_t SizeField(const Bytes& b) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + 4, 4);
  return v;
}

// The committed table must stay what node-opcua writes for the fixtures of the
// script (skipped where node is not installed).
TEST(UaTcpFraming, CommittedGoldenMessagesAreWhatNodeOpcuaWrites) {
  namespace fs = std::filesystem;
  const std::string src = DZ_SOURCE_DIR;
  if (std::system("node --version >/dev/null 2>&1") != 0 ||
      !fs::exists(src + "/tools/node/node_modules/node-opcua-secure-channel")) {
    DZ_SKIP_MISSING_TOOL() << "node or tools/node/node_modules missing; the committed table is used unchecked";
  }
  const fs::path out = fs::path(DZ_BINARY_DIR) / "ua_tcp_golden_regenerated.txt";
  const std::string cmd = "node '" + src + "/tools/node/golden/ua_tcp_golden.js' '" + out.string() + "' >'" +
                          out.string() + ".log' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ua_tcp_golden.js failed, see " << out << ".log";
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(slurp(out), slurp(fs::path(DZ_TEST_DATA) / "ua_tcp_golden.txt"))
      << "regenerate: node tools/node/golden/ua_tcp_golden.js tests/client/data/ua_tcp_golden.txt";
}

// ---- writing ------------------------------------------------------------------

TEST(UaTcpFraming, WrittenMessagesAreWhatNodeOpcuaWrites) {
  UaTcpHello hello;
  EXPECT_EQ(hello.EndpointUrl.AssignCString("opc.tcp://plc:4840"), MX_OK);
  Bytes hel(kUaTcpBufferSize);
  uint32_t off = 0;
  ASSERT_EQ(UaTcp_EncodeHello(hello, hel.data(), &off, kUaTcpBufferSize), MX_OK);
  hel.resize(off);
  // 18 URL characters: 28 + 4 + 18 bytes, and MessageSize says so.
  EXPECT_EQ(off, 50u);
  EXPECT_EQ(SizeField(hel), 50u);
  EXPECT_EQ(dztest::ToHex(hel), dztest::ToHex(GoldenBytes("hello")));

  UaTcpOpenSecureChannel opn;
  OpenSecureChannelRequest opnBody;
  FillOpenRequest(&opn, &opnBody);
  Bytes opnBytes(kUaTcpBufferSize);
  off = 0;
  ASSERT_EQ(UaTcp_EncodeOpenSecureChannel(opn, opnBytes.data(), &off, kUaTcpBufferSize), MX_OK);
  opnBytes.resize(off);
  EXPECT_EQ(dztest::ToHex(opnBytes), dztest::ToHex(GoldenBytes("open_request")));

  UaTcpChannelMessage msg;
  ReadRequest read;
  FillReadRequest(&read);
  FillChannel(&msg, 2);
  msg.Body.SetBody(&read);
  EXPECT_EQ(dztest::ToHex(EncodeWith(UaTcp_EncodeMsg, msg)), dztest::ToHex(GoldenBytes("read_request")));

  UaTcpChannelMessage clo;
  CloseSecureChannelRequest close;
  FillRequestHeader(&close.RequestHeader, 3);
  FillChannel(&clo, 3);
  clo.Body.SetBody(&close);
  EXPECT_EQ(dztest::ToHex(EncodeWith(UaTcp_EncodeClose, clo)), dztest::ToHex(GoldenBytes("close_request")));

  // The measuring pass (no buffer) reaches the same end as the written message.
  uint32_t measured = 0;
  EXPECT_EQ(UaTcp_EncodeMsg(msg, nullptr, &measured, kUaTcpBufferSize), MX_OK);
  EXPECT_EQ(measured, GoldenBytes("read_request").size());
}

TEST(UaTcpFraming, EmptyEndpointUrlIsWrittenAsNullString) {
  for (const char* url : {static_cast<const char*>(nullptr), ""}) {
    UaTcpHello hello;
    if (url != nullptr) {
      EXPECT_EQ(hello.EndpointUrl.AssignCString(url), MX_OK);
    }
    Bytes buf(kUaTcpBufferSize);
    uint32_t off = 0;
    ASSERT_EQ(UaTcp_EncodeHello(hello, buf.data(), &off, kUaTcpBufferSize), MX_OK);
    buf.resize(off);
    EXPECT_EQ(dztest::ToHex(buf), dztest::ToHex(dztest::Hex(
                                      "48 45 4c 46 20 00 00 00 00 00 00 00 ff ff 00 00 ff ff 00 00"
                                      "c0 ff 3f 00 40 00 00 00 ff ff ff ff")))
        << (url == nullptr ? "null" : "empty");
  }
}

// Every bound short of the message: refused with 0x98110706, nothing written at or
// past the bound, and MessageSize (when the header fits) is the end reached.
TEST(UaTcpFraming, EveryShortBoundIsRefusedWithoutWritingPastIt) {
  UaTcpHello hello;
  EXPECT_EQ(hello.EndpointUrl.AssignCString("opc.tcp://plc:4840"), MX_OK);
  UaTcpOpenSecureChannel opn;
  OpenSecureChannelRequest opnBody;
  FillOpenRequest(&opn, &opnBody);
  UaTcpChannelMessage msg;
  ReadRequest read;
  FillReadRequest(&read);
  FillChannel(&msg, 2);
  msg.Body.SetBody(&read);

  struct Case {
    const char* name;
    std::function<MxResult(uint8_t*, uint32_t*, uint32_t)> encode;
  } cases[] = {
      {"hello", [&](uint8_t* b, uint32_t* o, uint32_t s) { return UaTcp_EncodeHello(hello, b, o, s); }},
      {"open_request",
       [&](uint8_t* b, uint32_t* o, uint32_t s) { return UaTcp_EncodeOpenSecureChannel(opn, b, o, s); }},
      {"read_request", [&](uint8_t* b, uint32_t* o, uint32_t s) { return UaTcp_EncodeMsg(msg, b, o, s); }},
  };
  for (const auto& c : cases) {
    const uint32_t full = uint32_t(GoldenBytes(c.name).size());
    for (uint32_t bound = 0; bound < full; ++bound) {
      Bytes buf(full + 16, 0xA5);
      uint32_t off = 0;
      ASSERT_EQ(c.encode(buf.data(), &off, bound), kOpcUaBadData) << c.name << " bound " << bound;
      EXPECT_LE(off, bound) << c.name << " bound " << bound;
      for (uint32_t i = bound; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << c.name << " bound " << bound;
      if (bound >= kUaTcpHeaderSize) {
        EXPECT_EQ(SizeField(buf), off) << c.name << " bound " << bound;
      }
    }
  }
}

TEST(UaTcpFraming, RequestLargerThanTheBufferIsRefused) {
  ReadRequest read;
  FillRequestHeader(&read.RequestHeader, 9);
  // 4000 string node ids of 20 characters: about 150 kB, beyond the 64 kB buffer.
  ASSERT_EQ(read.NodesToRead.Resize(4000), MX_OK);
  for (uint32_t i = 0; i < 4000; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "Line.Station.Val%04u", i);
    ASSERT_EQ(dztest::SetString(read.NodesToRead[i].NodeId, 2, id), MX_OK);
    read.NodesToRead[i].AttributeId = 13;
  }
  UaTcpChannelMessage msg;
  FillChannel(&msg, 5);
  msg.Body.SetBody(&read);
  Bytes buf = EncodeWith(UaTcp_EncodeMsg, msg, kOpcUaBadData);
  EXPECT_LE(buf.size(), kUaTcpBufferSize);
  EXPECT_EQ(SizeField(buf), buf.size());
}

TEST(UaTcpFraming, MessageWithoutBodyIsRefused) {
  UaTcpChannelMessage msg;
  FillChannel(&msg, 1);
  EncodeWith(UaTcp_EncodeMsg, msg, kOpcUaBadData);
  UaTcpOpenSecureChannel opn;
  Bytes buf(kUaTcpBufferSize);
  uint32_t off = 0;
  EXPECT_EQ(UaTcp_EncodeOpenSecureChannel(opn, buf.data(), &off, kUaTcpBufferSize), kOpcUaBadData);
}

// ---- reading ------------------------------------------------------------------

TEST(UaTcpFraming, ServerAnswersFromNodeOpcuaAreRead) {
  {
    Block b(GoldenBytes("acknowledge"));
    UaTcpAcknowledge ack;
    uint32_t off = 0;
    ASSERT_EQ(UaTcp_DecodeAcknowledge(&ack, b.data.get(), &off, b.size), MX_OK);
    EXPECT_EQ(off, 28u);
    EXPECT_EQ(ack.ReceiveBufferSize, 8192u);
    EXPECT_EQ(ack.SendBufferSize, 16384u);
    EXPECT_EQ(ack.MaxMessageSize, 1048576u);
    EXPECT_EQ(ack.MaxChunkCount, 32u);
  }
  {
    Block b(GoldenBytes("open_response"));
    OpenSecureChannelResponse body;
    UaTcpOpenSecureChannel opn;
    opn.Body = &body;
    uint32_t off = 0;
    ASSERT_EQ(UaTcp_DecodeOpenSecureChannel(&opn, b.data.get(), &off, b.size), MX_OK);
    EXPECT_EQ(off, b.size);
    EXPECT_EQ(opn.SecureChannelId, 7u);
    EXPECT_STREQ(opn.SecurityPolicyUri.Data(), kPolicyNone);
    EXPECT_TRUE(opn.SenderCertificate.IsNull());
    EXPECT_TRUE(opn.ReceiverCertificateThumbprint.IsNull());
    EXPECT_EQ(opn.SequenceNumber, 1u);
    EXPECT_EQ(opn.RequestId, 1u);
    EXPECT_EQ(body.ResponseHeader.RequestHandle, 1u);
    EXPECT_EQ(body.SecurityToken.ChannelId, 7u);
    EXPECT_EQ(body.SecurityToken.TokenId, 3u);
    EXPECT_EQ(body.SecurityToken.RevisedLifetime, 600000u);
  }
  {
    Block b(GoldenBytes("read_response"));
    UaTcpChannelMessage msg;
    uint32_t off = 0;
    ASSERT_EQ(UaTcp_DecodeMsgHeader(&msg, b.data.get(), &off, b.size), MX_OK);
    EXPECT_EQ(off, b.size);
    EXPECT_EQ(msg.SecureChannelId, 7u);
    EXPECT_EQ(msg.TokenId, 3u);
    EXPECT_EQ(msg.SequenceNumber, 2u);
    EXPECT_EQ(msg.RequestId, 2u);
    ASSERT_NE(msg.Body.Body(), nullptr);
    ASSERT_EQ(msg.Body.GetBinaryEncodingId(), ReadResponse::kBinaryEncodingId);
    auto* resp = static_cast<ReadResponse*>(msg.Body.Body());
    EXPECT_EQ(resp->ResponseHeader.RequestHandle, 2u);
    ASSERT_EQ(resp->Results.Count(), 2);
    EXPECT_EQ(resp->Results[0].value.Type(), kOpcUaTypeDouble);
    EXPECT_EQ(resp->Results[0].value.Scalar<double>(), 1.5);
    EXPECT_EQ(resp->Results[1].value.Type(), kOpcUaTypeInt32);
    EXPECT_EQ(resp->Results[1].value.Scalar<int32_t>(), -7);
  }
  {
    Block b(GoldenBytes("error"));
    UaTcpError err;
    uint32_t off = 0;
    ASSERT_EQ(UaTcp_DecodeError(&err, b.data.get(), &off, b.size), MX_OK);
    EXPECT_EQ(err.Error, 0x80830000u);
    EXPECT_STREQ(err.Reason.Data(), "no such endpoint");
  }
}

// UA TCP lets an ERR carry a reason of up to 4096 bytes, more than a String of a
// service message may hold here: such a reason is read whole, a longer one refused.
TEST(UaTcpFraming, ErrorReasonsUpTo4096BytesAreRead) {
  for (uint32_t length : {0u, 1023u, 1024u, 4096u, 4097u}) {
    SCOPED_TRACE(length);
    Bytes err = {'E', 'R', 'R', 'F'};
    const uint32_t fields[3] = {16 + length, 0x80830000u, length};
    err.insert(err.end(), reinterpret_cast<const uint8_t*>(fields), reinterpret_cast<const uint8_t*>(fields) + 12);
    err.resize(16 + length, 'r');
    Block b(err);
    UaTcpError decoded;
    uint32_t off = 0;
    const MxResult r = UaTcp_DecodeError(&decoded, b.data.get(), &off, b.size);
    EXPECT_EQ(off, b.size);
    if (length > 4096) {
      EXPECT_EQ(r, kOpcUaBadString);
      continue;
    }
    ASSERT_EQ(r, MX_OK);
    EXPECT_EQ(decoded.Error, 0x80830000u);
    EXPECT_EQ(decoded.Reason.Data() == nullptr ? 0u : std::strlen(decoded.Reason.Data()), length);
  }
}

// The decoder of each received kind, over a block placed at an offset.
MxResult DecodeAs(const std::string& name, const uint8_t* data, uint32_t* off, uint32_t received) {
  if (name == "acknowledge") {
    UaTcpAcknowledge ack;
    return UaTcp_DecodeAcknowledge(&ack, data, off, received);
  }
  if (name == "open_response") {
    OpenSecureChannelResponse body;
    UaTcpOpenSecureChannel opn;
    opn.Body = &body;
    return UaTcp_DecodeOpenSecureChannel(&opn, data, off, received);
  }
  if (name == "error") {
    UaTcpError err;
    return UaTcp_DecodeError(&err, data, off, received);
  }
  UaTcpChannelMessage msg;
  return UaTcp_DecodeMsgHeader(&msg, data, off, received);
}

// Every prefix of every answer: fewer than 8 bytes is bad data, from 8 bytes on the
// MessageSize promises more than arrived. ASan watches the exactly sized copy.
TEST(UaTcpFraming, EveryTruncatedAnswerIsRefused) {
  for (const char* name : {"acknowledge", "open_response", "read_response", "read_request", "error"}) {
    const Bytes& full = GoldenBytes(name);
    for (size_t n = 0; n < full.size(); ++n) {
      Block b(Bytes(full.begin(), full.begin() + long(n)));
      uint32_t off = 0;
      MxResult r = DecodeAs(name, n == 0 ? nullptr : b.data.get(), &off, b.size);
      EXPECT_EQ(r, n < 8 ? kOpcUaBadData : kUaTcpBadMessage) << name << " prefix " << n;
    }
    Block whole(full);
    uint32_t off = 0;
    EXPECT_EQ(DecodeAs(name, whole.data.get(), &off, whole.size), MX_OK) << name;
  }
}

// Size fields that lie: too small for the header, beyond what arrived (also where
// offset + size wraps in 32 bits), ending inside or after the body.
TEST(UaTcpFraming, HostileMessageSizesAreRefused) {
  for (const auto& row : dztest::LoadTable("ua_tcp_hostile_sizes.txt")) {
    const std::string name = row[0];
    Bytes bytes(8, 0xEE);  // the message starts at offset 8
    const Bytes& msg = GoldenBytes(name);
    bytes.insert(bytes.end(), msg.begin(), msg.end());
    bytes.insert(bytes.end(), size_t(dztest::Int(row[1])), 0);
    uint32_t size = uint32_t(dztest::Int(row[2]));
    std::memcpy(bytes.data() + 8 + 4, &size, 4);
    Block b(bytes);
    uint32_t off = 8;
    EXPECT_EQ(DecodeAs(name, b.data.get(), &off, b.size), MxResult::FromWord(uint32_t(dztest::Int(row[3]))))
        << "line " << row.line << ": " << name << " size " << row[2];
    EXPECT_LE(off, b.size) << "line " << row.line;
  }
}

// Headers that are not what the decoder expects: an ERR whose size happens to be 28
// must not pass for an acknowledge; intermediate or abort chunks are not messages.
TEST(UaTcpFraming, WrongMessageOrChunkTypeIsRefused) {
  Bytes err = dztest::Hex("45 52 52 46 1c 00 00 00 00 00 83 80 0c 00 00 00 62 61 64 20 65 6e 64 70 6f 69 6e 74");
  ASSERT_EQ(err.size(), 28u);
  struct Case {
    const char* golden;
    Bytes bytes;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"acknowledge", err, 0, 'E'},  // the ERR as it is
      {"acknowledge", GoldenBytes("acknowledge"), 3, 'C'},
      {"open_response", GoldenBytes("open_response"), 3, 'A'},
      {"read_response", GoldenBytes("read_response"), 3, 'C'},
      {"read_response", GoldenBytes("read_response"), 0, 'O'},
      {"error", GoldenBytes("acknowledge"), 0, 'A'},
  };
  for (auto& c : cases) {
    c.bytes[c.at] = c.value;
    Block b(c.bytes);
    uint32_t off = 0;
    EXPECT_EQ(DecodeAs(c.golden, b.data.get(), &off, b.size), kUaTcpBadMessage) << c.golden << " @" << c.at;
  }
}

TEST(UaTcpFraming, OpenResponseWithAnotherBodyIsRefused) {
  Bytes bytes = GoldenBytes("open_response");
  // Encoding id 449 (c1 01) at offset 81 becomes ServiceFault 397 (8d 01).
  ASSERT_EQ(bytes[81], 0xc1);
  bytes[81] = 0x8d;
  Block b(bytes);
  OpenSecureChannelResponse body;
  UaTcpOpenSecureChannel opn;
  opn.Body = &body;
  uint32_t off = 0;
  EXPECT_EQ(UaTcp_DecodeOpenSecureChannel(&opn, b.data.get(), &off, b.size), kOpcUaBadData);
  // Nothing to read the body into.
  UaTcpOpenSecureChannel empty;
  off = 0;
  Block good(GoldenBytes("open_response"));
  EXPECT_EQ(UaTcp_DecodeOpenSecureChannel(&empty, good.data.get(), &off, good.size), kOpcUaBadData);
}

TEST(UaTcpFraming, MsgWithUnknownBodyTypeLeavesEnvelopeEmptyAndFails) {
  Bytes bytes = GoldenBytes("read_response");
  // Encoding id 634 (7a 02) at offset 26 becomes 1 (no class).
  ASSERT_EQ(bytes[26], 0x7a);
  bytes[26] = 0x01;
  bytes[27] = 0x00;
  Block b(bytes);
  UaTcpChannelMessage msg;
  uint32_t off = 0;
  EXPECT_EQ(UaTcp_DecodeMsgHeader(&msg, b.data.get(), &off, b.size), kUaTcpBadMessage);
  EXPECT_EQ(msg.Body.Body(), nullptr);
}

TEST(UaTcpFraming, TwoMessagesInOneBlockAreReadOneAfterTheOther) {
  Bytes second = GoldenBytes("read_response");
  second[16] = 9;  // sequence number of the second message
  Bytes block = GoldenBytes("read_response");
  block.insert(block.end(), second.begin(), second.end());
  Block b(block);
  UaTcpChannelMessage msg;
  uint32_t off = 0;
  ASSERT_EQ(UaTcp_DecodeMsgHeader(&msg, b.data.get(), &off, b.size), MX_OK);
  EXPECT_EQ(off, 76u);
  EXPECT_EQ(msg.SequenceNumber, 2u);
  ASSERT_EQ(UaTcp_DecodeMsgHeader(&msg, b.data.get(), &off, b.size), MX_OK);
  EXPECT_EQ(off, b.size);
  EXPECT_EQ(msg.SequenceNumber, 9u);
  ASSERT_NE(msg.Body.Body(), nullptr);
  EXPECT_EQ(static_cast<ReadResponse*>(msg.Body.Body())->Results.Count(), 2);
}

// A message that fails after a good header is stepped over whole: the reader stands
// at its end and reads the next message from there. A broken header leaves the
// offset where it was (the framing is lost).
TEST(UaTcpFraming, AfterAFailedMessageTheReaderStandsAtItsEnd) {
  struct Case {
    const char* name;
    size_t at;      // byte changed in the first message
    uint8_t value;
    MxResult result;
    bool stepped;   // reader at the first message's end (else unmoved)
  } cases[] = {
      {"read_response", 26, 0x01, kUaTcpBadMessage, true},  // encoding id without class
      {"read_response", 52, 0xFF, kOpcUaBadData, true},     // result count past the end
      {"error", 12, 0xFF, kOpcUaBadString, true},           // reason length past the end
      {"open_response", 81, 0x8d, kOpcUaBadData, true},     // another body
      {"read_response", 3, 'C', kUaTcpBadMessage, false},   // chunk type
      {"read_response", 4, 0x10, kUaTcpBadMessage, false},  // MessageSize below the header
  };
  for (const auto& c : cases) {
    Bytes first = GoldenBytes(c.name);
    const uint32_t firstSize = uint32_t(first.size());
    first[c.at] = c.value;
    Bytes block = first;
    const Bytes second = GoldenBytes(c.name);
    block.insert(block.end(), second.begin(), second.end());
    Block b(block);
    uint32_t off = 0;
    EXPECT_EQ(DecodeAs(c.name, b.data.get(), &off, b.size), c.result) << c.name << " @" << c.at;
    EXPECT_EQ(off, c.stepped ? firstSize : 0u) << c.name << " @" << c.at;
    if (!c.stepped) continue;
    EXPECT_EQ(DecodeAs(c.name, b.data.get(), &off, b.size), MX_OK) << c.name << " @" << c.at;
    EXPECT_EQ(off, b.size) << c.name << " @" << c.at;
  }
}

// A ReadRequest written as MSG and read back: the same headers, the same request,
// and written again the same bytes.
TEST(UaTcpFraming, ReadRequestRoundTripsThroughMsg) {
  ReadRequest read;
  FillReadRequest(&read);
  read.MaxAge = 250.0;
  EXPECT_EQ(read.NodesToRead[1].IndexRange.AssignCString("1:3"), MX_OK);
  UaTcpChannelMessage out;
  FillChannel(&out, 41);
  out.SecureChannelId = 0x11223344;
  out.TokenId = 0xA0B0C0D0;
  out.Body.SetBody(&read);
  Bytes wire = EncodeWith(UaTcp_EncodeMsg, out);
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(SizeField(wire), wire.size());

  Block b(wire);
  UaTcpChannelMessage in;
  uint32_t off = 0;
  ASSERT_EQ(UaTcp_DecodeMsgHeader(&in, b.data.get(), &off, b.size), MX_OK);
  EXPECT_EQ(off, b.size);
  EXPECT_EQ(in.SecureChannelId, 0x11223344u);
  EXPECT_EQ(in.TokenId, 0xA0B0C0D0u);
  EXPECT_EQ(in.SequenceNumber, 41u);
  EXPECT_EQ(in.RequestId, 41u);
  ASSERT_EQ(in.Body.GetBinaryEncodingId(), ReadRequest::kBinaryEncodingId);
  auto* back = static_cast<ReadRequest*>(in.Body.Body());
  EXPECT_EQ(back->MaxAge, 250.0);
  EXPECT_EQ(back->TimestampsToReturn, 2);
  ASSERT_EQ(back->NodesToRead.Count(), 2);
  EXPECT_TRUE(back->NodesToRead[0].NodeId.Equals(read.NodesToRead[0].NodeId));
  EXPECT_TRUE(back->NodesToRead[1].NodeId.Equals(read.NodesToRead[1].NodeId));
  EXPECT_STREQ(back->NodesToRead[1].IndexRange.Data(), "1:3");

  EXPECT_EQ(dztest::ToHex(EncodeWith(UaTcp_EncodeMsg, in)), dztest::ToHex(wire));
}

}  // namespace

namespace {

// Writing runs in the session's cycle: it must not allocate. Reading a response
// allocates for its contents only, frees all of it with the record, and reports
// running out of memory at any allocation as a failure without leaking.
TEST(UaTcpFraming, WritingAllocatesNothingAndReadingLeaksNothing) {
  UaTcpHello hello;
  EXPECT_EQ(hello.EndpointUrl.AssignCString("opc.tcp://plc:4840"), MX_OK);
  UaTcpOpenSecureChannel opn;
  OpenSecureChannelRequest opnBody;
  FillOpenRequest(&opn, &opnBody);
  UaTcpChannelMessage msg;
  ReadRequest read;
  FillReadRequest(&read);
  FillChannel(&msg, 2);
  msg.Body.SetBody(&read);
  Bytes buf(kUaTcpBufferSize);

  const uint64_t before = MxOsControl::AllocationCount();
  uint32_t off = 0;
  EXPECT_EQ(UaTcp_EncodeHello(hello, buf.data(), &off, kUaTcpBufferSize), MX_OK);
  off = 0;
  EXPECT_EQ(UaTcp_EncodeOpenSecureChannel(opn, buf.data(), &off, kUaTcpBufferSize), MX_OK);
  off = 0;
  EXPECT_EQ(UaTcp_EncodeMsg(msg, buf.data(), &off, kUaTcpBufferSize), MX_OK);
  off = 0;
  EXPECT_EQ(UaTcp_EncodeClose(msg, buf.data(), &off, kUaTcpBufferSize), MX_OK);
  Block ackBytes(GoldenBytes("acknowledge"));
  UaTcpAcknowledge ack;
  off = 0;
  EXPECT_EQ(UaTcp_DecodeAcknowledge(&ack, ackBytes.data.get(), &off, ackBytes.size), MX_OK);
  EXPECT_EQ(MxOsControl::AllocationCount(), before);

  Block resp(GoldenBytes("read_response"));
  const int64_t live = MxOsControl::LiveBlocks();
  uint64_t needed = 0;
  {
    UaTcpChannelMessage in;
    const uint64_t start = MxOsControl::AllocationCount();
    off = 0;
    ASSERT_EQ(UaTcp_DecodeMsgHeader(&in, resp.data.get(), &off, resp.size), MX_OK);
    needed = MxOsControl::AllocationCount() - start;
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
  ASSERT_GT(needed, 0u);
  for (uint64_t nth = 1; nth <= needed; ++nth) {
    {
      UaTcpChannelMessage in;
      MxOsControl::FailAllocation(nth);
      off = 0;
      EXPECT_TRUE(MxFailed(UaTcp_DecodeMsgHeader(&in, resp.data.get(), &off, resp.size))) << "allocation " << nth;
      MxOsControl::FailAllocation(0);
    }
    EXPECT_EQ(MxOsControl::LiveBlocks(), live) << "allocation " << nth;
  }
}

}  // namespace
