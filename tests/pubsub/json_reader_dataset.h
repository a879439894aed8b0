// A dataset of one field of every process data type with a JSON form, arrays and
// structures (a nested structure with a member array, a bit member and a string;
// an array of structures), its source image with values that survive a round trip
// exactly, and the writer inputs and reader target over it. Shared by the reception
// tests, the MQTT test, the fuzz target and the benchmark.
#pragma once
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../support/fake_type_lookup.h"
#include "../support/lnk_type_entry.h"
#include "../support/table.h"
#include "opcua/types/opcua_types.h"
#include "pubsub/json_message_data.h"
#include "pubsub/json_message_reader.h"
#include "tests/support/must.h"
#include "tests/support/variant_builders.h"

// Entries are written as designated initializers of their spec.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace dztest {

inline const MxGuid kReaderClassId{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
inline const MxGuid kReaderMessageId{0x32235546, 0x05D9, 0x4FD7, {0x97, 0xDF, 0xEA, 0x3F, 0xF3, 0x40, 0x85, 0x74}};
constexpr int64_t kReaderNow = 133537247991234567;  // 2024-02-29T23:59:59.1234567Z

class JsonReaderDataset {
 public:
  // withStructures: also the structure fields (they need the type lookup).
  explicit JsonReaderDataset(bool withStructures = true) {
    m_types.Add("ST_Pos",
                BuildLnkEntry({.name = "ST_Pos", .size = 8, .typeId = 65,
                               .subItems = {LnkMember("x", "INT", 2, 0, 2), LnkMember("y", "REAL", 4, 4, 4)}}),
                5001, 2);
    m_types.Add("ST_Outer",
                BuildLnkEntry({.name = "ST_Outer", .size = 32, .typeId = 65,
                               .subItems = {LnkMember("a", "DINT", 3, 0, 4), LnkMember("inner", "ST_Pos", 65, 4, 8),
                                            LnkMember("arr", "ARRAY [1..3] OF INT", 2, 12, 6, std::nullopt, {{1, 3}}),
                                            LnkMember("b3", "BOOL", 33, 8 * 18 + 3, 1, LnkGuid::Bit),
                                            LnkMember("s", "STRING(3)", 30, 20, 4),
                                            LnkMember("u", "ULINT", 21, 24, 8)}}),
                5002, 2);
    Scalar("i16", 2, 2, 4, {}, "fe ff");
    Scalar("i32", 3, 4, 6, {}, "00 00 00 80");
    Scalar("r32", 4, 4, 10, {}, "00 00 30 40");
    Scalar("r64", 5, 8, 11, {}, "9a 99 99 99 99 99 b9 3f");
    Scalar("r64b", 32, 8, 11, {}, "00 00 00 00 00 00 f0 ff");
    Scalar("i8", 16, 1, 2, {}, "80");
    Scalar("u8", 17, 1, 3, {}, "ff");
    Scalar("u16", 18, 2, 5, {}, "ff ff");
    Scalar("u32", 19, 4, 7, {}, "fe ff ff ff");
    Scalar("t1970", 19, 4, 13, LnkGuid::UnixTime, "7f 1a e1 65");
    Scalar("t1601", 19, 4, 13, LnkGuid::Time1601, "80 33 e1 01");
    Scalar("date", 19, 4, 13, LnkGuid::UnixDate, "00 00 00 00");
    Scalar("tod", 19, 4, 13, LnkGuid::UnixTimeOfDay, "01 00 00 00");
    Scalar("u32text", 19, 4, 8, LnkGuid::UDIntText, "ff ff ff ff");
    Scalar("i64", 20, 8, 8, {}, "00 00 00 00 00 00 00 80");
    Scalar("u64", 21, 8, 9, {}, "ff ff ff ff ff ff ff ff");
    Scalar("s", 30, 12, 12, {}, "4d c3 bc 6c 6c 65 72 22 5c 0a 00 00");  // Müller"\ and a new line
    Scalar("w", 31, 12, 12, {}, "41 00 3d d8 00 de 21 00 00 00 00 00");  // A😀!
    Scalar("sw", 30, 12, 12, LnkGuid::WideChars, "e9 00 74 00 e9 00 00 00 00 00 00 00");
    Scalar("bb", 33, 1, 1, LnkGuid::ByteBool, "01");
    Bit("bit", 5);
    Scalar("g", 65, 16, 14, LnkGuid::Guid, "04 03 02 01 06 05 08 07 09 0a 0b 0c 0d 0e 0f 10");
    Array("arr", 2, 2, 4, 3, "01 00 fe ff 00 80");
    Array("rarr", 4, 4, 10, 2, "00 00 c0 7f 00 00 80 ff");  // NaN, -Infinity
    Array("sarr", 30, 6, 12, 2, "61 62 00 00 00 00 78 79 7a 00 00 00");
    if (withStructures) {
      Struct("pos", "ST_Pos", 8, 0, "fe ff 00 00 00 00 30 40");
      Struct("outer", "ST_Outer", 32, 0,
             "07 00 00 00 01 00 00 00 00 00 c0 3f 01 00 02 00 03 00 08 00 68 69 00 00 ff ff ff ff ff ff ff ff");
      Struct("parr", "ST_Pos", 8, 2, "01 00 00 00 00 00 00 3f 02 00 00 00 00 00 c0 3f");
    }
    image.resize(m_size);
    for (size_t i = 0; i < m_values.size(); ++i)
      std::memcpy(image.data() + fields[i].offset, m_values[i].data(), m_values[i].size());
    for (size_t i = 0; i < fields.size(); ++i) fields[i].name = m_names[i].c_str();
    dztest::SetUInt16(publisherId, 7);

    message.contentMask = 0x0D;
    message.dataSetWriterId = 7;
    message.writerGroupName = "group";
    message.dataSetWriterName = "writer";
    message.sequenceNumber = 5;
    message.majorVersion = 3;
    message.minorVersion = 4;
    message.fields = fields.data();
    message.fieldCount = static_cast<uint32_t>(fields.size());
    message.image = image.data();
    message.imageSize = static_cast<uint32_t>(image.size());
    network.contentMask = 0x03;
    network.messageId = kReaderMessageId;
    network.publisherId = &publisherId;
    network.dataSetClassId = kReaderClassId;
    network.now = kReaderNow;
    network.messages = &message;
    network.messageCount = 1;
  }

  // A reader target over the fields, with the writer's masks, into the given image.
  JsonReaderTarget Target(std::vector<uint8_t>* into) const {
    JsonReaderTarget t;
    t.name = "ds";
    t.dataSetWriterId = message.dataSetWriterId;
    t.publisherId = &publisherId;
    t.dataSetClassId = kReaderClassId;
    t.majorVersion = message.majorVersion;
    t.minorVersion = message.minorVersion;
    t.networkContentMask = network.contentMask;
    t.dataSetContentMask = message.contentMask;
    t.fieldContentMask = message.fieldContentMask;
    t.fields = fields.data();
    t.fieldCount = static_cast<uint32_t>(fields.size());
    into->assign(image.size(), 0);
    t.image = into->data();
    t.imageSize = static_cast<uint32_t>(into->size());
    return t;
  }

  FakeTypeLookup m_types;  // before the descriptors that hold it
  std::vector<JsonMessageField> fields;
  std::vector<uint8_t> image;
  OpcUaVariant publisherId;
  JsonDataSetMessage message;
  JsonNetworkMessage network;

 private:
  OpcUaFieldTypeDesc& Add(const std::string& name, uint32_t size, uint8_t builtIn, const std::string& hex) {
    m_descs.push_back(std::make_unique<OpcUaFieldTypeDesc>());
    m_names.push_back(name);
    m_values.push_back(Hex(hex));
    fields.push_back(JsonMessageField{nullptr, m_descs.back().get(), m_size, builtIn});
    m_size += size;
    OpcUaFieldTypeDesc& d = *m_descs.back();
    d.elementSize = d.copySize = d.totalSize = size;
    return d;
  }
  void Scalar(const std::string& name, uint32_t typeId, uint32_t size, uint8_t builtIn, MxGuid guid,
              const std::string& hex) {
    OpcUaFieldTypeDesc& d = Add(name, size, builtIn, hex);
    d.typeGuid = guid;
    m_entries.push_back(BuildLnkEntry({.name = name, .size = size, .typeId = typeId}));
    DZ_MUST(LnkTypeToTypeDesc(nullptr, &d, m_entries.back().data(), uint32_t(m_entries.back().size()), 0, nullptr));
  }
  void Bit(const std::string& name, uint32_t position) {
    OpcUaFieldTypeDesc& d = Add(name, 1, 1, position == 5 ? "20" : "01");
    d.typeGuid = LnkGuid::Bit;
    m_entries.push_back(BuildLnkEntry({.name = name, .size = 1, .offset = position, .typeId = 33}));
    DZ_MUST(LnkTypeToTypeDesc(nullptr, &d, m_entries.back().data(), uint32_t(m_entries.back().size()), 0, nullptr));
  }
  void Array(const std::string& name, uint32_t typeId, uint32_t elementSize, uint8_t builtIn, uint32_t count,
             const std::string& hex) {
    OpcUaFieldTypeDesc& d = Add(name, elementSize * count, builtIn, hex);
    d.elementSize = elementSize;
    d.copySize = d.totalSize = elementSize * count;
    m_entries.push_back(BuildLnkEntry({.name = name, .size = elementSize, .typeId = typeId}));
    const uint32_t pairs[] = {0, count};
    DZ_MUST(LnkTypeToTypeDesc(nullptr, &d, m_entries.back().data(), uint32_t(m_entries.back().size()), 1, pairs));
  }
  void Struct(const std::string& name, const char* type, uint32_t size, uint32_t count, const std::string& hex) {
    OpcUaFieldTypeDesc& d = Add(name, size * (count == 0 ? 1 : count), 22, hex);
    d.elementSize = size;
    LnkTypeInfo info;
    DZ_MUST(m_types.FindType(type, &info));
    const uint32_t pairs[] = {0, count};
    DZ_MUST(LnkTypeToTypeDesc(&m_types, &d, info.entry, info.entryLength, count == 0 ? 0 : 1, pairs));
    d.types = &m_types;
  }

  std::vector<std::unique_ptr<OpcUaFieldTypeDesc>> m_descs;
  std::vector<std::string> m_names;
  std::vector<std::vector<uint8_t>> m_values;
  std::vector<std::vector<uint8_t>> m_entries;
  uint32_t m_size = 0;
};

}  // namespace dztest
