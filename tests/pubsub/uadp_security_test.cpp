// Message security of UADP: the layout checked against the raw library, and the
// reader's and writer's handling of secured groups, tokens, key expiry and
// messages too short for their security header or signature.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstring>

#include "os/mx_os_control.h"
#include "uadp_test_support.h"
#include "tests/support/result_print.h"

namespace {

using namespace uadptest;

constexpr uint32_t kSecuredMessageMask = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                           kUadpNmPayloadHeader;
// Flags, ExtendedFlags1, PublisherId (2), GroupFlags, WriterGroupId, SequenceNumber,
// Count and one DataSetWriterId.
constexpr size_t kSecurityHeaderAt = 12;
constexpr size_t kPayloadAt = kSecurityHeaderAt + 1 + 4 + 1 + 8;

class UadpSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::now = 133862484300000000LL;
    MxOsControl::SetClock(&Clock::Read, nullptr);
  }
  void TearDown() override { MxOsControl::SetClock(nullptr, nullptr); }

  // One writer (id 11) of two fields in group 3; keys of token 1.
  void Build(Publisher& pub, uint8_t security, uint32_t aes = 128, uint32_t lifetimeMs = 60000) {
    pub.AddGroup(3, kSecuredMessageMask, security);
    Writer& w = pub.AddWriter(11, "int32,double");
    SetValue(w.fields[0], "1234");
    SetValue(w.fields[1], "0.5");
    if (security != kUadpSecurityNone) InstallKeys(pub.security, aes, 1, 1, lifetimeMs);
    ASSERT_EQ(pub.Prepare(), MX_OK);
  }
  void Build(Subscriber& sub, uint8_t security, uint32_t aes = 128, uint32_t maxSize = 1472) {
    sub.AddGroup(security);
    sub.AddReader(3, 11, "int32,double");
    if (security != kUadpSecurityNone) InstallKeys(sub.security, aes, 1, 1, 60000);
    ASSERT_EQ(sub.Prepare(maxSize), MX_OK);
  }
  static std::string Values(const Subscriber& sub) {
    return GetValue(sub.readers[0].fields[0]) + "," + GetValue(sub.readers[0].fields[1]);
  }
};

TEST_F(UadpSecurity, SignedAndEncryptedBytesMatchTheRawLibrary) {
  for (uint32_t aes : {128u, 256u}) {
    SCOPED_TRACE(aes);
    Publisher plain, secured;
    Build(plain, kUadpSecurityNone);
    Build(secured, kUadpSecuritySignAndEncrypt, aes);
    ASSERT_EQ(plain.Publish(), MX_OK);
    ASSERT_EQ(secured.Publish(), MX_OK);
    const std::vector<uint8_t>& p = plain.sent.at(0);
    std::vector<uint8_t> m = secured.sent.at(0);
    ASSERT_EQ(m.size(), p.size() + 14 + 32);
    // Header as the plain one, with the security bit in ExtendedFlags1.
    EXPECT_EQ(m[1], p[1] | 0x10);
    EXPECT_EQ(0, std::memcmp(m.data() + 2, p.data() + 2, kSecurityHeaderAt - 2));
    EXPECT_EQ(m[kSecurityHeaderAt], 0x03);  // signed and encrypted
    EXPECT_EQ(m[kSecurityHeaderAt + 1], 1);  // token id
    EXPECT_EQ(m[kSecurityHeaderAt + 5], 8);  // nonce length
    EXPECT_EQ(0, std::memcmp(m.data() + kSecurityHeaderAt + 10, "\0\0\0\0", 4));  // nonce sequence number 0

    const std::vector<uint8_t> key = KeyMaterial(aes, 1);
    uint8_t mac[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), 32, m.data(), m.size() - 32, mac);
    EXPECT_EQ(0, std::memcmp(mac, m.data() + m.size() - 32, 32));

    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key.data() + 32, aes);
    uint8_t counter[16] = {}, stream[16];
    std::memcpy(counter, key.data() + 32 + aes / 8, 4);
    std::memcpy(counter + 4, m.data() + kSecurityHeaderAt + 6, 8);
    counter[15] = 1;
    size_t off = 0;
    const size_t n = m.size() - 32 - kPayloadAt;
    std::vector<uint8_t> clear(n);
    mbedtls_aes_crypt_ctr(&ctx, n, &off, counter, stream, m.data() + kPayloadAt, clear.data());
    mbedtls_aes_free(&ctx);
    EXPECT_EQ(clear, std::vector<uint8_t>(p.begin() + kSecurityHeaderAt, p.end()));
  }
}

TEST_F(UadpSecurity, SecuredReaderTakesOnlyAuthenticMessagesOfKnownTokens) {
  Publisher plain, signedOnly, wrongToken, good;
  Build(plain, kUadpSecurityNone);
  Build(signedOnly, kUadpSecuritySign);
  Build(good, kUadpSecuritySignAndEncrypt);
  wrongToken.AddGroup(3, kSecuredMessageMask, kUadpSecuritySignAndEncrypt);
  SetValue(wrongToken.AddWriter(11, "int32,double").fields[0], "666");
  InstallKeys(wrongToken.security, 128, 9, 1, 60000);  // same keys, token 9
  ASSERT_EQ(wrongToken.Prepare(), MX_OK);
  for (Publisher* p : {&plain, &signedOnly, &wrongToken, &good}) ASSERT_EQ(p->Publish(), MX_OK);

  Subscriber sub;
  Build(sub, kUadpSecuritySignAndEncrypt);
  // A flipped payload bit fails verification before anything of the message is used.
  std::vector<uint8_t> forged = good.sent[0];
  forged[kPayloadAt + 3] ^= 0x01;
  forged[10] ^= 0x7F;  // the header's SequenceNumber
  // Each refused message several times: every one counted, each kind logged once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sub.Receive(plain.sent[0]), MX_S_NOTHING_DONE);       // unsecured
    EXPECT_EQ(sub.Receive(signedOnly.sent[0]), MX_S_NOTHING_DONE);  // signed but not encrypted
    EXPECT_EQ(sub.Receive(wrongToken.sent[0]), MX_S_NOTHING_DONE);  // unknown token
    EXPECT_EQ(sub.Receive(forged), MX_S_NOTHING_DONE);
  }
  EXPECT_EQ(sub.codec.counters.unsecuredDropped, 6u);
  EXPECT_EQ(sub.codec.counters.verificationsFailed, 6u);
  EXPECT_EQ(Values(sub), "0,0");
  EXPECT_EQ(sub.sequenceNumber, 0u);
  EXPECT_EQ(sub.readers[0].dataSet.receiveState, 0u);
  const std::vector<std::string> once = {
      "1 Message below the security mode of its readers dropped (1 dropped so far).",
      "1 Secured message with a wrong signature or an unknown security token dropped (1 dropped so far)."};
  EXPECT_EQ(sub.log, once);

  EXPECT_EQ(sub.Receive(good.sent[0]), MX_OK);
  EXPECT_EQ(Values(sub), "1234,0.5");
  EXPECT_EQ(sub.codec.counters.decryptions, 1u);
  EXPECT_EQ(sub.log, once);

  // A minute on, a repeat is logged again with its count when the count has doubled.
  Clock::now += 61 * 10000000LL;
  EXPECT_EQ(sub.Receive(forged), MX_S_NOTHING_DONE);  // 7
  EXPECT_EQ(sub.log.size(), 2u);
  EXPECT_EQ(sub.Receive(forged), MX_S_NOTHING_DONE);  // 8
  EXPECT_EQ(sub.Receive(forged), MX_S_NOTHING_DONE);  // 9
  ASSERT_EQ(sub.log.size(), 3u);
  EXPECT_EQ(sub.log.back(),
            "1 Secured message with a wrong signature or an unknown security token dropped (8 dropped so far).");
}

TEST_F(UadpSecurity, UnsecuredMessagesNeverReachASecuredReaderThroughItsIds) {
  // A plain publisher 8 names the DataSetWriterId of the secured reader of publisher 7.
  Publisher plain;
  plain.config.publisherId.number = 8;
  Build(plain, kUadpSecurityNone);
  ASSERT_EQ(plain.Publish(), MX_OK);
  Subscriber sub;
  sub.AddGroup(kUadpSecurityNone);
  sub.AddReader(3, 12, "int32,double", 8);
  sub.AddGroup(kUadpSecuritySignAndEncrypt);
  sub.AddReader(3, 11, "int32,double", 7);
  InstallKeys(sub.security, 128, 1, 1, 60000);
  ASSERT_EQ(sub.Prepare(), MX_OK);
  EXPECT_EQ(sub.Receive(plain.sent[0]), MX_OK);
  EXPECT_EQ(GetValue(sub.readers[1].fields[0]), "0");
  EXPECT_EQ(sub.log.back(), "1 No dataset reader for ID=11 configured. Dataset message skipped.");
}

TEST_F(UadpSecurity, ExpiredAndSupersededTokensAreRefused) {
  Publisher first, second;
  Build(first, kUadpSecuritySign);
  second.AddGroup(3, kSecuredMessageMask, kUadpSecuritySign);
  SetValue(second.AddWriter(11, "int32,double").fields[0], "2");
  InstallKeys(second.security, 128, 2, 2, 60000);
  ASSERT_EQ(second.Prepare(), MX_OK);
  ASSERT_EQ(first.Publish(), MX_OK);
  ASSERT_EQ(second.Publish(), MX_OK);

  // The next key set is taken when its token arrives; the old token is then refused.
  Subscriber sub;
  sub.AddGroup(kUadpSecuritySign);
  sub.AddReader(3, 11, "int32,double");
  InstallKeys(sub.security, 128, 1, 1, 1000, 2, 2);
  ASSERT_EQ(sub.Prepare(), MX_OK);
  EXPECT_EQ(sub.Receive(first.sent[0]), MX_OK);
  EXPECT_EQ(sub.Receive(second.sent[0]), MX_OK);
  EXPECT_EQ(Values(sub), "2,0");
  EXPECT_EQ(sub.Receive(first.sent[0]), MX_S_NOTHING_DONE);
  EXPECT_EQ(Values(sub), "2,0");

  // A key set whose lifetime has run out, with no next one, is refused.
  Subscriber expiring;
  expiring.AddGroup(kUadpSecuritySign);
  expiring.AddReader(3, 11, "int32,double");
  InstallKeys(expiring.security, 128, 1, 1, 1000);
  expiring.security.EnableKeyRotation();
  ASSERT_EQ(expiring.Prepare(), MX_OK);
  EXPECT_EQ(expiring.Receive(first.sent[0]), MX_OK);
  Clock::now += 1001 * 10000;
  EXPECT_EQ(expiring.Receive(first.sent[0]), MX_S_NOTHING_DONE);
  EXPECT_EQ(expiring.codec.counters.verificationsFailed, 1u);
}

TEST_F(UadpSecurity, MessagesTooShortForSecurityHeaderOrSignatureAreDroppedAndCounted) {
  Publisher pub;
  Build(pub, kUadpSecuritySignAndEncrypt);
  ASSERT_EQ(pub.Publish(), MX_OK);
  const std::vector<uint8_t>& m = pub.sent[0];
  Subscriber sub;
  Build(sub, kUadpSecuritySignAndEncrypt);
  uint32_t truncated = 0;
  for (size_t length = kSecurityHeaderAt + 1; length < kPayloadAt + 32; ++length) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> cut(m.begin(), m.begin() + static_cast<long>(length));
    EXPECT_TRUE(MxFailed(sub.Receive(cut)));
    EXPECT_EQ(sub.codec.counters.truncatedDropped, ++truncated);
  }
  EXPECT_EQ(sub.codec.counters.verifications + sub.codec.counters.verificationsFailed, 0u);
  EXPECT_EQ(Values(sub), "0,0");
  // Dozens of cut messages, one line: the first cut one, with why.
  EXPECT_EQ(sub.log, std::vector<std::string>{
                         "1 Secured message cut short of its security header dropped (1 dropped so far)."});
}

TEST_F(UadpSecurity, DecryptionNeverWritesPastTheWorkBuffer) {
  // A correctly signed message larger than the reader's message size: dropped after
  // verification, never decrypted into the smaller work buffer.
  Publisher pub;
  pub.AddGroup(3, kSecuredMessageMask, kUadpSecuritySignAndEncrypt);
  pub.AddWriter(11, "int32x40");
  InstallKeys(pub.security, 128, 1, 1, 60000);
  ASSERT_EQ(pub.Prepare(), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  ASSERT_GT(pub.sent[0].size(), 128u);
  Subscriber sub;
  sub.AddGroup(kUadpSecuritySignAndEncrypt);
  sub.AddReader(3, 11, "int32x40");
  InstallKeys(sub.security, 128, 1, 1, 60000);
  ASSERT_EQ(sub.Prepare(128), MX_OK);
  EXPECT_EQ(sub.Receive(pub.sent[0]), MX_E_DATA_INVALID);
  EXPECT_EQ(sub.codec.counters.decryptionsFailed, 1u);
  EXPECT_EQ(sub.codec.counters.decryptions, 0u);
}

TEST_F(UadpSecurity, EncryptedWithoutSignatureIsNeverDecrypted) {
  Publisher pub;
  Build(pub, kUadpSecuritySignAndEncrypt);
  ASSERT_EQ(pub.Publish(), MX_OK);
  std::vector<uint8_t> m = pub.sent[0];
  m[kSecurityHeaderAt] = 0x02;  // encrypted, not signed
  Subscriber open;  // even a reader that asks for no security
  Build(open, kUadpSecurityNone);
  EXPECT_EQ(open.Receive(m), MX_S_NOTHING_DONE);
  EXPECT_EQ(open.codec.counters.decryptions + open.codec.counters.decryptionsFailed, 0u);
}

TEST_F(UadpSecurity, WriterStopsWithoutValidKeysAndResumesWithTheNextKeySet) {
  Publisher pub;
  Build(pub, kUadpSecuritySignAndEncrypt, 256, 1000);
  pub.security.EnableKeyRotation();
  ASSERT_EQ(pub.Publish(), MX_OK);
  Clock::now += 1001 * 10000;  // current set expired, no next set
  EXPECT_EQ(pub.Publish(), MX_E_NOT_READY);
  EXPECT_EQ(pub.Publish(), MX_E_NOT_READY);
  EXPECT_EQ(pub.sent.size(), 1u);
  EXPECT_EQ(pub.codec.counters.securedSuspended, 2u);
  ASSERT_EQ(pub.log.size(), 1u);
  EXPECT_EQ(pub.log[0], "2 Writer group 3 - no valid security keys, secured messages suspended.");

  const std::vector<uint8_t> k = KeyMaterial(256, 4);
  EXPECT_EQ(
      pub.security.SetSecurityKeys(SecurityKeySetCreate(60000, 5, k.data(), static_cast<uint32_t>(k.size())), nullptr),
      MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  ASSERT_EQ(pub.sent.size(), 2u);
  EXPECT_EQ(pub.sent[1][kSecurityHeaderAt + 1], 5);  // the new token
  EXPECT_EQ(pub.log.back(), "0 Writer group 3 - security keys available, secured messages resumed.");
  Subscriber sub;
  sub.AddGroup(kUadpSecuritySignAndEncrypt);
  sub.AddReader(3, 11, "int32,double");
  InstallKeys(sub.security, 256, 5, 4, 60000);
  ASSERT_EQ(sub.Prepare(), MX_OK);
  EXPECT_EQ(sub.Receive(pub.sent[1]), MX_OK);
  EXPECT_EQ(Values(sub), "1234,0.5");
}

}  // namespace
