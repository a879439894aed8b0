// MD5 message digest (RFC 1321), the digest of the watch server's retained state.
#pragma once
#include <cstddef>
#include <cstdint>

class CLnkMd5 {
 public:
  CLnkMd5() { Init(); }
  void Init();
  void Update(const void* data, size_t length);
  // Pads, writes the 16-byte digest and its 32-character lowercase hex text.
  void Final();

  const uint8_t* Digest() const { return m_digest; }
  const char* HexText() const { return m_hex; }

 private:
  void Transform(const uint8_t block[64]);

  uint8_t m_digest[16];
  char m_hex[33];
  uint32_t m_state[4];
  uint32_t m_count[2];  // bit count, low word first
  uint8_t m_buffer[64];
};
