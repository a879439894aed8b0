// Fuzz target: a data-type entry and a process image from arbitrary bytes, turned
// into a type descriptor and written as JSON. Input: u16 entry length L, L bytes of
// entry, then the image. The type lookup answers every name with the same entry,
// so structures that contain themselves are reached. The values go to the tests'
// recording writer; every key and text handed to it must be valid UTF-8, as those
// are what the image and the entry could break in a JSON document.
#include <rapidjson/encodings.h>
#include <rapidjson/stream.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../json/fake_writer.h"
#include "pubsub/process_value_json.h"
#include "pubsub/type_descriptor.h"

namespace {

class SelfLookup final : public ILnkTypeLookup {
 public:
  SelfLookup(const uint8_t* entry, uint32_t length) : m_entry(entry), m_length(length) {}
  MxResult FindType(const char* name, LnkTypeInfo* info) override {
    if (name == nullptr || info == nullptr) return MX_E_POINTER;
    info->entry = m_entry;
    info->entryLength = m_length;
    info->encodingId = nullptr;
    return MX_OK;
  }

 private:
  const uint8_t* m_entry;
  uint32_t m_length;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1u << 16) return 0;
  const uint32_t entryLength = static_cast<uint32_t>(data[0] | (data[1] << 8));
  if (entryLength > size - 2) return 0;
  const uint8_t* entry = data + 2;
  const uint8_t* image = entry + entryLength;
  const uint32_t imageSize = static_cast<uint32_t>(size - 2 - entryLength);

  SelfLookup types(entry, entryLength);
  const LnkTypeEntryView view = LnkReadTypeEntry(entry, entryLength);
  OpcUaFieldTypeDesc desc;
  if (view.Valid()) {
    desc.elementSize = desc.copySize = desc.totalSize = view.size;
    if (view.hasGuid) desc.typeGuid = view.guid;
  }
  uint32_t pairs[6] = {};
  const uint32_t dims = view.Valid() && view.dimensionCount <= 3 ? view.dimensionCount : 0;
  for (uint32_t i = 0; i < dims; ++i) pairs[2 * i + 1] = LnkDimensionCount(view, i);
  if (MxFailed(LnkTypeToTypeDesc(&types, &desc, entry, entryLength, dims, pairs))) return 0;
  desc.types = &types;

  dztest::FakeJsonWriter writer;
  uint32_t offset = 0;
  if (MxFailed(Json_WriteProcessValue(desc, image, imageSize, &offset, writer.Ptr(), true))) return 0;
  if (writer.Refs() != 1) abort();
  rapidjson::StringStream in(writer.Trace().c_str());
  struct Sink {
    void Put(char) {}
  } sink;
  while (in.Peek() != 0)
    if (!rapidjson::UTF8<>::Validate(in, sink)) abort();
  return 0;
}
