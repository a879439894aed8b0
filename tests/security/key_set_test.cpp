// Policies, key sets and their hand-over, and the PubSub message security against
// bytes computed with an independent implementation (data/make_pubsub_kat.py).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "security/mx_tls_security.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

using dztest::Hex;

SecurityKeySet* MakeSet(uint32_t token, uint32_t length, uint32_t lifetimeMs = 60000, uint8_t fill = 0) {
  std::vector<uint8_t> key(length);
  for (uint32_t i = 0; i < length; ++i) key[i] = static_cast<uint8_t>(fill + i);
  return SecurityKeySetCreate(lifetimeMs, token, key.data(), length);
}

struct Clock {
  static int64_t now;
  static int64_t Read(void*) { return now; }
};
int64_t Clock::now = 133862484300000000LL;

class KeySets : public ::testing::Test {
 protected:
  void SetUp() override {
    m_liveBefore = MxOsControl::LiveBlocks();
    MxOsControl::SetClock(&Clock::Read, nullptr);
    ASSERT_EQ(m_sec.Init(MxComPtr<IMxObjectServer>(), 0), MX_OK);
    ASSERT_EQ(m_sec.SetPubSubKeyLengths(0), MX_OK);
  }
  void TearDown() override {
    MxOsControl::SetClock(nullptr, nullptr);
    m_sec.FreeContexts();
    // Every key record handed in has been freed exactly once.
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_liveBefore);
  }
  MxResult Sign(uint8_t* mac) {
    static const uint8_t data[5] = {1, 2, 3, 4, 5};
    return m_sec.SymmetricSign(data, sizeof data, mac);
  }
  int64_t m_liveBefore = 0;
  CMxTlsSecurity m_sec;
};

TEST(SecurityPolicies, NumbersAndModesSetUrisAndKeyLengths) {
  for (const auto& row : dztest::LoadTable(DZ_TEST_DATA "/policies.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    CMxTlsSecurity sec;
    const uint32_t number = static_cast<uint32_t>(dztest::Int(row[1]));
    const MxResult r = row[0] == "policy" ? sec.SetSecurityPolicy(number) : sec.SetPubSubKeyLengths(number);
    EXPECT_EQ(r, MxResult::FromWord(uint32_t(dztest::Int(row[2]))));
    const char* uri = nullptr;
    uint32_t uriLength = 99;
    ASSERT_EQ(sec.GetPolicyUri(&uri, &uriLength), MX_OK);
    EXPECT_EQ(std::string(uri, uriLength), row[3]);
    // The key lengths show in what SetSecurityKeys takes: exactly their sum, not one
    // byte less or more.
    const uint32_t sum = static_cast<uint32_t>(dztest::Int(row[4]) + dztest::Int(row[5]) + dztest::Int(row[6]));
    if (sum > 0) {
      EXPECT_EQ(sec.SetSecurityKeys(MakeSet(1, sum - 1), nullptr), MX_E_SIZE);
    }
    EXPECT_EQ(sec.SetSecurityKeys(MakeSet(1, sum + 1), nullptr), MX_E_SIZE);
    EXPECT_EQ(sec.SetSecurityKeys(MakeSet(1, sum), MakeSet(2, sum + 1)), MX_E_SIZE);
    EXPECT_EQ(sec.KeySetState(), kKeySetNone);
    EXPECT_EQ(sec.SetSecurityKeys(MakeSet(1, sum), MakeSet(2, sum)), MX_OK);
    EXPECT_EQ(sec.KeySetState(), kKeySetInstalled);
    EXPECT_EQ(sec.GetSignatureLength(), 32u);
    EXPECT_EQ(sec.GetMessageNonceLength(), 8u);
    if (sum > 0) {
      EXPECT_EQ(sec.GetEncryptingKey() - sec.GetSigningKey(), dztest::Int(row[4]));
      EXPECT_EQ(sec.GetKeyNonce() - sec.GetSigningKey(), dztest::Int(row[4]) + dztest::Int(row[5]));
    }
  }
}

TEST_F(KeySets, MissingCurrentSetIsRefusedAndTheNextSetNotLeaked) {
  EXPECT_EQ(m_sec.SetSecurityKeys(nullptr, MakeSet(2, 52)), MX_E_INVALID_PARAM);
  EXPECT_EQ(m_sec.SetSecurityKeys(nullptr, nullptr), MX_E_INVALID_PARAM);
  EXPECT_FALSE(m_sec.IsActive());
}

TEST_F(KeySets, OperationsWithoutActiveKeysFail) {
  uint8_t mac[32], nonce[8] = {}, buf[4] = {};
  EXPECT_EQ(Sign(mac), MX_E_NOT_READY);
  EXPECT_EQ(m_sec.SymmetricVerify(buf, 4, mac, 1), SignatureCheck::NotChecked);
  EXPECT_EQ(m_sec.EncryptMessage(buf, buf, 4, nonce), MX_E_NOT_READY);
  EXPECT_EQ(m_sec.DecryptMessage(buf, buf, 4, nonce, 1), MX_E_NOT_READY);
  EXPECT_EQ(m_sec.SelectToken(1), MX_E_NOT_FOUND);
}

TEST_F(KeySets, VerifyReportsMismatchAsOneAndUnknownTokenAsFailure) {
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(7, 52), nullptr), MX_OK);
  const uint8_t data[3] = {9, 8, 7};
  uint8_t mac[32];
  ASSERT_EQ(m_sec.SymmetricSign(data, 3, mac), MX_OK);
  EXPECT_EQ(m_sec.SymmetricVerify(data, 3, mac, 7), SignatureCheck::Authentic);
  for (int i : {0, 31}) {
    uint8_t bad[32];
    std::memcpy(bad, mac, 32);
    bad[i] ^= 1;
    EXPECT_EQ(m_sec.SymmetricVerify(data, 3, bad, 7), SignatureCheck::Mismatch) << i;
  }
  EXPECT_EQ(m_sec.SymmetricVerify(data, 3, mac, 8), SignatureCheck::NotChecked);
  EXPECT_EQ(m_sec.GetCurrentTokenId(), 7u);
}

TEST_F(KeySets, CounterBlockIsKeyNonceMessageNonceAndCounterOne) {
  // With AES-CTR the first key-stream block is AES(counter block): encrypting zeros
  // and decrypting that block with the raw cipher gives the counter block back.
  std::vector<uint8_t> key(52, 0);
  for (int i = 0; i < 16; ++i) key[32 + i] = static_cast<uint8_t>(0xA0 + i);
  const uint8_t keyNonce[4] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(&key[48], keyNonce, 4);
  ASSERT_EQ(m_sec.SetSecurityKeys(SecurityKeySetCreate(1000, 5, key.data(), 52), nullptr), MX_OK);
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t zeros[32] = {}, stream[32];
  ASSERT_EQ(m_sec.EncryptMessage(zeros, stream, 32, nonce), MX_OK);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  ASSERT_EQ(mbedtls_aes_setkey_dec(&aes, &key[32], 128), 0);
  uint8_t block[16];
  ASSERT_EQ(mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, stream, block), 0);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 16),
            Hex("11 22 33 44 01 02 03 04 05 06 07 08 00 00 00 01"));
  ASSERT_EQ(mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, stream + 16, block), 0);
  EXPECT_EQ(block[15], 2);  // the big-endian block counter counts on
  mbedtls_aes_free(&aes);
}

TEST_F(KeySets, SameTokenKeepsStateNewTokenActivatesNewKeys) {
  uint8_t mac1[32], mac2[32], mac3[32];
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(1, 52, 60000, 0), nullptr), MX_OK);
  ASSERT_EQ(Sign(mac1), MX_OK);
  EXPECT_EQ(m_sec.KeySetState(), kKeySetActive);
  // Re-installing token 1 (a new record with the same keys) keeps the state.
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(1, 52, 60000, 0), nullptr), MX_OK);
  EXPECT_EQ(m_sec.KeySetState(), kKeySetActive);
  ASSERT_EQ(Sign(mac2), MX_OK);
  EXPECT_EQ(std::memcmp(mac1, mac2, 32), 0);
  // Passing the held record again frees nothing.
  ASSERT_EQ(m_sec.SetSecurityKeys(const_cast<SecurityKeySet*>(m_sec.CurrentKeySet()), nullptr), MX_OK);
  // A new token goes back to installed and the next operation uses its keys.
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(2, 52, 60000, 100), nullptr), MX_OK);
  EXPECT_EQ(m_sec.KeySetState(), kKeySetInstalled);
  ASSERT_EQ(Sign(mac3), MX_OK);
  EXPECT_EQ(m_sec.GetCurrentTokenId(), 2u);
  EXPECT_NE(std::memcmp(mac1, mac3, 32), 0);
}

TEST_F(KeySets, LifetimeZeroWithRotationExpiresAfterFirstUse) {
  m_sec.EnableKeyRotation();
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(3, 52, 0), nullptr), MX_OK);
  uint8_t mac[32];
  EXPECT_EQ(Sign(mac), MX_OK);
  EXPECT_EQ(Sign(mac), MX_E_NOT_READY);
  EXPECT_EQ(m_sec.KeySetState(), kKeySetExpired);
  EXPECT_FALSE(m_sec.IsActive());
  // A new token revives the provider.
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(4, 52, 0), nullptr), MX_OK);
  EXPECT_EQ(Sign(mac), MX_OK);
}

TEST_F(KeySets, LifetimeWithoutRotationNeverExpires) {
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(3, 52, 0), nullptr), MX_OK);
  uint8_t mac[32];
  EXPECT_EQ(Sign(mac), MX_OK);
  EXPECT_EQ(Sign(mac), MX_OK);
}

// The signature that a key set of the given fill gives, computed on a provider of
// its own.
std::vector<uint8_t> MacWith(uint8_t fill) {
  CMxTlsSecurity sec;
  EXPECT_EQ(sec.Init(MxComPtr<IMxObjectServer>(), 0), MX_OK);
  EXPECT_EQ(sec.SetPubSubKeyLengths(0), MX_OK);
  EXPECT_EQ(sec.SetSecurityKeys(MakeSet(99, 52, 60000, fill), nullptr), MX_OK);
  static const uint8_t data[5] = {1, 2, 3, 4, 5};
  std::vector<uint8_t> mac(32);
  EXPECT_EQ(sec.SymmetricSign(data, 5, mac.data()), MX_OK);
  return mac;
}

TEST_F(KeySets, RotationHandsOverToTheNextSetsKeys) {
  const std::vector<uint8_t> macA = MacWith(0), macB = MacWith(100);
  m_sec.EnableKeyRotation();
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(10, 52, 10, 0), MakeSet(11, 52, 10, 100)), MX_OK);
  std::vector<uint8_t> mac(32);
  ASSERT_EQ(Sign(mac.data()), MX_OK);
  EXPECT_EQ(mac, macA);
  EXPECT_EQ(m_sec.GetCurrentTokenId(), 10u);
  // 10 ms are not yet over; one tick later they are.
  Clock::now += 100000;
  ASSERT_EQ(Sign(mac.data()), MX_OK);
  EXPECT_EQ(m_sec.GetCurrentTokenId(), 10u);
  Clock::now += 1;
  ASSERT_EQ(Sign(mac.data()), MX_OK);
  EXPECT_EQ(m_sec.GetCurrentTokenId(), 11u);
  EXPECT_EQ(mac, macB);  // the next set's keys, not the old ones under the new id
  EXPECT_EQ(m_sec.NextKeySet(), nullptr);
  EXPECT_EQ(m_sec.CurrentKeySet()->tokenId, 11u);
  // Its own lifetime runs out with no successor: expired.
  Clock::now += 100001;
  EXPECT_EQ(Sign(mac.data()), MX_E_NOT_READY);
}

TEST_F(KeySets, TokenOfTheNextSetSelectsItWithoutRotation) {
  const std::vector<uint8_t> macB = MacWith(100);
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(20, 52, 60000, 0), MakeSet(21, 52, 60000, 100)), MX_OK);
  static const uint8_t data[5] = {1, 2, 3, 4, 5};
  // Token 21 is the next set: verification activates it, with its keys.
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macB.data(), 21), SignatureCheck::Authentic);
  EXPECT_EQ(m_sec.GetCurrentTokenId(), 21u);
  EXPECT_EQ(m_sec.CurrentKeySet()->tokenId, 21u);
  EXPECT_EQ(m_sec.NextKeySet(), nullptr);  // never both current and next
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macB.data(), 20), SignatureCheck::NotChecked);
  // A decryption under the same token needs no further switch.
  uint8_t nonce[8] = {}, buf[5];
  EXPECT_EQ(m_sec.DecryptMessage(data, buf, 5, nonce, 21), MX_OK);
}

TEST_F(KeySets, AReceiverKeepsThePreviousTokenForABoundedTimeAndSignsWithTheCurrent) {
  const std::vector<uint8_t> macA = MacWith(0), macB = MacWith(100);
  static const uint8_t data[5] = {1, 2, 3, 4, 5};
  m_sec.KeepPastKeys(true);
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(20, 52, 60000, 0), MakeSet(21, 52, 60000, 100)), MX_OK);
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macA.data(), 20), SignatureCheck::Authentic);
  // Token 21 arrives: token 20 is still taken, interleaved, with its own keys.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macB.data(), 21), SignatureCheck::Authentic);
    EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macA.data(), 20), SignatureCheck::Authentic);
    EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macA.data(), 21), SignatureCheck::Mismatch);  // keys of 21 do not make 20's signature
  }
  ASSERT_TRUE(m_sec.IsPastToken(20));
  EXPECT_EQ(m_sec.CurrentKeySet()->tokenId, 21u);
  // Signing uses the current set even right after a message of the previous token.
  uint8_t mac[32];
  ASSERT_EQ(Sign(mac), MX_OK);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), macB);
  // After the hold the previous token is refused and its keys are gone.
  Clock::now += int64_t(CMxTlsSecurity::kPastKeysHeldMs + 1) * 10000;
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macA.data(), 20), SignatureCheck::NotChecked);
  EXPECT_EQ(m_sec.PastKeySetCount(), 0u);
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macB.data(), 21), SignatureCheck::Authentic);
}

// New keys can reach a receiver before its publisher switches to them: the replaced
// token is taken (verified and decrypted) from the moment it is retired, for its hold
// counted from then, and it is the previous token, unlike the new current and next ones.
TEST_F(KeySets, KeysInstalledAheadOfThePublishersSwitchKeepTheReplacedTokenForItsHold) {
  const std::vector<uint8_t> macA = MacWith(0), macB = MacWith(100);
  static const uint8_t data[5] = {1, 2, 3, 4, 5};
  uint8_t nonce[8] = {7}, buf[5];
  m_sec.KeepPastKeys(true);
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(20, 52, 60000, 0), nullptr), MX_OK);
  ASSERT_EQ(m_sec.SymmetricVerify(data, 5, macA.data(), 20), SignatureCheck::Authentic);
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(21, 52, 60000, 100), MakeSet(22, 52, 60000, 50)), MX_OK);
  ASSERT_EQ(m_sec.KeySetState(), kKeySetInstalled);
  EXPECT_TRUE(m_sec.IsPastToken(20));
  EXPECT_FALSE(m_sec.IsPastToken(21));
  EXPECT_FALSE(m_sec.IsPastToken(22));
  // The publisher still sends token 20.
  Clock::now += 6000 * 10000LL;
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macA.data(), 20), SignatureCheck::Authentic);
  EXPECT_EQ(m_sec.DecryptMessage(data, buf, 5, nonce, 20), MX_OK);
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macB.data(), 20), SignatureCheck::Mismatch);
  // It switches; its late messages of token 20 are taken until the hold since the
  // retirement ends, not the hold since the switch.
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macB.data(), 21), SignatureCheck::Authentic);
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macA.data(), 20), SignatureCheck::Authentic);
  Clock::now += int64_t(CMxTlsSecurity::kPastKeysHeldMs - 6000 + 1) * 10000;
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macA.data(), 20), SignatureCheck::NotChecked);
  EXPECT_FALSE(m_sec.IsPastToken(20));
  EXPECT_EQ(m_sec.SymmetricVerify(data, 5, macB.data(), 21), SignatureCheck::Authentic);
}

// Every set that newer keys replace is kept for its own hold, counted from its own
// replacement, and verifies only its own token's messages; past the limit the oldest is
// forgotten first, except the set of the token its publisher sends (a message that
// verifies but is refused as a replay does not make it so). A forgotten token is told
// from one never held.
TEST_F(KeySets, EachReplacedSetIsKeptForItsOwnHoldUpToTheLimit) {
  static const uint8_t data[5] = {1, 2, 3, 4, 5};
  auto mac = [](uint32_t token) { return MacWith(uint8_t(token * 10)); };
  auto install = [&](uint32_t token) {
    return m_sec.SetSecurityKeys(MakeSet(token, 52, 60000, uint8_t(token * 10)), nullptr);
  };
  auto verify = [&](uint32_t token, uint32_t keysOf) { return m_sec.SymmetricVerify(data, 5, mac(keysOf).data(), token); };
  // The token the publisher sends, as its receiver's replay records tell it.
  struct PublisherToken final : IMxTokensInUse {
    bool heard = false;
    uint32_t token = 0;
    bool TokenInUse(uint32_t t) const override { return heard && t == token; }
  } publisher;
  m_sec.SetTokensInUse(&publisher);
  // A genuine message: verified, then taken once the replay window let it through.
  auto take = [&](uint32_t token) {
    const SignatureCheck r = verify(token, token);
    if (r == SignatureCheck::Authentic) {
      publisher.heard = true;
      publisher.token = token;
    }
    return r;
  };
  constexpr int64_t kSecond = 10000000;
  m_sec.KeepPastKeys(true);
  m_sec.SetPastKeyLimit(3);
  ASSERT_EQ(install(20), MX_OK);
  ASSERT_EQ(take(20), SignatureCheck::Authentic);
  const int64_t t0 = Clock::now;
  ASSERT_EQ(install(21), MX_OK);  // 20 replaced at t0
  Clock::now = t0 + 4 * kSecond;
  ASSERT_EQ(install(22), MX_OK);  // 21 at t0 + 4 s
  Clock::now = t0 + 5 * kSecond;
  ASSERT_EQ(install(23), MX_OK);  // 22 at t0 + 5 s
  EXPECT_EQ(m_sec.PastKeySetCount(), 3u);
  for (uint32_t t : {20u, 21u, 22u, 23u}) {
    EXPECT_EQ(verify(t, t), SignatureCheck::Authentic) << t;
    EXPECT_EQ(verify(t, t == 23 ? 20 : t + 1), SignatureCheck::Mismatch) << t << ": another token's keys";
  }
  EXPECT_FALSE(m_sec.IsForgottenToken(20));
  struct Step {
    int64_t at;         // after t0
    uint32_t refused;   // the token whose hold is over
    uint32_t stillTaken;
  } steps[] = {{10 * kSecond + 1, 20, 21}, {14 * kSecond + 1, 21, 22}, {15 * kSecond + 1, 22, 23}};
  for (const Step& s : steps) {
    Clock::now = t0 + s.at;
    EXPECT_EQ(verify(s.refused, s.refused), SignatureCheck::NotChecked) << s.refused;
    EXPECT_TRUE(m_sec.IsForgottenToken(s.refused)) << s.refused;
    EXPECT_EQ(take(s.stillTaken), SignatureCheck::Authentic) << s.stillTaken;
  }
  EXPECT_EQ(m_sec.PastKeySetCount(), 0u);
  EXPECT_FALSE(m_sec.IsForgottenToken(23));
  EXPECT_FALSE(m_sec.IsForgottenToken(24));

  // Within the hold the limit decides: tokens 24 to 27 replace one another while the
  // publisher was last heard on 23, whose set stays while the oldest others go. A capture
  // of 24 sent again verifies but is refused by the replay window: it leaves 23 the
  // publisher's token.
  ASSERT_EQ(install(24), MX_OK);
  ASSERT_EQ(install(25), MX_OK);
  ASSERT_EQ(verify(24, 24), SignatureCheck::Authentic);
  ASSERT_EQ(install(26), MX_OK);
  ASSERT_EQ(install(27), MX_OK);
  EXPECT_EQ(m_sec.PastKeySetCount(), 3u);
  for (uint32_t t : {23u, 25u, 26u}) EXPECT_TRUE(m_sec.IsPastToken(t)) << t;
  EXPECT_TRUE(m_sec.IsForgottenToken(24));
  EXPECT_EQ(verify(24, 24), SignatureCheck::NotChecked);
  // A lower limit forgets at once; the bound holds for any count asked.
  m_sec.SetPastKeyLimit(0);
  EXPECT_EQ(m_sec.PastKeySetCount(), 1u);
  EXPECT_TRUE(m_sec.IsPastToken(23));
  m_sec.SetPastKeyLimit(0xFFFFFFFF);
  for (uint32_t t = 28; t < 28 + 2 * CMxTlsSecurity::kMaxPastKeySets; ++t) ASSERT_EQ(install(t), MX_OK);
  EXPECT_EQ(m_sec.PastKeySetCount(), CMxTlsSecurity::kMaxPastKeySets);
}

TEST_F(KeySets, DecryptWithNextTokenActivatesNextSet) {
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(30, 52, 60000, 0), MakeSet(31, 52, 60000, 100)), MX_OK);
  uint8_t nonce[8] = {1}, plain[40], cipher[40], back[40];
  for (int i = 0; i < 40; ++i) plain[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(m_sec.DecryptMessage(plain, cipher, 40, nonce, 31), MX_OK);  // CTR: same both ways
  EXPECT_EQ(m_sec.GetCurrentTokenId(), 31u);
  ASSERT_EQ(m_sec.EncryptMessage(cipher, back, 40, nonce), MX_OK);
  EXPECT_EQ(std::memcmp(plain, back, 40), 0);
  EXPECT_NE(std::memcmp(plain, cipher, 40), 0);
}

TEST_F(KeySets, SameRecordAsCurrentAndNextIsHeldOnce) {
  SecurityKeySet* set = MakeSet(40, 52);
  ASSERT_EQ(m_sec.SetSecurityKeys(set, set), MX_OK);
  EXPECT_EQ(m_sec.NextKeySet(), nullptr);
  // TearDown checks that the record is freed once (no double free, no leak).
}

TEST(PubSubKnownAnswers, SignAndEncryptMatchIndependentImplementation) {
  for (const auto& row : dztest::LoadTable(DZ_TEST_DATA "/pubsub_kat.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    const uint32_t token = static_cast<uint32_t>(dztest::Int(row[1]));
    std::vector<uint8_t> key = Hex(row[2]), enc = Hex(row[3]), keyNonce = Hex(row[4]);
    key.insert(key.end(), enc.begin(), enc.end());
    key.insert(key.end(), keyNonce.begin(), keyNonce.end());
    const std::vector<uint8_t> nonce = Hex(row[5]), plain = Hex(row[6]), cipher = Hex(row[7]), mac = Hex(row[8]);
    CMxTlsSecurity tx, rx;
    for (CMxTlsSecurity* s : {&tx, &rx}) {
      ASSERT_EQ(s->Init(MxComPtr<IMxObjectServer>(), 0), MX_OK);
      ASSERT_EQ(s->SetPubSubKeyLengths(static_cast<uint32_t>(dztest::Int(row[0]))), MX_OK);
      ASSERT_EQ(s->SetSecurityKeys(SecurityKeySetCreate(60000, token, key.data(), static_cast<uint32_t>(key.size())),
                                   nullptr),
                MX_OK);
    }
    tx.EnableKeyRotation();
    std::vector<uint8_t> out(plain.size() + 1), sig(32);
    ASSERT_EQ(tx.EncryptMessage(plain.data(), out.data(), static_cast<uint32_t>(plain.size()), nonce.data()), MX_OK);
    out.resize(plain.size());
    EXPECT_EQ(out, cipher);
    ASSERT_EQ(tx.SymmetricSign(plain.data(), static_cast<uint32_t>(plain.size()), sig.data()), MX_OK);
    EXPECT_EQ(sig, mac);
    EXPECT_EQ(tx.GetCurrentTokenId(), token);

    std::vector<uint8_t> back(cipher.size() + 1);
    EXPECT_EQ(rx.SymmetricVerify(plain.data(), static_cast<uint32_t>(plain.size()), mac.data(), token), SignatureCheck::Authentic);
    ASSERT_EQ(rx.DecryptMessage(cipher.data(), back.data(), static_cast<uint32_t>(cipher.size()), nonce.data(), token),
              MX_OK);
    back.resize(cipher.size());
    EXPECT_EQ(back, plain);
  }
}

}  // namespace

namespace {

TEST_F(KeySets, MessageSecurityDoesNotAllocate) {
  // Signing, verification and the cipher run in the task cycle.
  ASSERT_EQ(m_sec.SetSecurityKeys(MakeSet(50, 52), nullptr), MX_OK);
  std::vector<uint8_t> msg(1472, 3), out(1472);
  uint8_t mac[32], nonce[8] = {1};
  ASSERT_EQ(m_sec.SymmetricSign(msg.data(), 1472, mac), MX_OK);  // first use activates
  const uint64_t before = MxOsControl::AllocationCount();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(m_sec.EncryptMessage(msg.data(), out.data(), 1472, nonce), MX_OK);
    ASSERT_EQ(m_sec.SymmetricSign(out.data(), 1472, mac), MX_OK);
    ASSERT_EQ(m_sec.SymmetricVerify(out.data(), 1472, mac, 50), SignatureCheck::Authentic);
    ASSERT_EQ(m_sec.DecryptMessage(out.data(), out.data(), 1472, nonce, 50), MX_OK);
  }
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
  EXPECT_EQ(out, msg);
}

TEST(SecurityHostName, KeptUpTo255Bytes) {
  CMxTlsSecurity sec;
  const std::string longest(255, 'h');
  EXPECT_EQ(sec.SetHostName(longest.c_str(), 255), MX_OK);
  EXPECT_EQ(sec.SetHostName(std::string(256, 'h').c_str(), 256), MX_E_SIZE);
  EXPECT_EQ(sec.SetHostName(nullptr, 3), MX_E_POINTER);
}

}  // namespace
