// The provider's operations on OPC UA String and ByteString values.
#include <mbedtls/platform_util.h>

#include "opcua/types/opcua_builtin.h"
#include "security/mx_tls_security.h"

namespace {

// Gives 0 for null data or a length of 0 or below, so an OPC UA null value, whose length can be
// negative, never becomes a huge unsigned count for the byte-level overloads.
uint32_t LengthOf(const OpcUaByteString& b) { return b.Data() != nullptr && b.Length() > 0 ? uint32_t(b.Length()) : 0; }

// Called after the getter (arguments are evaluated in no fixed order).
MxResult CopyOut(MxResult r, const uint8_t* data, uint32_t length, OpcUaByteString* out) {
  // A failed getter's result is passed on unchanged, and the out value is left as it was.
  if (MxFailed(r)) return r;
  // With length 0 the out value gets an empty copy; a failed copy is reported as MX_E_NO_MEMORY.
  return MxFailed(out->Assign(data, length)) ? MX_E_NO_MEMORY : MX_OK;
}

}  // namespace

MxResult CMxTlsSecurity::SetHostName(const OpcUaString& name) {
  const int32_t n = name.Size();
  // Null data or a size of 0 or below is passed as length 0, together with the pointer as it is.
  return SetHostName(name.Data(), name.Data() != nullptr && n > 0 ? uint32_t(n) : 0);
}

MxResult CMxTlsSecurity::GetPolicyUri(OpcUaString* uri) {
  if (uri == nullptr) return MX_E_POINTER;
  const char* text = nullptr;
  uint32_t length = 0;
  // Before any policy is set the byte-level getter gives length 0, so the string is cleared rather
  // than lent an empty text.
  MxResult r = GetPolicyUri(&text, &length);
  if (MxFailed(r)) return r;
  // The URIs are constant texts: lending them costs no allocation.
  if (length == 0)
    uri->Clear();
  else
    uri->AssignBorrowed(text);
  return MX_OK;
}

MxResult CMxTlsSecurity::SetPeerCertificate(const OpcUaByteString& certificate, const OpcUaByteString& nonce) {
  return SetPeerCertificate(certificate.Data(), LengthOf(certificate), nonce.Data(), LengthOf(nonce));
}

MxResult CMxTlsSecurity::GetPeerCertificate(OpcUaByteString* der) {
  if (der == nullptr) return MX_E_POINTER;
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  const MxResult r = GetPeerCertificate(&p, &n);
  return CopyOut(r, p, n, der);
}

MxResult CMxTlsSecurity::GetPeerNonce(OpcUaByteString* nonce) {
  if (nonce == nullptr) return MX_E_POINTER;
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  const MxResult r = GetPeerNonce(&p, &n);
  return CopyOut(r, p, n, nonce);
}

MxResult CMxTlsSecurity::GetPeerThumbprint(OpcUaByteString* thumbprint) {
  if (thumbprint == nullptr) return MX_E_POINTER;
  // 20 bytes is the size of a SHA-1 digest; without a peer certificate n stays 0 and the out value
  // becomes empty.
  uint8_t digest[20];
  uint32_t n = 0;
  const MxResult r = GetPeerThumbprint(digest, &n);
  return CopyOut(r, digest, n, thumbprint);
}

MxResult CMxTlsSecurity::GetOwnCertificate(OpcUaByteString* der) {
  if (der == nullptr) return MX_E_POINTER;
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  const MxResult r = GetOwnCertificate(&p, &n);
  return CopyOut(r, p, n, der);
}

MxResult CMxTlsSecurity::EncryptSecret(const OpcUaByteString& secret, OpcUaByteString* out,
                                       const OpcUaString& policyUri) {
  if (out == nullptr) return MX_E_POINTER;
  // An 8192-bit key has a modulus of 8192 / 8 = 1024 bytes, the largest cipher text this buffer
  // holds; the byte-level call fails when the modulus is longer than outSize.
  uint8_t cipher[1024];  // RSA keys up to 8192 bits
  uint32_t length = 0;
  const int32_t uriLength = policyUri.Data() != nullptr && policyUri.Size() > 0 ? policyUri.Size() : 0;
  // A null URI is passed as an empty text, so the byte-level overload never receives a null
  // pointer.
  MxResult r = EncryptSecret(secret.Data(), LengthOf(secret), policyUri.Data() != nullptr ? policyUri.Data() : "",
                             uint32_t(uriLength), cipher, sizeof cipher, &length);
  if (MxFailed(r)) return r;
  // Here a failed copy is reported as MX_E_CRYPTO, not as MX_E_NO_MEMORY; the local cipher text is
  // wiped in both cases.
  r = MxFailed(out->Assign(cipher, length)) ? MX_E_CRYPTO : MX_OK;
  mbedtls_platform_zeroize(cipher, sizeof cipher);
  return r;
}
