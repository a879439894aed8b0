// Fuzz target: the PKI store loading the own key and certificate from files whose
// contents come from the input (UInt16 key length, key bytes, certificate bytes).
// Loading runs without self-creation, so that only the readers and parsers run;
// the store itself starts once on a valid pair from the test data.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "security/mx_tls_security.h"
#include "tests/security/security_test_support.h"

namespace {

namespace fs = std::filesystem;

void Write(const std::string& file, const uint8_t* data, size_t n) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

struct Store {
  sectest::TempBootFolder folder;
  sectest::FakeObjectServer server;
  CMxTlsSecurity sec;
  bool ok = false;
  Store() {
    const std::string data = std::string(DZ_SOURCE_DIR) + "/tests/security/data/";
    fs::create_directories(folder.Pki("own/private"));
    fs::create_directories(folder.Pki("own/certs"));
    fs::create_directories(folder.Path() + "/fuzz");
    fs::copy_file(data + "key_a.pem", folder.Pki("own/private/a.pem"));
    fs::copy_file(data + "cert_a.der", folder.Pki("own/certs/a.der"));
    ok = sec.SetHostName("plc1", 4) == MX_OK && sec.Init(MxComPtr<IMxObjectServer>(&server), 0x1234) == MX_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store* store = new Store();  // lives for the whole run
  if (!store->ok || size < 2 || size > 8192) return 0;
  const size_t keyLength = size_t(data[0] | data[1] << 8);
  if (keyLength > size - 2) return 0;
  Write(store->folder.Path() + "/fuzz/key.pem", data + 2, keyLength);
  Write(store->folder.Path() + "/fuzz/cert.der", data + 2 + keyLength, size - 2 - keyLength);
  MxIgnore(store->sec.LoadCertificates("%MX_BOOTPRJPATH%/fuzz/key.pem", "%MX_BOOTPRJPATH%/fuzz/cert.der", false),
           "fuzzing: every result is an outcome to explore");
  store->server.log.clear();
  return 0;
}
