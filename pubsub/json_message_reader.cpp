/*
 * Receives "ua-data" JSON network messages as a SAX handler and stages their field values for the
 * configured dataset readers (targets). Configure gives each target a shadow image and a byte
 * mask, and Read resets the per-message state and lets the parser drive the callbacks. Those
 * callbacks walk a stack of frames plus a pending slot that says what the next token means. Values
 * go into the shadow and the mask marks the bits written, and a target's image changes only when
 * Commit merges the masked bits after a successful Read. A failed or foreign message is discarded
 * and counted, and refusals are logged once per reason, at the rate each reason allows.
 */
#include "pubsub/json_message_reader.h"

#include <cstring>
#include <new>

#include "module/base/mx_format.h"
#include "opcua/json/process_text.h"
#include "opcua/types/opcua_nodeid.h"
#include "opcua/types/opcua_types.h"
#include "os/le_bytes.h"
#include "os/mx_os.h"
#include "pubsub/process_value_json.h"
#include "pubsub/pubsub_interfaces.h"
#include "pubsub/type_member.h"

// What the next token stands for. Key sets it from the key just read, and each container or scalar
// callback consumes it and clears it first.
enum class CJsonMessageReader::Slot : uint8_t {
  None,
  // network message
  NetPublisherId,
  NetMessageId,
  NetWriterGroupName,
  NetMessageType,
  NetClassId,
  NetTimestamp,
  NetMessages,
  NetOther,
  // dataset message
  DsWriterId,
  DsSequenceNumber,
  DsMinorVersion,
  DsMessageType,
  DsPublisherId,
  DsTimestamp,
  DsName,
  DsStatus,
  DsMetaDataVersion,
  DsPayload,
  MetaMajor,
  MetaMinor,
  // DataValue members besides the value
  DvNumber,
  DvTimestamp,
  // the reversible form's type, a structure's TypeId
  VarType,
  TypedTypeId,
  TypedBody,
  TypeIdIdType,
  TypeIdId,
  TypeIdNamespace,
  // a value: m_target
  Value,
};

// The kind of container on the frame stack. It decides which keys are known inside it and what
// closing it does.
enum class CJsonMessageReader::FrameKind : uint8_t {
  Network,
  Messages,
  DataSet,
  MetaDataVersion,
  Payload,
  DataValue,
  Variant,
  Array,
  Struct,
  TypedStruct,
  TypeId,
};

namespace {

// Read counts a message stopped with this code as ignored, not refused, and returns the code
// unchanged.
constexpr MxResult kNotForUs = MX_S_NOTHING_DONE;

// Frame "seen" bits.
constexpr uint8_t kSeenType = 0x01;
// kSeenType marks a Variant whose Type arrived, and kSeenId marks a TypeId whose numeric Id
// arrived. EndObject checks both.
constexpr uint8_t kSeenId = 0x02;

bool KeyIs(const char* key, uint32_t length, const char* name) {
  // The key is not NUL-terminated, and the length test runs first, so "Status" (6 bytes) never
  // matches "StatusCode" (10 bytes).
  return std::strlen(name) == length && std::memcmp(key, name, length) == 0;
}

// name (NUL-terminated) equals the key of length bytes, which may hold NULs.
bool NameIs(const char* name, const char* key, uint32_t length) {
  // Stops at name's terminator before reading past it, so a shorter name, or a key with an
  // embedded NUL, never matches. For example, name "Temp" and key "Temp" of length 4 reach name[4]
  // == 0 and match.
  for (uint32_t i = 0; i < length; ++i)
    if (name[i] == 0 || name[i] != key[i]) return false;
  return name[length] == 0;
}

// The kind of a token in the text of a failed conversion.
const char* KindText(JsonTokenKind kind) {
  // Token kinds are named as the process value types they fill; for example, a signed 32-bit Int
  // is shown as Dint.
  switch (kind) {
    case JsonTokenKind::Bool: return "Bool";
    case JsonTokenKind::Int: return "Dint";
    case JsonTokenKind::Uint: return "Udint";
    case JsonTokenKind::Int64: return "Lint";
    case JsonTokenKind::Uint64: return "Ulint";
    case JsonTokenKind::Double: return "Lreal";
    case JsonTokenKind::String: return "String";
    case JsonTokenKind::RawNumber: return "RawNumber";
  }
  return "";
}

// The refusal of a token that does not fit where it stands.
const char* UnmatchingText(JsonTokenKind kind) {
  switch (kind) {
    case JsonTokenKind::Bool: return "Unmatching bool item";
    case JsonTokenKind::Int: return "Unmatching Dint item";
    case JsonTokenKind::Uint: return "Unmatching Udint item";
    case JsonTokenKind::Int64: return "Unmatching Lint item";
    case JsonTokenKind::Uint64: return "Unmatching Ulint item";
    case JsonTokenKind::Double: return "Unmatching Lreal item";
    case JsonTokenKind::String: return "Unmatching String item";
    case JsonTokenKind::RawNumber: return "Unmatching raw number item";
  }
  return "Unmatching item";
}

// A non-negative integer token that fits 32 bits.
bool TokenU32(const JsonScalar& t, uint32_t* out) {
  // Both sign kinds are accepted. For example, 5 gives 5 whether it arrives as Int or Uint, while
  // -1 or 4294967296 is refused.
  if (t.kind == JsonTokenKind::Uint || t.kind == JsonTokenKind::Uint64) {
    if (t.u > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(t.u);
    return true;
  }
  if (t.kind == JsonTokenKind::Int || t.kind == JsonTokenKind::Int64) {
    if (t.i < 0 || t.i > 0xFFFFFFFFll) return false;
    *out = static_cast<uint32_t>(t.i);
    return true;
  }
  return false;
}

bool IsNumber(const JsonScalar& t) {
  // Double and RawNumber count as numbers along with the integer kinds.
  return t.kind != JsonTokenKind::Bool && t.kind != JsonTokenKind::String;
}

// The built-in type a reversible value names fits the field's (an Int64 or UInt64
// takes a DateTime, a DateTime an Int64 or UInt64, a UInt32 a DateTime).
bool TypeFits(uint32_t field, uint32_t received) {
  // The types are built-in type numbers. A field 8 or 9 takes 13, and a field 13 takes 8 or 9 but
  // not 7.
  if (received == field) return true;
  if ((field == 8 || field == 9) && received == 13) return true;
  if (field == 13 && (received == 8 || received == 9)) return true;
  return field == 7 && received == 13;
}

// Log texts take key text from the message: control characters are shown as '?'
// so that a received key cannot forge log lines.
void PrintableCopy(const char* text, uint32_t length, char* out, size_t size) {
  size_t n = 0;
  // One byte is always left for the terminator; with size 256, at most 255 key bytes are copied.
  for (uint32_t i = 0; i < length && n + 1 < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[n++] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  out[n] = 0;
}

}  // namespace

CJsonMessageReader::~CJsonMessageReader() {
  // Configure with no targets frees every staged block and clears all bindings.
  MxIgnore(Configure(nullptr, 0, nullptr), "emptying the configuration cannot fail");
}

MxResult CJsonMessageReader::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  // Only the SAX handler and base interfaces are handed out, both as the IJsonSaxHandler part, and
  // no reference is added here.
  if (iid == MxIids::JsonSaxHandler || iid == MxIids::Base) {
    *out = static_cast<IJsonSaxHandler*>(this);
    return MX_OK;
  }
  *out = nullptr;
  return MX_E_NOINTERFACE;
}

MxResult CJsonMessageReader::Configure(JsonReaderTarget* targets, uint32_t count,
                                       const OpcUaVariant* connectionPublisherId) {
  // The previous staging is torn down before anything is checked. A failed Configure therefore
  // leaves the reader without targets, not with its old ones.
  if (m_staged != nullptr) {
    for (uint32_t i = 0; i < m_count; ++i) {
      MxMemFree(m_staged[i].shadow);
      m_staged[i].~Staged();
    }
    MxMemFree(m_staged);
  }
  m_staged = nullptr;
  m_targets = nullptr;
  m_count = 0;
  m_ready = false;
  m_hasConnectionPublisherId = false;
  // Null or zero targets only empty the reader.
  if (targets == nullptr || count == 0) return MX_OK;

  char id[kJsonPublisherIdTextSize];
  // The connection's id text is made before any allocation, so its failure needs no cleanup. It is
  // stored only after every target succeeded.
  if (connectionPublisherId != nullptr && !connectionPublisherId->IsEmpty()) {
    const MxResult r = PublisherIdText(*connectionPublisherId, id, sizeof id);
    if (MxFailed(r)) return r;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const JsonReaderTarget& t = targets[i];
    // Every target is checked before anything is allocated. A field offset may equal imageSize but
    // not exceed it.
    if (t.fieldCount != 0 && t.fields == nullptr) return MX_E_INVALID_PARAM;
    if (t.imageSize != 0 && t.image == nullptr) return MX_E_INVALID_PARAM;
    for (uint32_t f = 0; f < t.fieldCount; ++f) {
      const JsonMessageField& field = t.fields[f];
      if (field.desc == nullptr || field.name == nullptr) return MX_E_INVALID_PARAM;
      if (field.offset > t.imageSize) return MX_E_INVALID_PARAM;
    }
  }

  auto* staged = static_cast<Staged*>(MxMemAllocate(sizeof(Staged) * count, nullptr, 0));
  if (staged == nullptr) return MX_E_NO_MEMORY;
  // The block comes from MxMemAllocate, so each Staged is constructed in place here and destroyed
  // explicitly on teardown.
  for (uint32_t i = 0; i < count; ++i) new (&staged[i]) Staged();
  // release frees the shadows of the first made entries only, because later entries have no shadow
  // yet.
  auto release = [&](uint32_t made) {
    for (uint32_t i = 0; i < made; ++i) MxMemFree(staged[i].shadow);
    MxMemFree(staged);
  };
  for (uint32_t i = 0; i < count; ++i) {
    const JsonReaderTarget& t = targets[i];
    Staged& s = staged[i];
    if (t.publisherId != nullptr && !t.publisherId->IsEmpty()) {
      const MxResult r = PublisherIdText(*t.publisherId, s.publisherId, sizeof s.publisherId);
      if (MxFailed(r)) {
        release(i);
        return r;
      }
      s.hasPublisherId = true;
    }
    if (t.imageSize == 0) continue;
    // The shadow image and its mask in one block.
    s.shadow = static_cast<uint8_t*>(MxMemAllocate(2ull * t.imageSize, nullptr, 0));
    if (s.shadow == nullptr) {
      release(i);
      return MX_E_NO_MEMORY;
    }
    s.mask = s.shadow + t.imageSize;
    // Only the mask is cleared, because shadow bytes reach the image only where the mask is set.
    std::memset(s.mask, 0, t.imageSize);
  }
  if (connectionPublisherId != nullptr && !connectionPublisherId->IsEmpty()) {
    std::memcpy(m_connectionPublisherId, id, sizeof id);
    m_hasConnectionPublisherId = true;
  }
  m_staged = staged;
  // Only the pointer is kept, so the caller's array must outlive this configuration; Commit writes
  // into its images and timeout words.
  m_targets = targets;
  m_count = count;
  return MX_OK;
}

// ---- one message ------------------------------------------------------------------------

void CJsonMessageReader::ResetJsonState() {
  // Only per-message parse state is reset here. Staged data is cleared by Discard, which Read
  // calls before this, and m_current starts at the topic's own target.
  m_depth = 0;
  m_slot = Slot::None;
  m_nextField = 0;
  m_messageType = 0;
  m_readerBound = false;
  m_dsOpen = false;
  m_hasNetworkTimestamp = false;
  m_ready = false;
  m_valueFault = false;
  m_stopLogged = false;
  m_lastCode = MX_OK;
  m_lastText[0] = 0;
  m_current = m_topic;
}

void CJsonMessageReader::Discard() {
  for (uint32_t i = 0; i < m_count; ++i) {
    Staged& s = m_staged[i];
    // Only the dirty range [low, high) of the mask is cleared, so a discard costs no more than
    // what was staged.
    if (s.high > s.low) std::memset(s.mask + s.low, 0, s.high - s.low);
    s.low = s.high = 0;
    s.touched = false;
    std::memset(s.completions, 0, sizeof s.completions);
    s.header = JsonReceivedDataSet{};
  }
  m_ready = false;
}

MxResult CJsonMessageReader::Read(IJsonSaxReader* parser, uint32_t target, const char* text, uint32_t length) {
  // target names the topic the text came from. An index out of range, or a disabled target,
  // refuses the read.
  if (parser == nullptr || target >= m_count || !m_targets[target].enabled) return MX_E_INVALID_PARAM;
  // Staging left from an earlier read that was never committed is dropped here.
  Discard();
  m_topic = target;
  ResetJsonState();
  ++m_counters.messages;
  // The limits are applied before each parse, and a failure to apply them fails the read like a
  // parse failure.
  MxResult r = parser->SetLimits(&m_limits);
  if (MxSucceeded(r)) r = parser->Parse(this, text, length, 0);
  if (MxSucceeded(r)) {
    // A complete parse makes the message ready, but its values stay staged until Commit.
    m_ready = true;
    return MX_OK;
  }
  Discard();
  // A set m_lastCode means one of this handler's callbacks stopped the parse. Otherwise the parser
  // refused the text itself.
  if (m_lastCode != MX_OK) {
    // The handler stopped the parse: counted for the current message type.
    ++m_counters.failure[m_messageType];
    if (m_lastCode == kNotForUs) {
      ++m_counters.ignored;
      return kNotForUs;
    }
    ++m_counters.refused;
    if (m_valueFault) ++m_counters.refusedValue;
    // A refusal already logged with its dataset detail (LogDataSet) is not logged again.
    if (!m_stopLogged) LogRefusal();
    return m_lastCode;
  }
  // The reader object refused the text itself.
  ++m_counters.refused;
  // The status starts zeroed, so if GetLastError gives nothing, the default reason text is used.
  MxJsonReaderStatus status{};
  MxIgnore(parser->GetLastError(&status), "outputs preset: no error known");
  const char* why = "Invalid JSON text";
  switch (status.error) {
    case MxJsonReadError::Encoding: why = "Invalid UTF-8 text"; break;
    case MxJsonReadError::Depth:
    case MxJsonReadError::KeyLength:
    case MxJsonReadError::StringLength:
    case MxJsonReadError::Items: why = "JSON text beyond the limits"; break;
    case MxJsonReadError::NoMemory: why = "No memory for the JSON text"; break;
    default: break;
  }
  // Running out of memory and a busy parser are not counted as bad text.
  if (status.error != MxJsonReadError::NoMemory && status.error != MxJsonReadError::Busy) ++m_counters.refusedText;
  // The parser's own failure code is kept and returned; only the reason text is chosen here.
  const MxResult code = SetJsonResult(r, why);
  LogRefusal();
  return code;
}

uint32_t CJsonMessageReader::Commit(uint32_t cycle, IJsonReceiveSink* sink) {
  // Works only after a successful Read that has not been committed yet. m_ready is cleared first,
  // so a second Commit writes nothing.
  if (!m_ready) return 0;
  m_ready = false;
  ++m_counters.received;
  if (m_hasNetworkTimestamp && sink != nullptr) sink->OnNetworkTimestamp(m_networkTimestamp);
  uint32_t written = 0;
  for (uint32_t i = 0; i < m_count; ++i) {
    Staged& s = m_staged[i];
    if (!s.touched) continue;
    JsonReaderTarget& t = m_targets[i];
    const bool values = s.high > s.low;
    for (uint64_t b = s.low; b < s.high; ++b) {
      const uint8_t m = s.mask[b];
      if (m == 0) continue;
      // Only masked bits change. For example, image 0xA0, shadow 0x05 and mask 0x0F give 0xA5.
      t.image[b] = static_cast<uint8_t>((t.image[b] & ~m) | (s.shadow[b] & m));
      s.mask[b] = 0;
    }
    // A dataset message that staged no value is still reported to the sink, but it neither updates
    // lastMessageCycle nor arms the timeout.
    if (values) {
      t.lastMessageCycle = cycle;
      t.timeoutWord |= kJsonReceiveTimeoutArmed;
      ++written;
    }
    // Success counts are added only at commit, so a discarded message never counts as a success.
    for (uint32_t k = 0; k < JsonMessageType::Count; ++k) m_counters.success[k] += s.completions[k];
    s.header.valuesWritten = values;
    if (sink != nullptr) sink->OnDataSetReceived(i, s.header);
    s.low = s.high = 0;
    s.touched = false;
    std::memset(s.completions, 0, sizeof s.completions);
    s.header = JsonReceivedDataSet{};
  }
  return written;
}

// ---- failures -----------------------------------------------------------------------------

MxResult CJsonMessageReader::SetJsonResult(MxResult code, const char* text) {
  // Keeps the code and a copy of the reason text, cut to the size of m_lastText.
  m_lastCode = code;
  MxSnprintf(m_lastText, sizeof m_lastText, "%s", text);
  return code;
}

// A value that cannot be taken: counted apart from the other refusals.
MxResult CJsonMessageReader::ValueFault(MxResult code, const char* text) {
  m_valueFault = true;
  return SetJsonResult(code, text);
}

MxResult CJsonMessageReader::Unmatching(JsonTokenKind kind) { return SetJsonResult(MX_E_FAIL, UnmatchingText(kind)); }

void CJsonMessageReader::LogRefusal() {
  uint32_t i = 0;
  while (i < m_reasonCount && std::strcmp(m_reasons[i].text, m_lastText) != 0) ++i;
  if (i == m_reasonCount) {
    if (m_reasonCount < kRefusalReasons) ++m_reasonCount;
    i = m_reasonCount - 1;
    if (std::strcmp(m_reasons[i].text, m_lastText) != 0) {
      m_reasons[i] = RefusalReason{};
      MxSnprintf(m_reasons[i].text, sizeof m_reasons[i].text, "%s", m_lastText);
    }
  }
  RefusalReason& reason = m_reasons[i];
  int64_t now = 0;
  OsQuerySystemTime(&now);
  // reason.line decides from the count and the current time whether this occurrence is logged now.
  // Without a log, nothing is written.
  if (!reason.line.Due(reason.count, now) || m_log == nullptr) return;
  const char* name = m_targets[m_topic].name != nullptr ? m_targets[m_topic].name : "";
  char text[256];
  if (reason.count == 1)
    MxSnprintf(text, sizeof text, "Dataset %s - JSON message refused: %s", name, reason.text);
  else
    MxSnprintf(text, sizeof text, "Dataset %s - JSON message refused: %s (%u refused for it so far)", name, reason.text,
               reason.count);
  m_log->Log(OpcUaPsLog::Error, text);
}

void CJsonMessageReader::LogDataSet(const char* format, const char* detail, int64_t number) {
  // Marks the message as logged, so Read does not call LogRefusal for it as well.
  m_stopLogged = true;
  if (m_log == nullptr) return;
  const char* name = Current().name != nullptr ? Current().name : "";
  char text[512];
  if (detail != nullptr)
    MxSnprintf(text, sizeof text, format, name, detail);
  else
    MxSnprintf(text, sizeof text, format, name, static_cast<int>(number));
  m_log->Log(OpcUaPsLog::Error, text);
}

MxResult CJsonMessageReader::TypeMismatch(uint16_t field) {
  const JsonReaderTarget& t = Current();
  // The field name is used only when the index is within the target's fields.
  LogDataSet("Dataset %s - Incompatible type when decoding field (%s).\n",
             field < t.fieldCount ? t.fields[field].name : "", 0);
  return ValueFault(MX_E_FAIL, "Incompatible data type when decoding field");
}

// ---- frames -------------------------------------------------------------------------------

MxResult CJsonMessageReader::Push(FrameKind kind, Frame** frame) {
  // The frame stack has a fixed depth, and deeper nesting stops the parse. Every counter and id of
  // the frame is zeroed, so nothing carries over from an earlier frame at the same depth.
  if (m_depth >= kJsonReceiveMaxFrames) return SetJsonResult(MX_E_FAIL, "Nesting too deep");
  Frame& f = m_frames[m_depth++];
  f.kind = kind;
  f.seen = 0;
  f.index = f.count = f.base = f.bitBase = 0;
  f.idType = f.id = f.ns = 0;
  if (frame != nullptr) *frame = &f;
  return MX_OK;
}

MxResult CJsonMessageReader::BeginDataSetMessage(FrameKind kind) {
  const MxResult r = Push(kind, nullptr);
  if (MxFailed(r)) return r;
  // Every dataset message starts with the reader of the topic.
  m_current = m_topic;
  // Until something binds the message, a DataSetWriterId may still move it to another target.
  m_readerBound = false;
  m_messageType = JsonMessageType::Frame;
  m_nextField = 0;
  m_dsOpen = true;
  return MX_OK;
}

void CJsonMessageReader::FinishDataSetMessage() {
  // The message is counted for its target under the type it declared, and the count reaches the
  // success counters only at Commit.
  Staged& s = m_staged[m_current];
  s.touched = true;
  ++s.completions[m_messageType];
  s.header.messageType = m_messageType;
  m_dsOpen = false;
}

// Counts the element just read in the array that holds it.
void CJsonMessageReader::AfterValue() {
  Frame* top = Top();
  // Only an Array frame counts elements, so a value inside any other container moves no index.
  if (top != nullptr && top->kind == FrameKind::Array) ++top->index;
}

// The next element of the array on top, when there is one.
bool CJsonMessageReader::ElementTarget(Target* target) {
  Frame* top = Top();
  if (top == nullptr || top->kind != FrameKind::Array) return false;
  *target = top->target;
  // For example, base 10, byteStep 4 and index 2 give offset 18. Bit elements advance bitIndex by
  // bitStep instead.
  target->offset = top->base + top->index * top->target.byteStep;
  target->bitIndex = top->bitBase + top->index * top->target.bitStep;
  // The element is neither an array nor a top field, so a nested array is refused for it.
  target->isArray = false;
  target->top = false;
  return true;
}

// ---- values -------------------------------------------------------------------------------

MxResult CJsonMessageReader::StageBytes(const Target& target, const JsonScalar& token) {
  JsonReaderTarget& t = Current();
  Staged& s = m_staged[m_current];
  const uint32_t width = Json_ProcessValueWidth(*target.desc);
  // The full width of the type must fit before converting. For example, offset 12 with width 8
  // needs imageSize of at least 20.
  if (target.offset + width > t.imageSize) return MX_E_DATA_INVALID;
  uint32_t written = 0;
  const uint32_t at = static_cast<uint32_t>(target.offset);
  const MxResult r = Json_ProcessValueFromScalar(*target.desc, token, s.shadow + at, t.imageSize - at, &written);
  if (MxFailed(r)) return r;
  // Only the bytes the converter reports as written are marked, each with mask 0xFF.
  std::memset(s.mask + at, 0xFF, written);
  // high == low means the dirty range is empty; otherwise the range grows to cover the new bytes.
  if (s.high == s.low) {
    s.low = at;
    s.high = at + written;
  } else {
    if (at < s.low) s.low = at;
    if (at + written > s.high) s.high = at + written;
  }
  return MX_OK;
}

MxResult CJsonMessageReader::StageBit(const Target& target, bool value) {
  JsonReaderTarget& t = Current();
  Staged& s = m_staged[m_current];
  // For example, offset 4 and bitIndex 11 give byte 5 and bit 1<<3.
  const uint64_t byte = target.offset + target.bitIndex / 8;
  if (byte >= t.imageSize) return MX_E_DATA_INVALID;
  const auto bit = static_cast<uint8_t>(1u << (target.bitIndex % 8));
  // Only this bit of the shadow and the mask changes, so other bits of the byte keep what other
  // values staged.
  s.shadow[byte] = static_cast<uint8_t>(value ? (s.shadow[byte] | bit) : (s.shadow[byte] & ~bit));
  s.mask[byte] |= bit;
  if (s.high == s.low) {
    s.low = byte;
    s.high = byte + 1;
  } else {
    if (byte < s.low) s.low = byte;
    if (byte + 1 > s.high) s.high = byte + 1;
  }
  return MX_OK;
}

MxResult CJsonMessageReader::ValueScalar(const Target& target, const JsonScalar& token) {
  const OpcUaFieldTypeDesc& d = *target.desc;
  // A DataValue or reversible object, an array or a structure was expected here.
  if (target.layer != kRaw || target.isArray || (target.top && d.valueRank >= 1) || LnkIsStructure(d))
    return Unmatching(token.kind);
  MxResult r;
  if (target.bit) {
    bool value = false;
    r = Json_ProcessBitFromScalar(token, &value);
    if (MxSucceeded(r)) r = StageBit(target, value);
  } else {
    r = StageBytes(target, token);
  }
  if (MxFailed(r)) {
    char text[kJsonReceiveTextSize];
    if (token.kind == JsonTokenKind::String && d.lnkTypeId == LnkType::Named && d.typeGuid == LnkGuid::Guid)
      MxSnprintf(text, sizeof text, "Error parsing Guid.");
    else
      MxSnprintf(text, sizeof text, "Decoding error : %s", KindText(token.kind));
    // Not-implemented and size failures of the conversion are reported as invalid data. Every
    // failure here counts as a value fault.
    return ValueFault(r == MX_E_NOTIMPL || r == MX_E_SIZE ? MX_E_DATA_INVALID : r, text);
  }
  // A staged value binds the message to the current target.
  m_readerBound = true;
  AfterValue();
  return MX_OK;
}

MxResult CJsonMessageReader::ValueObject(const Target& target) {
  Frame* f = nullptr;
  MxResult r;
  // DataValue and Variant objects push a frame whose target is one layer lower. DataValue's Value
  // is the Variant form when reversible and raw otherwise, and Variant's Body is raw.
  switch (target.layer) {
    case kDataValue:
      r = Push(FrameKind::DataValue, &f);
      if (MxFailed(r)) return r;
      // The descriptor is copied into the frame and the target is re-pointed at the copy. It then
      // stays valid while m_member is overwritten by later member keys.
      f->desc = *target.desc;
      f->target = target;
      f->target.desc = &f->desc;
      // "Value" holds the Variant form.
      f->target.layer = target.typed ? kVariant : kRaw;
      return MX_OK;
    case kVariant:
      r = Push(FrameKind::Variant, &f);
      if (MxFailed(r)) return r;
      f->desc = *target.desc;
      f->target = target;
      f->target.desc = &f->desc;
      f->target.layer = kRaw;
      return MX_OK;
    default: break;
  }
  const OpcUaFieldTypeDesc& d = *target.desc;
  if (target.isArray || (target.top && d.valueRank >= 1) || !LnkIsStructure(d))
    return SetJsonResult(MX_E_FAIL, "Unmachted StartObject");
  // The top structure of a reversible value carries its TypeId (as the writer gives it).
  const bool typed = target.typed && d.encodingId != nullptr && d.nested == 0;
  r = Push(typed ? FrameKind::TypedStruct : FrameKind::Struct, &f);
  if (MxFailed(r)) return r;
  f->desc = d;
  f->target = target;
  f->target.desc = &f->desc;
  // Members are placed from this base, the structure's first byte in the image.
  f->base = target.offset;
  m_readerBound = true;
  return MX_OK;
}

MxResult CJsonMessageReader::ValueArray(const Target& target) {
  if (target.layer != kRaw) return SetJsonResult(MX_E_FAIL, "Unmachted StartArray");
  const OpcUaFieldTypeDesc& d = *target.desc;
  Frame* f = nullptr;
  // Arrays come from two sources: a top field with dimensions, whose elements step by the element
  // size, and a member array, whose steps MemberKey set.
  if (target.top && d.valueRank >= 1) {
    // A field with dimensions: its elements follow each other at the element size.
    MxResult r = Push(FrameKind::Array, &f);
    if (MxFailed(r)) return r;
    f->desc = d;
    f->target = target;
    f->target.desc = &f->desc;
    f->count = OpcUaFieldTypeDescElementCount(d);
    f->base = target.offset;
    f->target.byteStep = d.elementSize;
    f->target.bitStep = 0;
    // Bit elements of a dimensioned field all stay at the field's bit index, because bitStep is 0
    // here.
    f->bitBase = target.bitIndex;
  } else if (target.isArray) {
    MxResult r = Push(FrameKind::Array, &f);
    if (MxFailed(r)) return r;
    f->desc = d;
    f->target = target;
    f->target.desc = &f->desc;
    f->count = target.arrayCount;
    f->base = target.offset;
    f->bitBase = target.bitIndex;
  } else {
    return SetJsonResult(MX_E_FAIL, "Unmachted StartArray");
  }
  m_readerBound = true;
  return MX_OK;
}

// ---- keys ---------------------------------------------------------------------------------

MxResult CJsonMessageReader::FieldKey(const char* text, uint32_t length) {
  const JsonReaderTarget& t = Current();
  // Fields usually come in their order: the expected one is tried first.
  uint32_t found = t.fieldCount;
  // The expected next field is tried before a full search, so fields sent in configured order each
  // match on the first comparison.
  if (m_nextField < t.fieldCount && NameIs(t.fields[m_nextField].name, text, length)) {
    found = m_nextField;
  } else {
    for (uint32_t i = 0; i < t.fieldCount; ++i) {
      if (NameIs(t.fields[i].name, text, length)) {
        found = i;
        break;
      }
    }
  }
  if (found == t.fieldCount) {
    char key[256];
    // The received key is made printable before it reaches the log.
    PrintableCopy(text, length, key, sizeof key);
    LogDataSet("Dataset %s - Field not found: %s\n", key, 0);
    return SetJsonResult(MX_E_FAIL, "Field not found.");
  }
  m_nextField = found + 1;
  m_readerBound = true;
  const JsonMessageField& field = t.fields[found];
  const bool reversible = (t.dataSetContentMask & JsonDataSetMask::ReversibleFieldEncoding) != 0;
  const uint32_t fm = t.fieldContentMask;
  Target& g = m_target;
  g = Target{};
  // The layer follows the target's masks as the writer does. RawData wins, any DataValue bit
  // (0x1F) gives the DataValue object, and otherwise it is the Variant object when reversible, raw
  // when not.
  if ((fm & JsonFieldMask::RawData) != 0)
    g.layer = kRaw;
  else if ((fm & 0x1F) != 0)
    g.layer = kDataValue;
  else
    g.layer = reversible ? kVariant : kRaw;
  g.top = true;
  g.typed = reversible;
  g.field = static_cast<uint16_t>(found);
  g.desc = field.desc;
  g.offset = field.offset;
  g.bit = Json_ProcessValueIsBit(*field.desc);
  uint32_t position = 0;
  // A bit type without a bit position is staged as bytes.
  if (g.bit && !LnkBitPosition(*field.desc, &position)) g.bit = false;
  g.bitIndex = position;
  m_slot = Slot::Value;
  return MX_OK;
}

MxResult CJsonMessageReader::MemberKey(Frame& frame, const char* text, uint32_t length) {
  // Each member key scans the structure's type entry in order; an invalid entry fails the key.
  const LnkTypeEntryView view = LnkReadTypeEntry(frame.desc.entry, frame.desc.entryLength);
  if (!view.Valid()) return SetJsonResult(MX_E_FAIL, "Invalid structure member found");
  LnkSubItemCursor cursor(view);
  LnkTypeEntryView member;
  for (uint32_t i = 0; i < view.subItemCount; ++i) {
    if (!cursor.Next(&member)) break;
    // Names are compared as the writer gives them: UTF-8, a name that is not UTF-8
    // read as Latin-1.
    const size_t nameBytes = strnlen(member.name, member.nameLength);
    const char* name = member.name;
    char converted[kProcessTextSize];
    size_t nameLength = nameBytes;
    if (!IsValidUtf8(reinterpret_cast<const uint8_t*>(member.name), nameBytes)) {
      size_t consumed = 0;
      nameLength = ProcessTextToUtf8(reinterpret_cast<const uint8_t*>(member.name), static_cast<uint32_t>(nameBytes),
                                     converted, sizeof converted, &consumed);
      // A name that does not convert completely cannot match and is skipped.
      if (consumed != nameBytes) continue;
      name = converted;
    }
    if (nameLength != length || std::memcmp(name, text, length) != 0) continue;
    uint64_t count = 1;
    // A matching member whose type cannot be resolved, or has no JSON form, ends the search and
    // fails the key.
    if (MxFailed(LnkMemberTypeDesc(frame.desc, member, &m_member, &count)) || !Json_ProcessValueHasForm(m_member))
      break;
    Target& g = m_target;
    g = Target{};
    g.layer = kRaw;
    g.typed = frame.target.typed;
    g.field = frame.target.field;
    g.desc = &m_member;
    g.bit = Json_ProcessValueIsBit(m_member);
    // A bit member lies at its bit position from the structure's first byte.
    g.offset = g.bit ? frame.base : frame.base + member.offset;
    g.bitIndex = g.bit ? member.offset : 0;
    if (member.dimensionCount != 0) {
      g.isArray = true;
      g.arrayCount = count;
      // Bit arrays step by the element size in bits, and byte arrays by the element size in bytes.
      g.byteStep = g.bit ? 0 : m_member.elementSize;
      g.bitStep = g.bit ? m_member.elementSize : 0;
    }
    m_slot = Slot::Value;
    return MX_OK;
  }
  return SetJsonResult(MX_E_FAIL, "Invalid structure member found");
}

MxResult CJsonMessageReader::Key(const char* text, uint32_t length) {
  // Keys of 256 bytes or more stop the parse; shorter keys fit the 256-byte copies made for the
  // log.
  if (length >= 256) return SetJsonResult(MX_E_FAIL, "Key too long");
  Frame* top = Top();
  if (top == nullptr) return SetJsonResult(MX_E_FAIL, "Unmatching key");
  // A key the frame does not know leaves the slot None, so a scalar after it is refused as
  // unmatching. Unknown network keys go to NetOther instead.
  m_slot = Slot::None;
  switch (top->kind) {
    case FrameKind::Network:
      if (KeyIs(text, length, "PublisherId")) m_slot = Slot::NetPublisherId;
      else if (KeyIs(text, length, "MessageId")) m_slot = Slot::NetMessageId;
      else if (KeyIs(text, length, "MessageType")) m_slot = Slot::NetMessageType;
      else if (KeyIs(text, length, "DataSetClassId")) m_slot = Slot::NetClassId;
      else if (KeyIs(text, length, "Timestamp")) m_slot = Slot::NetTimestamp;
      else if (KeyIs(text, length, "WriterGroupName")) m_slot = Slot::NetWriterGroupName;
      else if (KeyIs(text, length, "Messages")) m_slot = Slot::NetMessages;
      else m_slot = Slot::NetOther;
      return MX_OK;
    case FrameKind::DataSet:
      if (KeyIs(text, length, "DataSetWriterId")) m_slot = Slot::DsWriterId;
      else if (KeyIs(text, length, "SequenceNumber")) m_slot = Slot::DsSequenceNumber;
      else if (KeyIs(text, length, "MinorVersion")) m_slot = Slot::DsMinorVersion;
      else if (KeyIs(text, length, "MessageType")) m_slot = Slot::DsMessageType;
      else if (KeyIs(text, length, "PublisherId")) m_slot = Slot::DsPublisherId;
      else if (KeyIs(text, length, "Timestamp")) m_slot = Slot::DsTimestamp;
      else if (KeyIs(text, length, "DataSetWriterName") || KeyIs(text, length, "WriterGroupName"))
        m_slot = Slot::DsName;
      else if (KeyIs(text, length, "Status")) m_slot = Slot::DsStatus;
      else if (KeyIs(text, length, "MetaDataVersion")) m_slot = Slot::DsMetaDataVersion;
      else if (KeyIs(text, length, "Payload")) m_slot = Slot::DsPayload;
      return MX_OK;
    case FrameKind::MetaDataVersion:
      if (KeyIs(text, length, "MajorVersion")) m_slot = Slot::MetaMajor;
      else if (KeyIs(text, length, "MinorVersion")) m_slot = Slot::MetaMinor;
      return MX_OK;
    case FrameKind::Payload: return FieldKey(text, length);
    case FrameKind::DataValue:
      if (KeyIs(text, length, "Value")) {
        m_target = top->target;
        m_slot = Slot::Value;
      } else if (KeyIs(text, length, "Status") || KeyIs(text, length, "StatusCode") ||
                 KeyIs(text, length, "SourcePicoseconds") || KeyIs(text, length, "ServerPicoseconds") ||
                 KeyIs(text, length, "SourcePicoSeconds") || KeyIs(text, length, "ServerPicoSeconds")) {
        // The standard's keys and the older spellings that earlier publishers of ours sent.
        m_slot = Slot::DvNumber;
      } else if (KeyIs(text, length, "SourceTimestamp") || KeyIs(text, length, "ServerTimestamp")) {
        m_slot = Slot::DvTimestamp;
      }
      return MX_OK;
    case FrameKind::Variant:
      if (KeyIs(text, length, "Type")) {
        m_slot = Slot::VarType;
      } else if (KeyIs(text, length, "Body")) {
        m_target = top->target;
        m_slot = Slot::Value;
      }
      return MX_OK;
    case FrameKind::TypedStruct:
      if (KeyIs(text, length, "TypeId")) m_slot = Slot::TypedTypeId;
      else if (KeyIs(text, length, "Body")) m_slot = Slot::TypedBody;
      return MX_OK;
    case FrameKind::TypeId:
      if (KeyIs(text, length, "IdType")) m_slot = Slot::TypeIdIdType;
      else if (KeyIs(text, length, "Id")) m_slot = Slot::TypeIdId;
      else if (KeyIs(text, length, "Namespace")) m_slot = Slot::TypeIdNamespace;
      return MX_OK;
    case FrameKind::Struct: return MemberKey(*top, text, length);
    default: return SetJsonResult(MX_E_FAIL, "Unmatching key");
  }
}

// ---- containers ---------------------------------------------------------------------------

MxResult CJsonMessageReader::StartObject() {
  const Slot slot = m_slot;
  // The slot of the key just read is consumed here. The top-level object opens the network header,
  // a dataset message or a bare payload, as the topic's network mask says.
  m_slot = Slot::None;
  if (m_depth == 0) {
    const uint32_t mask = m_targets[m_topic].networkContentMask;
    if ((mask & JsonNetworkMask::NetworkMessageHeader) != 0) return Push(FrameKind::Network, nullptr);
    return BeginDataSetMessage((mask & JsonNetworkMask::DataSetMessageHeader) != 0 ? FrameKind::DataSet
                                                                                   : FrameKind::Payload);
  }
  Frame* top = Top();
  const bool dataSetHeader = (m_targets[m_topic].networkContentMask & JsonNetworkMask::DataSetMessageHeader) != 0;
  switch (slot) {
    case Slot::NetMessages:
      // One dataset message stands alone in single mode.
      return BeginDataSetMessage(dataSetHeader ? FrameKind::DataSet : FrameKind::Payload);
    case Slot::DsMetaDataVersion: return Push(FrameKind::MetaDataVersion, nullptr);
    case Slot::DsPayload:
      // Opening a payload binds the message and restarts the field order.
      m_readerBound = true;
      m_nextField = 0;
      return Push(FrameKind::Payload, nullptr);
    case Slot::TypedTypeId: {
      Frame* f = nullptr;
      const MxResult r = Push(FrameKind::TypeId, &f);
      // The TypeId frame copies the typed structure's target, so a mismatch can name its field.
      if (MxSucceeded(r)) f->target = top->target;
      return r;
    }
    case Slot::TypedBody: {
      Frame* f = nullptr;
      const MxResult r = Push(FrameKind::Struct, &f);
      if (MxFailed(r)) return r;
      // Body takes the typed structure's descriptor and base, so its members resolve as in an
      // untyped structure.
      f->desc = top->desc;
      f->target = top->target;
      f->target.desc = &f->desc;
      f->base = top->base;
      return MX_OK;
    }
    case Slot::Value: return ValueObject(m_target);
    case Slot::None:
      if (top->kind == FrameKind::Messages) return BeginDataSetMessage(dataSetHeader ? FrameKind::DataSet : FrameKind::Payload);
      if (top->kind == FrameKind::Array) {
        Target element;
        ElementTarget(&element);
        // An array takes no more elements than its count, and one more stops the parse as a value
        // fault.
        if (top->index >= top->count) return ValueFault(MX_E_DATA_INVALID, "Array size exceeded");
        return ValueObject(element);
      }
      return SetJsonResult(MX_E_FAIL, "Unmachted StartObject");
    default: return SetJsonResult(MX_E_FAIL, "Unmachted StartObject");
  }
}

MxResult CJsonMessageReader::StartArray() {
  const Slot slot = m_slot;
  m_slot = Slot::None;
  if (m_depth == 0) {
    // Without the network message header the dataset messages stand in a bare array.
    if ((m_targets[m_topic].networkContentMask & JsonNetworkMask::NetworkMessageHeader) != 0)
      return SetJsonResult(MX_E_FAIL, "Unmachted StartArray");
    return Push(FrameKind::Messages, nullptr);
  }
  switch (slot) {
    case Slot::NetMessages: return Push(FrameKind::Messages, nullptr);
    case Slot::Value: return ValueArray(m_target);
    default: return SetJsonResult(MX_E_FAIL, "Unmachted StartArray");
  }
}

MxResult CJsonMessageReader::EndObject() {
  Frame* top = Top();
  m_slot = Slot::None;
  if (top == nullptr) return SetJsonResult(MX_E_FAIL, "Unmachted EndObject");
  const FrameKind kind = top->kind;
  switch (kind) {
    case FrameKind::Messages:
    case FrameKind::Array: return SetJsonResult(MX_E_FAIL, "Unmachted EndObject");
    case FrameKind::Variant:
      // The reversible form names its type.
      if ((top->seen & kSeenType) == 0) return TypeMismatch(top->target.field);
      break;
    case FrameKind::TypeId: {
      // A numeric encoding NodeId is compared; others are taken as they come.
      const OpcUaNodeId* id = m_frames[m_depth - 2].desc.encodingId;
      if (id != nullptr && id->Kind() == kOpcUaIdNumeric &&
          ((top->seen & kSeenId) == 0 || top->idType != 0 || top->id != id->Numeric() ||
           top->ns != id->NamespaceIndex()))
        return TypeMismatch(top->target.field);
      break;
    }
    default: break;
  }
  // The frame is popped before the closing actions, so Top() now returns the parent.
  --m_depth;
  if (kind == FrameKind::DataSet) {
    FinishDataSetMessage();
  } else if (kind == FrameKind::Payload) {
    // A payload without the dataset message header is the whole dataset message.
    Frame* parent = Top();
    // A payload under a DataSet frame leaves the finishing to that frame's own close.
    if (parent == nullptr || parent->kind != FrameKind::DataSet) FinishDataSetMessage();
  } else if (kind == FrameKind::DataValue || kind == FrameKind::Variant || kind == FrameKind::Struct ||
             kind == FrameKind::TypedStruct) {
    // A closed value object counts as one element when it sits in an array.
    AfterValue();
  }
  return MX_OK;
}

MxResult CJsonMessageReader::EndArray() {
  Frame* top = Top();
  m_slot = Slot::None;
  if (top == nullptr || (top->kind != FrameKind::Messages && top->kind != FrameKind::Array))
    return SetJsonResult(MX_E_FAIL, "Unmachted EndArray");
  --m_depth;
  // A closed nested array counts as an element of the enclosing array; closing Messages counts
  // nothing.
  if (top->kind == FrameKind::Array) AfterValue();
  return MX_OK;
}

// ---- scalars ------------------------------------------------------------------------------

bool CJsonMessageReader::PublisherIdMatches(const char* text, uint32_t length) const {
  // Either the connection's publisher id or the current target's own id is a match.
  if (m_hasConnectionPublisherId && NameIs(m_connectionPublisherId, text, length)) return true;
  const Staged& s = m_staged[m_current];
  return s.hasPublisherId && NameIs(s.publisherId, text, length);
}

MxResult CJsonMessageReader::HeaderScalar(Slot slot, const JsonScalar& t) {
  const bool isString = t.kind == JsonTokenKind::String;
  JsonReaderTarget& reader = Current();
  uint32_t n = 0;
  switch (slot) {
    case Slot::NetPublisherId:
    case Slot::DsPublisherId:
      if (!isString) return Unmatching(t.kind);
      if (slot == Slot::DsPublisherId) m_readerBound = true;
      // A foreign publisher stops the message with kNotForUs, so it is counted as ignored.
      return PublisherIdMatches(t.text, t.length) ? MX_OK : SetJsonResult(kNotForUs, "Nonmachting publisher id");
    case Slot::NetMessageId:
      // Any unique text identifies a message (a Guid's text is one way to make it);
      // an empty one identifies nothing.
      if (!isString) return Unmatching(t.kind);
      return t.length != 0 ? MX_OK : SetJsonResult(MX_E_FAIL, "Invalid MessageId guid");
    case Slot::NetWriterGroupName: return isString ? MX_OK : Unmatching(t.kind);
    case Slot::NetMessageType:
      if (!isString) return Unmatching(t.kind);
      return KeyIs(t.text, t.length, "ua-data") ? MX_OK : SetJsonResult(MX_E_FAIL, "Invalid MessageType");
    case Slot::NetClassId: {
      if (!isString) return Unmatching(t.kind);
      MxGuid g;
      if (!Json_ParseGuidText(t.text, t.length, &g)) return SetJsonResult(MX_E_FAIL, "Invalid DataSetClassId guid");
      // A class id other than the topic's means the message is not for this reader.
      return g == m_targets[m_topic].dataSetClassId ? MX_OK
                                                     : SetJsonResult(kNotForUs, "Unmatching DataSetClassId guid");
    }
    case Slot::NetTimestamp:
    case Slot::DsTimestamp: {
      if (!isString) return Unmatching(t.kind);
      int64_t ticks;
      if (!Json_ParseDateTimeText(t.text, t.length, &ticks))
        return SetJsonResult(MX_E_DATA_INVALID, "Decoding error : String");
      if (slot == Slot::NetTimestamp) {
        m_hasNetworkTimestamp = true;
        m_networkTimestamp = ticks;
      } else {
        m_readerBound = true;
        m_staged[m_current].header.hasTimestamp = true;
        m_staged[m_current].header.timestamp = ticks;
      }
      return MX_OK;
    }
    case Slot::NetOther:
      // Unknown network header keys fail the message whatever value follows them.
      return isString ? SetJsonResult(MX_E_FAIL, "Unmatching MessageId info") : Unmatching(t.kind);
    case Slot::DsWriterId: {
      if (!TokenU32(t, &n))
        return isString ? Unmatching(t.kind) : SetJsonResult(MX_E_FAIL, "Could not find dataset writer.");
      // The reader by its DataSetWriterId alone.
      uint32_t found = m_count;
      // Ids above 65535 match no target. Otherwise the first enabled target with this id is taken.
      for (uint32_t i = 0; i < m_count && n <= 0xFFFF; ++i) {
        if (m_targets[i].enabled && m_targets[i].dataSetWriterId == n) {
          found = i;
          break;
        }
      }
      if (found == m_count) return SetJsonResult(MX_E_FAIL, "Could not find dataset writer.");
      // What was read of this dataset message was checked against the reader it had.
      if (m_readerBound && found != m_current) return SetJsonResult(MX_E_FAIL, "Unmatching DataSetWriterId");
      m_current = found;
      m_readerBound = true;
      return MX_OK;
    }
    case Slot::DsSequenceNumber:
      if (!TokenU32(t, &n)) return Unmatching(t.kind);
      m_readerBound = true;
      m_staged[m_current].header.hasSequenceNumber = true;
      m_staged[m_current].header.sequenceNumber = n;
      return MX_OK;
    case Slot::DsMinorVersion:
    case Slot::MetaMinor:
      if (!TokenU32(t, &n)) return Unmatching(t.kind);
      // The minor version inside MetaDataVersion is read but not compared; only the dataset-level
      // MinorVersion is.
      if (slot == Slot::MetaMinor) return MX_OK;
      m_readerBound = true;
      if (n != reader.minorVersion) {
        LogDataSet("Dataset %s - Invalid minor version received: %d\n", nullptr, n);
        return SetJsonResult(MX_E_FAIL, "Invalid minor version");
      }
      return MX_OK;
    case Slot::MetaMajor:
      if (!TokenU32(t, &n)) return Unmatching(t.kind);
      m_readerBound = true;
      if (n != reader.majorVersion) {
        LogDataSet("Dataset %s - Invalid major version received: %d\n", nullptr, n);
        return SetJsonResult(MX_E_FAIL, "Invalid major version");
      }
      return MX_OK;
    case Slot::DsMessageType:
      if (!isString) return Unmatching(t.kind);
      // keyframe and deltaframe are both counted as Frame.
      if (KeyIs(t.text, t.length, "ua-keyframe") || KeyIs(t.text, t.length, "ua-deltaframe"))
        m_messageType = JsonMessageType::Frame;
      else if (KeyIs(t.text, t.length, "ua-event"))
        m_messageType = JsonMessageType::Event;
      else if (KeyIs(t.text, t.length, "ua-keepalive"))
        m_messageType = JsonMessageType::KeepAlive;
      else
        return SetJsonResult(MX_E_FAIL, "Invalid MessageType");
      return MX_OK;
    case Slot::DsName: return isString ? MX_OK : Unmatching(t.kind);
    case Slot::DsStatus:
    case Slot::DvNumber: return IsNumber(t) ? MX_OK : Unmatching(t.kind);
    case Slot::DvTimestamp: return isString ? MX_OK : Unmatching(t.kind);
    case Slot::VarType: {
      Frame* top = Top();
      if (!TokenU32(t, &n)) return Unmatching(t.kind);
      const JsonReaderTarget& r = Current();
      const uint16_t field = top->target.field;
      // The field index comes from the Variant frame, and an index out of range counts as a
      // mismatch.
      if (field >= r.fieldCount || !TypeFits(r.fields[field].builtInType, n)) return TypeMismatch(field);
      top->seen |= kSeenType;
      return MX_OK;
    }
    case Slot::TypeIdIdType:
    case Slot::TypeIdId:
    case Slot::TypeIdNamespace: {
      Frame* top = Top();
      if (!TokenU32(t, &n)) {
        // A String, Guid or ByteString identifier, or a namespace URI: never a
        // numeric encoding id.
        if (!isString) return Unmatching(t.kind);
        // A non-numeric identifier sets idType to a value other than 0, so EndObject refuses it
        // against a numeric encoding id.
        top->idType = 0xFFFFFFFF;
        return MX_OK;
      }
      if (slot == Slot::TypeIdIdType) {
        top->idType = n;
      } else if (slot == Slot::TypeIdId) {
        top->id = n;
        top->seen |= kSeenId;
      } else {
        top->ns = n;
      }
      return MX_OK;
    }
    default: return Unmatching(t.kind);
  }
}

MxResult CJsonMessageReader::OnScalar(const JsonScalar& token) {
  const Slot slot = m_slot;
  m_slot = Slot::None;
  // A scalar standing as the whole text is refused.
  if (m_depth == 0) return Unmatching(token.kind);
  if (slot == Slot::Value) return ValueScalar(m_target, token);
  // With no pending key, a scalar can only be an array element.
  if (slot == Slot::None) {
    Target element;
    if (!ElementTarget(&element)) return Unmatching(token.kind);
    if (Top()->index >= Top()->count) return ValueFault(MX_E_DATA_INVALID, "Array size exceeded");
    return ValueScalar(element, token);
  }
  return HeaderScalar(slot, token);
}

MxResult CJsonMessageReader::String(const char* text, uint32_t length) {
  JsonScalar t;
  t.kind = JsonTokenKind::String;
  t.text = text;
  t.length = length;
  return OnScalar(t);
}

MxResult CJsonMessageReader::Int(int32_t value) {
  JsonScalar t;
  t.kind = JsonTokenKind::Int;
  t.i = value;
  return OnScalar(t);
}

MxResult CJsonMessageReader::Uint(uint32_t value) {
  JsonScalar t;
  t.kind = JsonTokenKind::Uint;
  t.u = value;
  return OnScalar(t);
}

MxResult CJsonMessageReader::Int64(int64_t value) {
  JsonScalar t;
  t.kind = JsonTokenKind::Int64;
  t.i = value;
  return OnScalar(t);
}

MxResult CJsonMessageReader::Uint64(uint64_t value) {
  JsonScalar t;
  t.kind = JsonTokenKind::Uint64;
  t.u = value;
  return OnScalar(t);
}

MxResult CJsonMessageReader::Double(double value) {
  JsonScalar t;
  t.kind = JsonTokenKind::Double;
  t.d = value;
  return OnScalar(t);
}

MxResult CJsonMessageReader::Bool(bool value) {
  JsonScalar t;
  t.kind = JsonTokenKind::Bool;
  t.b = value;
  return OnScalar(t);
}

MxResult CJsonMessageReader::RawNumber(const char* text, uint32_t length) {
  JsonScalar t;
  t.kind = JsonTokenKind::RawNumber;
  t.text = text;
  t.length = length;
  return OnScalar(t);
}

MxResult CJsonMessageReader::Null() {
  // null is never taken as a value; the pending slot is dropped and the parse stops.
  m_slot = Slot::None;
  return SetJsonResult(MX_E_FAIL, "Unmatching null item");
}

// ---- topics -------------------------------------------------------------------------------

MxResult JsonReaderTopic(const OpcUaString& queueName, char* buffer, size_t size) {
  // The topic is the queue name as it stands. It is refused when empty, when it holds a NUL, or
  // when it holds the wildcards '+' or '#'. MX_E_SIZE is returned when the name and its terminator
  // do not fit; for example, a 10-byte name needs size 11.
  if (buffer == nullptr || size == 0) return MX_E_POINTER;
  buffer[0] = 0;
  const char* name = queueName.Data();
  const size_t length = name != nullptr && queueName.Size() > 0 ? static_cast<size_t>(queueName.Size()) : 0;
  if (length == 0 || std::memchr(name, 0, length) != nullptr) return MX_E_INVALID_PARAM;
  for (size_t i = 0; i < length; ++i)
    if (name[i] == '+' || name[i] == '#') return MX_E_INVALID_PARAM;
  if (length >= size) return MX_E_SIZE;
  std::memcpy(buffer, name, length);
  buffer[length] = 0;
  return MX_OK;
}

bool JsonTopicIsQueue(const OpcUaString& queueName, const char* topic, size_t length) {
  const char* name = queueName.Data();
  const size_t n = name != nullptr && queueName.Size() > 0 ? static_cast<size_t>(queueName.Size()) : 0;
  // The comparison is byte for byte at equal lengths, so an empty queue name matches no topic.
  return n != 0 && topic != nullptr && n == length && std::memcmp(name, topic, n) == 0;
}
