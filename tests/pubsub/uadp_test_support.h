// A small publisher or subscriber side built from text specs for the UADP tests:
// field records with their images, writer or reader settings, the codec, the
// messages it sends and the log lines it writes.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "os/mx_os.h"
#include "pubsub/uadp_publisher_codec.h"
#include "pubsub/uadp_subscriber_codec.h"
#include "security/mx_tls_security.h"

namespace uadptest {

// "int32", "double", "bool", "byte", "uint16", "int16", "uint32", "int64", "uint64",
// "float", "datetime", "epoch" (UInt32 seconds as DateTime), "stringN" (N-byte text),
// "wstringN" (N wide characters and the terminator), "struct:Point" (x INT, y DINT)
// or "struct:Motor" (two bits, LREAL, STRING(7), WSTRING(3), Point, two INTs, an
// enumeration; 48 bytes; values in hex of the image), each optionally followed by
// xA[xB[xC]] for an array.
struct FieldSpec {
  UadpField field;  // without image pointers
};
FieldSpec ParseFieldSpec(const std::string& text);
// Field list "int32,double,string8".
std::vector<FieldSpec> ParseFields(const std::string& list);
// Writes a value text into one element (or, with '/' separated parts, the elements).
void SetValue(const UadpField& field, const std::string& text);
std::string GetValue(const UadpField& field);

struct Clock {
  static int64_t now;
  static int64_t Read(void*) { return now; }
};

// Key material (signing, encrypting, nonce) derived from a seed byte.
std::vector<uint8_t> KeyMaterial(uint32_t aesBits, uint8_t seed);
// Installs current and optionally next key sets (lifetime ms).
void InstallKeys(CMxTlsSecurity& sec, uint32_t aesBits, uint32_t token, uint8_t seed, uint32_t lifetimeMs,
                 uint32_t nextToken = 0, uint8_t nextSeed = 0);

struct Writer {
  UadpDataSetWriterSettings settings;
  std::vector<UadpField> fields;
  std::vector<uint8_t> image, lastSent;
  UadpDataSetState dataSet;
};

class Publisher {
 public:
  Publisher();
  ~Publisher();
  // Adds a group, then its writers (each with the fields of the list).
  UadpWriterGroupSettings& AddGroup(uint16_t id, uint32_t mask, uint8_t security = kUadpSecurityNone);
  Writer& AddWriter(uint16_t id, const std::string& fields, uint32_t fieldMask = 0, uint32_t dsmMask = 0,
                    uint32_t keyFrameCount = 1);
  MxResult Prepare(uint32_t maxMessageSize = 1472);
  MxResult Publish(uint32_t group = 0, int64_t timestamp = 0) { return codec.WriteUadpNetworkMessage(timestamp, group); }

  UadpPublisherConfig config;
  std::deque<UadpWriterGroupSettings> groups;
  std::deque<Writer> writers;
  std::vector<UadpWriterGroupSettings> groupArray;
  std::vector<UadpWriterEntry> entries;
  CMxTlsSecurity security;
  UadpPublisherCodec codec;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::string> log;
  MxResult sendResult = MX_OK;
  std::string publisherIdString;
};

struct Reader {
  UadpDataSetReaderSettings settings;
  std::vector<UadpField> fields;
  std::vector<uint8_t> image;
  UadpDataSetState dataSet;
  std::string name;
};

class Subscriber {
 public:
  Subscriber();
  ~Subscriber();
  UadpReaderGroupSettings& AddGroup(uint8_t security = kUadpSecurityNone, uint32_t maxNetworkMessageSize = 0);
  Reader& AddReader(uint16_t groupId, uint16_t writerId, const std::string& fields, uint64_t publisherId = 7,
                    uint8_t publisherIdType = kUadpPublisherIdUInt16);
  MxResult Prepare(uint32_t maxMessageSize = 1472);
  MxResult Receive(const std::vector<uint8_t>& m) { return codec.ProcessNetworkMessage(m.data(), static_cast<uint32_t>(m.size())); }

  UadpSubscriberConfig config;
  std::deque<UadpReaderGroupSettings> groups;
  std::deque<Reader> readers;
  std::vector<UadpReaderGroupSettings> groupArray;
  std::vector<UadpReaderEntry> entries;
  CMxTlsSecurity security;
  UadpSubscriberCodec codec;
  std::vector<std::string> log;
  uint64_t timestamp = 0;
  uint16_t picoSeconds = 0, sequenceNumber = 0;
};

// Where the security header of a UADP network message starts (its SecurityFlags), as a
// stranger on the segment finds it; 0 when it has none.
size_t SecurityHeaderAt(const std::vector<uint8_t>& m);
// The sequence number in a secured message's nonce (after its four random bytes); 0
// without one.
uint32_t NonceSequenceNumber(const std::vector<uint8_t>& m);

}  // namespace uadptest
