// What a subscriber with the JSON mapping keeps: the runtime's JSON reader object
// (from INIT to PREOP until PREOP to INIT) and, while its readers are prepared, the
// reception of JSON data messages with one target per dataset reader (configuration
// order over all groups) and the receive time-outs of the readers.
#pragma once
#include <cstdint>

#include "pubsub/json_message_reader.h"
#include "pubsub/uadp_settings.h"

struct PsDataSetRecord;

// Receive bookkeeping of one reader.
struct PsJsonReaderSlot {
  PsDataSetRecord* record = nullptr;  // its dataset (null: not in use)
  int64_t timeoutTicks = 0;           // MessageReceiveTimeout (0: none)
  int64_t lastMessage = 0;            // time of its last message that wrote values
  bool armed = false;
};

struct PsJsonReception final : IJsonReceiveLog, IJsonReceiveSink {
  IJsonSaxReader* parser = nullptr;  // the runtime's JSON reader object
  UadpLogFn log = nullptr;            // the subscriber's log filter
  void* logContext = nullptr;

  // Prepared with the readers (empty while they are not).
  CJsonMessageReader reader;
  JsonReaderTarget* targets = nullptr;
  PsJsonReaderSlot* slots = nullptr;
  uint32_t targetCount = 0;
  JsonMessageField* fields = nullptr;
  int64_t now = 0;  // the time of the message being committed

  void Log(uint32_t level, const char* text) override {
    if (log != nullptr) log(logContext, level, text);
  }
  uint64_t* timestampOut = nullptr;       // the subscriber's network-timestamp output
  uint16_t* sequenceNumberOut = nullptr;  // and its SequenceNumber output
  void OnNetworkTimestamp(int64_t ticks) override;
  void OnDataSetReceived(uint32_t target, const JsonReceivedDataSet& header) override;
};
