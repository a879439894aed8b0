// The two codecs behind one small interface, each in its own file so that the
// open62541 headers and ours never meet.
#pragma once
#include <cstddef>
#include <cstdint>

struct CompareMessage;

class Codec {
 public:
  virtual ~Codec() = default;
  virtual const char* Name() const = 0;
  // Picks the message type; false when the codec has none for it.
  virtual bool Select(const CompareMessage& message) = 0;
  // A new decoded message (null on failure) and its release.
  virtual void* Decode(const uint8_t* data, size_t size) = 0;
  virtual void Free(void* value) = 0;
  // Encodes into the buffer; the bytes written, 0 on failure.
  virtual size_t Encode(const void* value, uint8_t* buffer, size_t size) = 0;
};

Codec* OurCodec();
Codec* Open62541Codec();
