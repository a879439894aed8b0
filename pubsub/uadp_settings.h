// Settings and records the UADP writer and reader work on. The PubSub objects fill
// them from their configuration (writer groups, dataset writers, reader groups,
// dataset readers) and from the dataset field records; the codec only reads the
// settings and keeps its own state in the entries.
#pragma once
#include <cstdint>

#include "os/mx_result.h"
#include "pubsub/uadp_value.h"

// PublisherId type codes of the network message header (ExtendedFlags1 bits 0-2).
constexpr uint8_t kUadpPublisherIdByte = 0;
constexpr uint8_t kUadpPublisherIdUInt16 = 1;
constexpr uint8_t kUadpPublisherIdUInt32 = 2;
constexpr uint8_t kUadpPublisherIdUInt64 = 3;
constexpr uint8_t kUadpPublisherIdString = 4;

struct UadpPublisherId {
  uint8_t type = kUadpPublisherIdByte;
  uint64_t number = 0;               // the numeric types
  const uint8_t* string = nullptr;   // String: the bytes (not owned)
  uint32_t stringLength = 0;
};
bool UadpPublisherIdEquals(const UadpPublisherId& a, const UadpPublisherId& b);

// MessageSecurityMode values.
constexpr uint8_t kUadpSecurityNone = 1;
constexpr uint8_t kUadpSecuritySign = 2;
constexpr uint8_t kUadpSecuritySignAndEncrypt = 3;

// UadpNetworkMessageContentMask bits.
constexpr uint32_t kUadpNmPublisherId = 1u << 0;
constexpr uint32_t kUadpNmGroupHeader = 1u << 1;
constexpr uint32_t kUadpNmWriterGroupId = 1u << 2;
constexpr uint32_t kUadpNmGroupVersion = 1u << 3;
constexpr uint32_t kUadpNmNetworkMessageNumber = 1u << 4;
constexpr uint32_t kUadpNmSequenceNumber = 1u << 5;
constexpr uint32_t kUadpNmPayloadHeader = 1u << 6;
constexpr uint32_t kUadpNmTimestamp = 1u << 7;
constexpr uint32_t kUadpNmPicoSeconds = 1u << 8;
constexpr uint32_t kUadpNmDataSetClassId = 1u << 9;

// UadpDataSetMessageContentMask bits.
constexpr uint32_t kUadpDsmTimestamp = 1u << 0;
constexpr uint32_t kUadpDsmPicoSeconds = 1u << 1;
constexpr uint32_t kUadpDsmStatus = 1u << 2;
constexpr uint32_t kUadpDsmMajorVersion = 1u << 3;
constexpr uint32_t kUadpDsmMinorVersion = 1u << 4;
constexpr uint32_t kUadpDsmSequenceNumber = 1u << 5;

// DataSetFieldContentMask bits.
constexpr uint32_t kUadpFieldStatusCode = 1u << 0;
constexpr uint32_t kUadpFieldSourceTimestamp = 1u << 1;
constexpr uint32_t kUadpFieldServerTimestamp = 1u << 2;
constexpr uint32_t kUadpFieldSourcePicoSeconds = 1u << 3;
constexpr uint32_t kUadpFieldServerPicoSeconds = 1u << 4;
constexpr uint32_t kUadpFieldRawData = 1u << 5;

// Dataset message types.
constexpr uint8_t kUadpKeyFrame = 0;
constexpr uint8_t kUadpDeltaFrame = 1;
constexpr uint8_t kUadpEvent = 2;
constexpr uint8_t kUadpKeepAlive = 3;

// A writer group with its UadpWriterGroupMessageDataType settings.
struct UadpWriterGroupSettings {
  uint16_t WriterGroupId = 0;
  bool Enabled = true;
  uint8_t SecurityMode = kUadpSecurityNone;
  uint32_t GroupVersion = 0;
  uint32_t NetworkMessageContentMask = 0;
  uint32_t MaxNetworkMessageSize = 0;  // 0: the connection's maximum
  double KeepAliveTime = 0;            // ms
  uint32_t DataSetWriterCount = 0;     // its writers are this many entries, in order
};

// A dataset writer with its UadpDataSetWriterMessageDataType settings.
struct UadpDataSetWriterSettings {
  uint16_t DataSetWriterId = 0;
  bool Enabled = true;
  uint32_t DataSetFieldContentMask = 0;
  uint32_t KeyFrameCount = 1;
  uint32_t DataSetMessageContentMask = 0;
  uint16_t NetworkMessageNumber = 0;
  uint16_t DataSetOffset = 0;
  // Its messages travel in network messages of their own (a broker queue or QoS of its
  // own); never packed with another writer's.
  bool OwnNetworkMessage = false;
};

// A reader group: its security and size settings.
struct UadpReaderGroupSettings {
  bool Enabled = true;
  uint8_t SecurityMode = kUadpSecurityNone;
  uint32_t MaxNetworkMessageSize = 0;
  uint32_t DataSetReaderCount = 0;  // its readers are this many entries, in order
};

// A dataset reader with its UadpDataSetReaderMessageDataType settings.
struct UadpDataSetReaderSettings {
  const char* Name = "";
  bool Enabled = true;
  bool HasPublisherId = true;
  UadpPublisherId PublisherId;
  uint16_t WriterGroupId = 0;
  uint16_t DataSetWriterId = 0;
  uint32_t DataSetFieldContentMask = 0;
  double MessageReceiveTimeout = 0;  // ms, 0: none
  bool HasUadpSettings = false;
  uint32_t GroupVersion = 0;
  uint16_t NetworkMessageNumber = 0;
  uint16_t DataSetOffset = 0;
  uint8_t DataSetClassId[16] = {};
  uint32_t NetworkMessageContentMask = 0;
  uint32_t DataSetMessageContentMask = 0;
};

// What the codec needs of a dataset object: its configuration version and field
// presence, and what it is told of received headers and the receive state.
struct UadpDataSetState {
  uint32_t MajorVersion = 0;
  uint32_t MinorVersion = 0;
  bool NoFieldData = false;
  uint32_t receiveState = 0;  // 0 disabled, 1 paused, 2 operational, 3 error
  // Received header values: mask of the ones seen (1 Timestamp, 2 PicoSeconds,
  // 4 Status, 32 SequenceNumber) and the values.
  uint32_t headerMask = 0;
  uint64_t headerTimestamp = 0;
  uint16_t headerPicoSeconds = 0;
  uint16_t headerStatus = 0;
  uint16_t headerSequenceNumber = 0;
};

// One dataset writer of the publisher (configuration order over all groups).
struct UadpWriterEntry {
  const UadpDataSetWriterSettings* writer = nullptr;
  UadpField* fields = nullptr;
  uint32_t fieldCount = 0;
  UadpDataSetState* dataSet = nullptr;
  // The codec's own state.
  uint8_t* buffer = nullptr;  // encoded dataset message
  uint32_t bufferSize = 0;
  uint32_t size = 0;  // 0: nothing to send this time
  uint16_t sequenceNumber = 0;
  uint32_t keyFrameCounter = 0;
  uint64_t lastMessageCycle = 0;
};

// The connection's own sequence numbers: the group headers' network-message number, the
// chunks' MessageSequenceNumber and the nonces' sequence number. The publisher object
// keeps them, so that a publisher stopped and started (or configured again) goes on
// counting and its receivers take it at once.
struct UadpPublisherSequences {
  uint16_t networkMessage = 0;
  uint16_t chunk = 0;
  uint32_t nonce = 0;
};

// The keep-alive time a reader without a receive time-out counts with: its publisher's
// sequence numbers are forgotten after twice this long without a message.
constexpr uint32_t kUadpDefaultKeepAliveMs = 10000;

// A sequence number a dataset message was taken with: its own (16 bits), else its
// network message's (the group header's, 16 bits, or a secured message's nonce, 32 bits).
struct UadpSequence {
  enum Source : uint8_t { None, DataSet, Group, Nonce };
  Source source = None;
  uint32_t value = 0;
  uint32_t Bits() const { return source == Nonce ? 32 : 16; }
};

// One dataset reader of the subscriber (configuration order over all groups).
struct UadpReaderEntry {
  const UadpDataSetReaderSettings* reader = nullptr;
  UadpField* fields = nullptr;
  uint32_t fieldCount = 0;
  UadpDataSetState* dataSet = nullptr;
  // The codec's own state.
  uint32_t group = 0;
  UadpSequence lastTaken;         // of the last dataset message applied
  int64_t lastTakenTime = 0;      // 100-ns ticks of that message
  int64_t silenceTicks = 0;       // two keep-alive times: the record is forgotten after that
  int64_t lastMessageTime = 0;  // 100-ns ticks of the last new message
  int64_t timeoutTicks = 0;
  bool timeoutArmed = false;
};

// Diagnostic counters of one connection (plain words, bumped in the cyclic and
// receive paths).
struct UadpCounters {
  uint32_t sent = 0, sendFailed = 0;
  uint32_t received = 0, receiveErrors = 0;
  uint32_t encryptions = 0, encryptionsFailed = 0;
  uint32_t signatures = 0, signaturesFailed = 0;
  uint32_t verifications = 0, verificationsFailed = 0;
  uint32_t decryptions = 0, decryptionsFailed = 0;
  uint32_t chunksSent = 0, chunksFailed = 0, chunksReceived = 0, chunkErrors = 0;
  uint32_t keyFrames = 0, deltaFrames = 0, keepAlives = 0;
  uint32_t keyFramesFailed = 0, deltaFramesFailed = 0, eventsFailed = 0, keepAlivesFailed = 0;
  uint32_t keyFramesReceived = 0, deltaFramesReceived = 0, keepAlivesReceived = 0;
  uint32_t unsecuredDropped = 0;   // plain messages for a secured reader
  uint32_t truncatedDropped = 0;   // too short for their security header or signature
  uint32_t securedSuspended = 0;   // secured publications left out for want of keys
  uint32_t replayDropped = 0;      // authentic secured messages already taken or too old
  uint32_t forgottenKeysDropped = 0;  // secured messages of a replaced token whose keys are let go
                                      // (also in verificationsFailed)
  uint32_t noReaderSkipped = 0;    // dataset messages of writers that no reader takes
  uint32_t lateDropped = 0;        // dataset messages behind the one last applied (reordered)
  uint32_t notBuilt = 0;           // network messages that could not be built (also in sendFailed)
};

// A failure that repeats: its count rises each time; a line is due at its first time and
// later only when the count has doubled and a minute has passed since the last line, so
// the log stays short however often it fails.
class UadpRepeatedLog {
 public:
  // Raises the count; whether a line is due now (100-ns ticks).
  bool Due(uint32_t& count, int64_t now);
  static constexpr int64_t kIntervalTicks = 60LL * 10000000;  // a minute

 private:
  int64_t m_lastLine = 0;
};

using UadpLogFn = void (*)(void* context, uint32_t level, const char* text);

// Writes a message only when it differs from the last one written through it.
class UadpLogFilter {
 public:
  void Set(UadpLogFn fn, void* context) {
    m_fn = fn;
    m_context = context;
  }
  void Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Always written (and not remembered as the last message).
  void LogAlways(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Reset() { m_last[0] = 0; }

 private:
  UadpLogFn m_fn = nullptr;
  void* m_context = nullptr;
  char m_last[160] = {};
};
