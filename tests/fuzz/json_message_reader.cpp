// Fuzz target: received JSON data messages into the reception's reader, over the
// dataset of every data type, arrays and structures, with two readers. The first
// byte picks the reader's masks; the rest is the text. Checked: a message that is
// not read whole leaves every image as it was; one read whole is committed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../pubsub/json_reader_dataset.h"
#include "runtime/json_reader.h"
#include "../support/json_message_receive.h"
#include "tests/support/variant_builders.h"

namespace {

struct Setup {
  dztest::JsonReaderDataset ds;
  std::vector<uint8_t> imageA, imageB;
  JsonReaderTarget targets[2];
  CJsonMessageReader reader;
  IJsonSaxReader* parser = nullptr;
  OpcUaString connectionName = dztest::UaString("pub");
  OpcUaVariant connectionId;

  Setup() {
    targets[0] = ds.Target(&imageA);
    targets[1] = ds.Target(&imageB);
    targets[1].dataSetWriterId = 8;
    dztest::SetString(connectionId, &connectionName);
    MxIgnore(CreateJsonReaderObject(MxIids::JsonReader, reinterpret_cast<void**>(&parser)),
             "fuzzing: every result is an outcome to explore");
  }
};

Setup& Get() {
  static Setup* setup = new Setup();
  return *setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1u << 16) return 0;
  Setup& s = Get();
  // Masks: network header bits, reversible fields, the field form.
  const uint8_t pick = data[0];
  const uint32_t networkMasks[] = {0x03, 0x0B, 0x00, 0x04, 0x1B, 0x02, 0x01, 0x07};
  const uint32_t fieldMasks[] = {0, 0x1F, 0x20, 0x01};
  for (JsonReaderTarget& t : s.targets) {
    t.networkContentMask = networkMasks[pick & 7];
    t.dataSetContentMask = (pick & 8) != 0 ? 0x7FF : 0x0D;
    t.fieldContentMask = fieldMasks[(pick >> 4) & 3];
  }
  if (s.reader.Configure(s.targets, 2, &s.connectionId) != MX_OK) std::abort();
  const std::vector<uint8_t> a = s.imageA, b = s.imageB;
  const MxResult r = dztest::ReceiveJson(s.reader, s.parser, (pick >> 6) & 1, reinterpret_cast<const char*>(data + 1),
                                      static_cast<uint32_t>(size - 1), 1, nullptr);
  if (r != MX_OK && (a != s.imageA || b != s.imageB)) std::abort();
  if (r == MX_OK && s.reader.Commit(2, nullptr) != 0) std::abort();  // nothing staged twice
  return 0;
}
