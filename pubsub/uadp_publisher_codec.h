// The writing side of UADP for one connection: collects the due dataset messages of
// a writer group (key frame, delta frame or keep-alive per writer), packs them into
// network messages, splits a dataset message that does not fit into chunks, encrypts
// and signs through the connection's security provider and hands each network
// message to the sender. All buffers are allocated by Prepare; the cyclic path does
// not allocate.
#pragma once
#include <cstdint>

#include "pubsub/uadp_dataset_message.h"
#include "pubsub/uadp_settings.h"

struct UadpWriteCursor;

class CMxTlsSecurity;

// Sends one network message: data and length, the writer group's index, the index of
// the last dataset-message entry in it and the group's entry count.
using UadpSendFn = MxResult (*)(void* context, const uint8_t* data, uint32_t length, uint32_t group,
                                uint32_t lastEntry, uint32_t entryCount);

struct UadpPublisherConfig {
  UadpPublisherId publisherId;
  uint32_t maxMessageSize = 1472;  // the connection's; also the send buffer's size
  UadpWriterGroupSettings* groups = nullptr;
  uint32_t groupCount = 0;
  UadpWriterEntry* entries = nullptr;  // the groups' writers back to back, in group order
  uint32_t entryCount = 0;
  CMxTlsSecurity* security = nullptr;  // needed when a group is secured
  UadpSendFn send = nullptr;
  void* sendContext = nullptr;
  UadpLogFn log = nullptr;
  void* logContext = nullptr;
  uint32_t cycleTimeMs = 1;
  UadpPublisherSequences* sequences = nullptr;  // the owner's; null: the codec's own from 0
};

class UadpPublisherCodec {
 public:
  UadpPublisherCodec() = default;
  ~UadpPublisherCodec() { Release(); }
  UadpPublisherCodec(const UadpPublisherCodec&) = delete;
  UadpPublisherCodec& operator=(const UadpPublisherCodec&) = delete;

  // Checks the configuration, counts the writers, keeps the largest group message
  // size and allocates the send buffer and the entries' buffers.
  MxResult Prepare(const UadpPublisherConfig& config);
  void Release();

  // Encodes the due dataset messages of the group and sends them in as many network
  // messages as needed. timestamp goes into the network message header.
  MxResult WriteUadpNetworkMessage(int64_t timestamp, uint32_t group);
  // Fills the group's entries (sizes 0 for writers with nothing to send).
  MxResult CollectDataSets(uint32_t group, int64_t now);
  uint32_t FirstEntryOfGroup(uint32_t group) const;

  // The connection's cycle counter (64 bits: never wraps).
  void Cycle() { ++m_cycle; }

  UadpCounters counters;

 private:
  struct HeaderFlags;
  HeaderFlags FlagsFor(const UadpWriterGroupSettings& g, bool chunk) const;
  uint32_t HeaderSize(const UadpWriterGroupSettings& g, bool chunk, uint32_t messages) const;
  MxResult Secure(const UadpWriterGroupSettings& g, uint32_t securityEnd, uint32_t* length);
  // One network message being built: the dataset messages it carries, or the chunk of
  // one that does not fit a message alone.
  struct NetworkMessagePlan {
    uint16_t number = 0;  // NetworkMessageNumber
    uint32_t count = 0;
    uint32_t taken[256];
    bool chunking = false;
    uint32_t chunkEntry = 0;
    uint32_t chunkOffset = 0;
  };
  MxResult CheckGroupKeys(const UadpWriterGroupSettings& g);
  uint32_t PlanMessage(const UadpWriterGroupSettings& g, uint32_t next, uint32_t end, uint32_t limit,
                       NetworkMessagePlan* plan) const;
  MxResult BuildNetworkMessage(const UadpWriterGroupSettings& g, int64_t timestamp, uint32_t limit,
               NetworkMessagePlan* plan, uint32_t* length, bool* lastPiece);
  void WriteNetworkHeader(const UadpWriterGroupSettings& g, const HeaderFlags& h, int64_t timestamp,
                          const NetworkMessagePlan& plan, UadpWriteCursor* out);
  MxResult WriteSecurityHeader(const UadpWriterGroupSettings& g, UadpWriteCursor* out);
  MxResult WriteChunk(const UadpWriterGroupSettings& g, uint32_t limit, NetworkMessagePlan* plan,
      UadpWriteCursor* out, bool* lastPiece);
  MxResult Send(uint32_t length, uint32_t group, uint32_t lastEntry, uint32_t entryCount);
  MxResult NotBuilt(const UadpWriterGroupSettings& g, MxResult result);

  UadpPublisherConfig m_config;
  UadpLogFilter m_log;
  uint8_t* m_block = nullptr;  // one allocation: send buffer, key-frame scratch, entry buffers
  uint8_t* m_sendBuffer = nullptr;
  uint8_t* m_scratch = nullptr;
  uint32_t m_scratchSize = 0;
  uint64_t m_cycle = 0;
  UadpPublisherSequences m_ownSequences;
  UadpPublisherSequences* m_sequences = &m_ownSequences;
  bool m_keysMissingLogged = false;
  UadpRepeatedLog m_notBuiltLines;
};
