/*
 * Implements a message-security provider on the mbedTLS library: a CTR_DRBG seeded through
 * MxTlsEntropyGather, an HMAC context for signing, AES in counter mode for encryption, and
 * RSA-OAEP for wrapping secrets to a peer certificate. Keys arrive as SecurityKeySet records, a
 * header followed by the signing key, the encrypting key and the key nonce. The provider holds a
 * current and a next record and a bounded table of past records, each kept for a timed hold after
 * its replacement. SetSecurityKeys installs records, RotateKeys activates them and rotates by
 * lifetime, and SelectToken picks the record whose keys are in use for a received token.
 */
#include "security/mx_tls_security.h"

extern "C" {
#include <mbedtls/constant_time.h>  // declared without C linkage guards
}
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "module/messaging/hop_addr.h"
#include "os/mx_os.h"
#include "security/mx_tls_port.h"

namespace {

// Key lengths in bytes that a policy implies for the signing key, the encrypting key and the key
// nonce.
struct PolicyEntry {
  const char* uri;
  uint32_t signingKey, encryptingKey, keyNonce;
};
// The policy number is the table index plus one. EncryptSecret refers to entries 3, 4 and 5 by
// position, so the order matters.
const PolicyEntry kPolicies[6] = {
    {"http://opcfoundation.org/UA/SecurityPolicy#None", 0, 0, 0},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", 32, 16, 4},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", 32, 16, 4},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", 32, 16, 4},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", 32, 16, 4},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", 32, 16, 32},
};

constexpr char kPersonalization[] = "opc ua pubsub";

// The URI is compared by length and bytes, since the caller's URI need not be zero-terminated.
bool UriIs(const char* uri, uint32_t length, const char* expected) {
  return std::strlen(expected) == length && std::memcmp(uri, expected, length) == 0;
}

// Adapts the generator to the random-callback signature that the RSA encryption takes.
int DrbgRandom(void* drbg, unsigned char* out, size_t length) {
  return mbedtls_ctr_drbg_random(drbg, out, length);
}

}  // namespace

SecurityKeySet* SecurityKeySetCreate(uint32_t lifetimeMs, uint32_t tokenId, const void* keyData,
                                     uint32_t keyDataLength) {
  // A null key pointer is accepted only with a length of zero.
  if (keyData == nullptr && keyDataLength != 0) return nullptr;
  // One allocation holds the header and the key bytes right after it; the size is summed in 64
  // bits.
  auto* set = static_cast<SecurityKeySet*>(MxMemAllocate(sizeof(SecurityKeySet) + uint64_t{keyDataLength}, nullptr, 0));
  if (set == nullptr) return nullptr;
  *set = SecurityKeySet{0x7FFFFFFF, lifetimeMs, 0, tokenId, keyDataLength};
  if (keyDataLength != 0) std::memcpy(SecurityKeySetData(set), keyData, keyDataLength);
  return set;
}

CMxTlsSecurity::CMxTlsSecurity() {
  // The buffers are zeroed so they read as empty strings before any setter runs.
  std::memset(m_szPkiPaths, 0, sizeof m_szPkiPaths);
  std::memset(m_szHostName, 0, sizeof m_szHostName);
  InitContexts();
}

CMxTlsSecurity::~CMxTlsSecurity() {
  FreeContexts();
  mbedtls_x509_crt_free(&m_peerCert);
  // The peer nonce is cleared before its memory goes back to the runtime.
  if (m_pPeerNonce != nullptr) {
    mbedtls_platform_zeroize(m_pPeerNonce, m_nPeerNonceLength);
    MxMemFree(m_pPeerNonce);
  }
}

void CMxTlsSecurity::InitContexts() {
  mbedtls_ctr_drbg_init(&m_drbg);
  mbedtls_aes_init(&m_aes);
  mbedtls_md_init(&m_md);
  mbedtls_pk_init(&m_ownKey);
  mbedtls_x509_crt_init(&m_ownCert);
  mbedtls_x509_crt_init(&m_peerCert);
}

// Frees every library context and every owned key record. The next record is freed only when it is
// not the same record as the current one. The past sets are dropped without being counted as
// forgotten.
void CMxTlsSecurity::FreeContexts() {
  mbedtls_ctr_drbg_free(&m_drbg);
  mbedtls_aes_free(&m_aes);
  mbedtls_md_free(&m_md);
  mbedtls_pk_free(&m_ownKey);
  mbedtls_x509_crt_free(&m_ownCert);
  mbedtls_x509_crt_free(&m_peerCert);
  DropAllPastKeys(false);
  FreeKeySet(m_pCurrentKeys);
  if (m_pNextKeys != m_pCurrentKeys) FreeKeySet(m_pNextKeys);
  m_pCurrentKeys = m_pNextKeys = nullptr;
  m_pKeysInUse = nullptr;
  m_nKeySetState = kKeySetNone;
  m_bForgotAny = false;
  m_bSeeded = m_bHmacReady = false;
  // Leave the contexts in their initial state, so freeing again or Init is safe.
  InitContexts();
}

void CMxTlsSecurity::FreeKeySet(SecurityKeySet* set) {
  if (set == nullptr) return;
  // The in-use pointer is cleared, so the key getters never read a freed record.
  if (m_pKeysInUse == set) m_pKeysInUse = nullptr;
  mbedtls_platform_zeroize(set, sizeof(SecurityKeySet) + uint64_t{set->keyDataLength});
  MxMemFree(set);
}

// ---- past key sets --------------------------------------------------------------------------

void CMxTlsSecurity::KeepPastKeys(bool keep) {
  // Turning the hold off drops all past sets at once, without counting them as forgotten.
  m_bKeepPast = keep;
  if (!keep) DropAllPastKeys(false);
}

void CMxTlsSecurity::SetPastKeyLimit(uint32_t count) {
  // Clamped to 1..kMaxPastKeySets: 0 becomes 1. The table is trimmed to the new limit at once.
  m_nPastLimit = count < 1 ? 1 : count > kMaxPastKeySets ? kMaxPastKeySets : count;
  TrimPastKeys();
}

// Returns m_nPastCount when no entry matches; every caller uses that as the not-found value.
uint32_t CMxTlsSecurity::PastIndexOfToken(uint32_t tokenId) const {
  uint32_t i = 0;
  while (i < m_nPastCount && m_past[i].set->tokenId != tokenId) ++i;
  return i;
}

uint32_t CMxTlsSecurity::PastIndexOfSet(const SecurityKeySet* set) const {
  uint32_t i = 0;
  while (i < m_nPastCount && m_past[i].set != set) ++i;
  return i;
}

// Later entries shift down, so the table stays in order of replacement. The caller takes over the
// record.
SecurityKeySet* CMxTlsSecurity::TakePastKeySet(uint32_t index) {
  SecurityKeySet* set = m_past[index].set;
  for (uint32_t i = index + 1; i < m_nPastCount; ++i) m_past[i - 1] = m_past[i];
  m_past[--m_nPastCount] = PastKeySet{};
  return set;
}

void CMxTlsSecurity::DropPastKeySet(uint32_t index, bool forgotten) {
  SecurityKeySet* set = TakePastKeySet(index);
  // Token ids wrap, so newer is judged by the signed difference. Example: with the newest
  // forgotten at 0xFFFFFFFE, token 1 differs by 3 and counts as newer.
  if (forgotten && (!m_bForgotAny || static_cast<int32_t>(set->tokenId - m_nNewestForgottenToken) > 0)) {
    m_nNewestForgottenToken = set->tokenId;
    m_bForgotAny = true;
  }
  // A record still held as current or next is only removed from the table, not freed.
  if (set != m_pCurrentKeys && set != m_pNextKeys) FreeKeySet(set);
}

// The sets are in the order of their replacement and all held equally long: the oldest
// runs out first.
void CMxTlsSecurity::DropExpiredPastKeys() {
  while (m_nPastCount != 0 && m_past[0].held.IsExpired()) DropPastKeySet(0, true);
}

// Dropping from the back avoids shifting the remaining entries.
void CMxTlsSecurity::DropAllPastKeys(bool forgotten) {
  while (m_nPastCount != 0) DropPastKeySet(m_nPastCount - 1, forgotten);
}

// Expired sets go first. Then, while above the limit, the oldest set whose token m_pTokensInUse
// does not report as in use is dropped.
void CMxTlsSecurity::TrimPastKeys() {
  DropExpiredPastKeys();
  while (m_nPastCount > m_nPastLimit) {
    uint32_t oldest = 0;
    while (oldest < m_nPastCount && m_pTokensInUse != nullptr &&
           m_pTokensInUse->TokenInUse(m_past[oldest].set->tokenId))
      ++oldest;
    if (oldest == m_nPastCount) {
      // Every set is of a token still sent: kept while the table has room.
      if (m_nPastCount <= kMaxPastKeySets) return;
      // The table is over kMaxPastKeySets, so the oldest set goes even though its token is still
      // in use.
      oldest = 0;
    }
    DropPastKeySet(oldest, true);
  }
}

void CMxTlsSecurity::RetireKeySet(SecurityKeySet* set) {
  // Null records, records still current or next, and records already in the table are ignored.
  if (set == nullptr || set == m_pCurrentKeys || set == m_pNextKeys || PastIndexOfSet(set) != m_nPastCount) return;
  // A token still current or next needs no past set.
  const bool held = (m_pCurrentKeys != nullptr && m_pCurrentKeys->tokenId == set->tokenId) ||
                    (m_pNextKeys != nullptr && m_pNextKeys->tokenId == set->tokenId);
  // Without the hold, or when the token is still current or next, the record is freed at once.
  if (!m_bKeepPast || held) {
    FreeKeySet(set);
    return;
  }
  // One past set per token: a newer record of the same token takes the older one's place.
  const uint32_t same = PastIndexOfToken(set->tokenId);
  // Replaced, not expired, so that token is not counted as forgotten.
  if (same != m_nPastCount) DropPastKeySet(same, false);
  PastKeySet& entry = m_past[m_nPastCount++];  // one place beyond the limit, trimmed below
  entry.set = set;
  // The hold starts at retirement and is the same for every set, which keeps the table ordered by
  // expiry.
  entry.held.Start(kPastKeysHeldMs);
  TrimPastKeys();
}

void CMxTlsSecurity::Log(uint32_t level, const char* format, ...) {
  // Without an object server, messages are discarded.
  if (!m_pObjectServer) return;
  va_list args;
  va_start(args, format);
  MxIgnore(m_pObjectServer->LogV(level, format, args), "nowhere else to log to");
  va_end(args);
}

MxResult CMxTlsSecurity::Init(MxComPtr<IMxObjectServer> server, uint32_t ownerId) {
  // A repeated Init frees all contexts and key records and starts from their initial state.
  if (m_bSeeded || m_bHmacReady) FreeContexts();  // a second Init starts afresh
  if (MxTlsEnsurePsa() != 0) return MX_E_CRYPTO;
  // The personalization string is passed without its terminator.
  if (mbedtls_ctr_drbg_seed(&m_drbg, MxTlsEntropyGather, nullptr,
                            reinterpret_cast<const unsigned char*>(kPersonalization), sizeof kPersonalization - 1) != 0)
    return MX_E_CRYPTO;
  m_bSeeded = true;
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(m_digestType);
  // The digest is the m_digestType set before this call (see SetPubSubKeyLengths). A later change
  // takes effect only with the next Init, since the context is set up only here. The 1 requests
  // HMAC.
  if (info == nullptr || mbedtls_md_setup(&m_md, info, 1) != 0) return MX_E_CRYPTO;
  m_bHmacReady = true;
  // Without a server or an owner id the PKI store is not set up, which leaves the certificate
  // functions unavailable.
  if (!server || ownerId == 0) return MX_OK;
  m_pObjectServer = server;
  return InitPki(ownerId);
}

MxResult CMxTlsSecurity::SetHostName(const char* name, uint32_t length) {
  if (name == nullptr && length != 0) return MX_E_POINTER;
  // The length must leave room for the terminator written below.
  if (length >= sizeof m_szHostName) return MX_E_SIZE;
  if (length != 0) std::memcpy(m_szHostName, name, length);
  m_szHostName[length] = 0;
  m_nHostNameLength = length;
  return MX_OK;
}

void CMxTlsSecurity::EnableKeyRotation() { m_nKeyRotation = 1; }

MxResult CMxTlsSecurity::GetRandom(void* buffer, uint32_t length) {
  if (buffer == nullptr && length != 0) return MX_E_POINTER;
  if (!m_bSeeded) return MX_E_CRYPTO;
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {  // the generator serves at most MBEDTLS_CTR_DRBG_MAX_REQUEST per call
    const uint32_t n = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    if (mbedtls_ctr_drbg_random(&m_drbg, p, n) != 0) return MX_E_CRYPTO;
    p += n;
    length -= n;
  }
  return MX_OK;
}

// ---- policies and key sets ----------------------------------------------------------

bool CMxTlsSecurity::KnowsSecurityPolicy(uint32_t number) {
  // Accepts the policy numbers 1 to 6, one per table entry.
  return number >= 1 && number <= sizeof kPolicies / sizeof kPolicies[0];
}

MxResult CMxTlsSecurity::SetSecurityPolicy(uint32_t number) {
  if (!KnowsSecurityPolicy(number)) return MX_E_NOT_FOUND;
  // Only the key lengths and the URI change; the past sets and the digest type stay.
  const PolicyEntry& p = kPolicies[number - 1];
  m_pszPolicyUri = p.uri;
  m_nSigningKeyLength = p.signingKey;
  m_nEncryptingKeyLength = p.encryptingKey;
  m_nKeyNonceLength = p.keyNonce;
  return MX_OK;
}

MxResult CMxTlsSecurity::SetPubSubKeyLengths(uint32_t mode) {
  if (mode > 1) return MX_E_NOT_FOUND;
  // Past sets of other key lengths can no longer be used.
  if (m_nEncryptingKeyLength != (mode == 0 ? 16u : 32u)) DropAllPastKeys(true);
  m_nSigningKeyLength = 32;
  m_nKeyNonceLength = 4;
  m_nEncryptingKeyLength = mode == 0 ? 16 : 32;
  m_digestType = MBEDTLS_MD_SHA256;
  return MX_OK;
}

MxResult CMxTlsSecurity::GetPolicyUri(const char** uri, uint32_t* length) {
  if (uri == nullptr || length == nullptr) return MX_E_POINTER;
  *uri = m_pszPolicyUri != nullptr ? m_pszPolicyUri : "";
  *length = static_cast<uint32_t>(std::strlen(*uri));
  return MX_OK;
}

uint32_t CMxTlsSecurity::GetSignatureLength() { return m_nSignatureLength; }
uint32_t CMxTlsSecurity::GetMessageNonceLength() { return m_nMessageNonceLength; }
uint32_t CMxTlsSecurity::GetCurrentTokenId() { return m_nActiveTokenId; }
// Installed counts as active, so the first sign or encrypt activates the current record through
// RotateKeys.
bool CMxTlsSecurity::IsActive() { return m_nKeySetState == kKeySetInstalled || m_nKeySetState == kKeySetActive; }

MxResult CMxTlsSecurity::KeyLengthsMatch(const SecurityKeySet* set) const {
  // Examples: mode 1 needs 32 + 32 + 4 = 68 key bytes; policy 6 needs 32 + 16 + 32 = 80.
  const uint64_t expected = uint64_t{m_nSigningKeyLength} + m_nEncryptingKeyLength + m_nKeyNonceLength;
  return set->keyDataLength == expected ? MX_OK : MX_E_SIZE;
}

MxResult CMxTlsSecurity::SetSecurityKeys(SecurityKeySet* current, SecurityKeySet* next) {
  if (next == current) next = nullptr;  // one record is never held twice
  // Records handed in are ours either way; drop the ones that are refused unless
  // they are already held.
  auto drop = [this](SecurityKeySet* s) {
    // Records not held in any slot are freed here; held ones remain owned by their slot.
    if (s != nullptr && s != m_pCurrentKeys && s != m_pNextKeys && PastIndexOfSet(s) == m_nPastCount) FreeKeySet(s);
  };
  if (current == nullptr) {
    drop(next);
    return MX_E_INVALID_PARAM;
  }
  if (MxFailed(KeyLengthsMatch(current)) || (next != nullptr && MxFailed(KeyLengthsMatch(next)))) {
    drop(current);
    drop(next);
    return MX_E_SIZE;
  }
  // Decided before the slots are overwritten: a different token means a new activation.
  const bool newToken = m_pCurrentKeys == nullptr || m_pCurrentKeys->tokenId != current->tokenId;
  SecurityKeySet* oldCurrent = m_pCurrentKeys;
  SecurityKeySet* oldNext = m_pNextKeys;
  m_pCurrentKeys = current;
  m_pNextKeys = next;
  // A token now current or next is served by its new record, not by a past one.
  for (SecurityKeySet* s : {current, next}) {
    if (s == nullptr) continue;
    const uint32_t past = PastIndexOfToken(s->tokenId);
    if (past != m_nPastCount) DropPastKeySet(past, false);
  }
  // The in-use pointer survives only when it is a past set still in the table. Any other record
  // may be retired or freed below.
  if (m_pKeysInUse != nullptr && PastIndexOfSet(m_pKeysInUse) == m_nPastCount) m_pKeysInUse = nullptr;
  // Every replaced record of another token stays for its messages in flight.
  if (oldCurrent != current && oldCurrent != next) RetireKeySet(oldCurrent);
  if (oldNext != current && oldNext != next && oldNext != oldCurrent) RetireKeySet(oldNext);
  // A new token waits in the Installed state until RotateKeys activates it.
  if (newToken) {
    m_nKeySetState = kKeySetInstalled;
  } else if (m_nKeySetState == kKeySetActive && oldCurrent != current) {
    // Same token, new record: the key schedule must come from the record now held.
    MxResult r = ActivateKeySet(current);
    // A failed re-keying leaves the record installed, so the next RotateKeys tries again.
    if (MxFailed(r)) m_nKeySetState = kKeySetInstalled;
  }
  return MX_OK;
}

MxResult CMxTlsSecurity::ActivateKeySet(SecurityKeySet* set) {
  if (set == nullptr) return MX_E_INVALID_PARAM;
  // The activated set becomes the current one: a next set moves up (and is no
  // longer held as next), any other former current set is released.
  if (set != m_pCurrentKeys) {
    SecurityKeySet* old = m_pCurrentKeys;
    // A record that moves up from next no longer sits in the next slot, so it is not retired or
    // freed twice.
    if (set == m_pNextKeys) m_pNextKeys = nullptr;
    const uint32_t past = PastIndexOfSet(set);
    // Removed from the past table without freeing, since the current slot now owns it.
    if (past != m_nPastCount) TakePastKeySet(past);  // held as the current set from now on
    m_pCurrentKeys = set;
    // The former current record is retired unless it is still held as next.
    if (old != nullptr && old != m_pNextKeys) RetireKeySet(old);
  }
  const MxResult r = UseKeys(set);
  if (MxFailed(r)) return r;
  // Each activation restarts the lifetime of the set, which RotateKeys then checks.
  m_lifetime.Start(set->lifetimeMs);
  return MX_OK;
}

MxResult CMxTlsSecurity::UseKeys(SecurityKeySet* set) {
  // Set first because GetEncryptingKey reads through it; it stays set even when the AES key setup
  // fails.
  m_pKeysInUse = set;
  // The key length is given in bits: a 16-byte key sets AES-128.
  if (mbedtls_aes_setkey_enc(&m_aes, GetEncryptingKey(), m_nEncryptingKeyLength * 8) != 0) return MX_E_CRYPTO;
  m_nActiveTokenId = set->tokenId;
  return MX_OK;
}

MxResult CMxTlsSecurity::RotateKeys() {
  // Installed goes to Active once the current record activates. When rotation is on, an expired
  // lifetime moves to the next record, or to Expired when there is none or it fails.
  if (m_nKeySetState == kKeySetInstalled) {
    MxResult r = ActivateKeySet(m_pCurrentKeys);
    if (MxFailed(r)) return r;
    m_nKeySetState = kKeySetActive;
  } else if (m_nKeySetState == kKeySetActive && m_nKeyRotation != 0 && m_lifetime.IsExpired()) {
    if (m_pNextKeys != nullptr) {
      MxResult r = ActivateKeySet(m_pNextKeys);
      if (MxFailed(r)) {
        m_nKeySetState = kKeySetExpired;
        return r;
      }
    } else {
      // Expired is not active, so signing and encryption return MX_E_NOT_READY until new keys
      // arrive.
      m_nKeySetState = kKeySetExpired;
    }
  }
  return MX_OK;
}

MxResult CMxTlsSecurity::SelectToken(uint32_t tokenId) {
  // Sets past their hold are dropped first, so an expired token is not selected.
  DropExpiredPastKeys();
  const SecurityKeySet* inUse = KeysInUse();
  // The requested token is already in use and active, so nothing changes.
  if (inUse != nullptr && inUse->tokenId == tokenId && tokenId == m_nActiveTokenId &&
      m_nKeySetState == kKeySetActive)
    return MX_OK;
  if (m_pCurrentKeys != nullptr && m_pCurrentKeys->tokenId == tokenId) {
    // Back from a past set: the current one's lifetime runs on.
    if (m_pKeysInUse != nullptr && PastIndexOfSet(m_pKeysInUse) != m_nPastCount && m_nKeySetState == kKeySetActive)
      return UseKeys(m_pCurrentKeys);
    return ActivateKeySet(m_pCurrentKeys);
  }
  if (m_pNextKeys != nullptr && m_pNextKeys->tokenId == tokenId) return ActivateKeySet(m_pNextKeys);
  const uint32_t past = PastIndexOfToken(tokenId);
  // A past set serves only while the provider is active, and selecting it changes neither the
  // current nor the next slot.
  if (past != m_nPastCount && m_nKeySetState == kKeySetActive) return UseKeys(m_past[past].set);
  return MX_E_NOT_FOUND;
}

const uint8_t* CMxTlsSecurity::GetSigningKey() {
  SecurityKeySet* k = const_cast<SecurityKeySet*>(KeysInUse());
  return k != nullptr ? SecurityKeySetData(k) : nullptr;
}
const uint8_t* CMxTlsSecurity::GetEncryptingKey() {
  SecurityKeySet* k = const_cast<SecurityKeySet*>(KeysInUse());
  return k != nullptr ? SecurityKeySetData(k) + m_nSigningKeyLength : nullptr;
}
const uint8_t* CMxTlsSecurity::GetKeyNonce() {
  SecurityKeySet* k = const_cast<SecurityKeySet*>(KeysInUse());
  return k != nullptr ? SecurityKeySetData(k) + m_nSigningKeyLength + m_nEncryptingKeyLength : nullptr;
}

// ---- message security -------------------------------------------------------------------

MxResult CMxTlsSecurity::Hmac(const SecurityKeySet* keys, const uint8_t* data, uint32_t length, uint8_t* mac) {
  if (!m_bHmacReady || keys == nullptr || (data == nullptr && length != 0) || mac == nullptr) return MX_E_CRYPTO;
  // The signing key is read as the bytes directly after the record header.
  const uint8_t* signingKey = reinterpret_cast<const uint8_t*>(keys + 1);
  if (mbedtls_md_hmac_starts(&m_md, signingKey, m_nSigningKeyLength) != 0 ||
      mbedtls_md_hmac_update(&m_md, data, length) != 0 || mbedtls_md_hmac_finish(&m_md, mac) != 0)
    return MX_E_CRYPTO;
  return MX_OK;
}

MxResult CMxTlsSecurity::SymmetricSign(const uint8_t* data, uint32_t length, uint8_t* signature) {
  MxResult r = RotateKeys();
  if (!IsActive()) return MX_E_NOT_READY;
  if (MxFailed(r)) return r;
  // Signing always uses the current record, even when a received message put a past set in use.
  if (m_pKeysInUse != nullptr && m_pKeysInUse != m_pCurrentKeys && MxFailed(r = UseKeys(m_pCurrentKeys))) return r;
  return Hmac(KeysInUse(), data, length, signature);
}

// The signature is checked with the key set of the message's token as it is held
// (current, next, or the previous one while it is kept); nothing changes before it
// holds. Only an authentic message of another token puts that token's keys in use (a
// next set then becomes the current one): a datagram that merely names a token moves
// nothing.
SignatureCheck CMxTlsSecurity::SymmetricVerify(const uint8_t* data, uint32_t length, const uint8_t* signature,
                                               uint32_t tokenId) {
  // What runs on the clock runs whatever arrives: a rotating provider's lifetimes, and the
  // hold of a previous key set.
  if (m_nKeyRotation != 0 && MxFailed(RotateKeys())) return SignatureCheck::NotChecked;
  // Sets past their hold are removed before the lookup, so an expired token cannot verify.
  DropExpiredPastKeys();
  if (!IsActive()) return SignatureCheck::NotChecked;
  const SecurityKeySet* keys = KeysForToken(tokenId);
  if (keys == nullptr || signature == nullptr) return SignatureCheck::NotChecked;
  uint8_t mac[MBEDTLS_MD_MAX_SIZE];
  if (MxFailed(Hmac(keys, data, length, mac))) return SignatureCheck::NotChecked;
  // The comparison runs in constant time, and the computed MAC is cleared before the result is
  // used.
  const int differs = mbedtls_ct_memcmp(mac, signature, m_nSignatureLength);
  mbedtls_platform_zeroize(mac, sizeof mac);
  if (differs != 0) return SignatureCheck::Mismatch;
  // Keys move only after the signature holds.
  if (MxFailed(RotateKeys()) || MxFailed(SelectToken(tokenId))) return SignatureCheck::NotChecked;
  return SignatureCheck::Authentic;
}

// A past set serves its token for its whole hold from its replacement, also before the
// first message of a newer token arrived: a receiver given new keys ahead of its
// publisher's switch keeps taking the publisher's messages.
const SecurityKeySet* CMxTlsSecurity::KeysForToken(uint32_t tokenId) const {
  // Lookup order is current, then next, then the past table.
  if (m_pCurrentKeys != nullptr && m_pCurrentKeys->tokenId == tokenId) return m_pCurrentKeys;
  if (m_pNextKeys != nullptr && m_pNextKeys->tokenId == tokenId) return m_pNextKeys;
  const uint32_t past = PastIndexOfToken(tokenId);
  return past != m_nPastCount ? m_past[past].set : nullptr;
}

bool CMxTlsSecurity::IsPastToken(uint32_t tokenId) const {
  return PastIndexOfToken(tokenId) != m_nPastCount && (m_pCurrentKeys == nullptr || m_pCurrentKeys->tokenId != tokenId) &&
         (m_pNextKeys == nullptr || m_pNextKeys->tokenId != tokenId);
}

bool CMxTlsSecurity::IsForgottenToken(uint32_t tokenId) const {
  // Forgotten means no newer than the newest dropped token and held nowhere. Example: with the
  // newest forgotten at 10, token 9 differs by -1 and counts, while token 11 does not.
  return m_bForgotAny && static_cast<int32_t>(tokenId - m_nNewestForgottenToken) <= 0 && KeysForToken(tokenId) == nullptr;
}

MxResult CMxTlsSecurity::Ctr(const uint8_t* input, uint8_t* output, uint32_t length, const uint8_t* messageNonce) {
  if (messageNonce == nullptr || ((input == nullptr || output == nullptr) && length != 0)) return MX_E_POINTER;
  unsigned char counter[16];
  unsigned char stream[16];
  // Counter block: 4 key-nonce bytes, 8 message-nonce bytes, three zero bytes, then 1. Each
  // message's keystream therefore starts at block counter 1.
  std::memcpy(counter, GetKeyNonce(), 4);
  std::memcpy(counter + 4, messageNonce, 8);
  counter[12] = counter[13] = counter[14] = 0;
  counter[15] = 1;
  size_t offset = 0;
  // A fresh counter and offset per call make each message independent of the previous one.
  const int rc = mbedtls_aes_crypt_ctr(&m_aes, length, &offset, counter, stream, input, output);
  mbedtls_platform_zeroize(stream, sizeof stream);
  return rc == 0 ? MX_OK : MX_E_CRYPTO;
}

MxResult CMxTlsSecurity::EncryptMessage(const uint8_t* input, uint8_t* output, uint32_t length,
                                        const uint8_t* messageNonce) {
  MxResult r = RotateKeys();
  if (!IsActive()) return MX_E_NOT_READY;
  if (MxFailed(r)) return r;
  // Encryption always uses the current record, as signing does.
  if (m_pKeysInUse != nullptr && m_pKeysInUse != m_pCurrentKeys && MxFailed(r = UseKeys(m_pCurrentKeys))) return r;
  return Ctr(input, output, length, messageNonce);
}

MxResult CMxTlsSecurity::DecryptMessage(const uint8_t* input, uint8_t* output, uint32_t length,
                                        const uint8_t* messageNonce, uint32_t tokenId) {
  MxResult r = RotateKeys();
  // Decryption first selects the message token's keys; an unknown token makes it not ready.
  if (!IsActive() || MxFailed(SelectToken(tokenId))) return MX_E_NOT_READY;
  if (MxFailed(r)) return r;
  return Ctr(input, output, length, messageNonce);
}

// ---- peer certificate and user-token secrets ----------------------------------------------

MxResult CMxTlsSecurity::SetPeerCertificate(const uint8_t* der, uint32_t derLength, const uint8_t* nonce,
                                            uint32_t nonceLength) {
  if (!m_pFileAccess) return MX_E_IF_NOT_SUPPORTED;
  // Certificates are refused until the PKI store is set up by Init.
  if (!m_bPkiStoreInitialised) return MX_E_CRYPTO;
  if ((der == nullptr && derLength != 0) || (nonce == nullptr && nonceLength != 0)) return MX_E_POINTER;
  MxResult result = MX_OK;
  if (derLength != 0) {
    // The new certificate replaces the old one: parsing into the same context would
    // append to its chain, which then grows with every connection while the first
    // certificate stays the one in use. One that does not parse leaves none: the
    // peer's key is then unknown, not the one of an earlier peer.
    mbedtls_x509_crt_free(&m_peerCert);
    mbedtls_x509_crt_init(&m_peerCert);
    if (mbedtls_x509_crt_parse_der(&m_peerCert, der, derLength) != 0) {
      mbedtls_x509_crt_free(&m_peerCert);
      mbedtls_x509_crt_init(&m_peerCert);
      result = MX_E_DATA_INVALID;
    }
  }
  if (nonceLength != 0) {
    // The nonce is replaced only once the copy is allocated; a failure returns MX_E_NO_MEMORY even
    // when the certificate has already changed above.
    auto* copy = static_cast<uint8_t*>(MxMemAllocate(nonceLength, nullptr, 0));
    if (copy == nullptr) return MX_E_NO_MEMORY;
    std::memcpy(copy, nonce, nonceLength);
    if (m_pPeerNonce != nullptr) MxMemFree(m_pPeerNonce);
    m_pPeerNonce = copy;
    m_nPeerNonceLength = nonceLength;
  }
  return result;
}

MxResult CMxTlsSecurity::GetPeerCertificate(const uint8_t** der, uint32_t* length) {
  if (der == nullptr || length == nullptr) return MX_E_POINTER;
  *der = m_peerCert.raw.p;
  *length = m_peerCert.raw.p != nullptr ? static_cast<uint32_t>(m_peerCert.raw.len) : 0;
  return MX_OK;
}

MxResult CMxTlsSecurity::GetPeerNonce(const uint8_t** nonce, uint32_t* length) {
  if (nonce == nullptr || length == nullptr) return MX_E_POINTER;
  *nonce = m_pPeerNonce;
  *length = m_nPeerNonceLength;
  return MX_OK;
}

MxResult CMxTlsSecurity::GetPeerThumbprint(uint8_t thumbprint[20], uint32_t* length) {
  if (thumbprint == nullptr || length == nullptr) return MX_E_POINTER;
  *length = 0;
  // With no peer certificate, success is returned with length 0.
  if (m_peerCert.raw.p == nullptr) return MX_OK;
  // The thumbprint is the SHA-1 of the DER bytes, which is always 20 bytes.
  if (mbedtls_sha1(m_peerCert.raw.p, m_peerCert.raw.len, thumbprint) != 0) return MX_E_CRYPTO;
  *length = 20;
  return MX_OK;
}

MxResult CMxTlsSecurity::GetOwnCertificate(const uint8_t** der, uint32_t* length) {
  if (der == nullptr || length == nullptr) return MX_E_POINTER;
  *der = m_ownCert.raw.p;
  *length = m_ownCert.raw.p != nullptr ? static_cast<uint32_t>(m_ownCert.raw.len) : 0;
  return MX_OK;
}

MxResult CMxTlsSecurity::EncryptSecret(const uint8_t* secret, uint32_t secretLength, const char* policyUri,
                                       uint32_t uriLength, uint8_t* out, uint32_t outSize, uint32_t* outLength) {
  // Cleared first, so every failure before the size check reports length 0.
  if (outLength != nullptr) *outLength = 0;
  if ((secret == nullptr && secretLength != 0) || policyUri == nullptr || outLength == nullptr) return MX_E_POINTER;
  mbedtls_md_type_t md;
  // Policy 6 pads with SHA-256; policies 4 and 5 and the plain RSA-OAEP URI pad with SHA-1. Any
  // other URI fails.
  if (UriIs(policyUri, uriLength, kPolicies[5].uri)) md = MBEDTLS_MD_SHA256;
  else if (UriIs(policyUri, uriLength, kPolicies[4].uri) || UriIs(policyUri, uriLength, kPolicies[3].uri) ||
           UriIs(policyUri, uriLength, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"))
    md = MBEDTLS_MD_SHA1;
  else
    return MX_E_CRYPTO;
  if (m_peerCert.raw.p == nullptr || mbedtls_pk_get_type(&m_peerCert.pk) != MBEDTLS_PK_RSA) return MX_E_CRYPTO;
  if (!m_bSeeded) return MX_E_CRYPTO;
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(m_peerCert.pk);
  int rc = mbedtls_rsa_check_pubkey(rsa);
  if (rc != 0) return MxResult::FromSigned(rc);
  const size_t modulus = mbedtls_rsa_get_len(rsa);
  *outLength = static_cast<uint32_t>(modulus);
  if (out == nullptr || outSize < modulus) return MX_E_SIZE;
  const uint64_t inner = uint64_t{secretLength} + m_nPeerNonceLength;
  // The 4-byte length prefix must fit in 32 bits together with the secret and the nonce.
  if (inner > UINT32_MAX - 4) return MX_E_CRYPTO;
  const size_t plainLength = static_cast<size_t>(inner) + 4;
  auto* plain = static_cast<uint8_t*>(MxMemAllocate(plainLength, nullptr, 0));
  if (plain == nullptr) return MX_E_CRYPTO;
  const uint32_t n = static_cast<uint32_t>(inner);
  // Layout: length prefix, secret, peer nonce. Example: a 16-byte secret and a 32-byte nonce give
  // a prefix of 48 and 52 bytes of plaintext.
  HopPutU32(plain, n);
  if (secretLength != 0) std::memcpy(plain + 4, secret, secretLength);
  if (m_nPeerNonceLength != 0) std::memcpy(plain + 4 + secretLength, m_pPeerNonce, m_nPeerNonceLength);
  rc = mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, md);
  // The OAEP label is empty; random bytes for the padding come from the seeded generator.
  if (rc == 0) rc = mbedtls_rsa_rsaes_oaep_encrypt(rsa, DrbgRandom, &m_drbg, nullptr, 0, plainLength, plain, out);
  mbedtls_platform_zeroize(plain, plainLength);
  MxMemFree(plain);
  // A failed encryption reports no output.
  if (rc != 0) *outLength = 0;
  return MxResult::FromSigned(rc);
}
