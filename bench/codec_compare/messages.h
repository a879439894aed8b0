// The four messages of the side-by-side comparison, built with our structure
// classes and encoded once; both codecs then decode the same bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CompareMessage {
  std::string name;
  uint32_t encodingId;           // binary encoding id (our factory, and the check)
  std::vector<uint8_t> encoded;  // the structure's body, without the encoding id
};

// ReadResponse with 1000 Double values, ReadRequest with 1000 ReadValueIds,
// PublishResponse with 100 notifications, UABinaryFile with a PubSubConfiguration.
std::vector<CompareMessage> BuildCompareMessages();
