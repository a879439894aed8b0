// The writer of the subscriber receive benchmarks: our UADP writer sending what
// connection C0 of Configuration publishes (publisher 100, writer group 1, dataset
// writer 1: a DINT, an LREAL and `extra` LREALs), SignAndEncrypt with token 1's keys
// of KeyData, each network message with the next sequence number.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "pubsub/uadp_publisher_codec.h"
#include "security/mx_tls_security.h"
#include "tests/support/must.h"

namespace psbench {

// The key data of token 1 (signing key, encrypting key, key nonce) for AES-128 or -256.
inline std::vector<uint8_t> KeyData(uint32_t aesBits) {
  std::vector<uint8_t> key(32 + aesBits / 8 + 4);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
  return key;
}

class SecuredWriter {
 public:
  static constexpr uint32_t kMask = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId |
                                    kUadpNmSequenceNumber | kUadpNmPayloadHeader;
  // send gets every network message (context, bytes, length, group, writer, flags).
  SecuredWriter(uint32_t aesBits, int extra, UadpSendFn send, void* context)
      : m_image(8 * size_t(2 + extra)), m_lastSent(m_image.size()), m_fields(size_t(2 + extra)) {
    for (size_t f = 0; f < m_fields.size(); ++f) {
      UadpField& u = m_fields[f];
      u.builtInType = f == 0 ? kUaInt32 : kUaDouble;
      u.elementSize = u.totalSize = f == 0 ? 4 : 8;
      u.image = m_image.data() + 8 * f;
      u.lastSent = m_lastSent.data() + 8 * f;
    }
    m_settings.DataSetWriterId = 1;
    m_settings.DataSetMessageContentMask = kUadpDsmSequenceNumber;
    m_entry.writer = &m_settings;
    m_entry.fields = m_fields.data();
    m_entry.fieldCount = uint32_t(m_fields.size());
    m_entry.dataSet = &m_dataSet;
    m_group.WriterGroupId = 1;
    m_group.NetworkMessageContentMask = kMask;
    m_group.SecurityMode = kUadpSecuritySignAndEncrypt;
    m_group.DataSetWriterCount = 1;
    const std::vector<uint8_t> key = KeyData(aesBits);
    DZ_MUST(m_security.Init(MxComPtr<IMxObjectServer>(), 0));
    DZ_MUST(m_security.SetPubSubKeyLengths(aesBits == 256 ? 1 : 0));
    DZ_MUST(m_security.SetSecurityKeys(SecurityKeySetCreate(0x7FFFFFFF, 1, key.data(), uint32_t(key.size())), nullptr));
    UadpPublisherConfig c;
    c.publisherId.type = kUadpPublisherIdUInt16;
    c.publisherId.number = 100;
    c.groups = &m_group;
    c.groupCount = 1;
    c.entries = &m_entry;
    c.entryCount = 1;
    c.security = &m_security;
    c.send = send;
    c.sendContext = context;
    DZ_MUST(m_codec.Prepare(c));
  }
  // Sends the next network message with value in its DINT.
  MxResult Write(int32_t value) {
    std::memcpy(m_image.data(), &value, 4);
    return m_codec.WriteUadpNetworkMessage(0, 0);
  }

 private:
  std::vector<uint8_t> m_image, m_lastSent;
  std::vector<UadpField> m_fields;
  UadpDataSetWriterSettings m_settings;
  UadpDataSetState m_dataSet;
  UadpWriterEntry m_entry;
  UadpWriterGroupSettings m_group;
  CMxTlsSecurity m_security;
  UadpPublisherCodec m_codec;
};

}  // namespace psbench
