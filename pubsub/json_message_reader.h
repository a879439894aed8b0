// Reception of JSON data messages ("ua-data"): the SAX-style handler that the
// runtime's JSON reader object drives token by token. It checks the message against
// the subscriber's dataset readers (PublisherId, DataSetClassId, DataSetWriterId,
// versions, message type, field names and the forms the reader's masks ask for) and
// converts every field value by its type descriptor.
//
// Values are staged, never written straight into a reader's dataset image: only a
// message that was read whole and passed every check reaches the images, through
// Commit. A message that is not JSON, not UTF-8, beyond the limits, or holds one
// value of the wrong kind or out of range writes nothing at all and is counted.
//
// One parse at a time per object; Read and Commit run in the caller's context (the
// subscriber takes its dataset lock around Commit only). Nothing here allocates after
// Configure.
#pragma once
#include <cstdint>

#include "pubsub/json_message_data.h"
#include "pubsub/json_message_topic.h"
#include "pubsub/process_value_from_json.h"
#include "pubsub/uadp_settings.h"
#include "runtime/mx_json_reader.h"

class OpcUaVariant;

// One dataset reader of the subscriber, as the reception sees it. The caller owns it
// and keeps it (and what it points to) unchanged between Configure and the next
// Configure; Commit writes its image and its receive bookkeeping.
struct JsonReaderTarget {
  const char* name = nullptr;  // the dataset's name, for the log
  bool enabled = true;
  uint16_t dataSetWriterId = 0;
  const OpcUaVariant* publisherId = nullptr;  // the reader's PublisherId (null: none)
  MxGuid dataSetClassId{};
  uint32_t majorVersion = 0;  // of the dataset's configuration version
  uint32_t minorVersion = 0;
  uint32_t networkContentMask = 0;  // JSON NetworkMessageContentMask of the reader
  uint32_t dataSetContentMask = 0;  // JSON DataSetMessageContentMask (bit 7: reversible fields)
  uint32_t fieldContentMask = 0;    // DataSetFieldContentMask
  const JsonMessageField* fields = nullptr;  // name, descriptor, image offset, built-in type
  uint32_t fieldCount = 0;
  uint8_t* image = nullptr;  // the reader's dataset image, written by Commit only
  uint32_t imageSize = 0;
  // Receive bookkeeping, set by Commit when a message wrote values of this reader.
  uint32_t lastMessageCycle = 0;
  uint32_t timeoutWord = 0;  // bits 0-29 the timeout (the caller's), bit 30 armed by Commit
};

constexpr uint32_t kJsonReceiveTimeoutArmed = 0x40000000;

// Message types of a dataset message, as counted.
namespace JsonMessageType {
constexpr uint32_t Frame = 0;  // "ua-keyframe" and "ua-deltaframe"
constexpr uint32_t Event = 2;
constexpr uint32_t KeepAlive = 3;
constexpr uint32_t Count = 4;
}  // namespace JsonMessageType

// The header values of the dataset messages of one reader in a committed message.
struct JsonReceivedDataSet {
  uint32_t messageType = 0;
  bool valuesWritten = false;  // field values reached the image
  bool hasSequenceNumber = false;
  uint32_t sequenceNumber = 0;
  bool hasTimestamp = false;
  int64_t timestamp = 0;  // ticks since 1601
};

// Told at Commit what the message brought besides the field values, so that the
// subscriber sets its header outputs and the dataset's receive state.
struct IJsonReceiveSink {
  virtual void OnNetworkTimestamp(int64_t ticks) = 0;
  virtual void OnDataSetReceived(uint32_t target, const JsonReceivedDataSet& header) = 0;

 protected:
  ~IJsonReceiveSink() = default;
};

// Where the reception's messages go (the subscriber's log filter); level as the
// PubSub device's log levels.
struct IJsonReceiveLog {
  virtual void Log(uint32_t level, const char* text) = 0;

 protected:
  ~IJsonReceiveLog() = default;
};

struct JsonReceiveCounters {
  uint64_t messages = 0;      // texts handed to Read
  uint64_t received = 0;      // read whole and committed
  uint64_t ignored = 0;       // meant for another subscriber: PublisherId or DataSetClassId of another
  uint64_t refused = 0;       // receive errors, of which nothing was written
  uint64_t refusedText = 0;   // of these: not JSON, not UTF-8, beyond the limits
  uint64_t refusedValue = 0;  // of these: a value of the wrong kind or out of range
  uint64_t success[JsonMessageType::Count] = {};  // dataset messages written, by message type
  uint64_t failure[JsonMessageType::Count] = {};  // dataset messages stopped, by message type
};

// Limits the reader object is given for each message: nesting (no deeper than the
// handler's frames), key bytes (the key buffer), string bytes and entries of one
// object or array.
constexpr uint32_t kJsonReceiveMaxFrames = 64;
constexpr MxJsonReaderLimits kJsonReceiveDefaultLimits{kJsonReceiveMaxFrames, 255, 4096, 65535};
constexpr uint32_t kJsonReceiveTextSize = 64;  // the last failure's text, NUL included

class CJsonMessageReader final : public IJsonSaxHandler {
 public:
  CJsonMessageReader() = default;
  ~CJsonMessageReader();
  CJsonMessageReader(const CJsonMessageReader&) = delete;
  CJsonMessageReader& operator=(const CJsonMessageReader&) = delete;

  // Takes the readers (not copied) and the connection's PublisherId (null: none),
  // and makes the staging room (twice the image size of each reader). Results: 0;
  // MX_E_INVALID_PARAM for a target with fields but no descriptor or name, or a
  // field whose value does not lie inside its image; MX_E_FAIL for a PublisherId
  // without a text form; MX_E_NO_MEMORY. A failure leaves no reader configured.
  MxResult Configure(JsonReaderTarget* targets, uint32_t count,
                     const OpcUaVariant* connectionPublisherId);
  void SetLog(IJsonReceiveLog* log) { m_log = log; }

  // Reads one received text for the reader the caller chose by topic (target index)
  // and stages its values. Results: 0 read whole (call Commit); 1 meant for another
  // subscriber (nothing staged; counts as received); a failure (nothing staged; a
  // receive error): the handler's code (see LastResult), or the reader object's
  // (0x98110706 for a refused text); MX_E_INVALID_PARAM for an unknown or disabled
  // target or no parser.
  MxResult Read(IJsonSaxReader* parser, uint32_t target, const char* text, uint32_t length);
  // Writes what the last successful Read staged into the images, sets the receive
  // bookkeeping of the readers that got values (last-message cycle = cycle, timeout
  // armed) and tells the sink (may be null). Returns the number of readers written.
  uint32_t Commit(uint32_t cycle, IJsonReceiveSink* sink);

  // The code and text of the last stop (0 and "" after a message read whole).
  MxResult LastResult() const { return m_lastCode; }
  const char* LastText() const { return m_lastText; }
  const JsonReceiveCounters& Counters() const { return m_counters; }

  // IJsonSaxHandler. The object is owned by its holder: the reference count is not used.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  MxResult StartObject() override;
  MxResult EndObject() override;
  MxResult StartArray() override;
  MxResult EndArray() override;
  MxResult Key(const char* text, uint32_t length) override;
  MxResult String(const char* text, uint32_t length) override;
  MxResult Int(int32_t value) override;
  MxResult Uint(uint32_t value) override;
  MxResult Int64(int64_t value) override;
  MxResult Uint64(uint64_t value) override;
  MxResult Double(double value) override;
  MxResult Bool(bool value) override;
  MxResult Null() override;
  MxResult RawNumber(const char* text, uint32_t length) override;

 private:
  // What the next value token is for.
  enum class Slot : uint8_t;
  enum class FrameKind : uint8_t;
  // Value layers of a field: the DataValue object, the reversible {"Type","Body"}
  // object, the raw value.
  enum Layer : uint8_t { kRaw = 0, kVariant = 1, kDataValue = 2 };

  // Where one value goes in the current reader's image.
  struct Target {
    uint8_t layer = kRaw;
    bool top = false;       // the field's own value (arrays by its dimensions)
    bool typed = false;     // a structure here is {"TypeId":..., "Body":...}
    bool bit = false;
    uint16_t field = 0;
    const OpcUaFieldTypeDesc* desc = nullptr;
    uint64_t offset = 0;    // bytes into the image
    uint64_t bitIndex = 0;  // a bit: bits from offset
    bool isArray = false;     // a structure member with bounds
    uint64_t arrayCount = 0;  // its element count
    uint64_t byteStep = 0;    // the elements of such a member
    uint64_t bitStep = 0;
  };
  struct Frame {
    FrameKind kind;
    uint8_t seen = 0;  // per kind: keys seen
    Target target;     // the value inside (DataValue, Variant), the element (Array)
    OpcUaFieldTypeDesc desc;  // the structure or element type (Array, Struct, TypedStruct)
    uint64_t index = 0;       // Array: next element
    uint64_t count = 0;       // Array: capacity
    uint64_t base = 0;        // Struct: start of the structure
    uint64_t bitBase = 0;     // Array: bit position of element 0
    uint32_t idType = 0, id = 0, ns = 0;  // TypeId
  };
  // What a reader's messages staged.
  struct Staged {
    uint8_t* shadow = nullptr;  // values, at their image offsets
    uint8_t* mask = nullptr;    // which bits of shadow are staged
    uint64_t low = 0, high = 0;  // staged byte range
    bool touched = false;
    uint32_t completions[JsonMessageType::Count] = {};
    JsonReceivedDataSet header;
    char publisherId[kJsonPublisherIdTextSize] = {};
    bool hasPublisherId = false;
  };

  MxResult SetJsonResult(MxResult code, const char* text);
  MxResult ValueFault(MxResult code, const char* text);
  MxResult Unmatching(JsonTokenKind kind);
  void LogDataSet(const char* format, const char* detail, int64_t number);
  // A refused message whose stop wrote no line of its own: its reason at the first
  // refusal for that reason, later ones as a count.
  void LogRefusal();
  void ResetJsonState();
  void Discard();
  Frame* Top() { return m_depth != 0 ? &m_frames[m_depth - 1] : nullptr; }
  MxResult Push(FrameKind kind, Frame** frame);
  MxResult BeginDataSetMessage(FrameKind kind);
  void FinishDataSetMessage();
  MxResult OnScalar(const JsonScalar& token);
  MxResult HeaderScalar(Slot slot, const JsonScalar& token);
  MxResult ValueScalar(const Target& target, const JsonScalar& token);
  MxResult ValueObject(const Target& target);
  MxResult ValueArray(const Target& target);
  bool ElementTarget(Target* target);
  void AfterValue();
  MxResult FieldKey(const char* text, uint32_t length);
  MxResult MemberKey(Frame& frame, const char* text, uint32_t length);
  MxResult StageBytes(const Target& target, const JsonScalar& token);
  MxResult StageBit(const Target& target, bool value);
  bool PublisherIdMatches(const char* text, uint32_t length) const;
  MxResult TypeMismatch(uint16_t field);
  JsonReaderTarget& Current() { return m_targets[m_current]; }

  JsonReaderTarget* m_targets = nullptr;
  Staged* m_staged = nullptr;
  uint32_t m_count = 0;
  char m_connectionPublisherId[kJsonPublisherIdTextSize] = {};
  bool m_hasConnectionPublisherId = false;
  IJsonReceiveLog* m_log = nullptr;
  MxJsonReaderLimits m_limits = kJsonReceiveDefaultLimits;
  JsonReceiveCounters m_counters;

  // Reception state of one message.
  uint32_t m_topic = 0;    // the reader chosen by topic
  uint32_t m_current = 0;  // the reader of the current dataset message
  Frame m_frames[kJsonReceiveMaxFrames];
  uint32_t m_depth = 0;
  Slot m_slot{};
  Target m_target;             // the pending value of m_slot
  OpcUaFieldTypeDesc m_member;  // descriptor of the pending structure member
  uint32_t m_nextField = 0;    // the field expected next (fields usually come in order)
  uint32_t m_messageType = 0;  // of the current dataset message
  bool m_readerBound = false;  // the current dataset message relied on its reader
  bool m_dsOpen = false;
  bool m_hasNetworkTimestamp = false;
  int64_t m_networkTimestamp = 0;
  bool m_ready = false;  // a message read whole waits for Commit
  bool m_valueFault = false;
  bool m_stopLogged = false;  // the stop of the current message wrote its own line
  MxResult m_lastCode = MX_OK;
  char m_lastText[kJsonReceiveTextSize] = {};

  // The reasons of refusals so far, each with its count and line schedule; a reason
  // beyond the table shares its last place.
  struct RefusalReason {
    char text[kJsonReceiveTextSize];
    uint32_t count;
    UadpRepeatedLog line;
  };
  static constexpr uint32_t kRefusalReasons = 16;
  RefusalReason m_reasons[kRefusalReasons] = {};
  uint32_t m_reasonCount = 0;
};

// Topic of a reader's subscription: its queue name, refused (not cut) when it does
// not fit size bytes (MX_E_SIZE), and refused when empty, holding a NUL or an MQTT
// wildcard (MX_E_INVALID_PARAM), since received topics are matched exactly.
MxResult JsonReaderTopic(const OpcUaString& queueName, char* buffer, size_t size);
// Whether a received topic (length bytes) is exactly the reader's queue name.
bool JsonTopicIsQueue(const OpcUaString& queueName, const char* topic, size_t length);
