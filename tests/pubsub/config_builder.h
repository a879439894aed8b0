// PubSub configuration files from a readable JSON description (the format of
// tests/pubsub/data/configs/README.md), encoded by our own encoder; and the same
// description encoded by node-opcua (tools/node/pubsub/make_config.js).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pstest {

// Builds and encodes the UABinaryFileDataType; empty with *error set on failure.
std::vector<uint8_t> BuildConfigBlob(const std::string& descriptionJson, std::string* error);
// The encoded first connection of a description (what a connection object takes as
// parameter 0x3130016); empty on failure.
std::vector<uint8_t> ConnectionBlob(const std::string& descriptionJson);
// The description file's text (a name is looked up in the test data folder).
std::string ReadConfigDescription(const std::string& name);
// node-opcua's encoding of the same description; empty when node is not available.
std::vector<uint8_t> NodeConfigBlob(const std::string& name, std::string* error);

}  // namespace pstest
