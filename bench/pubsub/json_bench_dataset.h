// The "ua-data" JSON message the JSON benchmarks write and read: one dataset of 100
// fields (INT, DINT, REAL, LREAL, UDINT, UDINT as DateTime, LINT, STRING(20), BOOL,
// USINT) over a filled image, with network and dataset message headers.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "../../tests/support/lnk_type_entry.h"
#include "opcua/types/opcua_types.h"
#include "pubsub/json_message_data.h"
#include "tests/support/must.h"
#include "tests/support/variant_builders.h"

namespace dzbench {

// Owns every buffer the dataset and network messages point into, so it must stay in place while
// they are used; the constructor fills everything.
struct JsonBenchDataSet {
  static constexpr size_t kFields = 100;

  // Sized to kFields up front and never resized, since fields keeps pointers to each desc and to
  // each name's characters.
  std::vector<OpcUaFieldTypeDesc> descs = std::vector<OpcUaFieldTypeDesc>(kFields);
  std::vector<std::string> names = std::vector<std::string>(kFields);
  std::vector<JsonMessageField> fields = std::vector<JsonMessageField>(kFields);
  std::vector<uint8_t> image;
  OpcUaVariant publisherId;
  JsonDataSetMessage message;
  JsonNetworkMessage network;

  JsonBenchDataSet() {
    struct Kind {
      uint32_t typeId;
      uint32_t size;
      MxGuid guid;
      uint8_t builtIn;
    };
    // Field i takes kinds[i % 10], so each kind appears ten times; one round of sizes sums to 57
    // bytes, giving a 570-byte image.
    const Kind kinds[] = {{2, 2, {}, 4},  {3, 4, {}, 6},  {4, 4, {}, 10}, {5, 8, {}, 11}, {19, 4, {}, 7},
                          {19, 4, LnkGuid::UnixTime, 13}, {20, 8, {}, 8}, {30, 21, {}, 12},
                          {33, 1, LnkGuid::ByteBool, 1}, {17, 1, {}, 3}};
    // Running offset: fields are packed back to back with no padding, so field 2 starts at 6 and
    // field 3 at 10.
    uint32_t at = 0;
    for (size_t i = 0; i < kFields; ++i) {
      const Kind& k = kinds[i % 10];
      dztest::LnkEntrySpec s;
      s.name = "v";
      s.typeId = k.typeId;
      s.size = k.size;
      const std::vector<uint8_t> entry = dztest::BuildLnkEntry(s);
      descs[i].elementSize = descs[i].copySize = descs[i].totalSize = k.size;
      descs[i].typeGuid = k.guid;
      DZ_MUST(LnkTypeToTypeDesc(nullptr, &descs[i], entry.data(), 0, nullptr));
      // entry is local to this iteration, so the desc keeps no pointer to it.
      descs[i].entry = nullptr;
      descs[i].entryLength = 0;
      names[i] = "Field" + std::to_string(i);
      fields[i] = JsonMessageField{names[i].c_str(), &descs[i], at, k.builtIn};
      at += k.size;
    }
    image.resize(at);
    // Bytes cycle through 0x21 to 0x7A, so no pattern byte is zero.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0x21 + i % 90);
    for (const JsonMessageField& f : fields) {
      // Typeid 30 fields are 21 bytes; their last byte is zeroed, which leaves it as the only zero
      // byte inside such a field.
      if (f.desc->lnkTypeId == 30) image[f.offset + 20] = 0;
      // Typeid 4 fields get a float of a quarter of their offset and typeid 5 fields a double of a
      // tenth, e.g. 1.5f at offset 6 and 1.0 at offset 10.
      if (f.desc->lnkTypeId == 4) {
        const float v = 0.25f * static_cast<float>(f.offset);
        std::memcpy(&image[f.offset], &v, 4);
      }
      if (f.desc->lnkTypeId == 5) {
        const double v = 0.1 * f.offset;
        std::memcpy(&image[f.offset], &v, 8);
      }
    }

    dztest::SetUInt16(publisherId, 7);
    message.contentMask = 0x0D;  // DataSetWriterId, SequenceNumber, Timestamp
    message.dataSetWriterId = 1;
    message.fields = fields.data();
    message.fieldCount = kFields;
    message.image = image.data();
    message.imageSize = static_cast<uint32_t>(image.size());
    network.contentMask = 0x0B;  // headers and PublisherId
    // A fixed id and time, so every write yields the same text apart from what the caller changes
    // between writes.
    network.messageId = MxGuid{0x32235546, 0x05D9, 0x4FD7, {0x97, 0xDF, 0xEA, 0x3F, 0xF3, 0x40, 0x85, 0x74}};
    network.publisherId = &publisherId;
    network.now = 133537247991234567;
    network.messages = &message;
    network.messageCount = 1;
  }
  // The message and the network message point into this object.
  JsonBenchDataSet(const JsonBenchDataSet&) = delete;
  JsonBenchDataSet& operator=(const JsonBenchDataSet&) = delete;
};

}  // namespace dzbench
