#include "pubsub/uadp_subscriber_codec.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "os/mx_os.h"
#include "security/mx_tls_security.h"

struct UadpSubscriberCodec::ChunkRecord {
  uint16_t messageSequenceNumber;
  uint16_t age;
  uint16_t dataSetWriterId;
  uint16_t writerGroupId;  // 0 when the message had none
  uint32_t chunkOffset;
  uint32_t length;
  uint32_t totalSize;
  uint32_t securityLevel;  // pieces of different security are never joined
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// What the network message header said.
struct UadpSubscriberCodec::Header {
  uint8_t UADPFlags = 0, ExtendedFlags1 = 0, ExtendedFlags2 = 0;
  uint8_t messageType = 0;
  bool chunk = false;
  UadpPublisherId publisherId;
  bool hasPublisherId = false;
  bool hasClassId = false;
  const uint8_t* classId = nullptr;
  bool hasGroupId = false;
  uint16_t writerGroupId = 0;
  uint32_t groupVersion = 0;
  bool hasNetworkMessageNumber = false;
  uint16_t networkMessageNumber = 0;
  bool hasSequenceNumber = false;
  uint16_t sequenceNumber = 0;
  bool hasPayloadHeader = false;
  uint32_t count = 1;
  uint16_t writerIds[256] = {};
  bool hasTimestamp = false;
  uint64_t timestamp = 0;
  bool hasPicoSeconds = false;
  uint16_t picoSeconds = 0;
  bool secured = false;
  uint8_t securityFlags = 0;
  uint32_t tokenId = 0;
  const uint8_t* nonce = nullptr;
  uint32_t nonceLength = 0;
  uint32_t footerSize = 0;
  uint8_t level = kUadpSecurityNone;  // what the message proved: None, Sign or SignAndEncrypt
  // Sequence number of the network message (group header; else a secured message's nonce).
  UadpSequence sequence;
  // Its token is older than the newest its publisher and group sent: a late message,
  // never a publisher that started again.
  bool olderToken = false;
};

namespace {

bool SecuredMode(uint8_t mode) { return mode == kUadpSecuritySign || mode == kUadpSecuritySignAndEncrypt; }

// Two keep-alive times of a reader: its MessageReceiveTimeout (what it expects of its
// publisher's keep-alive), else the default keep-alive time; at most a year.
int64_t UadpSilenceTicks(double receiveTimeoutMs) {
  const double keepAlive = receiveTimeoutMs > 0 ? receiveTimeoutMs : double(kUadpDefaultKeepAliveMs);
  const double ticks = 2.0 * keepAlive * 10000.0;
  return ticks > 315360000000000.0 ? 315360000000000 : static_cast<int64_t>(ticks);
}

}  // namespace

MxResult UadpSubscriberCodec::Prepare(const UadpSubscriberConfig& config) {
  Release();
  if ((config.entryCount != 0 && config.entries == nullptr) || (config.groupCount != 0 && config.groups == nullptr))
    return MX_E_INVALID_PARAM;
  uint64_t readers = 0;
  uint64_t capacity = 0;
  uint32_t largestGroup = 0;
  for (uint32_t g = 0; g < config.groupCount; ++g) {
    const UadpReaderGroupSettings& group = config.groups[g];
    if (SecuredMode(group.SecurityMode) && config.security == nullptr) return MX_E_INVALID_PARAM;
    for (uint32_t r = 0; r < group.DataSetReaderCount && readers + r < config.entryCount; ++r)
      config.entries[readers + r].group = g;
    readers += group.DataSetReaderCount;
    // A message size of 0 is never divided by.
    if (config.maxMessageSize != 0 && group.MaxNetworkMessageSize > config.maxMessageSize)
      capacity += group.MaxNetworkMessageSize / config.maxMessageSize;
    if (group.MaxNetworkMessageSize > largestGroup) largestGroup = group.MaxNetworkMessageSize;
  }
  if (readers != config.entryCount || capacity > 65536) return MX_E_INVALID_PARAM;
  uint64_t fieldWork = 0;
  for (uint32_t e = 0; e < config.entryCount; ++e) {
    UadpReaderEntry& entry = config.entries[e];
    if (entry.reader == nullptr || (entry.fieldCount != 0 && entry.fields == nullptr)) return MX_E_INVALID_PARAM;
    for (uint32_t f = 0; f < entry.fieldCount; ++f) {
      if (MxFailed(UadpCheckField(entry.fields[f]))) return MX_E_INVALID_PARAM;
      if (entry.fields[f].totalSize > fieldWork) fieldWork = entry.fields[f].totalSize;
    }
    entry.timeoutTicks = static_cast<int64_t>(entry.reader->MessageReceiveTimeout * 10000.0);
    entry.timeoutArmed = false;
    entry.lastTaken = UadpSequence();
    entry.silenceTicks = UadpSilenceTicks(entry.reader->MessageReceiveTimeout);
  }
  const uint64_t total = uint64_t{config.maxMessageSize} + fieldWork + capacity * sizeof(ChunkRecord*) + 8;
  if (total > (64ull << 20)) return MX_E_SIZE;
  m_block = static_cast<uint8_t*>(MxMemAllocate(total, nullptr, 0));
  if (m_block == nullptr) return MX_E_NO_MEMORY;
  std::memset(m_block, 0, total);
  m_chunks = reinterpret_cast<ChunkRecord**>(m_block);
  m_messageWork = m_block + capacity * sizeof(ChunkRecord*);
  m_fieldWork = m_messageWork + config.maxMessageSize;
  m_chunkCapacity = static_cast<uint32_t>(capacity);
  m_chunkCount = 0;
  m_maxChunkTotal = largestGroup;
  // Replay slots: every reader may name its own publisher and group; a few more for
  // readers that take any publisher.
  if (config.security != nullptr) {
    const MxResult w = m_replay.Reset(config.entryCount * 2 + 8);
    if (MxFailed(w)) {
      MxMemFree(m_block);
      m_block = m_messageWork = m_fieldWork = nullptr;
      m_chunks = nullptr;
      m_chunkCapacity = 0;
      return w;
    }
  }
  m_config = config;
  m_log.Set(config.log, config.logContext);
  if (m_config.security != nullptr) m_config.security->SetTokensInUse(this);
  return MX_OK;
}

void UadpSubscriberCodec::Release() {
  if (m_config.security != nullptr) m_config.security->SetTokensInUse(nullptr);
  m_config.security = nullptr;
  m_replay.Release();
  if (m_block == nullptr) return;
  {
    CMxSpinLockGuard guard(m_chunkLock);
    while (m_chunkCount != 0) RemoveChunk(m_chunkCount - 1);
  }
  MxMemFree(m_block);
  m_block = m_messageWork = m_fieldWork = nullptr;
  m_chunks = nullptr;
  m_chunkCapacity = 0;
}

void UadpSubscriberCodec::RemoveChunk(uint32_t index) {
  MxMemFree(m_chunks[index]);
  for (uint32_t i = index + 1; i < m_chunkCount; ++i) m_chunks[i - 1] = m_chunks[i];
  --m_chunkCount;
}

int32_t UadpSubscriberCodec::FindReader(const Header& h, uint16_t writerId) const {
  for (uint32_t e = 0; e < m_config.entryCount; ++e) {
    const UadpReaderEntry& entry = m_config.entries[e];
    if (!entry.reader->Enabled || !m_config.groups[entry.group].Enabled) continue;
    if (entry.reader->DataSetWriterId != writerId) continue;
    if (h.hasGroupId && entry.reader->WriterGroupId != h.writerGroupId) continue;
    // Another publisher's writer of the same id is not this reader's.
    if (h.hasPublisherId && entry.reader->HasPublisherId &&
        !UadpPublisherIdEquals(h.publisherId, entry.reader->PublisherId))
      continue;
    return static_cast<int32_t>(e);
  }
  return -1;
}

MxResult UadpSubscriberCodec::ProcessNetworkMessage(const uint8_t* data, uint32_t length) {
  if (m_block == nullptr) return MX_E_INVALID_STATE;
  if (data == nullptr || length == 0) return MX_S_NOTHING_DONE;
  UadpReadCursor in(data, length);
  Header h;
  MxResult r = ReadNetworkHeader(&in, &h);
  if (r != MX_OK) return r;

  // Addressed to us? Nothing is logged or counted otherwise.
  uint8_t required = kUadpSecurityNone;
  int64_t silenceTicks = 0;
  if (!Addressed(h, &required, &silenceTicks)) return MX_S_NOTHING_DONE;

  r = ReadSecurityHeader(&in, &h, required);
  if (r != MX_OK) return r;
  const bool signedMessage = h.secured && (h.securityFlags & 0x01) != 0;
  const uint32_t payloadStart = in.pos;
  uint64_t trailer = h.footerSize;
  if (signedMessage) trailer += m_config.security->GetSignatureLength();
  if (uint64_t{payloadStart} + trailer > length) {
    Refused(kRefusedCut, counters.truncatedDropped, "Secured message cut short of its signature dropped (%u dropped so far).");
    return Malformed();
  }
  const uint32_t payloadEnd = length - static_cast<uint32_t>(trailer);
  const uint8_t* message = data;
  if (signedMessage) {
    r = VerifyAndDecrypt(&h, data, length, payloadStart, payloadEnd, &message);
    if (r != MX_OK) return r;
  }

  int64_t now = 0;
  OsQuerySystemTime(&now);
  if (h.hasSequenceNumber) {
    h.sequence = UadpSequence{UadpSequence::Group, h.sequenceNumber};
  } else if (signedMessage && h.nonceLength >= 8) {
    h.sequence = UadpSequence{UadpSequence::Nonce, HopGetU32(h.nonce + 4)};
  }
  if (signedMessage && !AcceptSequence(&h, now, silenceTicks)) return MX_S_NOTHING_DONE;

  // Only now is anything of the message handed on.
  if (h.chunk) return ProcessChunk(h, message, payloadStart, payloadEnd, now);
  if (h.messageType != 0) {
    ++counters.receiveErrors;
    return MX_OK;
  }
  return DecodePayload(h, message, payloadStart, payloadEnd, now);
}

MxResult UadpSubscriberCodec::Malformed() {
  ++counters.receiveErrors;
  return MX_E_DATA_INVALID;
}

// The header up to the security header: 1 for a message of another version,
// MX_E_DATA_INVALID (counted) for one cut short.
MxResult UadpSubscriberCodec::ReadNetworkHeader(UadpReadCursor* in, Header* h) {
  h->UADPFlags = in->U8();
  if ((h->UADPFlags & 0x0F) != 1) return MX_S_NOTHING_DONE;
  if (h->UADPFlags & 0x80) h->ExtendedFlags1 = in->U8();
  if (h->ExtendedFlags1 & 0x80) h->ExtendedFlags2 = in->U8();
  h->messageType = (h->ExtendedFlags2 >> 2) & 0x07;
  h->chunk = (h->ExtendedFlags2 & 0x01) != 0;
  if ((h->UADPFlags & 0x10) && !ReadPublisherId(in, h)) return Malformed();
  if (h->ExtendedFlags1 & 0x08) {
    h->hasClassId = true;
    h->classId = in->Take(16);
  }
  if (h->UADPFlags & 0x20) {
    const uint8_t GroupFlags = in->U8();
    if (GroupFlags & 0x01) { h->hasGroupId = true; h->writerGroupId = in->U16(); }
    if (GroupFlags & 0x02) h->groupVersion = in->U32();
    if (GroupFlags & 0x04) { h->hasNetworkMessageNumber = true; h->networkMessageNumber = in->U16(); }
    if (GroupFlags & 0x08) { h->hasSequenceNumber = true; h->sequenceNumber = in->U16(); }
  }
  if (h->UADPFlags & 0x40) {
    h->hasPayloadHeader = true;
    if (h->chunk) {
      h->count = 1;
      h->writerIds[0] = in->U16();
    } else {
      h->count = in->U8();
      for (uint32_t i = 0; i < h->count; ++i) h->writerIds[i] = in->U16();
    }
  }
  if (h->ExtendedFlags1 & 0x20) { h->hasTimestamp = true; h->timestamp = in->U64(); }
  if (h->ExtendedFlags1 & 0x40) { h->hasPicoSeconds = true; h->picoSeconds = in->U16(); }
  if (in->failed) return Malformed();
  return MX_OK;
}

// False for a String PublisherId of negative length.
bool UadpSubscriberCodec::ReadPublisherId(UadpReadCursor* in, Header* h) {
  h->hasPublisherId = true;
  h->publisherId.type = h->ExtendedFlags1 & 0x07;
  switch (h->publisherId.type) {
    case kUadpPublisherIdByte: h->publisherId.number = in->U8(); break;
    case kUadpPublisherIdUInt16: h->publisherId.number = in->U16(); break;
    case kUadpPublisherIdUInt32: h->publisherId.number = in->U32(); break;
    case kUadpPublisherIdUInt64: h->publisherId.number = in->U64(); break;
    case kUadpPublisherIdString: {
      const int32_t n = in->I32();
      if (n < 0) return false;
      h->publisherId.stringLength = static_cast<uint32_t>(n);
      h->publisherId.string = in->Take(h->publisherId.stringLength);
      break;
    }
    default: break;  // codes 5-7 carry no bytes
  }
  return true;
}

// The security header, and the message's security against what its readers require:
// a message too short for its security header is dropped, and so is one below the
// security mode of its readers. MX_OK to go on.
MxResult UadpSubscriberCodec::ReadSecurityHeader(UadpReadCursor* in, Header* h, uint8_t required) {
  if (h->ExtendedFlags1 & 0x10) {
    h->secured = true;
    h->securityFlags = in->U8();
    h->tokenId = in->U32();
    h->nonceLength = in->U8();
    h->nonce = in->Take(h->nonceLength);
    if (h->securityFlags & 0x04) h->footerSize = in->U16();
    if (in->failed) {
      Refused(kRefusedCut, counters.truncatedDropped, "Secured message cut short of its security header dropped (%u dropped so far).");
      return Malformed();
    }
  }
  const bool signedMessage = h->secured && (h->securityFlags & 0x01) != 0;
  const bool encrypted = h->secured && (h->securityFlags & 0x02) != 0;
  // A secured reader takes authentic messages only; encryption without a signature is
  // never taken (verification comes before decryption).
  if ((SecuredMode(required) && !signedMessage) || (required == kUadpSecuritySignAndEncrypt && !encrypted) ||
      (encrypted && !signedMessage)) {
    Refused(kRefusedUnsecured, counters.unsecuredDropped, "Message below the security mode of its readers dropped (%u dropped so far).");
    return MX_S_NOTHING_DONE;
  }
  if (signedMessage && m_config.security == nullptr) {
    Refused(kRefusedUnsecured, counters.unsecuredDropped, "Signed message for a connection without security dropped (%u dropped so far).");
    return MX_S_NOTHING_DONE;
  }
  return MX_OK;
}

// Verifies a signed message and decrypts an encrypted one into the work buffer
// (*message then points there). MX_OK to go on.
MxResult UadpSubscriberCodec::VerifyAndDecrypt(Header* h, const uint8_t* data, uint32_t length, uint32_t payloadStart,
                                               uint32_t payloadEnd, const uint8_t** message) {
  CMxTlsSecurity* sec = m_config.security;
  const uint32_t sigLength = sec->GetSignatureLength();
  const SignatureCheck v = sec->SymmetricVerify(data, length - sigLength, data + length - sigLength, h->tokenId);
  if (v != SignatureCheck::Authentic) {
    if (v == SignatureCheck::NotChecked && sec->IsForgottenToken(h->tokenId)) {
      // Its keys were let go: a publisher still on that token, or a capture of it.
      ++counters.verificationsFailed;
      Refused(kRefusedForgottenKeys, counters.forgottenKeysDropped,
              "Secured message of a replaced security token whose keys are no longer held dropped (%u dropped so far).");
      return MX_S_NOTHING_DONE;
    }
    Refused(kRefusedSignature, counters.verificationsFailed,
            "Secured message with a wrong signature or an unknown security token dropped (%u dropped so far).");
    return MX_S_NOTHING_DONE;
  }
  ++counters.verifications;
  h->level = kUadpSecuritySign;
  if ((h->securityFlags & 0x02) == 0) return MX_OK;
  if (length > m_config.maxMessageSize || h->nonceLength != sec->GetMessageNonceLength()) {
    ++counters.decryptionsFailed;
    return Malformed();
  }
  std::memcpy(m_messageWork, data, length);
  uint8_t* payload = m_messageWork + payloadStart;
  const MxResult d = sec->DecryptMessage(payload, payload, payloadEnd - payloadStart, h->nonce, h->tokenId);
  if (MxFailed(d)) {
    m_log.Log(2, "Illegal message signature detected.");
    ++counters.decryptionsFailed;
    return d;
  }
  ++counters.decryptions;
  h->level = kUadpSecuritySignAndEncrypt;
  *message = m_messageWork;
  return MX_OK;
}

// A message is for this subscriber when its PublisherId is the connection's or some
// reader's and its WriterGroupId some enabled reader's. The readers that take its
// publisher and group give the security it needs (their highest mode) and the silence
// after which its sequence numbers are forgotten (their longest).
bool UadpSubscriberCodec::Addressed(const Header& h, uint8_t* required, int64_t* silenceTicks) const {
  bool known = !h.hasPublisherId || UadpPublisherIdEquals(h.publisherId, m_config.ownPublisherId);
  bool groupKnown = !h.hasGroupId;
  for (uint32_t e = 0; e < m_config.entryCount; ++e) {
    const UadpReaderEntry& entry = m_config.entries[e];
    const UadpReaderGroupSettings& group = m_config.groups[entry.group];
    const bool idMatches = h.hasPublisherId && entry.reader->HasPublisherId &&
                           UadpPublisherIdEquals(h.publisherId, entry.reader->PublisherId);
    if (idMatches) known = true;
    if (!entry.reader->Enabled || !group.Enabled) continue;
    const bool groupMatches = !h.hasGroupId || entry.reader->WriterGroupId == h.writerGroupId;
    if (groupMatches) groupKnown = true;
    if ((idMatches || !h.hasPublisherId || !entry.reader->HasPublisherId) && groupMatches) {
      if (group.SecurityMode > *required) *required = group.SecurityMode;
      if (entry.silenceTicks > *silenceTicks) *silenceTicks = entry.silenceTicks;
    }
  }
  return known && groupKnown;
}

// The network message's header values, unless every dataset message in it came late:
// a reordered message never turns them back.
void UadpSubscriberCodec::HandOnHeader(const Header& h) {
  if (h.hasSequenceNumber && m_config.sequenceNumberOut != nullptr) *m_config.sequenceNumberOut = h.sequenceNumber;
  if (h.hasTimestamp && m_config.timestampOut != nullptr) *m_config.timestampOut = h.timestamp;
  if (h.hasPicoSeconds && m_config.picoSecondsOut != nullptr) *m_config.picoSecondsOut = h.picoSeconds;
}

// An authentic message carries the publisher's sequence number in its group header or,
// without one, in its nonce after the four random bytes; a number already taken, or too
// old, is never applied. The group header's number comes first: some publishers (such as
// open62541 1.4) send the same nonce sequence number in every message.
//
// The records of a publisher and group are let go after two keep-alive times without a
// message (silenceTicks: the largest of its readers'), so that a publisher that started
// again with a fresh counter is taken again; its last nonces and the order of its tokens
// still refuse captures sent again after such a silence (UadpReplayWindow).
bool UadpSubscriberCodec::AcceptSequence(Header* h, int64_t now, int64_t silenceTicks) {
  UadpReplayWindow::Verdict v = UadpReplayWindow::Verdict::Outdated;
  if (h->sequence.source != UadpSequence::None) {
    UadpReplayWindow::Message m;
    m.publisher = h->hasPublisherId ? &h->publisherId : nullptr;
    m.hasGroupId = h->hasGroupId;
    m.writerGroupId = h->writerGroupId;
    m.tokenId = h->tokenId;
    m.pastToken = m_config.security->IsPastToken(h->tokenId);
    m.sequenceNumber = h->sequence.value;
    m.bits = h->sequence.Bits();
    m.hasNonce = h->nonceLength != 0;
    if (m.hasNonce) m.nonce = UadpReplayWindow::NonceKey(h->nonce, h->nonceLength);
    v = m_replay.Check(m, now, silenceTicks, &h->olderToken);
  }
  if (v == UadpReplayWindow::Verdict::Accept) return true;
  Refused(kRefusedReplay, counters.replayDropped, v == UadpReplayWindow::Verdict::NoSlot
                                      ? "Secured message of an untracked publisher dropped (%u dropped so far)."
                                      : "Replayed or outdated secured message dropped (%u dropped so far).");
  return false;
}

bool UadpSubscriberCodec::TokenInUse(uint32_t tokenId) const {
  int64_t now = 0;
  OsQuerySystemTime(&now);
  return m_replay.IsNewestTokenOfAStream(tokenId, now);
}

// Each kind of refused message is counted; it is logged at its first drop, later only
// when its count has doubled and a minute has passed since its last line, so a flood of
// outside datagrams keeps the log short.
bool UadpSubscriberCodec::RefusalLogDue(RefusalKind kind, uint32_t& count) {
  int64_t now = 0;
  OsQuerySystemTime(&now);
  return m_refusalLines[kind].Due(count, now);
}

void UadpSubscriberCodec::Refused(RefusalKind kind, uint32_t& count, const char* format) {
  if (RefusalLogDue(kind, count)) m_log.Log(1, format, count);
}

// The first missing reader is logged in its own words; later ones only at each doubling,
// with the count.
void UadpSubscriberCodec::SkippedNoReader(const char* format, int id) {
  if (!RefusalLogDue(kRefusedNoReader, counters.noReaderSkipped)) return;
  char text[128];
  MxSnprintf(text, sizeof text, format, id);
  if (counters.noReaderSkipped == 1)
    m_log.LogAlways(1, "%s", text);
  else
    m_log.LogAlways(1, "%s (%u skipped so far)", text, counters.noReaderSkipped);
}

MxResult UadpSubscriberCodec::ProcessChunk(const Header& h, const uint8_t* message, uint32_t payloadStart,
                                           uint32_t payloadEnd, int64_t now) {
  if (m_chunkCapacity == 0) {
    m_log.Log(2, "Received chunk frame, but chunking is not enabled.");
    ++counters.chunkErrors;
    return MX_E_DATA_INVALID;
  }
  UadpReadCursor in(message, payloadEnd, payloadStart);
  const uint16_t msn = in.U16();
  const uint32_t offset = in.U32();
  const uint32_t total = in.U32();
  const int32_t dataLength = in.I32();
  if (in.failed || dataLength < 0 || static_cast<uint32_t>(dataLength) != in.Left() ||
      uint64_t{offset} + static_cast<uint32_t>(dataLength) > total || total > m_maxChunkTotal) {
    m_log.Log(2, "Invalid chunk size detected.");
    ++counters.chunkErrors;
    return MX_OK;
  }
  if (!h.hasPayloadHeader) {
    ++counters.chunkErrors;
    return MX_OK;
  }
  const uint32_t length = static_cast<uint32_t>(dataLength);
  const uint16_t writerId = h.writerIds[0];
  const uint16_t groupId = h.hasGroupId ? h.writerGroupId : 0;
  uint8_t* assembled = nullptr;
  {
    CMxSpinLockGuard guard(m_chunkLock);
    if (m_chunkCount >= m_chunkCapacity) {
      m_log.Log(2, "No more space to save chunk frame.");
      ++counters.chunkErrors;
      return MX_OK;
    }
    auto* record = static_cast<ChunkRecord*>(MxMemAllocate(sizeof(ChunkRecord) + uint64_t{length}, nullptr, 0));
    if (record == nullptr) {
      m_log.Log(2, "Unable to allocate chunk memory.");
      ++counters.chunkErrors;
      return MX_E_NO_MEMORY;
    }
    *record = ChunkRecord{msn, 0, writerId, groupId, offset, length, total, h.level};
    if (length != 0) std::memcpy(record->Data(), in.Take(length), length);
    m_chunks[m_chunkCount++] = record;
    ++counters.chunksReceived;

    // Pieces are joined in arrival order; an older MessageSequenceNumber of the same
    // writer is dropped.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < m_chunkCount;) {
      ChunkRecord* c = m_chunks[i];
      if (c->dataSetWriterId != writerId || c->writerGroupId != groupId || c->securityLevel != h.level) {
        ++i;
        continue;
      }
      if (c->messageSequenceNumber != msn) {
        RemoveChunk(i);
        ++counters.chunkErrors;
        continue;
      }
      if (c->chunkOffset == sum) sum += c->length;
      ++i;
    }
    if (sum != total) return MX_OK;
    assembled = static_cast<uint8_t*>(MxMemAllocate(total != 0 ? total : 1, nullptr, 0));
    if (assembled == nullptr) {
      // The message is dropped with its pieces: nothing would complete them again.
      m_log.Log(2, "Error constructing chunk frame.");
      ++counters.chunkErrors;
      for (uint32_t i = 0; i < m_chunkCount;) {
        ChunkRecord* c = m_chunks[i];
        if (c->dataSetWriterId == writerId && c->writerGroupId == groupId && c->securityLevel == h.level)
          RemoveChunk(i);
        else
          ++i;
      }
      return MX_E_NO_MEMORY;
    }
    sum = 0;
    for (uint32_t i = 0; i < m_chunkCount;) {
      ChunkRecord* c = m_chunks[i];
      if (c->dataSetWriterId == writerId && c->writerGroupId == groupId && c->securityLevel == h.level &&
          c->chunkOffset == sum) {
        if (c->length != 0) std::memcpy(assembled + sum, c->Data(), c->length);
        sum += c->length;
        RemoveChunk(i);
        continue;
      }
      ++i;
    }
  }
  Header single = h;
  single.chunk = false;
  single.count = 1;
  single.hasPayloadHeader = true;
  const MxResult r = h.messageType != 0 ? MX_OK : DecodePayload(single, assembled, 0, total, now);
  if (h.messageType != 0) ++counters.receiveErrors;
  MxMemFree(assembled);
  return r;
}

MxResult UadpSubscriberCodec::DecodePayload(const Header& h, const uint8_t* message, uint32_t payloadStart,
                                            uint32_t payloadEnd, int64_t now) {
  // Dataset-message count and readers without a payload header (fixed layout).
  uint32_t count = h.count;
  int32_t fixedReaders[256];
  const bool fixed = m_config.fixedLayout && !h.hasPayloadHeader && h.hasNetworkMessageNumber;
  if (!h.hasPayloadHeader) {
    count = 1;
    if (fixed) {
      // The readers the message is laid out for, chosen as by their ids: enabled in an
      // enabled group, of its writer group and number, and of its publisher.
      count = 0;
      for (uint32_t e = 0; e < m_config.entryCount && count < 256; ++e) {
        const UadpReaderEntry& entry = m_config.entries[e];
        const UadpDataSetReaderSettings& r = *entry.reader;
        if (!r.Enabled || !r.HasUadpSettings || !m_config.groups[entry.group].Enabled) continue;
        if (r.WriterGroupId != (h.hasGroupId ? h.writerGroupId : 0)) continue;
        if (r.NetworkMessageNumber != 0 && r.NetworkMessageNumber != h.networkMessageNumber) continue;
        if (h.hasPublisherId && r.HasPublisherId && !UadpPublisherIdEquals(h.publisherId, r.PublisherId)) continue;
        fixedReaders[count++] = static_cast<int32_t>(e);
      }
    }
  }
  if (h.hasPayloadHeader && count == 0) {
    HandOnHeader(h);
    ++counters.received;
    return MX_OK;
  }
  UadpReadCursor payload(message, payloadEnd, payloadStart);
  const uint8_t* sizes = nullptr;
  if (h.hasPayloadHeader && count >= 2) {
    sizes = payload.Take(2ull * count);
    uint64_t sum = 0;
    for (uint32_t i = 0; sizes != nullptr && i < count; ++i) sum += HopGetU16(sizes + 2 * i);
    if (sizes == nullptr || sum > payload.Left()) {
      ++counters.receiveErrors;
      return MX_E_DATA_INVALID;
    }
  }
  bool failed = false;
  uint32_t applied = 0, late = 0;
  uint32_t position = payload.pos;
  uint32_t running = 0;
  CMxSpinLockGuard guard(m_dataSetLock);
  for (uint32_t i = 0; i < count; ++i) {
    int32_t index = -1;
    if (h.hasPayloadHeader) {
      index = FindReader(h, h.writerIds[i]);
      if (index < 0) SkippedNoReader("No dataset reader for ID=%d configured. Dataset message skipped.", h.writerIds[i]);
    } else if (fixed) {
      index = fixedReaders[i];
    } else {
      // Without a payload header the message's one dataset message goes to the
      // reader at the running position.
      index = running < m_config.entryCount ? static_cast<int32_t>(running) : -1;
      if (index >= 0 && (!m_config.entries[index].reader->Enabled)) index = -1;
      ++running;
    }
    const uint32_t size = sizes != nullptr ? HopGetU16(sizes + 2 * i) : payloadEnd - position;
    if (index < 0) {
      if (fixed) SkippedNoReader("No fixed dataset reader for ID=%d configured. Dataset message skipped.", int(i));
      position += sizes != nullptr ? size : 0;
      if (sizes == nullptr) break;  // nothing tells where the next one starts
      continue;
    }
    UadpReaderEntry& entry = m_config.entries[index];
    const UadpDataSetReaderSettings& r = *entry.reader;
    if (m_config.groups[entry.group].SecurityMode > h.level) {
      // Never unsecured data into a secured reader, whichever reader the ids name.
      Refused(kRefusedUnsecured, counters.unsecuredDropped, "Message below the security mode of its readers dropped (%u dropped so far).");
      position += sizes != nullptr ? size : 0;
      if (sizes == nullptr) break;
      continue;
    }
    if (h.groupVersion != 0 && (!r.HasUadpSettings || ((r.NetworkMessageContentMask & kUadpNmGroupVersion) &&
                                                      r.GroupVersion != h.groupVersion))) {
      if (r.HasUadpSettings) m_log.Log(2, "Invalid group version received (%d!=%d)", r.GroupVersion, h.groupVersion);
      ++counters.receiveErrors;
      return MX_E_DATA_INVALID;
    }
    if (h.hasClassId && (!r.HasUadpSettings || ((r.NetworkMessageContentMask & kUadpNmDataSetClassId) &&
                                                std::memcmp(r.DataSetClassId, h.classId, 16) != 0))) {
      ++counters.receiveErrors;
      return MX_E_DATA_INVALID;
    }
    UadpReadCursor in;
    if (fixed && r.HasUadpSettings) {
      in = UadpReadCursor(message, payloadEnd, r.DataSetOffset);
      if (r.DataSetOffset > payloadEnd || r.DataSetOffset < payloadStart) in.failed = true;
    } else {
      in = UadpReadCursor(message, position + size, position);
    }
    const MxResult d = in.failed ? MX_E_DATA_INVALID
                                 : DecodeDataSetMessage(entry, in, m_fieldWork, now, h.sequence, h.olderToken,
                                                        counters, m_log);
    if (MxFailed(d)) failed = true;
    if (d == MX_OK) ++applied;
    if (d == kUadpLateMessage) {
      ++late;
      Refused(kRefusedLate, counters.lateDropped,
              "Dataset message behind the one last applied for its reader dropped (%u dropped so far).");
    }
    position = sizes != nullptr ? position + size : in.pos;
  }
  if (late == 0 || applied != 0) HandOnHeader(h);
  if (failed) ++counters.receiveErrors;
  else ++counters.received;
  return MX_OK;
}

void UadpSubscriberCodec::Cycle(int64_t now) {
  {
    CMxSpinLockGuard guard(m_chunkLock);
    for (uint32_t i = 0; i < m_chunkCount;) {
      if (++m_chunks[i]->age > kChunkMaxAge) {
        RemoveChunk(i);
        ++counters.chunkErrors;
        continue;
      }
      ++i;
    }
  }
  CheckReceiveTimeouts(now);
}

void UadpSubscriberCodec::StartReceiveTimeouts(int64_t now) {
  CMxSpinLockGuard guard(m_dataSetLock);
  for (uint32_t e = 0; e < m_config.entryCount; ++e) {
    m_config.entries[e].lastMessageTime = now;
    m_config.entries[e].timeoutArmed = true;
  }
}

void UadpSubscriberCodec::CheckReceiveTimeouts(int64_t now) {
  CMxSpinLockGuard guard(m_dataSetLock);
  for (uint32_t e = 0; e < m_config.entryCount; ++e) {
    UadpReaderEntry& entry = m_config.entries[e];
    if (!entry.reader->Enabled || entry.timeoutTicks <= 0 || entry.dataSet == nullptr) continue;
    // Operational, or nothing received since the start.
    if ((entry.dataSet->receiveState != 2 && entry.dataSet->receiveState != 0) || !entry.timeoutArmed) continue;
    // Both sides are 64-bit 100-ns ticks: no wrap for the life of the system.
    if (now - entry.lastMessageTime > entry.timeoutTicks) {
      entry.dataSet->receiveState = 3;
      entry.timeoutArmed = false;
      m_log.Log(2, "Dataset %s - Message receive timeout expired.", entry.reader->Name);
    }
  }
}
