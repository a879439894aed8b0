// The reading side of UADP for one connection: checks a received network message
// against the datagram, selects the key set by token id, verifies the signature and
// decrypts before anything of the message is used, joins chunks, and decodes the
// dataset messages into the readers' dataset images. Buffers are allocated by
// Prepare; only chunk records are allocated while receiving.
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "pubsub/uadp_dataset_message.h"
#include "pubsub/uadp_replay_window.h"
#include "pubsub/uadp_settings.h"
#include "security/tokens_in_use.h"

struct UadpReadCursor;

class CMxTlsSecurity;

struct UadpSubscriberConfig {
  UadpPublisherId ownPublisherId;
  uint32_t maxMessageSize = 1472;  // the connection's
  UadpReaderGroupSettings* groups = nullptr;
  uint32_t groupCount = 0;
  UadpReaderEntry* entries = nullptr;  // the groups' readers back to back, in group order
  uint32_t entryCount = 0;
  CMxTlsSecurity* security = nullptr;  // needed when a group is secured
  UadpLogFn log = nullptr;
  void* logContext = nullptr;
  // Optional outputs of the network message header.
  uint64_t* timestampOut = nullptr;
  uint16_t* picoSecondsOut = nullptr;
  uint16_t* sequenceNumberOut = nullptr;
  // Some reader uses the UADP-Periodic-Fixed header layout.
  bool fixedLayout = false;
};

class UadpSubscriberCodec final : private IMxTokensInUse {
 public:
  UadpSubscriberCodec() = default;
  ~UadpSubscriberCodec() { Release(); }
  UadpSubscriberCodec(const UadpSubscriberCodec&) = delete;
  UadpSubscriberCodec& operator=(const UadpSubscriberCodec&) = delete;

  MxResult Prepare(const UadpSubscriberConfig& config);
  void Release();

  // 0 processed, 1 ignored (not addressed here, wrong version, not authentic), a
  // failure code otherwise.
  MxResult ProcessNetworkMessage(const uint8_t* data, uint32_t length);
  // Ages the stored chunks and checks the receive time-outs against now (100-ns ticks).
  void Cycle(int64_t now);
  void CheckReceiveTimeouts(int64_t now);
  // Arms every reader's time-out from now (the subscriber goes operational): a
  // publisher that never appears is reported as well.
  void StartReceiveTimeouts(int64_t now);

  uint32_t StoredChunks() const { return m_chunkCount; }
  uint32_t ChunkCapacity() const { return m_chunkCapacity; }
  UadpCounters counters;

  // Chunks are aged out after this many cycles.
  static constexpr uint16_t kChunkMaxAge = 1000;

 private:
  struct ChunkRecord;
  struct Header;
  // Steps of ProcessNetworkMessage: each answers MX_OK to go on, otherwise the result
  // of the message.
  MxResult ReadNetworkHeader(UadpReadCursor* in, Header* h);
  bool ReadPublisherId(UadpReadCursor* in, Header* h);
  MxResult ReadSecurityHeader(UadpReadCursor* in, Header* h, uint8_t required);
  MxResult VerifyAndDecrypt(Header* h, const uint8_t* data, uint32_t length, uint32_t payloadStart,
            uint32_t payloadEnd, const uint8_t** message);
  // A malformed message: counted, MX_E_DATA_INVALID.
  MxResult Malformed();
  MxResult ProcessChunk(const Header& h, const uint8_t* message, uint32_t payloadStart, uint32_t payloadEnd,
        int64_t now);
  MxResult DecodePayload(const Header& h, const uint8_t* message, uint32_t payloadStart,
         uint32_t payloadEnd, int64_t now);
  int32_t FindReader(const Header& h, uint16_t writerId) const;
  bool Addressed(const Header& h, uint8_t* required, int64_t* silenceTicks) const;
  void RemoveChunk(uint32_t index);
  bool AcceptSequence(Header* h, int64_t now, int64_t silenceTicks);
  // The newest token of a publisher and group not silent: its keys outlast the
  // security group's MaxPastKeyCount. Asked by the provider's key changes, which the
  // connection makes under the lock its reception holds (the records are reception's).
  bool TokenInUse(uint32_t tokenId) const override;
  void HandOnHeader(const Header& h);
  enum RefusalKind {
    kRefusedCut,
    kRefusedUnsecured,
    kRefusedSignature,
    kRefusedForgottenKeys,
    kRefusedReplay,
    kRefusedLate,
    kRefusedNoReader,
    kRefusalKinds
  };
  bool RefusalLogDue(RefusalKind kind, uint32_t& count);
  void Refused(RefusalKind kind, uint32_t& count, const char* format) __attribute__((format(printf, 4, 0)));
  void SkippedNoReader(const char* format, int id) __attribute__((format(printf, 2, 0)));

  UadpSubscriberConfig m_config;
  UadpLogFilter m_log;
  CMxSpinLock m_dataSetLock;
  CMxSpinLock m_chunkLock;
  uint8_t* m_block = nullptr;
  uint8_t* m_messageWork = nullptr;  // decrypted copy of a message
  uint8_t* m_fieldWork = nullptr;    // one decoded field
  ChunkRecord** m_chunks = nullptr;
  uint32_t m_chunkCapacity = 0;
  uint32_t m_chunkCount = 0;
  uint64_t m_maxChunkTotal = 0;
  UadpReplayWindow m_replay;
  UadpRepeatedLog m_refusalLines[kRefusalKinds];
};
