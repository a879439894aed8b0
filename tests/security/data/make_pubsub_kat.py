#!/usr/bin/python3
# Writes pubsub_kat.txt: expected PubSub signatures and ciphertexts computed with
# python3-cryptography (run with /usr/bin/python3, which has the package).
import hashlib, hmac, random
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

rng = random.Random(20261212)
def rnd(n): return bytes(rng.randrange(256) for _ in range(n))
rows = ["# mode | token | signing key | encrypting key | key nonce | message nonce | plaintext | ciphertext | HMAC-SHA-256 of plaintext"]
for mode, enc_len in ((0, 16), (1, 32)):
    for length in (0, 1, 15, 16, 17, 64, 300, 1472):
        sk, ek, kn, mn, pt = rnd(32), rnd(enc_len), rnd(4), rnd(8), rnd(length)
        counter = kn + mn + b"\x00\x00\x00\x01"
        enc = Cipher(algorithms.AES(ek), modes.CTR(counter)).encryptor()
        ct = enc.update(pt) + enc.finalize()
        mac = hmac.new(sk, pt, hashlib.sha256).digest()
        token = rng.randrange(1, 2**32)
        rows.append(" | ".join([str(mode), str(token)] + [x.hex() for x in (sk, ek, kn, mn, pt, ct, mac)]))
open("pubsub_kat.txt", "w").write("\n".join(rows) + "\n")
