// Fuzz target: arbitrary datagrams through the UADP reader of a plain subscriber
// (chunking enabled) and of a signing subscriber in fixed-layout mode, and through
// the reader of discovery announcements; the same bytes as a structure field and a
// wide-string field.
#include <cstdint>
#include <cstring>

#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os.h"
#include "uadp_announcement_reader.h"
#include "pubsub/uadp_structure.h"
#include "pubsub/uadp_subscriber_codec.h"
#include "security/mx_tls_security.h"

namespace {

// Reader fields: a scalar of each common kind, arrays of one and two dimensions.
struct Fields {
  // Each field's image points into this one buffer at a running offset, so the six totalSize
  // values laid end to end must fit in its 256 bytes.
  uint8_t image[256] = {};
  UadpField fields[6];
  Fields() {
    const struct { uint8_t type; UadpConversion conv; uint32_t size, dims, d0, d1; } spec[6] = {
        {kUaInt32, UadpConversion::Copy, 4, 0, 0, 0},      {kUaDouble, UadpConversion::Copy, 8, 0, 0, 0},
        {kUaString, UadpConversion::String, 8, 0, 0, 0},   {kUaInt16, UadpConversion::Copy, 2, 1, 3, 0},
        {kUaBoolean, UadpConversion::Copy, 1, 2, 2, 2},    {kUaDateTime, UadpConversion::UnixSeconds, 4, 0, 0, 0}};
    uint32_t offset = 0;
    for (int i = 0; i < 6; ++i) {
      UadpField& f = fields[i];
      f.builtInType = spec[i].type;
      f.conversion = spec[i].conv;
      f.elementSize = spec[i].size;
      f.dimensionCount = spec[i].dims;
      f.dimensions[0] = spec[i].d0;
      f.dimensions[1] = spec[i].d1;
      // The capacity times elementSize gives the bytes the field owns; adding it to offset keeps
      // the next field from overlapping this one.
      f.totalSize = UadpFieldCapacity(f) * f.elementSize;
      f.image = image + offset;
      offset += f.totalSize;
    }
  }
};

// One subscriber with its own security and codec. The entries hold pointers to this object's
// readers, fields and dataSets, so a Side must stay where it was built and must not be copied or
// moved.
struct Side {
  Fields fields[2];
  UadpDataSetReaderSettings readers[2];
  UadpDataSetState dataSets[2];
  UadpReaderEntry entries[2];
  UadpReaderGroupSettings group;
  CMxTlsSecurity security;
  UadpSubscriberCodec codec;

  // securityMode goes to the group, and fixed sets both HasUadpSettings on each reader and
  // fixedLayout in the codec's config.
  Side(uint8_t securityMode, bool fixed) {
    MxIgnore(security.Init(MxComPtr<IMxObjectServer>(), 0), "fuzzing: every result is an outcome to explore");
    // Keys are set only for a mode other than None. The key bytes are fixed (1 to 52), so the same
    // input takes the same path through signature checking on every run.
    if (securityMode != kUadpSecurityNone) {
      MxIgnore(security.SetPubSubKeyLengths(0), "fuzzing: every result is an outcome to explore");
      uint8_t key[52];
      for (int i = 0; i < 52; ++i) key[i] = static_cast<uint8_t>(i + 1);
      MxIgnore(security.SetSecurityKeys(SecurityKeySetCreate(3600000, 1, key, sizeof key), nullptr),
               "fuzzing: every result is an outcome to explore");
    }
    group.SecurityMode = securityMode;
    group.MaxNetworkMessageSize = 8000;
    group.DataSetReaderCount = 2;
    // Both readers expect publisher 7 and writer group 3. They differ in DataSetWriterId (11 and
    // 12) and in DataSetOffset: 16 + 40 * i gives 16 for the first and 56 for the second.
    for (int i = 0; i < 2; ++i) {
      UadpDataSetReaderSettings& r = readers[i];
      r.Name = i == 0 ? "a" : "b";
      r.PublisherId.type = kUadpPublisherIdUInt16;
      r.PublisherId.number = 7;
      r.WriterGroupId = 3;
      r.DataSetWriterId = static_cast<uint16_t>(11 + i);
      r.MessageReceiveTimeout = 100;
      r.HasUadpSettings = fixed;
      r.DataSetOffset = static_cast<uint16_t>(16 + 40 * i);
      entries[i].reader = &r;
      entries[i].fields = fields[i].fields;
      entries[i].fieldCount = 6;
      entries[i].dataSet = &dataSets[i];
    }
    UadpSubscriberConfig config;
    config.ownPublisherId.type = kUadpPublisherIdByte;
    config.ownPublisherId.number = 7;
    config.maxMessageSize = 1472;
    config.groups = &group;
    config.groupCount = 1;
    config.entries = entries;
    config.entryCount = 2;
    config.security = &security;
    config.fixedLayout = fixed;
    MxIgnore(codec.Prepare(config), "fuzzing: every result is an outcome to explore");
  }
};

// A structure of a bit, an Int16 array of two, a nested {Int32, String(7)} and a
// wide text of three characters (24 bytes), as its member program.
struct StructField {
  // steps[2] has children = 2, so the two steps after it (the Int32 and the String) are its
  // members. The remaining step, the wide text at offset 16 with 8 bytes, ends the 24-byte
  // element.
  UadpMemberStep steps[6];
  uint8_t typeId[4] = {0x01, 0x02, 0x89, 0x13};  // ns=2;i=5001
  UadpStructure structure;
  UadpField field;
  UadpField wide;
  // The array field is 2 elements of 24 bytes, so image and work each hold exactly totalSize, 48
  // bytes.
  uint8_t image[2 * 24] = {};
  uint8_t work[2 * 24] = {};
  // Sized to the wide field's elementSize and totalSize of 8.
  uint8_t wideImage[8] = {};
  uint8_t wideWork[8] = {};
  StructField() {
    steps[0].builtInType = kUaBoolean;
    steps[0].bit = 1;
    steps[0].offset = 3;
    steps[0].elementSize = 1;
    steps[1].builtInType = kUaInt16;
    steps[1].array = 1;
    steps[1].offset = 2;
    steps[1].elementSize = 2;
    steps[1].count = 2;
    steps[2].conversion = UadpConversion::Structure;
    steps[2].builtInType = kUaExtensionObject;
    steps[2].offset = 8;
    steps[2].elementSize = 8;
    steps[2].children = 2;
    steps[3].builtInType = kUaInt32;
    steps[3].elementSize = 4;
    steps[4].conversion = UadpConversion::String;
    steps[4].builtInType = kUaString;
    steps[4].offset = 4;
    steps[4].elementSize = 4;
    steps[5].conversion = UadpConversion::WideString;
    steps[5].builtInType = kUaString;
    steps[5].offset = 16;
    steps[5].elementSize = 8;
    structure.steps = steps;
    structure.stepCount = 6;
    structure.typeId = typeId;
    structure.typeIdLength = 4;
    structure.numericTypeId = true;
    structure.typeNamespace = 2;
    structure.typeNumeric = 5001;
    field.builtInType = kUaExtensionObject;
    field.conversion = UadpConversion::Structure;
    field.structure = &structure;
    field.dimensionCount = 1;
    field.dimensions[0] = 2;
    field.elementSize = 24;
    field.totalSize = 48;
    field.image = image;
    wide.builtInType = kUaString;
    wide.conversion = UadpConversion::WideString;
    wide.elementSize = 8;
    wide.totalSize = 8;
    wide.image = wideImage;
  }
  // Each pass builds fresh cursors, so both fields read from the datagram's first byte, first with
  // raw false and then with raw true. The work buffers are reused from pass to pass and from input
  // to input.
  void Decode(const uint8_t* data, uint32_t size) {
    for (bool raw : {false, true}) {
      UadpReadCursor in(data, size);
      MxIgnore(DecodeField(field, in, raw, work), "fuzzing: every result is an outcome to explore");
      UadpReadCursor text(data, size);
      MxIgnore(DecodeField(wide, text, raw, wideWork), "fuzzing: every result is an outcome to explore");
    }
  }
};

}  // namespace

// The statics are built once per process, so codec state left by one input is still there for the
// next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 16) return 0;
  static Side plain(kUadpSecurityNone, false);
  static Side secured(kUadpSecuritySign, true);
  // An exact-size copy, so that any read past the datagram is caught.
  uint8_t* copy = static_cast<uint8_t*>(MxMemAllocate(size != 0 ? size : 1, nullptr, 0));
  if (copy == nullptr) return 0;
  if (size != 0) std::memcpy(copy, data, size);
  // Both codecs read the same copy, the plain one first and then the signing one in fixed-layout
  // mode.
  MxIgnore(plain.codec.ProcessNetworkMessage(copy, static_cast<uint32_t>(size)),
           "fuzzing: every result is an outcome to explore");
  MxIgnore(secured.codec.ProcessNetworkMessage(copy, static_cast<uint32_t>(size)),
           "fuzzing: every result is an outcome to explore");
  // Only the plain codec is cycled. It uses the real system time, so the same input can take a
  // different path on another run.
  int64_t now = 0;
  OsQuerySystemTime(&now);
  plain.codec.Cycle(now);
  // The announcement outputs are fresh locals for each input, so nothing decoded from an earlier
  // datagram remains in them.
  UadpAnnouncement announcement;
  DataSetMetaDataType metaData;
  OpcUaArray<PubSubConnectionDataType> connections;
  MxIgnore(ReadUadpAnnouncement(copy, static_cast<uint32_t>(size), &announcement, &metaData, &connections),
           "fuzzing: every result is an outcome to explore");
  static StructField structure;
  structure.Decode(copy, static_cast<uint32_t>(size));
  // The copy is freed only after every reader has used it.
  MxMemFree(copy);
  return 0;
}
