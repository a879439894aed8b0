// Peer certificate, nonce and thumbprint, and the RSA-OAEP encryption of a user
// token secret, decrypted again with the peer's private key.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "opcua/types/opcua_builtin.h"
#include "os/mx_os_control.h"
#include "security/mx_tls_security.h"
#include "security_test_support.h"
#include "table.h"
#include "tests/support/opcua_type_probe.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;

// Decrypts with python3-cryptography (an implementation of its own); empty when the
// tool is missing.
std::string DecryptElsewhere(const uint8_t* cipher, uint32_t length, bool sha256) {
  // The ciphertext goes to a temporary file named with the process id, so test processes running
  // in parallel do not overwrite each other's input; the script reads it as its second argument.
  const std::string file = fs::temp_directory_path() / ("dz_oaep_" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(cipher), length);
  // The same hash name is spliced into the script for both MGF1 and the OAEP digest, so the Python
  // decryption succeeds only when both match the ones EncryptSecret used.
  const std::string hash = sha256 ? "SHA256" : "SHA1";
  // The script prints the plaintext as lowercase hex with bytes.hex(), the form the caller
  // compares against, and stderr is discarded so a failed import yields only empty output.
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys\n"
      "from cryptography.hazmat.primitives import serialization, hashes\n"
      "from cryptography.hazmat.primitives.asymmetric import padding\n"
      "k = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
      "h = hashes." + hash + "()\n"
      "print(k.decrypt(open(sys.argv[2], 'rb').read(), padding.OAEP(padding.MGF1(h), h, None)).hex())\" '" +
      std::string(DZ_TEST_DATA) + "/key_b.pem' '" + file + "' 2>/dev/null";
  std::string out;
  // When popen fails or the script prints nothing, out stays empty, and the caller's comparison
  // with a non-empty hex string does not match.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  // The temporary file is removed whether or not the script produced output.
  fs::remove(file);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Reads a fixture from DZ_TEST_DATA whole and in binary; a file that cannot be opened gives an
// empty vector, because the stream yields no characters.
std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(DZ_TEST_DATA "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class PeerSecrets : public ::testing::Test {
 protected:
  // Puts key_a and cert_a into the own PKI folders before Init, so the own identity is a and the
  // peer material loaded below is b, whose private key the tests later use to decrypt.
  void SetUp() override {
    // Own pair from the fixtures, so no key is generated; the peer is b.
    fs::create_directories(m_folder.Pki("own/private"));
    fs::create_directories(m_folder.Pki("own/certs"));
    fs::copy_file(DZ_TEST_DATA "/key_a.pem", m_folder.Pki("own/private/a.pem"));
    fs::copy_file(DZ_TEST_DATA "/cert_a.der", m_folder.Pki("own/certs/a.der"));
    // The 4 is the length of "plc1"; the name is passed with an explicit length.
    ASSERT_EQ(m_sec.SetHostName("plc1", 4), MX_OK);
    ASSERT_EQ(m_sec.Init(MxComPtr<IMxObjectServer>(&m_server), 3), MX_OK);
    m_peerCert = Fixture("cert_b.der");
    // Nonce bytes run from 0xC0 to 0xDF, so a misplaced or truncated nonce shows up in the
    // decrypted plaintext.
    for (int i = 0; i < 32; ++i) m_nonce.push_back(static_cast<uint8_t>(0xC0 + i));
  }
  sectest::TempBootFolder m_folder;
  sectest::FakeObjectServer m_server;
  CMxTlsSecurity m_sec;
  std::vector<uint8_t> m_peerCert, m_nonce;
};

TEST_F(PeerSecrets, PeerCertificateNonceAndThumbprint) {
  const uint8_t* p = nullptr;
  uint32_t n = 7;
  uint8_t thumb[20];
  // n is 7 on entry, so the expected 0 shows the length is written even when no peer certificate
  // has been set.
  ASSERT_EQ(m_sec.GetPeerThumbprint(thumb, &n), MX_OK);
  EXPECT_EQ(n, 0u);
  // No certificate given: a nonce alone is kept.
  EXPECT_EQ(m_sec.SetPeerCertificate(nullptr, 0, m_nonce.data(), 32), MX_OK);
  ASSERT_EQ(m_sec.GetPeerNonce(&p, &n), MX_OK);
  EXPECT_EQ(std::vector<uint8_t>(p, p + n), m_nonce);
  // A broken certificate is refused, and an earlier peer's certificate is not kept in
  // its place: no key, DER or thumbprint is known afterwards.
  ASSERT_EQ(m_sec.SetPeerCertificate(m_peerCert.data(), static_cast<uint32_t>(m_peerCert.size()), nullptr, 0), MX_OK);
  // Only the first 10 bytes of a valid DER are passed, so parsing fails; the checks below show the
  // certificate accepted on the line before was dropped as well.
  EXPECT_EQ(m_sec.SetPeerCertificate(m_peerCert.data(), 10, nullptr, 0), MX_E_DATA_INVALID);
  ASSERT_EQ(m_sec.GetPeerCertificate(&p, &n), MX_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(m_sec.GetPeerThumbprint(thumb, &n), MX_OK);
  EXPECT_EQ(n, 0u);
  // Setting the full certificate again after the refusal brings back its DER and a 20-byte
  // thumbprint.
  ASSERT_EQ(m_sec.SetPeerCertificate(m_peerCert.data(), static_cast<uint32_t>(m_peerCert.size()), nullptr, 0), MX_OK);
  ASSERT_EQ(m_sec.GetPeerCertificate(&p, &n), MX_OK);
  EXPECT_EQ(std::vector<uint8_t>(p, p + n), m_peerCert);
  ASSERT_EQ(m_sec.GetPeerThumbprint(thumb, &n), MX_OK);
  ASSERT_EQ(n, 20u);
  // The expected thumbprint is read as hex text, and both sides are compared as hex strings so a
  // mismatch prints readably.
  std::ifstream sha(DZ_TEST_DATA "/cert_b.sha1");
  std::string expected;
  sha >> expected;
  EXPECT_EQ(dztest::ToHex(thumb, 20), dztest::ToHex(dztest::Hex(expected)));
  // A later certificate replaces the earlier one (no chain that grows with every
  // connection), and setting the same one again changes nothing.
  const std::vector<uint8_t> other = Fixture("cert_a.der");
  ASSERT_EQ(m_sec.SetPeerCertificate(other.data(), static_cast<uint32_t>(other.size()), nullptr, 0), MX_OK);
  ASSERT_EQ(m_sec.GetPeerCertificate(&p, &n), MX_OK);
  EXPECT_EQ(std::vector<uint8_t>(p, p + n), other);
  // Three repeated sets of the same certificate still leave exactly that DER behind, not a longer
  // buffer.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(m_sec.SetPeerCertificate(m_peerCert.data(), static_cast<uint32_t>(m_peerCert.size()), nullptr, 0), MX_OK);
  ASSERT_EQ(m_sec.GetPeerCertificate(&p, &n), MX_OK);
  EXPECT_EQ(std::vector<uint8_t>(p, p + n), m_peerCert);
  ASSERT_EQ(m_sec.GetPeerThumbprint(thumb, &n), MX_OK);
  EXPECT_EQ(dztest::ToHex(thumb, 20), dztest::ToHex(dztest::Hex(expected)));
  // The own certificate is a's.
  ASSERT_EQ(m_sec.GetOwnCertificate(&p, &n), MX_OK);
  // The own certificate is the cert_a.der copied into the PKI folder in SetUp.
  EXPECT_EQ(std::vector<uint8_t>(p, p + n), Fixture("cert_a.der"));
}

// Each policy URI either yields one 256-byte block that decrypts with key_b under exactly the
// expected OAEP digest, or is refused with MX_E_CRYPTO; the output-size and input-length limits
// are checked afterwards.
TEST_F(PeerSecrets, EncryptSecretDecryptsWithThePeerKeyForBothPaddings) {
  ASSERT_EQ(m_sec.SetPeerCertificate(m_peerCert.data(), static_cast<uint32_t>(m_peerCert.size()), m_nonce.data(), 32), MX_OK);
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  std::vector<uint8_t> pem = Fixture("key_b.pem");
  // mbedtls_pk_parse_key needs PEM input to end in a NUL counted in its length, so a zero byte is
  // appended.
  pem.push_back(0);
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_entropy_init(&entropy);
  // The DRBG is seeded first because both key parsing and OAEP decryption take a random function.
  ASSERT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
  ASSERT_EQ(mbedtls_pk_parse_key(&key, pem.data(), pem.size(), nullptr, 0, mbedtls_ctr_drbg_random, &drbg), 0);
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key);

  // The refused cases include the Basic256Sha256 URI with a trailing space and the empty string,
  // so only exact URI texts select a digest.
  struct Case {
    const char* uri;
    mbedtls_md_type_t md;  // MBEDTLS_MD_NONE: refused
  } cases[] = {
      {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", MBEDTLS_MD_SHA1},
      {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", MBEDTLS_MD_SHA1},
      {"http://www.w3.org/2001/04/xmlenc#rsa-oaep", MBEDTLS_MD_SHA1},
      {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", MBEDTLS_MD_SHA256},
      {"http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", MBEDTLS_MD_NONE},
      {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", MBEDTLS_MD_NONE},
      {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 ", MBEDTLS_MD_NONE},
      {"", MBEDTLS_MD_NONE},
  };
  const uint8_t secret[5] = {'p', 'a', 's', 's', '1'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    uint8_t out[512];
    uint32_t length = 0;
    const MxResult r =
        m_sec.EncryptSecret(secret, 5, c.uri, static_cast<uint32_t>(strlen(c.uri)), out, sizeof out, &length);
    if (c.md == MBEDTLS_MD_NONE) {
      EXPECT_EQ(r, MX_E_CRYPTO);
      continue;
    }
    ASSERT_EQ(r, MX_OK);
    // RSA output always has the modulus size, so 256 bytes follows from the 2048-bit key in
    // cert_b.
    ASSERT_EQ(length, 256u);
    // Decrypts with the announced digest only.
    uint8_t plain[256];
    size_t plainLength = 0;
    const mbedtls_md_type_t wrong = c.md == MBEDTLS_MD_SHA1 ? MBEDTLS_MD_SHA256 : MBEDTLS_MD_SHA1;
    // Decrypting with the other digest must fail, which shows the digest is chosen from the URI
    // rather than fixed.
    ASSERT_EQ(mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, wrong), 0);
    EXPECT_NE(mbedtls_rsa_rsaes_oaep_decrypt(rsa, mbedtls_ctr_drbg_random, &drbg, nullptr, 0, &plainLength, out, plain,
                                             sizeof plain),
              0);
    ASSERT_EQ(mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, c.md), 0);
    ASSERT_EQ(mbedtls_rsa_rsaes_oaep_decrypt(rsa, mbedtls_ctr_drbg_random, &drbg, nullptr, 0, &plainLength, out, plain,
                                             sizeof plain),
              0);
    // Plaintext layout: a four-byte little-endian length, then the secret, then the nonce; 0x25 is
    // 37, the 5 secret bytes plus the 32 nonce bytes.
    std::vector<uint8_t> expected = dztest::Hex("25 00 00 00");
    expected.insert(expected.end(), secret, secret + 5);
    expected.insert(expected.end(), m_nonce.begin(), m_nonce.end());
    EXPECT_EQ(std::vector<uint8_t>(plain, plain + plainLength), expected);
    // The Python check runs only where python3 is installed, as a second decryption independent of
    // mbedtls.
    if (fs::exists("/usr/bin/python3")) {
      std::string hex;
      // Lowercase hex, to match the form bytes.hex() prints.
      for (uint8_t b : expected) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
      EXPECT_EQ(DecryptElsewhere(out, length, c.md == MBEDTLS_MD_SHA256), hex);
    }
  }
  // Too small an output: the size needed is reported.
  uint8_t small[100];
  // After MX_E_SIZE the needed size, 256, is still written to length so a caller can retry with a
  // big enough buffer.
  uint32_t length = 0;
  const char* uri = cases[0].uri;
  EXPECT_EQ(m_sec.EncryptSecret(secret, 5, uri, static_cast<uint32_t>(strlen(uri)), small, sizeof small, &length),
            MX_E_SIZE);
  EXPECT_EQ(length, 256u);
  // A secret too long for one RSA block: the library's refusal, nothing written.
  std::vector<uint8_t> longSecret(300, 1);
  uint8_t out[512];
  EXPECT_TRUE(MxFailed(m_sec.EncryptSecret(longSecret.data(), 300, uri, static_cast<uint32_t>(strlen(uri)), out, sizeof out,
                                &length)));
  // length held 256 from the previous call, so the expected 0 shows a failed call resets it.
  EXPECT_EQ(length, 0u);
  mbedtls_pk_free(&key);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
}

// The OpcUaByteString and OpcUaString overloads give the same results as the pointer-and-length
// calls, including the policy URI taken from SetSecurityPolicy.
TEST_F(PeerSecrets, OpcUaValueForms) {
  OpcUaByteString cert, nonce, out;
  ASSERT_EQ(cert.Assign(m_peerCert.data(), static_cast<uint32_t>(m_peerCert.size())), MX_OK);
  ASSERT_EQ(nonce.Assign(m_nonce.data(), 32), MX_OK);
  ASSERT_EQ(m_sec.SetPeerCertificate(cert, nonce), MX_OK);
  ASSERT_EQ(m_sec.GetPeerCertificate(&out), MX_OK);
  EXPECT_TRUE(out.Equals(cert));
  ASSERT_EQ(m_sec.GetPeerNonce(&out), MX_OK);
  EXPECT_TRUE(out.Equals(nonce));
  ASSERT_EQ(m_sec.GetPeerThumbprint(&out), MX_OK);
  EXPECT_EQ(out.Length(), 20);
  ASSERT_EQ(m_sec.GetOwnCertificate(&out), MX_OK);
  EXPECT_EQ(std::vector<uint8_t>(out.Data(), out.End()), Fixture("cert_a.der"));

  OpcUaString uri;
  ASSERT_EQ(m_sec.GetPolicyUri(&uri), MX_OK);
  // With no security policy set yet, the policy URI is a null string rather than an empty one.
  EXPECT_TRUE(uri.IsNull());
  ASSERT_EQ(m_sec.SetSecurityPolicy(4), MX_OK);
  ASSERT_EQ(m_sec.GetPolicyUri(&uri), MX_OK);
  EXPECT_STREQ(uri.Data(), "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  OpcUaByteString secret;
  ASSERT_EQ(secret.Assign(reinterpret_cast<const uint8_t*>("pass1"), 5), MX_OK);
  // The URI obtained from GetPolicyUri is passed straight back into EncryptSecret.
  ASSERT_EQ(m_sec.EncryptSecret(secret, &out, uri), MX_OK);
  EXPECT_EQ(out.Length(), 256);
  // While an allocation is made to fail, copying the certificate into out reports MX_E_NO_MEMORY;
  // failing is switched off again before the next call.
  MxOsControl::FailAllocation(1);
  EXPECT_EQ(m_sec.GetPeerCertificate(&out), MX_E_NO_MEMORY);
  MxOsControl::FailAllocation(0);
  OpcUaString wrong = dztest::UaString("http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15");
  // The OpcUaString form refuses Basic128Rsa15 just as the raw form does.
  EXPECT_EQ(m_sec.EncryptSecret(secret, &out, wrong), MX_E_CRYPTO);
}

// No peer certificate has been set, so there is no public key to encrypt with and the call reports
// MX_E_CRYPTO; sizeof uri - 1 leaves out the terminator.
TEST_F(PeerSecrets, EncryptSecretWithoutPeerCertificateFails) {
  uint8_t out[512];
  uint32_t length = 0;
  const char uri[] = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
  EXPECT_EQ(m_sec.EncryptSecret(reinterpret_cast<const uint8_t*>("x"), 1, uri, sizeof uri - 1, out, sizeof out, &length),
            MX_E_CRYPTO);
}

}  // namespace
