// open62541 1.4 for comparison: UA_new of the message type, UA_decodeBinary into
// it, UA_delete; encoding into a buffer of the right size (no allocation).
#include <open62541/types.h>
#include <open62541/types_generated.h>

#include "codecs.h"
#include "messages.h"

namespace {
class Open62541CodecImpl final : public Codec {
 public:
  const char* Name() const override { return "open62541"; }
  bool Select(const CompareMessage& message) override {
    m_type = nullptr;
    // Scans all of UA_TYPES by numeric binary encoding id; a later match replaces an earlier one,
    // and m_type stays null when none matches.
    for (size_t i = 0; i < UA_TYPES_COUNT; ++i)
      if (UA_TYPES[i].binaryEncodingId.identifier.numeric == message.encodingId) m_type = &UA_TYPES[i];
    return m_type != nullptr;
  }
  void* Decode(const uint8_t* data, size_t size) override {
    void* value = UA_new(m_type);
    if (value == nullptr) return nullptr;
    // Wraps the caller's bytes without copying them; a failed decode deletes the half-filled value
    // and returns null.
    UA_ByteString in{size, const_cast<UA_Byte*>(data)};
    if (UA_decodeBinary(&in, value, m_type, nullptr) != UA_STATUSCODE_GOOD) {
      UA_delete(value, m_type);
      return nullptr;
    }
    return value;
  }
  void Free(void* value) override { UA_delete(value, m_type); }
  size_t Encode(const void* value, uint8_t* buffer, size_t size) override {
    // The output ByteString wraps the caller's buffer with size as its capacity, and out.length
    // afterwards holds the bytes written.
    UA_ByteString out{size, buffer};
    if (UA_encodeBinary(value, m_type, &out) != UA_STATUSCODE_GOOD) return 0;
    return out.length;
  }

 private:
  const UA_DataType* m_type = nullptr;
};
}  // namespace

Codec* Open62541Codec() {
  static Open62541CodecImpl codec;
  return &codec;
}
