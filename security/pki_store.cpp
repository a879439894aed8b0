// The PKI store of the security provider: store folders below the boot project
// folder, loading the own key and certificate as a pair, and the self-created key
// and certificate.
#include <mbedtls/pem.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>

#include "module/base/date_time.h"
#include "module/base/mx_alloc.h"
#include "module/base/mx_result_text.h"
#include "security/mx_tls_port.h"
#include "security/mx_tls_security.h"

// The order matters elsewhere: index 0 is the folder of the own certificates and index 1 the
// folder of the own private keys, which are the defaults of LoadCertificates and OpenStoreFile.
const char* const kPkiStorePaths[kPkiPathCount] = {
    "%MX_BOOTPRJPATH%/PKI/CA/own/certs",     "%MX_BOOTPRJPATH%/PKI/CA/own/private",
    "%MX_BOOTPRJPATH%/PKI/CA/issuers/certs", "%MX_BOOTPRJPATH%/PKI/CA/issuers/crl",
    "%MX_BOOTPRJPATH%/PKI/CA/trusted/certs", "%MX_BOOTPRJPATH%/PKI/CA/trusted/crl",
    "%MX_BOOTPRJPATH%/PKI/CA/rejected"};
const char kOwnKeyFileName[] = "VaDavEdErAdevaz.pem";
const char kOwnCertFileName[] = "VaDavEdErAdevaz.der";

namespace {

const MxResult kNoInterface = MX_E_IF_NOT_SUPPORTED;
// Candidates keeps at most this many files per folder; older files beyond it are never tried.
constexpr uint32_t kMaxCandidates = 16;
constexpr uint32_t kNameSize = 128;
constexpr char kSubjectFormat[] = "DC=%s,O=Halvorin Didudavave GmbH & Co. KG,CN=VaDavEdErAdevaz";
constexpr uint32_t kSubjectSize = 150;
constexpr char kSerialHex[] = "48616c766f72696e303031";
constexpr char kNetscapeComment[] = "Generated with Halvorin MxTls Library using mbedTLS";

// Adapts the provider's CTR-DRBG to the callback form mbedtls expects (context, buffer, length)
// for key generation, key parsing, pair checks and certificate signing.
int DrbgRandom(void* drbg, unsigned char* out, size_t length) { return mbedtls_ctr_drbg_random(drbg, out, length); }

// Appends text with its zero, or fails and leaves dst unchanged: "ab" plus "cd" needs 2 + 2 + 1 =
// 5 bytes, so size 4 fails. The sum is taken in 64 bits so it cannot wrap.
bool Append(char* dst, uint32_t size, const char* text) {
  const size_t have = std::strlen(dst), add = std::strlen(text);
  if (uint64_t{have} + add + 1 > size) return false;
  std::memcpy(dst + have, text, add + 1);
  return true;
}

// dst is emptied first, so a text that does not fit leaves an empty string, not a partial copy.
bool Copy(char* dst, uint32_t size, const char* text) {
  dst[0] = 0;
  return Append(dst, size, text);
}

// The begin marker may appear anywhere in the buffer, so text before it still counts as PEM; a
// buffer shorter than the marker gives false.
bool LooksLikePem(const uint8_t* data, uint32_t length) {
  static const char kBegin[] = "-----BEGIN";
  for (uint32_t i = 0; i + sizeof kBegin - 1 <= length; ++i)
    if (std::memcmp(data + i, kBegin, sizeof kBegin - 1) == 0) return true;
  return false;
}

// Files of a folder, newest first (the newest kMaxCandidates of them).
struct Candidates {
  uint32_t count = 0;
  struct Entry {
    int64_t ticks;
    char name[kNameSize];
  } entries[kMaxCandidates];
};

// Keeps the entries sorted newest first. With ticks 50, 30, 10 and a new 30, pos stops at 2, after
// the equal entry. With all 16 slots full, a file older than every entry gets pos 16 and is
// dropped; a newer one shifts the rest down and the oldest falls off the end.
void Insert(Candidates* c, const char* name, int64_t ticks) {
  uint32_t pos = 0;
  while (pos < c->count && c->entries[pos].ticks >= ticks) ++pos;  // equal times keep the order found
  if (pos >= kMaxCandidates) return;
  const uint32_t last = c->count < kMaxCandidates ? c->count : kMaxCandidates - 1;
  for (uint32_t i = last; i > pos; --i) c->entries[i] = c->entries[i - 1];
  c->entries[pos].ticks = ticks;
  Copy(c->entries[pos].name, kNameSize, name);
  if (c->count < kMaxCandidates) ++c->count;
}

// DER TLV appended at *pos (length forms up to 0xFFFF).
bool PutTlv(uint8_t* buf, size_t cap, size_t* pos, uint8_t tag, const uint8_t* data, size_t len) {
  // The head is at most 4 bytes: the tag and up to 3 length bytes.
  uint8_t head[4];
  size_t h = 0;
  head[h++] = tag;
  // Short form below 0x80, otherwise 0x81 with one length byte or 0x82 with two; a length of 200
  // gives the tag, 0x81 and 0xC8, a 3-byte head.
  if (len < 0x80) {
    head[h++] = static_cast<uint8_t>(len);
  } else if (len <= 0xFF) {
    head[h++] = 0x81;
    head[h++] = static_cast<uint8_t>(len);
  } else if (len <= 0xFFFF) {
    head[h++] = 0x82;
    head[h++] = static_cast<uint8_t>(len >> 8);
    head[h++] = static_cast<uint8_t>(len);
  } else {
    return false;
  }
  if (*pos + h + len > cap) return false;
  std::memcpy(buf + *pos, head, h);
  // memmove, so data may lie in buf itself.
  std::memmove(buf + *pos + h, data, len);
  *pos += h + len;
  return true;
}

// Escapes the characters that carry meaning in a distinguished-name text, so that a
// host name can only ever be the value of its own attribute.
bool EscapeDnValue(const char* in, char* out, size_t size) {
  // A special character takes 2 output bytes and any other character 1, plus the final zero. A
  // 255-byte host name made only of special characters needs 511 bytes; an output that does not
  // fit fails rather than being cut.
  size_t o = 0;
  for (const char* p = in; *p != 0; ++p) {
    const bool special = std::strchr(",+=\\\"<>;#", *p) != nullptr;
    if (o + (special ? 2 : 1) + 1 > size) return false;
    if (special) out[o++] = '\\';
    out[o++] = *p;
  }
  out[o] = 0;
  return true;
}

}  // namespace

// Holds a loaded key and certificate while LoadPair tries candidates. The destructor frees
// whatever is still held, so code that takes the fields over must re-initialise them first.
struct CMxTlsSecurity::KeyAndCert {
  mbedtls_pk_context key;
  mbedtls_x509_crt cert;
  bool haveKey = false, haveCert = false;
  KeyAndCert() {
    mbedtls_pk_init(&key);
    mbedtls_x509_crt_init(&cert);
  }
  ~KeyAndCert() {
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
  }
};

MxResult CMxTlsSecurity::InitPki(uint32_t ownerId) {
  // The host name goes into the self-made certificate's subject and alternative name, so without
  // one the store is not opened at all.
  if (m_nHostNameLength == 0) return MX_E_CRYPTO;
  if (!m_pFileAccess) {
    MxComPtr<IMxObjectFactory> factory;
    // The file-access object is created through the object factory for this owner id and then
    // kept; the system services, used here for the current time, are fetched as an existing
    // object.
    if (MxFailed(factory.AssignQI(m_pObjectServer.Get(), MxIids::ObjectFactory))) return kNoInterface;
    void* out = nullptr;
    MxResult r = factory->CreateObject(MxClsids::FileAccess, MxIids::FileAccess, &out, nullptr, ownerId, 0,
                                       kMxStateSafeop);
    if (MxFailed(r) || out == nullptr) return kNoInterface;
    m_pFileAccess.Attach(static_cast<IMxFileAccess*>(out));
  }
  if (!m_pSystemServices) {
    void* out = nullptr;
    MxResult r = m_pObjectServer->GetObject(kMxSystemServicesOid, MxIids::SystemServices, &out);
    if (MxFailed(r) || out == nullptr) return kNoInterface;
    m_pSystemServices.Attach(static_cast<IMxSystemServices*>(out), kMxSystemServicesOid);
  }
  // The default folders are recorded and created on disk before loading. With empty paths
  // LoadCertificates then takes folder 1 for keys and folder 0 for certificates, and creates a
  // pair when none fits.
  MxResult r = SetPkiStorePaths(kPkiStorePaths, kPkiPathCount);
  if (MxFailed(r)) return r;
  return LoadCertificates("", "", true);
}

MxResult CMxTlsSecurity::SetPkiStorePaths(const char* const* paths, uint32_t count) {
  // The count is reset first. On a failure it counts only the paths copied before it, and
  // m_bPkiStoreInitialised keeps its former value.
  m_nPkiPathCount = 0;
  if (!m_pFileAccess) return kNoInterface;
  if (count > kPkiPathCount || (paths == nullptr && count != 0)) return MX_E_INVALID_PARAM;
  for (uint32_t i = 0; i < count; ++i) {
    // Writes into the next free slot, so a rejected entry leaves no gap.
    char* path = m_szPkiPaths[m_nPkiPathCount];
    if (paths[i] == nullptr || !Copy(path, kPkiPathSize, paths[i])) return MX_E_INVALID_PARAM;
    size_t len = std::strlen(path);
    // Backslashes become '/', so the parent walk below checks for one separator only.
    for (size_t k = 0; k < len; ++k)
      if (path[k] == '\\') path[k] = '/';
    MxFileAttributes attributes;
    // Each parent is made in turn by cutting the text at every '/': for "A/B/C" first "A" and then
    // "A/B" are checked and created when missing. The last part is handled once the trailing '/'
    // has been added.
    for (size_t k = 0; k < len; ++k) {
      if (path[k] != '/') continue;
      path[k] = 0;
      if (MxFailed(m_pFileAccess->GetAttributes(path, &attributes)))
        MxIgnore(m_pFileAccess->CreateDirectory(path), "a folder not made fails the first file written there");
      path[k] = '/';
    }
    // Every stored path ends in '/', so callers can append a file name or the "*" search pattern
    // directly.
    if (len == 0 || path[len - 1] != '/') {
      if (!Append(path, kPkiPathSize, "/")) return MX_E_INVALID_PARAM;
    }
    if (MxFailed(m_pFileAccess->GetAttributes(path, &attributes)))
      MxIgnore(m_pFileAccess->CreateDirectory(path), "a folder not made fails the first file written there");
    ++m_nPkiPathCount;
  }
  m_bPkiStoreInitialised = true;
  return MX_OK;
}

MxResult CMxTlsSecurity::SetPkiStorePaths(const InlineStringVector& paths) {
  const char* list[kPkiPathCount];
  // Checked before list is filled, since list holds at most kPkiPathCount pointers.
  if (paths.Size() > kPkiPathCount) return MX_E_INVALID_PARAM;
  for (uint64_t i = 0; i < paths.Size(); ++i) list[i] = paths[i].CStr();
  return SetPkiStorePaths(list, static_cast<uint32_t>(paths.Size()));
}

MxResult CMxTlsSecurity::OpenStoreFile(char* path, uint32_t pathSize, uint32_t* handle) {
  // path is read and written: a folder is replaced by the full name of the file that is opened.
  if (path == nullptr || handle == nullptr || pathSize == 0) return MX_E_POINTER;
  if (!m_pFileAccess) return kNoInterface;
  if (path[0] == 0) {
    // An empty path means the private key folder, index 1 of the store.
    if (!m_bPkiStoreInitialised || m_nPkiPathCount < 2) return MX_E_CRYPTO;
    if (!Copy(path, pathSize, m_szPkiPaths[1])) return MX_E_SIZE;
  }
  MxFileAttributes attributes;
  MxResult r = m_pFileAccess->GetAttributes(path, &attributes);
  if (MxFailed(r)) return r;
  if (attributes.isDirectory) {
    // Candidates takes 16 × (8 + 128) = 2176 bytes and is allocated on the heap.
    auto* found = MxNew<Candidates>();
    if (found == nullptr) return MX_E_NO_MEMORY;
    char* dir = path;
    const size_t dirLength = std::strlen(dir);
    r = MX_OK;
    // Newest regular file of the folder.
    char name[kNameSize];
    uint32_t search = 0;
    // "*" is added only for the search and is cut off again at dirLength, which restores the
    // folder text before each name is appended.
    if (!Append(dir, pathSize, "*")) r = MX_E_SIZE;
    if (MxSucceeded(r)) r = m_pFileAccess->FindFirst(dir, name, sizeof name, &search);
    dir[dirLength] = 0;
    if (MxSucceeded(r)) {
      MxResult more = MX_OK;
      while (MxSucceeded(more)) {
        if (!Append(dir, pathSize, name)) {
          r = MX_E_SIZE;  // the file could not be named, so it cannot be chosen either
          break;
        }
        // Subfolders, and entries whose attributes cannot be read, are skipped.
        if (MxSucceeded(m_pFileAccess->GetAttributes(dir, &attributes)) && !attributes.isDirectory)
          Insert(found, name, attributes.modifiedTicks);
        dir[dirLength] = 0;
        more = m_pFileAccess->FindNext(search, name, sizeof name);
      }
      dir[dirLength] = 0;
      MxIgnore(m_pFileAccess->FindClose(search), "a search only read: nothing to undo");
      // On success the path ends as the folder followed by the newest file's name.
      if (MxSucceeded(r) && found->count > 0 && !Append(dir, pathSize, found->entries[0].name)) r = MX_E_SIZE;
    }
    MxDelete(found);
    if (MxFailed(r)) return r;
  }
  return m_pFileAccess->Open(path, kMxFileRead, handle);
}

MxResult CMxTlsSecurity::ReadFile(const char* path, uint8_t* buffer, uint32_t* length) {
  // buffer has kPkiFileBufferSize + 1 bytes, so a full read still ends in a zero.
  std::memset(buffer, 0, kPkiFileBufferSize + 1);
  *length = 0;
  uint32_t handle = 0;
  MxResult r = m_pFileAccess->Open(path, kMxFileRead, &handle);
  if (MxFailed(r)) return r;
  r = m_pFileAccess->Read(handle, buffer, kPkiFileBufferSize, length);
  // Close is tried even when the read failed, and its result does not change the return value.
  MxIgnore(m_pFileAccess->Close(handle), "a file only read: a failed close loses nothing");
  if (MxSucceeded(r) && *length > kPkiFileBufferSize) r = MX_E_SIZE;
  return r;
}

// Loads the pair from the key and certificate paths (files or folders). From folders
// the newest key that parses is taken, then the newest certificate whose public key
// belongs to it. *keyResult tells whether a key was found at all.
MxResult CMxTlsSecurity::LoadPair(const char* keyPath, const char* certPath, KeyAndCert* pair, MxResult* keyResult) {
  // The two candidate lists, the file buffer and the path buffer live on the heap. If any
  // allocation fails, r becomes MX_E_NO_MEMORY and all loading is skipped, while the cleanup below
  // still runs.
  auto* keys = MxNew<Candidates>();
  auto* certs = MxNew<Candidates>();
  auto* buffer = static_cast<uint8_t*>(MxMemAllocate(kPkiFileBufferSize + 1, nullptr, 0));
  auto* path = static_cast<char*>(MxMemAllocate(kPkiPathSize, nullptr, 0));
  MxResult r = MX_OK;
  *keyResult = MX_E_NOT_FOUND;
  if (keys == nullptr || certs == nullptr || buffer == nullptr || path == nullptr) r = MX_E_NO_MEMORY;

  // Lists the candidate files of a path: the newest files of a folder, or the file.
  auto list = [&](const char* from, Candidates* out) -> MxResult {
    MxFileAttributes attributes;
    MxResult lr = m_pFileAccess->GetAttributes(from, &attributes);
    if (MxFailed(lr)) return lr;
    if (!attributes.isDirectory) {
      // A plain file becomes the only candidate, with an empty name, so read() appends nothing and
      // opens the path itself.
      Insert(out, "", attributes.modifiedTicks);
      return MX_OK;
    }
    char name[kNameSize];
    uint32_t search = 0;
    // The shared path buffer is rebuilt from the folder for every name, so each candidate is
    // checked by its full path.
    if (!Copy(path, kPkiPathSize, from) || !Append(path, kPkiPathSize, "*")) return MX_E_SIZE;
    lr = m_pFileAccess->FindFirst(path, name, sizeof name, &search);
    if (MxFailed(lr)) return lr;
    for (MxResult more = MX_OK; MxSucceeded(more); more = m_pFileAccess->FindNext(search, name, sizeof name)) {
      if (Copy(path, kPkiPathSize, from) && Append(path, kPkiPathSize, name) &&
          MxSucceeded(m_pFileAccess->GetAttributes(path, &attributes)) && !attributes.isDirectory)
        Insert(out, name, attributes.modifiedTicks);
    }
    MxIgnore(m_pFileAccess->FindClose(search), "a search only read: nothing to undo");
    return MX_OK;
  };
  auto read = [&](const char* from, const char* name, uint32_t* length) -> MxResult {
    if (!Copy(path, kPkiPathSize, from) || !Append(path, kPkiPathSize, name)) return MX_E_SIZE;
    return ReadFile(path, buffer, length);
  };

  // keyResult holds the outcome of the key search: a failed listing, MX_E_NOT_FOUND for an empty
  // folder, the last read error, MX_E_CRYPTO when files were read but none parsed, or MX_OK once a
  // key parses.
  if (MxSucceeded(r)) *keyResult = list(keyPath, keys);
  if (MxSucceeded(r) && MxSucceeded(*keyResult)) {
    *keyResult = keys->count > 0 ? MX_OK : MX_E_NOT_FOUND;
    // Keys are tried newest first, and the loop stops at the first one that parses.
    for (uint32_t i = 0; i < keys->count && !pair->haveKey; ++i) {
      uint32_t length = 0;
      MxResult rr = read(keyPath, keys->entries[i].name, &length);
      if (MxFailed(rr)) {
        Log(kMxLogError, "Read key file failed! (errCode 0x%08X)%s", rr.Word(),
            MxResultMeaning(rr).text);
        *keyResult = rr;
        continue;
      }
      // PEM text is parsed with its terminating zero, DER without.
      const size_t parseLength = LooksLikePem(buffer, length) ? length + 1 : length;
      if (mbedtls_pk_parse_key(&pair->key, buffer, parseLength, nullptr, 0, DrbgRandom, &m_drbg) == 0) {
        pair->haveKey = true;
        *keyResult = MX_OK;
      } else {
        // A failed parse can leave partial state in the context, so it is freed and reset before
        // the next try.
        mbedtls_pk_free(&pair->key);
        mbedtls_pk_init(&pair->key);
      }
    }
    if (!pair->haveKey && MxSucceeded(*keyResult)) *keyResult = MX_E_CRYPTO;
  }
  // Certificates are looked at only once a key is held; a failed listing leaves haveCert false.
  if (MxSucceeded(r) && pair->haveKey && MxSucceeded(list(certPath, certs))) {
    for (uint32_t i = 0; i < certs->count && !pair->haveCert; ++i) {
      uint32_t length = 0;
      if (MxFailed(read(certPath, certs->entries[i].name, &length))) continue;
      const size_t parseLength = LooksLikePem(buffer, length) ? length + 1 : length;
      mbedtls_x509_crt candidate;
      mbedtls_x509_crt_init(&candidate);
      if (mbedtls_x509_crt_parse(&candidate, buffer, parseLength) == 0 &&
          mbedtls_pk_check_pair(&candidate.pk, &pair->key, DrbgRandom, &m_drbg) == 0) {
        mbedtls_x509_crt_free(&pair->cert);
        // After this struct copy the parsed chain belongs to pair->cert, so candidate is not freed
        // here.
        pair->cert = candidate;  // takes over the parsed chain
        pair->haveCert = true;
      } else {
        mbedtls_x509_crt_free(&candidate);
      }
    }
  }
  if (buffer != nullptr) {
    // The buffer held private key bytes, so it is wiped before it is freed.
    mbedtls_platform_zeroize(buffer, kPkiFileBufferSize + 1);
    MxMemFree(buffer);
  }
  MxMemFree(path);
  MxDelete(keys);
  MxDelete(certs);
  if (MxFailed(r)) return r;
  // MX_E_CRYPTO means either no key or a key without a matching certificate; keyResult tells the
  // two apart.
  return pair->haveKey && pair->haveCert ? MX_OK : MX_E_CRYPTO;
}

MxResult CMxTlsSecurity::LoadCertificates(const char* keyPath, const char* certPath, bool autocreate) {
  if (!m_pFileAccess) return kNoInterface;
  if (keyPath == nullptr || keyPath[0] == 0) {
    if (!m_bPkiStoreInitialised || m_nPkiPathCount < 2) {
      Log(kMxLogError, "No key file path provided and no PKI store initialized!");
      return MX_E_CRYPTO;
    }
    keyPath = m_szPkiPaths[1];
  }
  if (certPath == nullptr || certPath[0] == 0) {
    if (!m_bPkiStoreInitialised || m_nPkiPathCount < 1) {
      Log(kMxLogError, "No cert file path provided and no PKI store initialized!");
      return MX_E_CRYPTO;
    }
    certPath = m_szPkiPaths[0];
  }
  // The pair is heap-allocated and freed on every path below.
  auto* pair = MxNew<KeyAndCert>();
  if (pair == nullptr) return MX_E_NO_MEMORY;
  MxResult keyResult = MX_OK;
  MxResult r = LoadPair(keyPath, certPath, pair, &keyResult);
  if (MxSucceeded(r)) {
    mbedtls_pk_free(&m_ownKey);
    mbedtls_x509_crt_free(&m_ownCert);
    // Ownership moves by struct copy. Re-initialising the pair's fields stops its destructor from
    // freeing what m_ownKey and m_ownCert now hold.
    m_ownKey = pair->key;
    m_ownCert = pair->cert;
    mbedtls_pk_init(&pair->key);  // taken over
    mbedtls_x509_crt_init(&pair->cert);
    MxDelete(pair);
    return MX_OK;
  }
  // Running out of memory ends loading at once, and nothing is created.
  if (r == MX_E_NO_MEMORY) {
    MxDelete(pair);
    return r;
  }
  if (MxFailed(keyResult)) {
    const MxResultString meaning = MxResultMeaning(keyResult);
    if (autocreate)
      Log(kMxLogError, "No Cert Files Found! (errCode 0x%08X)%s", keyResult.Word(), meaning.text);
    else
      Log(kMxLogError, "Read key file failed! (errCode 0x%08X)%s", keyResult.Word(), meaning.text);
  } else {
    Log(kMxLogError, "Presented Certificate Key Pair does not match!");
  }
  if (!autocreate) {
    if (MxFailed(keyResult)) Log(kMxLogError, "Presented Certificate Key Pair does not match!");
    MxDelete(pair);
    return MX_E_CRYPTO;
  }
  // No usable pair. An operator's key is kept: a key without a matching certificate
  // gets a new certificate made for it; only without any key is a new one made.
  Log(kMxLogInfo, "Autocreate certificates: %s", "YES");
  // If the pair still holds a key that parsed but had no matching certificate, that key is handed
  // over and only a certificate is made for it. Without a key, a new one is generated, but only
  // when no key file exists yet.
  r = CreateSelfSignedCertificate(keyPath, certPath, pair->haveKey ? &pair->key : nullptr);
  MxDelete(pair);
  if (MxFailed(r)) {
    Log(kMxLogError, "Presented Certificate Key Pair does not match!");
    return MX_E_CRYPTO;
  }
  // Before success is reported, the newly installed certificate and key are checked against each
  // other once more.
  if (mbedtls_pk_check_pair(&m_ownCert.pk, &m_ownKey, DrbgRandom, &m_drbg) != 0) {
    Log(kMxLogError, "Presented Certificate Key Pair does not match!");
    return MX_E_CRYPTO;
  }
  return MX_OK;
}

// The file of `name` in `path` when the path is a folder (it ends in a separator or
// names one), otherwise the path itself; false when it does not fit.
bool CMxTlsSecurity::OwnFilePath(char* out, const char* path, const char* name) {
  // A path with a trailing '/' such as "X/own/private/" is a folder and gets the given file name
  // appended; a path that names an existing file, or nothing on disk, is used as it stands.
  if (!Copy(out, kPkiPathSize, path)) return false;
  MxFileAttributes a;
  const size_t len = std::strlen(out);
  const bool isDir = (len > 0 && (out[len - 1] == '/' || out[len - 1] == '\\')) ||
                     (MxSucceeded(m_pFileAccess->GetAttributes(out, &a)) && a.isDirectory);
  if (!isDir) return true;
  if (len > 0 && out[len - 1] != '/' && out[len - 1] != '\\' && !Append(out, kPkiPathSize, "/")) return false;
  return Append(out, kPkiPathSize, name);
}

// Validity: now to the same day and time five years on (28 February for a certificate
// made on 29 February whose fifth year has none), as YYYYMMDDhhmmss.
MxResult CMxTlsSecurity::CertificateValidity(char* notBefore, char* notAfter, size_t notAfterSize) {
  int64_t now = 0;
  char text[32];
  MxDateTimeFields f;
  // A year above 9994 is refused, so the end year, year + 5, still fits four digits: 9994 + 5 =
  // 9999.
  if (MxFailed(m_pSystemServices->GetCurrentTime(&now)) || now < 0 ||
      !FormatDateTime(static_cast<uint64_t>(now), text, sizeof text) || !TicksToDateTime(now, &f) || f.year > 9994)
    return MX_E_CRYPTO;
  size_t n = 0;
  // The separators '-', 'T', ':' and '.' are dropped from the date text and the first 14 digits
  // kept as YYYYMMDDhhmmss.
  for (const char* p = text; *p != 0 && n < 14; ++p)
    if (*p != '-' && *p != 'T' && *p != ':' && *p != '.') notBefore[n++] = *p;
  notBefore[n] = 0;
  const uint32_t endYear = f.year + 5u;
  const uint32_t endDay = f.day <= DaysInMonth(endYear, f.month) ? f.day : DaysInMonth(endYear, f.month);
  // notBefore + 8 is the hhmmss part, so the end keeps the time of day of the start.
  const int m = MxTlsPlatformSnprintf(notAfter, notAfterSize, "%04u%02u%02u%.6s", endYear,
                                      static_cast<unsigned>(f.month), endDay, notBefore + 8);
  // Both texts must be exactly 14 characters; any other length from either step fails.
  return n == 14 && m == 14 ? MX_OK : MX_E_CRYPTO;
}

// The extensions beyond the library's own: Netscape comment, extended key usage and the
// subject alternative name. 0 or the library's error.
int CMxTlsSecurity::SetCertificateExtensions(mbedtls_x509write_cert* crt, unsigned char* ext, size_t extSize) {
  // Netscape comment, 2.16.840.1.113730.1.13: IA5String.
  static const char kOidComment[] = "\x60\x86\x48\x01\x86\xF8\x42\x01\x0D";
  // ext is filled again for the subject alternative name, which relies on the library copying each
  // extension value when it is set.
  size_t pos = 0;
  // The comment text is wrapped as an IA5String (tag 0x16) and added as non-critical (flag 0).
  int rc = PutTlv(ext, extSize, &pos, 0x16, reinterpret_cast<const uint8_t*>(kNetscapeComment),
                  sizeof kNetscapeComment - 1)
               ? mbedtls_x509write_crt_set_extension(crt, kOidComment, sizeof kOidComment - 1, 0, ext, pos)
               : MBEDTLS_ERR_X509_BUFFER_TOO_SMALL;
  // Extended key usage, critical: clientAuth, serverAuth.
  static const uint8_t kEku[] = {0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02,
                                 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
  if (rc == 0) rc = mbedtls_x509write_crt_set_extension(crt, "\x55\x1D\x25", 3, 1, kEku, sizeof kEku);
  if (rc != 0) return rc;
  // Subject alternative name: the application URI, then the host as DNS name.
  char uri[sizeof m_szHostName + 64];
  // un is the length of the formatted URI; a negative result, or one that does not fit, refuses
  // the extension.
  const int un = MxTlsPlatformSnprintf(uri, sizeof uri, "urn:%s:HalvorinDidudavave:VaDavEdErAdevaz", m_szHostName);
  uint8_t inner[sizeof uri + sizeof m_szHostName + 16];
  size_t in = 0;
  pos = 0;
  // Inside a SEQUENCE (0x30) the URI is a GeneralName with tag 0x86 and the host a GeneralName
  // with tag 0x82; the extension is added as non-critical.
  const bool ok = un > 0 && static_cast<size_t>(un) < sizeof uri &&
                  PutTlv(inner, sizeof inner, &in, 0x86, reinterpret_cast<const uint8_t*>(uri), un) &&
                  PutTlv(inner, sizeof inner, &in, 0x82, reinterpret_cast<const uint8_t*>(m_szHostName),
                         m_nHostNameLength) &&
                  PutTlv(ext, extSize, &pos, 0x30, inner, in);
  return ok ? mbedtls_x509write_crt_set_extension(crt, "\x55\x1D\x11", 3, 0, ext, pos)
            : MBEDTLS_ERR_X509_BUFFER_TOO_SMALL;
}

// The self-signed certificate of `key` for `subject`, DER-encoded at the end of der
// (the library writes backwards): 0 and its length, or the library's error.
int CMxTlsSecurity::WriteCertificate(mbedtls_pk_context* key, const char* subject, const char* notBefore,
                                     const char* notAfter, unsigned char* ext, size_t extSize, unsigned char* der,
                                     size_t derSize, size_t* derLength) {
  // kSerialHex has 22 hex digits, so sizeof is 23 and the serial is 23 / 2 = 11 bytes; each pair
  // of digits becomes one byte.
  uint8_t serial[sizeof kSerialHex / 2];
  for (size_t i = 0; i < sizeof serial; ++i) {
    unsigned v = 0;
    std::sscanf(kSerialHex + 2 * i, "%2x", &v);
    serial[i] = static_cast<uint8_t>(v);
  }
  mbedtls_x509write_cert crt;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&crt, key);
  // The same key is set as subject and issuer key, and the same text is set as subject and issuer
  // name, so the certificate signs itself.
  mbedtls_x509write_crt_set_issuer_key(&crt, key);
  int rc = mbedtls_x509write_crt_set_serial_raw(&crt, serial, sizeof serial);
  if (rc == 0) rc = mbedtls_x509write_crt_set_subject_name(&crt, subject);
  if (rc == 0) rc = mbedtls_x509write_crt_set_issuer_name(&crt, subject);
  if (rc == 0) rc = mbedtls_x509write_crt_set_validity(&crt, notBefore, notAfter);
  // Marks the certificate as a CA with path length 0, which goes with key cert sign in the key
  // usage below.
  if (rc == 0) rc = mbedtls_x509write_crt_set_basic_constraints(&crt, 1, 0);
  if (rc == 0) rc = mbedtls_x509write_crt_set_subject_key_identifier(&crt);
  if (rc == 0) rc = mbedtls_x509write_crt_set_authority_key_identifier(&crt);
  if (rc == 0)
    rc = mbedtls_x509write_crt_set_key_usage(&crt, MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_NON_REPUDIATION |
                                                       MBEDTLS_X509_KU_KEY_ENCIPHERMENT |
                                                       MBEDTLS_X509_KU_DATA_ENCIPHERMENT |
                                                       MBEDTLS_X509_KU_KEY_CERT_SIGN);
  if (rc == 0)
    rc = mbedtls_x509write_crt_set_ns_cert_type(&crt, MBEDTLS_X509_NS_CERT_TYPE_SSL_CLIENT |
                                                          MBEDTLS_X509_NS_CERT_TYPE_SSL_SERVER);
  if (rc == 0) rc = SetCertificateExtensions(&crt, ext, extSize);
  if (rc == 0) {
    // The library writes the DER at the end of der and returns its length. A positive value is
    // stored in derLength and the result set to 0; a negative value is an error.
    rc = mbedtls_x509write_crt_der(&crt, der, derSize, DrbgRandom, &m_drbg);
    if (rc > 0) {
      *derLength = static_cast<size_t>(rc);
      rc = 0;
    }
  }
  // The writer context is freed on every path.
  mbedtls_x509write_crt_free(&crt);
  return rc;
}

// Writes a file through the file-access interface.
MxResult CMxTlsSecurity::StoreFile(const char* file, uint32_t mode, const unsigned char* data, size_t length) {
  uint32_t handle = 0, written = 0;
  MxResult fr = m_pFileAccess->Open(file, mode, &handle);
  if (MxFailed(fr)) return fr;
  fr = m_pFileAccess->Write(handle, data, static_cast<uint32_t>(length), &written);
  // Once the open has succeeded, close always runs. A write error is reported first, then a short
  // write (MX_E_CRYPTO), then the result of the close.
  const MxResult cr = m_pFileAccess->Close(handle);
  if (MxSucceeded(fr) && written != length) fr = MX_E_CRYPTO;
  return MxFailed(fr) ? fr : cr;
}

MxResult CMxTlsSecurity::CreateSelfSignedCertificate(const char* keyPath, const char* certPath,
                                                     mbedtls_pk_context* existingKey) {
  // Both objects are needed, file access for the files and system services for the current time,
  // and the generator must be seeded for key generation and signing.
  if (!m_pFileAccess || !m_pSystemServices) return kNoInterface;
  if (keyPath == nullptr || certPath == nullptr || !m_bSeeded) return MX_E_CRYPTO;

  struct Work {
    char keyFile[kPkiPathSize];
    char certFile[kPkiPathSize];
    unsigned char pem[kPkiFileBufferSize];
    unsigned char der[kPkiFileBufferSize];
    unsigned char ext[512];
    char subject[kSubjectSize];
    char escapedHost[2 * sizeof(m_szHostName)];
  };
  // Work holds 2 × 260 + 2 × 4000 + 512 + 150 + 512 = 9694 bytes of buffers, allocated on the
  // heap.
  auto* w = MxNew<Work>();
  if (w == nullptr) return MX_E_NO_MEMORY;
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  mbedtls_x509_crt parsed;
  mbedtls_x509_crt_init(&parsed);
  MxResult r = MX_OK;
  size_t derLength = 0, pemLength = 0;

  if (!OwnFilePath(w->keyFile, keyPath, kOwnKeyFileName) || !OwnFilePath(w->certFile, certPath, kOwnCertFileName))
    r = MX_E_SIZE;
  // A key file that is there (even one that does not parse) is the operator's: it is
  // never replaced.
  MxFileAttributes keyAttributes;
  // This check runs only when a new key is to be made; with existingKey no key file is written at
  // all.
  if (MxSucceeded(r) && existingKey == nullptr && MxSucceeded(m_pFileAccess->GetAttributes(w->keyFile, &keyAttributes))) {
    Log(kMxLogError, "Key file exists and is not replaced: %s", w->keyFile);
    r = MX_E_CRYPTO;
  }
  if (MxSucceeded(r)) Log(kMxLogInfo, "Create Key: %s | Cert: %s", existingKey != nullptr ? keyPath : w->keyFile, w->certFile);

  // Key: taken over, or generated and encoded before any file is touched.
  if (MxSucceeded(r) && existingKey != nullptr) {
    // key takes over the caller's context, and existingKey is reset so the caller's later free
    // does not release the key a second time.
    mbedtls_pk_free(&key);
    key = *existingKey;
    mbedtls_pk_init(existingKey);  // ours now; given back when nothing is made
  } else if (MxSucceeded(r)) {
    int rc = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    // A new RSA key of m_nRsaKeyBits bits with public exponent 65537, encoded as PEM before any
    // file is written.
    if (rc == 0) rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), DrbgRandom, &m_drbg, m_nRsaKeyBits, 65537);
    if (rc == 0) rc = mbedtls_pk_write_key_pem(&key, w->pem, sizeof w->pem);
    // The library ends the PEM text with a zero, so strlen gives its length.
    if (rc == 0) pemLength = std::strlen(reinterpret_cast<char*>(w->pem));
    r = MxResult::FromSigned(rc);
  }

  char notBefore[16] = {0}, notAfter[48] = {0};
  if (MxSucceeded(r)) r = CertificateValidity(notBefore, notAfter, sizeof notAfter);
  if (MxSucceeded(r)) {
    // The host name is a value only: characters with meaning in a name text are
    // escaped, and a subject that does not fit is refused rather than cut.
    if (!EscapeDnValue(m_szHostName, w->escapedHost, sizeof w->escapedHost)) r = MX_E_CRYPTO;
    // A cut text is a failure of the library's formatter.
    if (MxSucceeded(r) && MxTlsPlatformSnprintf(w->subject, sizeof w->subject, kSubjectFormat, w->escapedHost) < 0)
      r = MX_E_CRYPTO;
  }
  if (MxSucceeded(r)) {
    int rc = WriteCertificate(&key, w->subject, notBefore, notAfter, w->ext, sizeof w->ext, w->der, sizeof w->der,
                              &derLength);
    // The certificate is parsed back from the end of der, which checks what was written and gives
    // the object that becomes m_ownCert.
    if (rc == 0) rc = mbedtls_x509_crt_parse_der(&parsed, w->der + sizeof w->der - derLength, derLength);
    r = MxResult::FromSigned(rc);
  }

  // Files: the key privately, each through a temporary file renamed into place.
  if (MxSucceeded(r) && existingKey == nullptr) r = StoreFile(w->keyFile, kMxFileWrite | kMxFilePrivate, w->pem, pemLength);
  if (MxSucceeded(r)) r = StoreFile(w->certFile, kMxFileWrite, w->der + sizeof w->der - derLength, derLength);
  // The new key and certificate are installed only after every file has been written; the old ones
  // are freed first.
  if (MxSucceeded(r)) {
    mbedtls_pk_free(&m_ownKey);
    mbedtls_x509_crt_free(&m_ownCert);
    m_ownKey = key;
    m_ownCert = parsed;
    mbedtls_pk_init(&key);  // taken over
    mbedtls_x509_crt_init(&parsed);
  } else if (existingKey != nullptr && mbedtls_pk_get_type(&key) != MBEDTLS_PK_NONE) {
    *existingKey = key;  // back to the caller
    mbedtls_pk_init(&key);
  }
  // The PEM buffer may hold the private key, so it is wiped before Work is freed; the frees that
  // follow release whatever was not taken over.
  mbedtls_platform_zeroize(w->pem, sizeof w->pem);
  MxDelete(w);
  mbedtls_x509_crt_free(&parsed);
  mbedtls_pk_free(&key);
  return r;
}
