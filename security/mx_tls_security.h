// The security provider: one per PubSub connection and per own-client session.
// Random bytes, security policies, PubSub message security (HMAC-SHA-256 and
// AES-CTR with key sets handed in by the owner), the peer certificate and the
// encryption of user-token secrets, and the PKI store with the own key and
// certificate. Not locked: only its owner uses it, from serialised contexts.
#pragma once
#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>

#include "module/base/mx_com_ptr.h"
#include "module/base/timeout.h"
#include "security/inline_string.h"
#include "security/tokens_in_use.h"
#include "runtime/mx_interfaces.h"

class OpcUaString;
class OpcUaByteString;

// Key material handed to the provider, which takes ownership (MxMemAllocate'd by the
// owner, freed by the provider with MxMemFree). The key data (signing key,
// encrypting key, key nonce) follows the header directly.
struct SecurityKeySet {
  uint64_t reserved0;
  uint32_t lifetimeMs;  // 0: expired at once
  uint32_t reserved1;
  uint32_t tokenId;
  uint32_t keyDataLength;
};
static_assert(sizeof(SecurityKeySet) == 24, "wire layout of the key record");
inline uint8_t* SecurityKeySetData(SecurityKeySet* set) { return reinterpret_cast<uint8_t*>(set + 1); }
// A record with a copy of the key data; null when memory runs out.
SecurityKeySet* SecurityKeySetCreate(uint32_t lifetimeMs, uint32_t tokenId, const void* keyData,
                                     uint32_t keyDataLength);

// Key-set states.
constexpr uint32_t kKeySetNone = 0;
constexpr uint32_t kKeySetInstalled = 1;
constexpr uint32_t kKeySetActive = 2;
constexpr uint32_t kKeySetExpired = 3;

constexpr uint32_t kPkiPathCount = 7;
constexpr uint32_t kPkiPathSize = 260;
constexpr uint32_t kPkiFileBufferSize = 4000;
extern const char* const kPkiStorePaths[kPkiPathCount];
extern const char kOwnKeyFileName[];   // "VaDavEdErAdevaz.pem"
extern const char kOwnCertFileName[];  // "VaDavEdErAdevaz.der"

// What SymmetricVerify found. Only Authentic lets a message in: a mismatch is no kind
// of success, and a signature that could not be checked is no mismatch.
enum class [[nodiscard]] SignatureCheck : uint8_t {
  Authentic,   // it holds with the key set of the message's token
  Mismatch,    // checked with that key set, and the message is not authentic
  NotChecked,  // no key set for the token, the provider not ready, or the check failed
};

class CMxTlsSecurity {
 public:
  CMxTlsSecurity();
  virtual ~CMxTlsSecurity();
  CMxTlsSecurity(const CMxTlsSecurity&) = delete;
  CMxTlsSecurity& operator=(const CMxTlsSecurity&) = delete;

  // Seeds the generator and sets up HMAC; with an object server and an owner id
  // other than 0 also opens the PKI store and loads (or creates) key and certificate.
  virtual MxResult Init(MxComPtr<IMxObjectServer> server, uint32_t ownerId);
  // The host name of the self-created certificate (copied; at most 255 bytes).
  virtual MxResult SetHostName(const char* name, uint32_t length);
  virtual void EnableKeyRotation();
  virtual void FreeContexts();
  virtual MxResult GetRandom(void* buffer, uint32_t length);
  // AES-CTR with counter block key nonce (4) | message nonce (8) | 00 00 00 01.
  virtual MxResult EncryptMessage(const uint8_t* input, uint8_t* output, uint32_t length,
                                  const uint8_t* messageNonce);
  virtual MxResult DecryptMessage(const uint8_t* input, uint8_t* output, uint32_t length,
                                  const uint8_t* messageNonce, uint32_t tokenId);
  // Takes ownership of both records, also when it refuses them.
  virtual MxResult SetSecurityKeys(SecurityKeySet* current, SecurityKeySet* next);
  virtual uint32_t GetSignatureLength();
  virtual uint32_t GetMessageNonceLength();
  virtual uint32_t GetCurrentTokenId();
  virtual MxResult SymmetricSign(const uint8_t* data, uint32_t length, uint8_t* signature);
  // Key sets change only after a match.
  virtual SignatureCheck SymmetricVerify(const uint8_t* data, uint32_t length, const uint8_t* signature,
                                   uint32_t tokenId);
  virtual MxResult SetSecurityPolicy(uint32_t number);
  // Whether SetSecurityPolicy knows the policy number (1 to 6).
  static bool KnowsSecurityPolicy(uint32_t number);
  virtual MxResult SetPubSubKeyLengths(uint32_t mode);
  // The policy URI (a constant text) and its length; empty before a policy is set.
  virtual MxResult GetPolicyUri(const char** uri, uint32_t* length);
  virtual MxResult SetPkiStorePaths(const char* const* paths, uint32_t count);
  // Kept because the provider's interface names it; nothing in the module calls it.
  MxResult SetPkiStorePaths(const InlineStringVector& paths);
  // 0, also when no certificate was given (the nonce alone is kept); MX_E_DATA_INVALID
  // when the certificate does not parse, and then no peer certificate is held.
  virtual MxResult SetPeerCertificate(const uint8_t* der, uint32_t derLength, const uint8_t* nonce,
                                      uint32_t nonceLength);
  // Views of data the provider holds; valid until the next change (length 0: none).
  virtual MxResult GetPeerCertificate(const uint8_t** der, uint32_t* length);
  virtual MxResult GetPeerNonce(const uint8_t** nonce, uint32_t* length);
  // SHA-1 of the peer certificate's DER; *length 0 without peer certificate.
  virtual MxResult GetPeerThumbprint(uint8_t thumbprint[20], uint32_t* length);
  virtual MxResult GetOwnCertificate(const uint8_t** der, uint32_t* length);
  // RSA-OAEP of (u32 LE secret + nonce length, secret, peer nonce) with the peer
  // certificate's key; *outLength becomes the modulus length (0x98110705 when
  // outSize is below it).
  virtual MxResult EncryptSecret(const uint8_t* secret, uint32_t secretLength, const char* policyUri,
                                 uint32_t uriLength, uint8_t* out, uint32_t outSize,
                                 uint32_t* outLength);
  virtual MxResult ActivateKeySet(SecurityKeySet* set);
  virtual MxResult SelectToken(uint32_t tokenId);
  virtual const uint8_t* GetSigningKey();
  virtual const uint8_t* GetEncryptingKey();
  virtual const uint8_t* GetKeyNonce();
  virtual MxResult RotateKeys();
  virtual bool IsActive();

  // The same operations on OPC UA values (the session's form); getters copy into
  // the out value (0x9811070A when out of memory), the policy URI is lent.
  MxResult SetPeerCertificate(const OpcUaByteString& certificate, const OpcUaByteString& nonce);
  // Kept because the provider's interface names them; nothing in the module calls them.
  MxResult SetHostName(const OpcUaString& name);
  MxResult GetPolicyUri(OpcUaString* uri);
  MxResult GetPeerCertificate(OpcUaByteString* der);
  MxResult GetPeerNonce(OpcUaByteString* nonce);
  MxResult GetPeerThumbprint(OpcUaByteString* thumbprint);
  MxResult GetOwnCertificate(OpcUaByteString* der);
  MxResult EncryptSecret(const OpcUaByteString& secret, OpcUaByteString* out,
                         const OpcUaString& policyUri);

  // PKI store.
  MxResult LoadCertificates(const char* keyPath, const char* certPath, bool autocreate);
  // path (room pathSize) in: a file or a folder (newest file taken), out: the file.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  MxResult OpenStoreFile(char* path, uint32_t pathSize, uint32_t* handle);
  // A new key and its certificate; with existingKey only the certificate, made for
  // that key (taken over on success). An existing key file is never overwritten.
  MxResult CreateSelfSignedCertificate(const char* keyPath, const char* certPath,
                                       mbedtls_pk_context* existingKey = nullptr);

  // Inspection (tests and diagnostics).
  uint32_t KeySetState() const { return m_nKeySetState; }
  const SecurityKeySet* CurrentKeySet() const { return m_pCurrentKeys; }
  const SecurityKeySet* NextKeySet() const { return m_pNextKeys; }
  uint32_t PastKeySetCount() const { return m_nPastCount; }

  // Past key sets. A receiver keeps each key set that newer keys replace for this long
  // from its replacement, for messages of its token still in flight (reordered, or from
  // publishers of the group that switch later); otherwise a replaced set is freed at once.
  static constexpr uint32_t kPastKeysHeldMs = 10000;
  // The most past key sets a receiver keeps, whatever its security group allows.
  static constexpr uint32_t kMaxPastKeySets = 16;
  void KeepPastKeys(bool keep);
  // How many past key sets are kept (the security group's MaxPastKeyCount), taken as 1 to
  // kMaxPastKeySets. Beyond it the oldest is forgotten first, never one of a token that a
  // publisher still sends (as tokensInUse tells), up to kMaxPastKeySets in all. A set past
  // its hold is let go first and never counts.
  void SetPastKeyLimit(uint32_t count);
  // Who tells which tokens the publishers send now (the receiver's replay records: a
  // capture sent again verifies too, so only they tell). Null: none is spared.
  void SetTokensInUse(const IMxTokensInUse* tokensInUse) { m_pTokensInUse = tokensInUse; }
  // Whether the token is that of a past key set held (replaced by newer keys).
  bool IsPastToken(uint32_t tokenId) const;
  // Whether the token is one whose keys were held and have been forgotten (their hold
  // over, or pushed out by newer replaced sets), or older than such a token, and that no
  // held set carries.
  bool IsForgottenToken(uint32_t tokenId) const;
  uint32_t PkiPathCount() const { return m_nPkiPathCount; }
  const char* PkiPath(uint32_t i) const { return i < m_nPkiPathCount ? m_szPkiPaths[i] : nullptr; }

 private:
  // Steps of CreateSelfSignedCertificate.
  bool OwnFilePath(char* out, const char* path, const char* name);
  MxResult CertificateValidity(char* notBefore, char* notAfter, size_t notAfterSize);
  int SetCertificateExtensions(mbedtls_x509write_cert* crt, unsigned char* ext, size_t extSize);
  int WriteCertificate(mbedtls_pk_context* key, const char* subject, const char* notBefore, const char* notAfter,
                       unsigned char* ext, size_t extSize, unsigned char* der, size_t derSize, size_t* derLength);
  MxResult StoreFile(const char* file, uint32_t mode, const unsigned char* data, size_t length);
  void InitContexts();
  void FreeKeySet(SecurityKeySet* set);
  // Keeps a replaced set among the past ones for its hold (a receiver), else frees it.
  void RetireKeySet(SecurityKeySet* set);
  // Removes the past set at index from the list (ownership passes to the caller).
  SecurityKeySet* TakePastKeySet(uint32_t index);
  // Frees the past set at index; forgotten: its token's messages are no longer taken
  // (not so when a newer record of its token took its place).
  void DropPastKeySet(uint32_t index, bool forgotten);
  void DropExpiredPastKeys();
  void DropAllPastKeys(bool forgotten);
  // Past sets past their hold are let go; those beyond the limit are forgotten, the
  // oldest first, a set of a token in use only when kMaxPastKeySets would be passed.
  void TrimPastKeys();
  // Index of the past set of a token or record, m_nPastCount when none.
  uint32_t PastIndexOfToken(uint32_t tokenId) const;
  uint32_t PastIndexOfSet(const SecurityKeySet* set) const;
  // Puts a held set's keys in use for the next operation (no change of ownership).
  MxResult UseKeys(SecurityKeySet* set);
  const SecurityKeySet* KeysInUse() const { return m_pKeysInUse != nullptr ? m_pKeysInUse : m_pCurrentKeys; }
  MxResult KeyLengthsMatch(const SecurityKeySet* set) const;
  MxResult Hmac(const SecurityKeySet* keys, const uint8_t* data, uint32_t length, uint8_t* mac);
  // The held key set of a token (current, next, or a past one kept); none is put in use.
  const SecurityKeySet* KeysForToken(uint32_t tokenId) const;
  MxResult Ctr(const uint8_t* input, uint8_t* output, uint32_t length, const uint8_t* messageNonce);
  MxResult InitPki(uint32_t ownerId);
  void Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  struct KeyAndCert;
  MxResult LoadPair(const char* keyPath, const char* certPath, KeyAndCert* pair, MxResult* keyResult);
  MxResult ReadFile(const char* path, uint8_t* buffer, uint32_t* length);

  mbedtls_ctr_drbg_context m_drbg;
  mbedtls_aes_context m_aes;
  mbedtls_md_context_t m_md;
  mbedtls_pk_context m_ownKey;
  mbedtls_x509_crt m_ownCert;
  mbedtls_x509_crt m_peerCert;
  uint8_t* m_pPeerNonce = nullptr;
  uint32_t m_nPeerNonceLength = 0;
  SecurityKeySet* m_pCurrentKeys = nullptr;
  SecurityKeySet* m_pNextKeys = nullptr;
  SecurityKeySet* m_pKeysInUse = nullptr;  // the set whose keys the contexts hold
  // Past key sets in the order of their replacement, each with its hold.
  struct PastKeySet {
    SecurityKeySet* set;
    Timeout held;
  };
  PastKeySet m_past[kMaxPastKeySets + 1] = {};
  uint32_t m_nPastCount = 0;
  uint32_t m_nPastLimit = 1;
  bool m_bKeepPast = false;
  const IMxTokensInUse* m_pTokensInUse = nullptr;  // whose tokens' sets outlast the limit
  // The newest token whose keys were forgotten.
  bool m_bForgotAny = false;
  uint32_t m_nNewestForgottenToken = 0;
  Timeout m_lifetime;  // of the active key set
  uint32_t m_nSigningKeyLength = 0;
  uint32_t m_nEncryptingKeyLength = 0;
  uint32_t m_nKeyNonceLength = 0;
  uint32_t m_nSignatureLength = 32;
  uint32_t m_nMessageNonceLength = 8;
  mbedtls_md_type_t m_digestType = MBEDTLS_MD_SHA256;
  uint32_t m_nKeySetState = kKeySetNone;
  uint32_t m_nKeyRotation = 0;
  uint32_t m_nActiveTokenId = 0;
  bool m_bSeeded = false;
  bool m_bHmacReady = false;
  MxComPtr<IMxFileAccess> m_pFileAccess;
  MxComPtr<IMxSystemServices> m_pSystemServices;
  MxComPtr<IMxObjectServer> m_pObjectServer;
  bool m_bPkiStoreInitialised = false;
  uint32_t m_nPkiPathCount = 0;
  char m_szPkiPaths[kPkiPathCount][kPkiPathSize];
  char m_szHostName[256];
  uint32_t m_nHostNameLength = 0;
  const char* m_pszPolicyUri = nullptr;
  uint32_t m_nKeyType = 1;  // RSA
  uint32_t m_nRsaKeyBits = 2048;
};
