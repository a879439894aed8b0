/*
 * Builds and sends the UADP network messages of one connection's writer groups. Prepare checks the
 * configuration and carves one zeroed allocation into the send buffer, a key-frame scratch buffer
 * and each writer entry's buffer. Each WriteUadpNetworkMessage call then handles one group: it
 * checks keys when the group is secured, lets CollectDataSets encode every enabled writer's frame
 * into its entry buffer, and loops over planning, building, securing and sending network messages
 * until every filled entry is out. A dataset message too large for the limit goes out as chunks
 * over successive loop turns, with the plan carrying the offset. The network-message, nonce and
 * chunk counters live in the owner's UadpPublisherSequences or in the codec's own.
 */
#include "pubsub/uadp_publisher_codec.h"

#include <cmath>
#include <cstring>

#include "module/base/mx_result_text.h"
#include "os/mx_os.h"
#include "security/mx_tls_security.h"

namespace {

// Bound on the buffers one connection may ask for.
constexpr uint64_t kMaxBufferBlock = 64ull << 20;

// Bytes the PublisherId takes on the wire: the String form carries an Int32 length prefix before
// its bytes; an unknown type writes nothing.
uint32_t PublisherIdSize(const UadpPublisherId& id) {
  switch (id.type) {
    case kUadpPublisherIdByte: return 1;
    case kUadpPublisherIdUInt16: return 2;
    case kUadpPublisherIdUInt32: return 4;
    case kUadpPublisherIdUInt64: return 8;
    case kUadpPublisherIdString: return 4 + id.stringLength;
    default: return 0;
  }
}

bool Secured(const UadpWriterGroupSettings& g) { return g.SecurityMode == kUadpSecuritySign || g.SecurityMode == kUadpSecuritySignAndEncrypt; }

}  // namespace

struct UadpPublisherCodec::HeaderFlags {
  uint8_t UADPFlags = 0, ExtendedFlags1 = 0, ExtendedFlags2 = 0;
};

UadpPublisherCodec::HeaderFlags UadpPublisherCodec::FlagsFor(const UadpWriterGroupSettings& g, bool chunk) const {
  const uint32_t mask = g.NetworkMessageContentMask;
  HeaderFlags h;
  // Low nibble 1 is the UADP version; 0x10 says a PublisherId follows, and WriteNetworkHeader
  // always writes one.
  h.UADPFlags = 0x01 | 0x10;
  if (mask & kUadpNmGroupHeader) h.UADPFlags |= 0x20;
  if ((mask & kUadpNmPayloadHeader) || chunk) h.UADPFlags |= 0x40;
  const uint8_t type = m_config.publisherId.type;
  // The low bits of ExtendedFlags1 hold the PublisherId type; a Byte id leaves them 0.
  h.ExtendedFlags1 = type <= kUadpPublisherIdString ? type : 0;
  if (mask & kUadpNmDataSetClassId) h.ExtendedFlags1 |= 0x08;
  if (Secured(g)) h.ExtendedFlags1 |= 0x10;
  if (mask & kUadpNmTimestamp) h.ExtendedFlags1 |= 0x20;
  // Picoseconds are only flagged together with the timestamp they refine.
  if ((mask & kUadpNmTimestamp) && (mask & kUadpNmPicoSeconds)) h.ExtendedFlags1 |= 0x40;
  h.ExtendedFlags2 = chunk ? 0x01 : 0x00;
  // Each flags byte is written only when the one before announces it, so a nonzero ExtendedFlags2
  // forces ExtendedFlags1's 0x80 bit, and a nonzero ExtendedFlags1 forces UADPFlags' 0x80 bit.
  if (h.ExtendedFlags2 != 0) h.ExtendedFlags1 |= 0x80;
  if (h.ExtendedFlags1 != 0) h.UADPFlags |= 0x80;
  return h;
}

// Exact size of everything but the dataset messages (or the chunk data): flags,
// PublisherId, DataSetClassId, group header, payload header, timestamps, security
// header, Sizes, chunk fields and signature.
uint32_t UadpPublisherCodec::HeaderSize(const UadpWriterGroupSettings& g, bool chunk, uint32_t messages) const {
  const HeaderFlags h = FlagsFor(g, chunk);
  const uint32_t mask = g.NetworkMessageContentMask;
  uint64_t n = 1;
  if (h.UADPFlags & 0x80) n += 1;
  if (h.ExtendedFlags1 & 0x80) n += 1;
  n += PublisherIdSize(m_config.publisherId);
  if (h.ExtendedFlags1 & 0x08) n += 16;
  if (h.UADPFlags & 0x20) {
    n += 1;
    if (mask & kUadpNmWriterGroupId) n += 2;
    if (mask & kUadpNmGroupVersion) n += 4;
    if (mask & kUadpNmNetworkMessageNumber) n += 2;
    if (mask & kUadpNmSequenceNumber) n += 2;
  }
  // Chunk fields: DataSetWriterId, chunk sequence number, offset, total size and the chunk data's
  // length prefix.
  if (chunk) n += 2 + 2 + 4 + 4 + 4;
  else if (h.UADPFlags & 0x40) n += 1 + 2ull * messages + (messages >= 2 ? 2ull * messages : 0);
  if (h.ExtendedFlags1 & 0x20) n += 8;
  if (h.ExtendedFlags1 & 0x40) n += 2;
  if (h.ExtendedFlags1 & 0x10) {
    // Security flags, token id, nonce length byte and nonce, plus the signature appended after the
    // payload.
    n += 1 + 4 + 1 + m_config.security->GetMessageNonceLength() + m_config.security->GetSignatureLength();
  }
  // Clamped so a sum above UINT32_MAX still fails any comparison with a limit.
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

MxResult UadpPublisherCodec::Prepare(const UadpPublisherConfig& config) {
  // Frees any earlier block first, so a second Prepare leaves nothing behind, even when it fails.
  Release();
  if (config.maxMessageSize == 0 || (config.entryCount != 0 && config.entries == nullptr) ||
      (config.groupCount != 0 && config.groups == nullptr) || config.send == nullptr)
    return MX_E_INVALID_PARAM;
  // The length is written as an Int32, so it must stay below 0x7FFFFFFF.
  if (config.publisherId.type == kUadpPublisherIdString &&
      (config.publisherId.stringLength >= 0x7FFFFFFF ||
       (config.publisherId.string == nullptr && config.publisherId.stringLength != 0)))
    return MX_E_INVALID_PARAM;
  uint64_t writers = 0;
  for (uint32_t g = 0; g < config.groupCount; ++g) {
    writers += config.groups[g].DataSetWriterCount;
    if (Secured(config.groups[g]) && config.security == nullptr) return MX_E_INVALID_PARAM;
  }
  // Entries are indexed as the groups' writers back to back, so their count must equal the summed
  // DataSetWriterCount.
  if (writers != config.entryCount) return MX_E_INVALID_PARAM;
  m_config = config;
  m_sequences = config.sequences != nullptr ? config.sequences : &m_ownSequences;
  m_log.Set(config.log, config.logContext);

  // One block: send buffer, key-frame scratch buffer, each entry's buffer.
  uint64_t total = config.maxMessageSize;
  uint64_t scratch = 0;
  for (uint32_t e = 0; e < config.entryCount; ++e) {
    UadpWriterEntry& entry = config.entries[e];
    if (entry.writer == nullptr || (entry.fieldCount != 0 && entry.fields == nullptr)) return MX_E_INVALID_PARAM;
    for (uint32_t f = 0; f < entry.fieldCount; ++f)
      if (MxFailed(UadpCheckField(entry.fields[f]))) return MX_E_INVALID_PARAM;
    const uint64_t size = UadpMaxDataSetMessageSize(entry.fields, entry.fieldCount);
    if (size > scratch) scratch = size;
    total += size;
    // Checked inside the loop as well, so the running 64-bit sum stays bounded by kMaxBufferBlock.
    if (total > kMaxBufferBlock) return MX_E_SIZE;
  }
  total += scratch;
  if (total > kMaxBufferBlock) return MX_E_SIZE;
  m_block = static_cast<uint8_t*>(MxMemAllocate(total, nullptr, 0));
  if (m_block == nullptr) return MX_E_NO_MEMORY;
  std::memset(m_block, 0, total);
  m_sendBuffer = m_block;
  m_scratch = m_block + config.maxMessageSize;
  m_scratchSize = static_cast<uint32_t>(scratch);
  uint8_t* p = m_scratch + scratch;
  for (uint32_t e = 0; e < config.entryCount; ++e) {
    UadpWriterEntry& entry = config.entries[e];
    // Same size as computed in the first loop, so the carved pieces add up to the allocated total.
    entry.bufferSize = static_cast<uint32_t>(UadpMaxDataSetMessageSize(entry.fields, entry.fieldCount));
    entry.buffer = p;
    entry.size = 0;
    p += entry.bufferSize;
  }
  return MX_OK;
}

void UadpPublisherCodec::Release() {
  if (m_block != nullptr) MxMemFree(m_block);
  m_block = m_sendBuffer = m_scratch = nullptr;
  // Entry buffers pointed into the freed block; clearing entryCount makes a later Release skip the
  // entries.
  for (uint32_t e = 0; e < m_config.entryCount; ++e) {
    m_config.entries[e].buffer = nullptr;
    m_config.entries[e].bufferSize = 0;
  }
  m_config.entryCount = 0;
}

uint32_t UadpPublisherCodec::FirstEntryOfGroup(uint32_t group) const {
  uint32_t first = 0;
  // Sums the writer counts of the groups before this one; an index past groupCount yields the
  // total.
  for (uint32_t g = 0; g < group && g < m_config.groupCount; ++g) first += m_config.groups[g].DataSetWriterCount;
  return first;
}

MxResult UadpPublisherCodec::CollectDataSets(uint32_t group, int64_t now) {
  UadpWriterGroupSettings& g = m_config.groups[group];
  const uint32_t first = FirstEntryOfGroup(group);
  for (uint32_t e = first; e < first + g.DataSetWriterCount; ++e) {
    UadpWriterEntry& entry = m_config.entries[e];
    // Size 0 marks an entry with nothing to send this cycle; the planner skips it.
    entry.size = 0;
    if (!entry.writer->Enabled) continue;
    uint8_t type = kUadpDeltaFrame;
    // A counter at 0 means a key frame is due and the counter reloads. With KeyFrameCount 3 the
    // cycles go key, delta, delta, key; with KeyFrameCount 0 the decrement wraps to 0x3FFFFFFF.
    if (entry.keyFrameCounter == 0) {
      entry.keyFrameCounter = entry.writer->KeyFrameCount;
      type = kUadpKeyFrame;
    }
    entry.keyFrameCounter = (entry.keyFrameCounter - 1) & 0x3FFFFFFF;

    UadpWriteCursor out(entry.buffer, entry.bufferSize);
    MxResult r = WriteUadpDataSetMessage(entry, type, out, now);
    // Any encoding failure disables the whole group, not just this writer, and sets the data set's
    // receiveState to 3.
    auto disable = [&](bool log) {
      if (log) m_log.Log(2, "Error encoding dataset - writer group %d has been disabled.", g.WriterGroupId);
      g.Enabled = false;
      if (entry.dataSet != nullptr) entry.dataSet->receiveState = 3;
    };
    if (MxFailed(r)) {
      disable(true);
      return r;
    }
    // The delta frame found no changed field.
    if (r == MX_S_NOTHING_DONE) {
      // Nothing changed: a keep-alive when the keep-alive period has passed.
      const double cycles = std::round(g.KeepAliveTime / (m_config.cycleTimeMs != 0 ? m_config.cycleTimeMs : 1));
      const uint64_t period = cycles < 1 ? 1 : (cycles > 1e18 ? UINT64_MAX : static_cast<uint64_t>(cycles));
      // Unsigned difference of two non-wrapping 64-bit cycle counts.
      if (m_cycle - entry.lastMessageCycle < period) continue;
      UadpWriteCursor keepAlive(entry.buffer, entry.bufferSize);
      r = WriteUadpDataSetMessage(entry, kUadpKeepAlive, keepAlive, now);
      if (MxFailed(r)) {
        disable(true);
        return r;
      }
      entry.size = keepAlive.pos;
      entry.lastMessageCycle = m_cycle;
      ++counters.keepAlives;
      continue;
    }
    entry.size = out.pos;
    // Writes the key frame for the same now into scratch; on equal size the key frame wins, since
    // the receiver can apply it alone.
    if (type == kUadpDeltaFrame) {
      // The key frame of the same moment replaces a delta frame that is no smaller.
      UadpWriteCursor key(m_scratch, m_scratchSize);
      r = WriteUadpDataSetMessage(entry, kUadpKeyFrame, key, now);
      if (MxFailed(r)) {
        disable(false);
        return r;
      }
      if (key.pos <= entry.size) {
        std::memcpy(entry.buffer, m_scratch, key.pos);
        entry.size = key.pos;
        type = kUadpKeyFrame;
      }
    }
    entry.lastMessageCycle = m_cycle;
    if (type == kUadpKeyFrame) ++counters.keyFrames;
    else ++counters.deltaFrames;
  }
  return MX_OK;
}

// securityEnd is where the payload begins; *length grows by the signature on success.
MxResult UadpPublisherCodec::Secure(const UadpWriterGroupSettings& g, uint32_t securityEnd, uint32_t* length) {
  CMxTlsSecurity* sec = m_config.security;
  // The nonce sits right before securityEnd.
  const uint8_t* nonce = m_sendBuffer + securityEnd - sec->GetMessageNonceLength();
  // Encrypts in place only what follows the security header; headers stay readable for the
  // receiver.
  if (g.SecurityMode == kUadpSecuritySignAndEncrypt) {
    uint8_t* payload = m_sendBuffer + securityEnd;
    const MxResult r = sec->EncryptMessage(payload, payload, *length - securityEnd, nonce);
    if (MxFailed(r)) {
      ++counters.encryptionsFailed;
      return r;
    }
    ++counters.encryptions;
  }
  const uint32_t sigLength = sec->GetSignatureLength();
  // The signature is appended after the message, so it must still fit the send buffer.
  if (uint64_t{*length} + sigLength > m_config.maxMessageSize) return MX_E_SIZE;
  // Signs everything from the first flags byte through the (possibly encrypted) payload.
  const MxResult r = sec->SymmetricSign(m_sendBuffer, *length, m_sendBuffer + *length);
  if (MxFailed(r)) {
    ++counters.signaturesFailed;
    return r;
  }
  ++counters.signatures;
  *length += sigLength;
  return MX_OK;
}

// Never send with expired keys: without an active key set the group pauses until a
// new key set arrives.
MxResult UadpPublisherCodec::CheckGroupKeys(const UadpWriterGroupSettings& g) {
  CMxTlsSecurity* sec = m_config.security;
  // RotateKeys runs before every secured send; IsActive then decides whether a usable key set
  // remains.
  const MxResult r = sec->RotateKeys();
  if (MxFailed(r) || !sec->IsActive()) {
    ++counters.securedSuspended;
    // m_keysMissingLogged is shared by all groups, so one line is logged per loss and one per
    // recovery.
    if (!m_keysMissingLogged)
      m_log.Log(2, "Writer group %d - no valid security keys, secured messages suspended.", g.WriterGroupId);
    m_keysMissingLogged = true;
    return MX_E_NOT_READY;
  }
  if (m_keysMissingLogged) {
    m_log.Log(0, "Writer group %d - security keys available, secured messages resumed.", g.WriterGroupId);
    m_keysMissingLogged = false;
  }
  return MX_OK;
}

MxResult UadpPublisherCodec::WriteUadpNetworkMessage(int64_t timestamp, uint32_t group) {
  // Needs a successful Prepare.
  if (m_sendBuffer == nullptr || group >= m_config.groupCount) return MX_E_INVALID_STATE;
  UadpWriterGroupSettings& g = m_config.groups[group];
  if (!g.Enabled) return MX_S_NOTHING_DONE;
  if (Secured(g)) {
    const MxResult k = CheckGroupKeys(g);
    if (MxFailed(k)) return k;
  }

  int64_t now = 0;
  OsQuerySystemTime(&now);
  MxResult r = CollectDataSets(group, now);
  if (MxFailed(r)) return r;

  const uint32_t first = FirstEntryOfGroup(group);
  const uint32_t end = first + g.DataSetWriterCount;
  const uint32_t maxSize = m_config.maxMessageSize;
  // The smaller of the group's and the connection's limit; a group limit of 0 means the
  // connection's.
  const uint32_t limit = g.MaxNetworkMessageSize != 0 && g.MaxNetworkMessageSize < maxSize ? g.MaxNetworkMessageSize : maxSize;
  // A connection without writers still sends one header-only message per call.
  const bool headerOnly = m_config.entryCount == 0;

  NetworkMessagePlan plan;
  uint32_t next = first;
  bool sentHeaderOnly = false;
  // runningNumber is the default NetworkMessageNumber; PlanMessage replaces it with the first
  // writer's own number when that is nonzero.
  for (uint16_t runningNumber = 1;; ++runningNumber) {
    plan.count = 0;
    plan.number = runningNumber;
    // While chunking, each turn sends the next chunk of the same entry without replanning.
    if (!plan.chunking) {
      while (next < end && m_config.entries[next].size == 0) ++next;
      if (next >= end) {
        if (!headerOnly || sentHeaderOnly) break;
        sentHeaderOnly = true;
      } else {
        next = PlanMessage(g, next, end, limit, &plan);
      }
    }
    uint32_t length = 0;
    bool lastPiece = true;
    r = BuildNetworkMessage(g, timestamp, limit, &plan, &length, &lastPiece);
    if (MxFailed(r)) return NotBuilt(g, r);
    // The entry index handed to the sender: the chunked entry, the plan's last entry, or the
    // group's first for a header-only message.
    const uint32_t lastEntry = plan.chunking ? plan.chunkEntry : (plan.count != 0 ? plan.taken[plan.count - 1] : first);
    r = m_config.send(m_config.sendContext, m_sendBuffer, length, group, lastEntry, g.DataSetWriterCount);
    if (plan.chunking) {
      if (MxFailed(r)) ++counters.chunksFailed;
      else ++counters.chunksSent;
    }
    // A failed send ends the call; entries not yet sent stay unsent this cycle.
    if (MxFailed(r)) {
      ++counters.sendFailed;
      return r;
    }
    // Sequence numbers advance only once a dataset message has gone out whole, so a half-sent
    // chunked message keeps its number.
    if (lastPiece) {
      ++counters.sent;
      if (plan.chunking) {
        ++m_config.entries[plan.chunkEntry].sequenceNumber;
        ++m_sequences->chunk;
        plan.chunking = false;
        next = plan.chunkEntry + 1;
      } else {
        for (uint32_t i = 0; i < plan.count; ++i) ++m_config.entries[plan.taken[i]].sequenceNumber;
      }
    }
  }
  return MX_OK;
}

// A network message that could not be built is not sent: counted as failed, with a line
// at its first time and then as the count doubles.
MxResult UadpPublisherCodec::NotBuilt(const UadpWriterGroupSettings& g, MxResult result) {
  ++counters.sendFailed;
  int64_t now = 0;
  OsQuerySystemTime(&now);
  if (m_notBuiltLines.Due(counters.notBuilt, now))
    m_log.Log(2, "Writer group %d - network message not built, not sent (%u so far): %s.", g.WriterGroupId,
              counters.notBuilt, MxResultText(result).text);
  return result;
}

// The dataset messages from `next` on that share one network message (or the start of
// a chunked one when the first alone does not fit); returns the entry after them.
uint32_t UadpPublisherCodec::PlanMessage(const UadpWriterGroupSettings& g, uint32_t next, uint32_t end, uint32_t limit,
                                         NetworkMessagePlan* plan) const {
  const UadpWriterEntry& firstEntry = m_config.entries[next];
  // Even alone with a one-message header the first does not fit, so it starts a chunked message.
  if (uint64_t{firstEntry.size} + HeaderSize(g, false, 1) > limit) {
    plan->chunking = true;
    plan->chunkEntry = next;
    plan->chunkOffset = 0;
    return next;
  }
  const uint16_t firstNumber = firstEntry.writer->NetworkMessageNumber;
  uint64_t bytes = 0;
  uint32_t e = next;
  // At most 255 messages, since the count goes into one byte of the payload header.
  for (; e < end && plan->count < 255; ++e) {
    const UadpWriterEntry& entry = m_config.entries[e];
    if (entry.size == 0) continue;
    const uint32_t count = plan->count;
    // A writer with a queue of its own travels alone.
    if (count != 0 && (entry.writer->OwnNetworkMessage || firstEntry.writer->OwnNetworkMessage)) break;
    const uint16_t number = entry.writer->NetworkMessageNumber;
    // Writers naming different nonzero NetworkMessageNumbers go into separate network messages; 0
    // joins any.
    if (count != 0 && number != 0 && firstNumber != 0 && number != firstNumber) break;
    // Sizes are UInt16: a larger dataset message travels alone.
    if (count != 0 && (entry.size > 0xFFFF || m_config.entries[plan->taken[0]].size > 0xFFFF)) break;
    // The header is recomputed with the new count, since the payload header grows per message. If
    // the header for two is 30 bytes, entries of 600 and 700 need 1330 ≤ 1472 and share a message.
    if (bytes + entry.size + HeaderSize(g, false, count + 1) > limit) break;
    bytes += entry.size;
    plan->taken[plan->count++] = e;
  }
  if (firstNumber != 0) plan->number = firstNumber;
  return e;
}

// The network message of the plan in the send buffer, secured when the group is:
// its length, and whether it ends its dataset messages (false for a chunk before the last).
MxResult UadpPublisherCodec::BuildNetworkMessage(const UadpWriterGroupSettings& g, int64_t timestamp, uint32_t limit,
                                                 NetworkMessagePlan* plan, uint32_t* length, bool* lastPiece) {
  const HeaderFlags h = FlagsFor(g, plan->chunking);
  const uint32_t maxSize = m_config.maxMessageSize;
  // Zeroing the whole buffer leaves every reserved or skipped byte (Sizes, nonce tail) at 0.
  std::memset(m_sendBuffer, 0, maxSize);
  UadpWriteCursor out(m_sendBuffer, maxSize);
  WriteNetworkHeader(g, h, timestamp, *plan, &out);
  uint32_t securityEnd = 0;
  if (h.ExtendedFlags1 & 0x10) {
    const MxResult r = WriteSecurityHeader(g, &out);
    if (MxFailed(r)) return r;
    // Encryption in Secure starts at this offset.
    securityEnd = out.pos;
  }
  if (out.failed) return MX_E_SIZE;

  *lastPiece = true;
  if (plan->chunking) {
    const MxResult r = WriteChunk(g, limit, plan, &out, lastPiece);
    if (MxFailed(r)) return r;
  } else {
    uint8_t* sizes = nullptr;
    // Sizes are reserved ahead of the messages and filled in the loop, only for two or more
    // messages, matching HeaderSize.
    if ((h.UADPFlags & 0x40) && plan->count >= 2) sizes = out.Reserve(2ull * plan->count);
    for (uint32_t i = 0; i < plan->count; ++i) {
      const UadpWriterEntry& entry = m_config.entries[plan->taken[i]];
      // PlanMessage keeps a dataset message over 0xFFFF bytes alone, so the cast loses nothing
      // whenever Sizes are written.
      if (sizes != nullptr) HopPutU16(sizes + 2 * i, static_cast<uint16_t>(entry.size));
      out.Bytes(entry.buffer, entry.size);
    }
  }
  if (out.failed) return MX_E_SIZE;

  *length = out.pos;
  // Secured only after the whole message is in place, since signing covers all of it.
  if (Secured(g)) return Secure(g, securityEnd, length);
  return MX_OK;
}

// Flags, PublisherId, group header, payload header, timestamp and picoseconds.
void UadpPublisherCodec::WriteNetworkHeader(const UadpWriterGroupSettings& g, const HeaderFlags& h, int64_t timestamp,
                                            const NetworkMessagePlan& plan, UadpWriteCursor* out) {
  const uint32_t mask = g.NetworkMessageContentMask;
  out->U8(h.UADPFlags);
  if (h.UADPFlags & 0x80) out->U8(h.ExtendedFlags1);
  if (h.ExtendedFlags1 & 0x80) out->U8(h.ExtendedFlags2);
  const UadpPublisherId& id = m_config.publisherId;
  switch (id.type) {
    case kUadpPublisherIdByte: out->U8(static_cast<uint8_t>(id.number)); break;
    case kUadpPublisherIdUInt16: out->U16(static_cast<uint16_t>(id.number)); break;
    case kUadpPublisherIdUInt32: out->U32(static_cast<uint32_t>(id.number)); break;
    case kUadpPublisherIdUInt64: out->U64(id.number); break;
    case kUadpPublisherIdString:
      out->I32(static_cast<int32_t>(id.stringLength));
      out->Bytes(id.string, id.stringLength);
      break;
    default: break;
  }
  if (h.ExtendedFlags1 & 0x08) out->Zero(16);
  if (h.UADPFlags & 0x20) {
    // Bits 2 to 5 of the content mask become the GroupFlags byte unchanged.
    const uint8_t GroupFlags = static_cast<uint8_t>((mask >> 2) & 0x0F);
    out->U8(GroupFlags);
    if (mask & kUadpNmWriterGroupId) out->U16(g.WriterGroupId);
    if (mask & kUadpNmGroupVersion) out->U32(g.GroupVersion);
    if (mask & kUadpNmNetworkMessageNumber) out->U16(plan.number);
    // The connection-wide network message sequence number, advanced for each message built with
    // it.
    if (mask & kUadpNmSequenceNumber) out->U16(m_sequences->networkMessage++);
  }
  if (plan.chunking) {
    // A chunked message's payload header is just the one writer id, without a count.
    out->U16(m_config.entries[plan.chunkEntry].writer->DataSetWriterId);
  } else if (h.UADPFlags & 0x40) {
    out->U8(static_cast<uint8_t>(plan.count));
    for (uint32_t i = 0; i < plan.count; ++i) out->U16(m_config.entries[plan.taken[i]].writer->DataSetWriterId);
  }
  if (h.ExtendedFlags1 & 0x20) out->U64(static_cast<uint64_t>(timestamp));
  // Picoseconds are always written as 0.
  if (h.ExtendedFlags1 & 0x40) out->U16(0);
}

// Security flags, token id and a message nonce of 4 random bytes and the nonce sequence number.
MxResult UadpPublisherCodec::WriteSecurityHeader(const UadpWriterGroupSettings& g, UadpWriteCursor* out) {
  CMxTlsSecurity* sec = m_config.security;
  const uint32_t nonceLength = sec->GetMessageNonceLength();
  // Security flags: 0x03 signed and encrypted, 0x01 signed only.
  out->U8(g.SecurityMode == kUadpSecuritySignAndEncrypt ? 0x03 : 0x01);
  out->U32(sec->GetCurrentTokenId());
  out->U8(static_cast<uint8_t>(nonceLength));
  uint8_t* nonce = out->Reserve(nonceLength);
  // At least 8 nonce bytes: 4 random ones and a 4-byte sequence number; any further bytes stay 0
  // from the buffer's clearing.
  if (nonce == nullptr || nonceLength < 8) return MX_E_SIZE;
  if (MxFailed(sec->GetRandom(nonce, 4))) return MxModuleError(LnkErr::Aborted);
  const uint32_t n = m_sequences->nonce++;
  HopPutU32(nonce + 4, n);
  return MX_OK;
}

// The next chunk of the plan's dataset message, as much as the message limit leaves room for.
MxResult UadpPublisherCodec::WriteChunk(const UadpWriterGroupSettings& g, uint32_t limit, NetworkMessagePlan* plan,
                                        UadpWriteCursor* out, bool* lastPiece) {
  const UadpWriterEntry& entry = m_config.entries[plan->chunkEntry];
  // Every chunk of one dataset message carries the same chunk number; it advances after the last
  // chunk is sent.
  out->U16(m_sequences->chunk);
  out->U32(plan->chunkOffset);
  out->U32(entry.size);
  // Room after the chunk's length prefix and the signature Secure appends. Example: pos 40, a
  // 32-byte signature and limit 1472 leave 1396 bytes, so a 3000-byte message goes as 1396, 1396
  // and 208 at offsets 0, 1396 and 2792.
  const uint64_t reserved = uint64_t{out->pos} + 4 + (Secured(g) ? m_config.security->GetSignatureLength() : 0);
  if (out->failed || reserved >= limit) return MX_E_SIZE;  // no room for any chunk data
  const uint32_t room = limit - static_cast<uint32_t>(reserved);
  const uint32_t left = entry.size - plan->chunkOffset;
  const uint32_t piece = left < room ? left : room;
  out->I32(static_cast<int32_t>(piece));
  out->Bytes(entry.buffer + plan->chunkOffset, piece);
  plan->chunkOffset += piece;
  *lastPiece = plan->chunkOffset >= entry.size;
  return MX_OK;
}
