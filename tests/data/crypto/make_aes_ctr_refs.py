#!/usr/bin/env python3
"""Prints the reference ciphertexts that the AES-CTR and encrypted-packet tests
hold as literals. Every ciphertext comes from the openssl command line tool
(`openssl enc -aes-N-ctr -K <key> -iv <iv> -nosalt`), independent of the code
under test. Run: python3 make_aes_ctr_refs.py (needs `openssl` on PATH)."""
import subprocess


def openssl_ctr(bits, key, iv, data):
    out = subprocess.run(
        ["openssl", "enc", "-aes-%d-ctr" % bits, "-K", key.hex(), "-iv", iv.hex(), "-nosalt"],
        input=data, capture_output=True, check=True)
    return out.stdout


def plain(n):
    # The test rebuilds the same plaintext: byte i is (i * 37 + 11) & 0xff.
    return bytes((i * 37 + 11) & 0xFF for i in range(n))


KEYS = {
    128: bytes(range(0x10, 0x20)),
    192: bytes(range(0x40, 0x58)),
    256: bytes(range(0xA0, 0xC0)),
}
IVS = [
    bytes.fromhex("000102030405060708090a0b0c0d0e0f"),
    bytes.fromhex("ffffffffffffffffffffffffffffffff"),  # counter wraps to zero
    bytes.fromhex("0123456789abcdef00fffffffffffffe"),  # carry runs through 8 bytes
]
LENGTHS = [1, 17, 100]

print("// AES-CTR references: {bits, key, iv, length, ciphertext}")
for bits, key in KEYS.items():
    for iv in IVS:
        for n in LENGTHS:
            ct = openssl_ctr(bits, key, iv, plain(n))
            print('    {%d, "%s", "%s", %d,\n     "%s"},' % (bits, key.hex(), iv.hex(), n, ct.hex()))

# Encrypted control packet: header, low 40 bits of the vector value, then the
# check value and message encrypted with AES-128-CTR under the vector value
# written twice as little-endian u64.
key = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
v = 0x0123456789
check = 0xC3A5
message = bytes.fromhex("1e114abf0e000000d40000007e76")  # a 14-byte key-exchange header
iv = v.to_bytes(8, "little") * 2
body = openssl_ctr(128, key, iv, check.to_bytes(2, "little") + message)
header = bytes([0, 99]) + (1).to_bytes(2, "little") + (5).to_bytes(4, "little") + \
    (0x11223344).to_bytes(4, "little")
print("// sealed packet (counter value 0x%x):" % v)
print('"%s"' % (header + v.to_bytes(5, "little") + body).hex())

# Key unwrapping with an agreed secret: AES-256-CTR from a zero vector, keyed
# with SHA-256 of the whole secret (`openssl dgst -sha256`). The wrapped key
# printed here unwraps to bytes 0x00..0x1f.
secret = bytes(range(0x80, 0x80 + 64))
digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=secret,
                        capture_output=True, check=True).stdout
wrapped = openssl_ctr(256, digest, bytes(16), bytes(range(32)))
print("// secret 0x80..0xbf, sha256 %s" % digest.hex())
print('"%s"' % wrapped.hex())
