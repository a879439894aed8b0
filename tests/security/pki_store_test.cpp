// The PKI store in a temporary boot project folder: creation of the own key and
// certificate, loading on the next start, the newest-file and pair rules, repair of
// a half-written store, validity dates and file modes.
// Tests read the parsed certificate fields directly.
#define MBEDTLS_ALLOW_PRIVATE_ACCESS
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mbedtls/oid.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "module/base/date_time.h"
#include "security/mx_tls_security.h"
#include "security_test_support.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;
using sectest::FakeObjectServer;
using sectest::TempBootFolder;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void CopyFixture(const std::string& name, const std::string& to, int ageSeconds) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(std::string(DZ_TEST_DATA) + "/" + name, to, fs::copy_options::overwrite_existing);
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= ageSeconds;
  times[1] = times[0];
  ASSERT_EQ(utimes(to.c_str(), times), 0);
}

int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::vector<uint8_t> OwnCert(CMxTlsSecurity& sec) {
  const uint8_t* der = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(sec.GetOwnCertificate(&der, &length), MX_OK);
  return std::vector<uint8_t>(der, der + length);
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

class PkiStore : public ::testing::Test {
 protected:
  MxResult Start(CMxTlsSecurity& sec, const char* host = "plc1") {
    if (host != nullptr) {
      EXPECT_EQ(sec.SetHostName(host, static_cast<uint32_t>(strlen(host))), MX_OK);
    }
    return sec.Init(MxComPtr<IMxObjectServer>(&m_server), 0x1234);
  }
  std::string OwnKeyFile() const { return m_folder.Pki("own/private/VaDavEdErAdevaz.pem"); }
  std::string OwnCertFile() const { return m_folder.Pki("own/certs/VaDavEdErAdevaz.der"); }
  TempBootFolder m_folder;
  FakeObjectServer m_server;
};

TEST_F(PkiStore, FirstStartCreatesPairWithEveryFieldAndNextStartLoadsIt) {
  std::vector<uint8_t> created;
  {
    CMxTlsSecurity sec;
    ASSERT_EQ(Start(sec), MX_OK);
    EXPECT_EQ(m_server.lastOwner, 0x1234u);
    EXPECT_EQ(m_server.lastState, kMxStateSafeop);
    created = OwnCert(sec);
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(ReadAll(OwnCertFile()), created);
    for (const char* dir : {"own/certs", "own/private", "issuers/certs", "issuers/crl", "trusted/certs", "trusted/crl",
                            "rejected"})
      EXPECT_TRUE(fs::is_directory(m_folder.Pki(dir))) << dir;
    EXPECT_EQ(sec.PkiPath(0), std::string("%MX_BOOTPRJPATH%/PKI/CA/own/certs/"));
    EXPECT_EQ(sec.PkiPath(6), std::string("%MX_BOOTPRJPATH%/PKI/CA/rejected/"));
    EXPECT_TRUE(m_server.Logged(kMxLogError, "No Cert Files Found! (errCode 0x9811070C) (not found)"));
    EXPECT_TRUE(m_server.Logged(kMxLogInfo, "Autocreate certificates: YES"));
    EXPECT_TRUE(m_server.Logged(kMxLogInfo,
                                "Create Key: %MX_BOOTPRJPATH%/PKI/CA/own/private/VaDavEdErAdevaz.pem | "
                                "Cert: %MX_BOOTPRJPATH%/PKI/CA/own/certs/VaDavEdErAdevaz.der"));
    for (const auto& [level, text] : m_server.log) EXPECT_EQ(text.find("PRIVATE"), std::string::npos) << text;
  }
  // The private key: owner-only file in an owner-only folder, no temporary left.
  EXPECT_EQ(ModeOf(OwnKeyFile()), 0600);
  EXPECT_EQ(ModeOf(m_folder.Pki("own/private")), 0700);
  EXPECT_EQ(std::distance(fs::directory_iterator(m_folder.Pki("own/private")), fs::directory_iterator()), 1);

  // Fields, read by the library's parser.
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  ASSERT_EQ(mbedtls_x509_crt_parse_der(&crt, created.data(), created.size()), 0);
  char text[256];
  ASSERT_GT(mbedtls_x509_dn_gets(text, sizeof text, &crt.subject), 0);
  EXPECT_STREQ(text, "DC=plc1, O=Halvorin Didudavave GmbH & Co. KG, CN=VaDavEdErAdevaz");
  ASSERT_GT(mbedtls_x509_dn_gets(text, sizeof text, &crt.issuer), 0);
  EXPECT_STREQ(text, "DC=plc1, O=Halvorin Didudavave GmbH & Co. KG, CN=VaDavEdErAdevaz");
  EXPECT_EQ(crt.version, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(crt.serial.p), crt.serial.len), "Halvorin001");
  EXPECT_EQ(crt.sig_md, MBEDTLS_MD_SHA256);
  EXPECT_EQ(mbedtls_pk_get_type(&crt.pk), MBEDTLS_PK_RSA);
  EXPECT_EQ(mbedtls_pk_get_bitlen(&crt.pk), 2048u);
  EXPECT_EQ(mbedtls_rsa_get_len(mbedtls_pk_rsa(crt.pk)), 256u);
  EXPECT_EQ(crt.ca_istrue, 1);
  EXPECT_EQ(crt.max_pathlen, 1);  // path length 0, stored plus one
  EXPECT_EQ(crt.key_usage, 0xF4u);
  EXPECT_EQ(crt.ns_cert_type, 0xC0);
  EXPECT_EQ(crt.valid_from.year, 2025);
  EXPECT_EQ(crt.valid_to.year, 2030);
  EXPECT_GT(crt.subject_key_id.len, 0u);
  EXPECT_GT(crt.authority_key_id.keyIdentifier.len, 0u);
  EXPECT_EQ(mbedtls_x509_crt_check_extended_key_usage(crt.raw.p ? &crt : nullptr, MBEDTLS_OID_CLIENT_AUTH,
                                                      MBEDTLS_OID_SIZE(MBEDTLS_OID_CLIENT_AUTH)),
            0);
  mbedtls_x509_crt_free(&crt);
  // Exact encodings: critical extended key usage (clientAuth, serverAuth), the
  // alternative names in order (URI, then DNS name), the Netscape comment.
  EXPECT_TRUE(Contains(created, dztest::Hex("06 03 55 1d 25 01 01 ff 04 16 30 14 06 08 2b 06 01 05 05 07 03 02 "
                                            "06 08 2b 06 01 05 05 07 03 01")));
  std::vector<uint8_t> san = dztest::Hex("06 03 55 1d 11 04 35 30 33 86 2b");
  const std::string uri = "urn:plc1:HalvorinDidudavave:VaDavEdErAdevaz";
  san.insert(san.end(), uri.begin(), uri.end());
  for (uint8_t b : dztest::Hex("82 04 70 6c 63 31")) san.push_back(b);
  EXPECT_TRUE(Contains(created, san));
  std::vector<uint8_t> comment = dztest::Hex("06 09 60 86 48 01 86 f8 42 01 0d 04 35 16 33");
  const std::string ctext = "Generated with Halvorin MxTls Library using mbedTLS";
  comment.insert(comment.end(), ctext.begin(), ctext.end());
  EXPECT_TRUE(Contains(created, comment));
  // And the same as another tool reads them.
  const std::string dump = Shell("openssl x509 -inform DER -noout -text -in '" + OwnCertFile() + "' 2>&1");
  ASSERT_NE(dump.find("Certificate:"), std::string::npos) << dump;  // the openssl tool is part of the setup
  {
    EXPECT_NE(dump.find("Not Before: Mar 12 10:20:30 2025 GMT"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Not After : Mar 12 10:20:30 2030 GMT"), std::string::npos) << dump;
    EXPECT_NE(dump.find("X509v3 Extended Key Usage: critical"), std::string::npos) << dump;
    EXPECT_NE(dump.find("TLS Web Client Authentication, TLS Web Server Authentication"), std::string::npos);
    EXPECT_NE(dump.find("URI:urn:plc1:HalvorinDidudavave:VaDavEdErAdevaz, DNS:plc1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Certificate Sign"),
              std::string::npos);
    EXPECT_NE(dump.find("CA:TRUE, pathlen:0"), std::string::npos);
  }
  const std::string keyCheck = Shell("openssl rsa -check -noout -in '" + OwnKeyFile() + "' 2>&1");
  EXPECT_NE(keyCheck.find("RSA key ok"), std::string::npos) << keyCheck;

  // Next start: the same pair is loaded, nothing created.
  m_server.log.clear();
  CMxTlsSecurity again;
  ASSERT_EQ(Start(again), MX_OK);
  EXPECT_EQ(OwnCert(again), created);
  EXPECT_TRUE(m_server.log.empty());
}

TEST_F(PkiStore, NewestKeyThenNewestCertificateOfThatKey) {
  // Newest key: b (a subfolder is newer still, and ignored). Newest certificate is
  // a's, but b's own certificate is the one taken.
  CopyFixture("key_a.pem", m_folder.Pki("own/private/a.pem"), 300);
  CopyFixture("key_b.pem", m_folder.Pki("own/private/b.pem"), 200);
  fs::create_directories(m_folder.Pki("own/private/sub"));
  CopyFixture("cert_b.der", m_folder.Pki("own/certs/b.der"), 300);
  CopyFixture("cert_a.der", m_folder.Pki("own/certs/a.der"), 100);
  CMxTlsSecurity sec;
  ASSERT_EQ(Start(sec), MX_OK);
  EXPECT_EQ(OwnCert(sec), ReadAll(std::string(DZ_TEST_DATA) + "/cert_b.der"));
  EXPECT_FALSE(fs::exists(OwnCertFile()));  // nothing was created

  // With a's key newest, a's certificate goes with it.
  CopyFixture("key_a.pem", m_folder.Pki("own/private/a.pem"), 10);
  CMxTlsSecurity second;
  ASSERT_EQ(Start(second), MX_OK);
  EXPECT_EQ(OwnCert(second), ReadAll(std::string(DZ_TEST_DATA) + "/cert_a.der"));
}

TEST_F(PkiStore, MismatchingPairIsReportedAndReplacedByAFreshPair) {
  CopyFixture("key_a.pem", m_folder.Pki("own/private/a.pem"), 100);
  CopyFixture("cert_b.der", m_folder.Pki("own/certs/b.der"), 100);
  CMxTlsSecurity sec;
  ASSERT_EQ(Start(sec), MX_OK);
  EXPECT_TRUE(m_server.Logged(kMxLogError, "Presented Certificate Key Pair does not match!"));
  EXPECT_TRUE(m_server.Logged(kMxLogInfo, "Autocreate certificates: YES"));
  EXPECT_EQ(OwnCert(sec), ReadAll(OwnCertFile()));
  EXPECT_NE(OwnCert(sec), ReadAll(std::string(DZ_TEST_DATA) + "/cert_b.der"));
  // The operator's key stays as it is and no second key appears: the new
  // certificate is made for that key, so the next start loads the pair.
  EXPECT_EQ(ReadAll(m_folder.Pki("own/private/a.pem")), ReadAll(std::string(DZ_TEST_DATA) + "/key_a.pem"));
  EXPECT_FALSE(fs::exists(OwnKeyFile()));
  {
    CMxTlsSecurity next;
    ASSERT_EQ(Start(next), MX_OK);
    EXPECT_EQ(OwnCert(next), OwnCert(sec));
  }

  // Without autocreate the mismatch is a failure.
  m_server.log.clear();
  const std::string key = "%MX_BOOTPRJPATH%/PKI/CA/own/private/a.pem";
  const std::string cert = "%MX_BOOTPRJPATH%/PKI/CA/own/certs/b.der";
  EXPECT_EQ(sec.LoadCertificates(key.c_str(), cert.c_str(), false), MX_E_CRYPTO);
  EXPECT_TRUE(m_server.Logged(kMxLogError, "Presented Certificate Key Pair does not match!"));
  // A missing key file without autocreate: read failure, then the pair failure.
  m_server.log.clear();
  EXPECT_EQ(sec.LoadCertificates("%MX_BOOTPRJPATH%/PKI/CA/own/private/none.pem", cert.c_str(), false), MX_E_CRYPTO);
  EXPECT_TRUE(m_server.Logged(kMxLogError, "Read key file failed! (errCode 0x9811070C) (not found)"));
  EXPECT_TRUE(m_server.Logged(kMxLogError, "Presented Certificate Key Pair does not match!"));
  // The pair in use is untouched by the failed loads.
  EXPECT_EQ(OwnCert(sec), ReadAll(OwnCertFile()));
}

TEST_F(PkiStore, KeyWithoutCertificateGetsACertificateForThatKey) {
  CopyFixture("key_a.pem", OwnKeyFile(), 100);
  CMxTlsSecurity sec;
  ASSERT_EQ(Start(sec), MX_OK);
  ASSERT_TRUE(fs::exists(OwnCertFile()));
  // The key file is never overwritten.
  EXPECT_EQ(ReadAll(OwnKeyFile()), ReadAll(std::string(DZ_TEST_DATA) + "/key_a.pem"));
  CMxTlsSecurity again;
  ASSERT_EQ(Start(again), MX_OK);
  EXPECT_EQ(OwnCert(again), OwnCert(sec));
  // Without self-creation the lone key is the pair failure, and nothing is written.
  fs::remove(OwnCertFile());
  EXPECT_EQ(again.LoadCertificates("", "", false), MX_E_CRYPTO);
  EXPECT_FALSE(fs::exists(OwnCertFile()));
}

TEST_F(PkiStore, KeyFileThatDoesNotParseIsNeverReplaced) {
  fs::create_directories(m_folder.Pki("own/private"));
  std::ofstream(OwnKeyFile()) << "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n";
  const std::vector<uint8_t> before = ReadAll(OwnKeyFile());
  CMxTlsSecurity sec;
  EXPECT_NE(Start(sec), MX_OK);
  EXPECT_EQ(ReadAll(OwnKeyFile()), before);
  EXPECT_FALSE(fs::exists(OwnCertFile()));
}

TEST_F(PkiStore, OversizedAndGarbageFilesAreNotUsable) {
  // A 4000-byte PEM-looking file and a 5000-byte file: neither parses, neither is
  // read past the buffer; a fresh pair is made.
  fs::create_directories(m_folder.Pki("own/private"));
  {
    std::ofstream(m_folder.Pki("own/private/full.pem")) << "-----BEGIN RSA PRIVATE KEY-----\n" << std::string(3968, 'A');
    std::ofstream(m_folder.Pki("own/private/big.pem")) << std::string(5000, 'B');
  }
  EXPECT_EQ(fs::file_size(m_folder.Pki("own/private/full.pem")), 4000u);
  CMxTlsSecurity sec;
  ASSERT_EQ(Start(sec), MX_OK);
  EXPECT_TRUE(fs::exists(OwnKeyFile()));
}

TEST_F(PkiStore, OpenStoreFileTakesTheNewestFileOfAFolder) {
  CopyFixture("key_a.pem", m_folder.Pki("own/private/a.pem"), 300);
  CopyFixture("cert_a.der", m_folder.Pki("own/certs/a.der"), 300);
  CMxTlsSecurity sec;
  ASSERT_EQ(Start(sec), MX_OK);
  CopyFixture("key_b.pem", m_folder.Pki("own/private/b.pem"), 200);
  CopyFixture("key_b.pem", m_folder.Pki("own/private/c.pem"), 250);
  fs::create_directories(m_folder.Pki("own/private/newest_folder"));
  fs::create_directories(m_folder.Pki("empty"));
  struct Case {
    const char* in;
    MxResult result;
    const char* out;
  } cases[] = {
      {"", MX_OK, "%MX_BOOTPRJPATH%/PKI/CA/own/private/b.pem"},
      {"%MX_BOOTPRJPATH%/PKI/CA/own/private/", MX_OK, "%MX_BOOTPRJPATH%/PKI/CA/own/private/b.pem"},
      {"%MX_BOOTPRJPATH%/PKI/CA/own/private/a.pem", MX_OK, "%MX_BOOTPRJPATH%/PKI/CA/own/private/a.pem"},
      {"%MX_BOOTPRJPATH%/PKI/CA/own/private/none.pem", MX_E_NOT_FOUND, "%MX_BOOTPRJPATH%/PKI/CA/own/private/none.pem"},
      // An empty folder: the search finds nothing, its failure is the result.
      {"%MX_BOOTPRJPATH%/PKI/CA/empty/", MX_E_NOT_FOUND, "%MX_BOOTPRJPATH%/PKI/CA/empty/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char path[kPkiPathSize];
    snprintf(path, sizeof path, "%s", c.in);
    uint32_t handle = 0;
    EXPECT_EQ(sec.OpenStoreFile(path, sizeof path, &handle), c.result);
    EXPECT_STREQ(path, c.out);
    EXPECT_EQ(handle != 0, c.result == MX_OK);
  }
  // A path that cannot grow by the file name is refused, not cut.
  char tight[48] = "%MX_BOOTPRJPATH%/PKI/CA/own/private/";
  uint32_t handle = 0;
  EXPECT_EQ(sec.OpenStoreFile(tight, sizeof tight - 8, &handle), MX_E_SIZE);
}

TEST_F(PkiStore, ValidityRunsFiveYearsAlsoFromALeapDay) {
  for (const auto& row : dztest::LoadTable(DZ_TEST_DATA "/cert_validity.txt")) {
    SCOPED_TRACE(row[0]);
    TempBootFolder folder;
    FakeObjectServer server;
    server.systemServices.now = ParseDateTimeTicks(row[0].c_str());
    ASSERT_GT(server.systemServices.now, 0);
    CMxTlsSecurity sec;
    ASSERT_EQ(sec.SetHostName("plc1", 4), MX_OK);
    ASSERT_EQ(sec.Init(MxComPtr<IMxObjectServer>(&server), 7), MX_OK);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    const std::vector<uint8_t> der = OwnCert(sec);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()), 0);
    char from[32], to[32];
    snprintf(from, sizeof from, "%04d%02d%02d%02d%02d%02d", crt.valid_from.year, crt.valid_from.mon,
             crt.valid_from.day, crt.valid_from.hour, crt.valid_from.min, crt.valid_from.sec);
    snprintf(to, sizeof to, "%04d%02d%02d%02d%02d%02d", crt.valid_to.year, crt.valid_to.mon, crt.valid_to.day,
             crt.valid_to.hour, crt.valid_to.min, crt.valid_to.sec);
    EXPECT_EQ(from, row[1]);
    EXPECT_EQ(to, row[2]);
    mbedtls_x509_crt_free(&crt);
  }
}

TEST_F(PkiStore, SetUpFailures) {
  struct Case {
    const char* host;
    bool refuseFactory, refuseSystemServices;
    MxResult result;
  } cases[] = {{nullptr, false, false, MX_E_CRYPTO},
               {"plc1", true, false, MX_E_IF_NOT_SUPPORTED},
               {"plc1", false, true, MX_E_IF_NOT_SUPPORTED}};
  for (const Case& c : cases) {
    FakeObjectServer server;
    server.refuseFactory = c.refuseFactory;
    server.refuseSystemServices = c.refuseSystemServices;
    CMxTlsSecurity sec;
    if (c.host) {
      EXPECT_EQ(sec.SetHostName(c.host, 4), MX_OK);
    }
    EXPECT_EQ(sec.Init(MxComPtr<IMxObjectServer>(&server), 5), c.result);
    EXPECT_FALSE(fs::exists(m_folder.Path() + "/PKI"));
    // Peer certificates need the store.
    EXPECT_TRUE(MxFailed(sec.SetPeerCertificate(nullptr, 0, nullptr, 0)));
  }
  CMxTlsSecurity plain;
  ASSERT_EQ(plain.Init(MxComPtr<IMxObjectServer>(), 0), MX_OK);
  EXPECT_EQ(plain.SetPeerCertificate(nullptr, 0, nullptr, 0), MX_E_IF_NOT_SUPPORTED);
  EXPECT_EQ(plain.LoadCertificates("", "", true), MX_E_IF_NOT_SUPPORTED);
  EXPECT_EQ(plain.CreateSelfSignedCertificate("a", "b"), MX_E_IF_NOT_SUPPORTED);
}

TEST_F(PkiStore, HostNameCannotAddNameAttributes) {
  CMxTlsSecurity sec;
  ASSERT_EQ(Start(sec, "plc1,CN=evil"), MX_OK);
  const std::vector<uint8_t> der = OwnCert(sec);
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  ASSERT_EQ(mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()), 0);
  int count = 0;
  for (const mbedtls_x509_name* n = &crt.subject; n != nullptr; n = n->next) ++count;
  EXPECT_EQ(count, 3);  // DC, O, CN: the host name stays one value
  mbedtls_x509_crt_free(&crt);
}

TEST_F(PkiStore, SubjectThatDoesNotFitIsRefusedBeforeAnyFileIsWritten) {
  const std::string host(120, 'h');  // the subject would need more than 150 bytes
  CMxTlsSecurity sec;
  EXPECT_EQ(Start(sec, host.c_str()), MX_E_CRYPTO);
  EXPECT_TRUE(m_server.Logged(kMxLogError, "Presented Certificate Key Pair does not match!"));
  EXPECT_TRUE(fs::is_directory(m_folder.Pki("own/private")));
  EXPECT_TRUE(fs::is_empty(m_folder.Pki("own/private")));
  EXPECT_TRUE(fs::is_empty(m_folder.Pki("own/certs")));
}

// ---- store folders through a recording file access -------------------------------------

class MockFileAccess : public sectest::RefCounted<IMxFileAccess> {
 public:
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MOCK_METHOD(MxResult, Open, (const char*, uint32_t, uint32_t*), (override));
  MOCK_METHOD(MxResult, Close, (uint32_t), (override));
  MOCK_METHOD(MxResult, Read, (uint32_t, void*, uint32_t, uint32_t*), (override));
  MOCK_METHOD(MxResult, Write, (uint32_t, const void*, uint32_t, uint32_t*), (override));
  MOCK_METHOD(MxResult, GetAttributes, (const char*, MxFileAttributes*), (override));
  MOCK_METHOD(MxResult, FindFirst, (const char*, char*, uint32_t, uint32_t*), (override));
  MOCK_METHOD(MxResult, FindNext, (uint32_t, char*, uint32_t), (override));
  MOCK_METHOD(MxResult, FindClose, (uint32_t), (override));
  MOCK_METHOD(MxResult, CreateDirectory, (const char*), (override));
};

TEST(PkiStorePaths, BackslashesBecomeSlashesAndEachLevelIsCreatedInOrder) {
  using ::testing::_;
  using ::testing::Return;
  using ::testing::StrEq;
  FakeObjectServer server;
  ::testing::NiceMock<MockFileAccess> files;
  ON_CALL(files, GetAttributes(_, _)).WillByDefault(Return(MX_E_NOT_FOUND));
  ON_CALL(files, Open(_, _, _)).WillByDefault(Return(MX_E_NOT_FOUND));
  server.fileAccessOverride = &files;
  CMxTlsSecurity sec;
  EXPECT_EQ(sec.SetHostName("plc1", 4), MX_OK);
  EXPECT_EQ(sec.Init(MxComPtr<IMxObjectServer>(&server), 9), MX_E_CRYPTO);  // nothing can be written
  ::testing::Mock::VerifyAndClearExpectations(&files);

  ::testing::InSequence order;
  MxFileAttributes dir{0, 0, true};
  EXPECT_CALL(files, GetAttributes(StrEq("C:"), _)).WillOnce(Return(MX_E_NOT_FOUND));
  EXPECT_CALL(files, CreateDirectory(StrEq("C:"))).WillOnce(Return(MX_OK));
  EXPECT_CALL(files, GetAttributes(StrEq("C:/PKI"), _))
      .WillOnce(::testing::DoAll(::testing::SetArgPointee<1>(dir), Return(MX_OK)));
  EXPECT_CALL(files, GetAttributes(StrEq("C:/PKI/own/"), _)).WillOnce(Return(MX_E_NOT_FOUND));
  EXPECT_CALL(files, CreateDirectory(StrEq("C:/PKI/own/"))).WillOnce(Return(MX_E_NOT_FOUND));  // not checked
  InlineStringVector paths;
  paths.PushBack("C:\\PKI\\own");
  EXPECT_EQ(sec.SetPkiStorePaths(paths), MX_OK);
  EXPECT_STREQ(sec.PkiPath(0), "C:/PKI/own/");
  EXPECT_EQ(sec.PkiPathCount(), 1u);
}

}  // namespace
