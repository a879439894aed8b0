// Our codec: the factory makes the structure of the message's encoding id, Decode
// fills it (the input stays alive while the message is), MxDelete frees it.
#include "codecs.h"
#include "messages.h"
#include "module/base/mx_alloc.h"
#include "opcua/types/opcua_types.h"

namespace {
class OurCodecImpl final : public Codec {
 public:
  const char* Name() const override { return "ours"; }
  bool Select(const CompareMessage& message) override {
    m_id = int32_t(message.encodingId);
    return OpcUaStructureFactory::Knows(m_id);
  }
  void* Decode(const uint8_t* data, size_t size) override {
    OpcUaExtensionObject* s = OpcUaStructureFactory::CreateByEncodingId(m_id);
    if (s == nullptr) return nullptr;
    uint32_t offset = 0;
    if (MxFailed(s->Decode(data, &offset, uint32_t(size))) || offset != size) {
      MxDelete(s);
      return nullptr;
    }
    return s;
  }
  void Free(void* value) override { MxDelete(static_cast<OpcUaExtensionObject*>(value)); }
  size_t Encode(const void* value, uint8_t* buffer, size_t size) override {
    uint32_t offset = 0;
    if (MxFailed(static_cast<const OpcUaExtensionObject*>(value)->Encode(buffer, &offset, uint32_t(size)))) return 0;
    return offset;
  }

 private:
  int32_t m_id = 0;
};
}  // namespace

Codec* OurCodec() {
  static OurCodecImpl codec;
  return &codec;
}
