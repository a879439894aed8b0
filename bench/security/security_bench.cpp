// Cost of the security provider: RSA key generation, PubSub message security of a
// 1472-byte message (with its ratio to the raw library HMAC + AES-CTR over the same
// bytes, the lower limit), and the encryption of a user-token secret.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/file_access.h"
#include "security/mx_tls_port.h"
#include "security/mx_tls_security.h"
#include "tests/support/must.h"

namespace {

constexpr uint32_t kMessage = 1472;

// Times the generation of one 2048-bit RSA key with public exponent 65537 per iteration. The
// random generator is seeded once from MxTlsEntropyGather before the loop, so seeding stays out of
// the timed part and every key draws from the same generator state as it advances.
void RsaKeyGeneration(benchmark::State& state) {
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ctr_drbg_init(&drbg);
  if (mbedtls_ctr_drbg_seed(&drbg, MxTlsEntropyGather, nullptr, nullptr, 0) != 0) state.SkipWithError("seed");
  for (auto _ : state) {
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    // The pk context has to be set up as RSA before mbedtls_pk_rsa can hand gen_key the RSA
    // context to fill.
    mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), mbedtls_ctr_drbg_random, &drbg, 2048, 65537) != 0)
      state.SkipWithError("gen");
    // Each key is freed in its own iteration, so the 20 keys do not pile up in memory.
    mbedtls_pk_free(&key);
  }
  mbedtls_ctr_drbg_free(&drbg);
}
// Generation time depends on how soon the random search finds primes, so the count is fixed at 20
// iterations and reported in milliseconds instead of letting the library pick a count.
BENCHMARK(RsaKeyGeneration)->Unit(benchmark::kMillisecond)->Iterations(20);

// Raw library cost per message: HMAC-SHA-256 and AES-256-CTR over kMessage bytes.
double RawNanosPerMessage(const uint8_t* key, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  // Times kRounds messages in steady-clock time and returns the mean. The first 32 key bytes are
  // the HMAC key and bytes 32 to 63 are the AES-256 key; the caller's out buffer must hold at
  // least kMessage bytes.
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key + 32, 256);
  uint8_t mac[32];
  constexpr int kRounds = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // The counter block and off are reset each round, so every round encrypts from the same
    // keystream start and costs exactly the same.
    unsigned char counter[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 1}, stream[16];
    size_t off = 0;
    mbedtls_aes_crypt_ctr(&aes, kMessage, &off, counter, stream, in.data(), out.data());
    mbedtls_md_hmac_starts(&md, key, 32);
    // The MAC covers the ciphertext in out, the same encrypt-then-sign order that
    // SignAndEncrypt1472 uses, so the two times can be compared.
    mbedtls_md_hmac_update(&md, out.data(), kMessage);
    mbedtls_md_hmac_finish(&md, mac);
    // Keeps the compiler from dropping the rounds, whose result is never read.
    benchmark::DoNotOptimize(mac);
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  mbedtls_md_free(&md);
  mbedtls_aes_free(&aes);
  return ns;
}

// Two providers loaded with the same key set: a message made by tx can be checked by rx. The key
// bytes are i * 13, so a 68-byte set runs 0, 13, 26, and so on, wrapping modulo 256.
struct PubSubPair {
  CMxTlsSecurity tx, rx;
  std::vector<uint8_t> key = std::vector<uint8_t>(68);
  PubSubPair() {
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13);
    for (CMxTlsSecurity* s : {&tx, &rx}) {
      DZ_MUST(s->Init(MxComPtr<IMxObjectServer>(), 0));
      DZ_MUST(s->SetPubSubKeyLengths(1));
      // The second argument is the value that VerifyAndDecrypt1472 passes back to SymmetricVerify
      // and DecryptMessage.
      DZ_MUST(s->SetSecurityKeys(SecurityKeySetCreate(0x7FFFFFFF, 0xCFDA784F, key.data(), 68), nullptr));
    }
    tx.EnableKeyRotation();
  }
};

// One iteration is one full RawNanosPerMessage call of 20,000 messages, so milliseconds per
// iteration divided by 20,000 give the cost per message: for example, 30 ms is 1.5 µs.
void RawHmacAesCtr(benchmark::State& state) {
  std::vector<uint8_t> key(68, 7), in(kMessage, 1), out(kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(RawNanosPerMessage(key.data(), in, out));
}
BENCHMARK(RawHmacAesCtr)->Unit(benchmark::kMillisecond)->Iterations(3);  // 20000 messages per iteration

// Encrypts kMessage bytes from in to out and then signs the ciphertext, writing the 32-byte
// signature right after it in out; this is why both buffers hold kMessage + 32 bytes. ratio_to_raw
// is the mean time per iteration divided by the raw library time, so 1.0 would mean nothing beyond
// the library work.
void SignAndEncrypt1472(benchmark::State& state) {
  PubSubPair p;
  std::vector<uint8_t> in(kMessage + 32, 1), out(kMessage + 32);
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The raw figure is measured before start is taken, so its 20,000 rounds are not part of this
  // benchmark's own time.
  const double raw = RawNanosPerMessage(p.key.data(), in, out);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    DZ_MUST(p.tx.EncryptMessage(in.data(), out.data(), kMessage, nonce));
    DZ_MUST(p.tx.SymmetricSign(out.data(), kMessage, out.data() + kMessage));
    // Makes the compiler treat the writes to out as seen, so the encryption and signing cannot be
    // dropped.
    benchmark::ClobberMemory();
  }
  // Wall time over the whole loop, including the benchmark loop's own overhead, divided by the
  // iteration count.
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["ratio_to_raw"] = ns / raw;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}
BENCHMARK(SignAndEncrypt1472);

void VerifyAndDecrypt1472(benchmark::State& state) {
  PubSubPair p;
  std::vector<uint8_t> in(kMessage + 32, 1), cipher(kMessage + 32), out(kMessage);
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Ciphertext and signature are made once with tx before timing. Each iteration verifies and
  // decrypts the same bytes with rx, so only the receive side is timed.
  DZ_MUST(p.tx.EncryptMessage(in.data(), cipher.data(), kMessage, nonce));
  DZ_MUST(p.tx.SymmetricSign(cipher.data(), kMessage, cipher.data() + kMessage));
  const double raw = RawNanosPerMessage(p.key.data(), in, out);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Any result other than Authentic marks the run skipped; the decryption below still runs in
    // that iteration.
    if (p.rx.SymmetricVerify(cipher.data(), kMessage, cipher.data() + kMessage, 0xCFDA784F) != SignatureCheck::Authentic)
      state.SkipWithError("verify");
    DZ_MUST(p.rx.DecryptMessage(cipher.data(), out.data(), kMessage, nonce, 0xCFDA784F));
    benchmark::ClobberMemory();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["ratio_to_raw"] = ns / raw;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}
BENCHMARK(VerifyAndDecrypt1472);

// A provider with the fixture pair as its own and the other fixture as the peer.
class MiniServer final : public IMxObjectServer, public IMxObjectFactory, public IMxSystemServices {
 public:
  // Reference counts are fixed at 1, so Release never destroys this stack object.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    // Any interface id other than the two named ones is answered with the object server interface,
    // and each call reports MX_OK.
    if (iid == MxIids::ObjectFactory) *out = static_cast<IMxObjectFactory*>(this);
    else if (iid == MxIids::SystemServices) *out = static_cast<IMxSystemServices*>(this);
    else *out = static_cast<IMxObjectServer*>(this);
    return MX_OK;
  }
  MxResult RegisterClass(const MxGuid&, IMxClassFactory*) override { return MX_OK; }
  MxResult RegisterObject(uint32_t, IMxBase*) override { return MX_OK; }
  // The object number is ignored; the reply is the same as QueryInterface.
  MxResult GetObject(uint32_t, const MxGuid& iid, void** out) override { return QueryInterface(iid, out); }
  MxResult UnregisterClass(const MxGuid&) override { return MX_OK; }
  MxResult UnregisterObject(uint32_t) override { return MX_OK; }
  MxResult LogV(uint32_t, const char*, va_list) override { return MX_OK; }
  MxResult CreateObject(const MxGuid&, const MxGuid& iid, void** out, const char*, uint32_t, uint32_t,
                        uint32_t) override {
    // Every request is answered by CreateFileAccessObject, whatever class id, name or flags are
    // passed.
    return CreateFileAccessObject(iid, out);
  }
  MxResult GetSystemWord(uint32_t* w) override {
    *w = 0;
    return MX_OK;
  }
  MxResult GetCurrentTime(int64_t* t) override {
    OsQuerySystemTime(t);
    return MX_OK;
  }
  MxResult GetHostName(char* buffer, uint32_t size) override {
    // The same name that EncryptSecret passes to SetHostName.
    std::snprintf(buffer, size, "bench");
    return MX_OK;
  }
};

// Copies the own key and certificate into a fresh temporary PKI tree and points the boot project
// path at it before the provider is created and initialized with MiniServer. It then loads the
// peer certificate and times EncryptSecret of an 8-byte password.
void EncryptSecret(benchmark::State& state) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/dz_sec_bench_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string data = std::string(DZ_SOURCE_DIR) + "/tests/security/data/";
  fs::create_directories(root + "/PKI/CA/own/private");
  fs::create_directories(root + "/PKI/CA/own/certs");
  fs::copy_file(data + "key_a.pem", root + "/PKI/CA/own/private/a.pem");
  fs::copy_file(data + "cert_a.der", root + "/PKI/CA/own/certs/a.der");
  MxOsControl::SetBootProjectPath(root.c_str());
  MiniServer server;
  {
    CMxTlsSecurity sec;
    DZ_MUST(sec.SetHostName("bench", 5));
    if (sec.Init(MxComPtr<IMxObjectServer>(&server), 1) != MX_OK) state.SkipWithError("init");
    std::vector<uint8_t> peer;
    {
      FILE* f = fopen((data + "cert_b.der").c_str(), "rb");
      uint8_t buf[4096];
      // At most 4096 bytes are read; a missing file leaves n at 0 and peer empty.
      size_t n = f ? fread(buf, 1, sizeof buf, f) : 0;
      if (f) fclose(f);
      peer.assign(buf, buf + n);
    }
    // A 32-byte nonce: the first byte is 9 and the rest are zero.
    uint8_t nonce[32] = {9};
    DZ_MUST(sec.SetPeerCertificate(peer.data(), static_cast<uint32_t>(peer.size()), nonce, 32));
    // sizeof uri - 1 leaves out the terminating NUL from the length that is passed.
    const char uri[] = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
    uint8_t out[512];
    uint32_t length = 0;
    for (auto _ : state) {
      if (sec.EncryptSecret(reinterpret_cast<const uint8_t*>("password"), 8, uri, sizeof uri - 1, out, sizeof out,
                            &length) != MX_OK)
        state.SkipWithError("encrypt");
      benchmark::DoNotOptimize(out);
    }
  }
  fs::remove_all(root);
}
BENCHMARK(EncryptSecret)->Unit(benchmark::kMicrosecond);

}  // namespace
