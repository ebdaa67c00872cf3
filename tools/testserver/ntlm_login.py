"""The proxy's side of an NTLM login (NTLMv2 responses only), for the test
proxy: the challenge it sends and the check of the client's answer against a
known user and password. Python's hashlib has no MD4 under OpenSSL 3, so MD4
is written out here (RFC 1320)."""

import base64
import hashlib
import hmac
import os
import struct
import time

SIGNATURE = b"NTLMSSP\0"


def md4(data):
    def f(x, y, z):
        return (x & y) | (~x & z)

    def g(x, y, z):
        return (x & y) | (x & z) | (y & z)

    def h(x, y, z):
        return x ^ y ^ z

    def rotl(v, s):
        v &= 0xFFFFFFFF
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF

    message = bytearray(data)
    length = len(data) * 8
    message.append(0x80)
    while len(message) % 64 != 56:
        message.append(0)
    message += struct.pack("<Q", length)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for block in range(0, len(message), 64):
        x = struct.unpack("<16I", message[block:block + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            if i % 4 == 0:
                a = rotl(a + f(b, c, d) + x[k], s)
            elif i % 4 == 1:
                d = rotl(d + f(a, b, c) + x[k], s)
            elif i % 4 == 2:
                c = rotl(c + f(d, a, b) + x[k], s)
            else:
                b = rotl(b + f(c, d, a) + x[k], s)
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            if i % 4 == 0:
                a = rotl(a + g(b, c, d) + x[k] + 0x5A827999, s)
            elif i % 4 == 1:
                d = rotl(d + g(a, b, c) + x[k] + 0x5A827999, s)
            elif i % 4 == 2:
                c = rotl(c + g(d, a, b) + x[k] + 0x5A827999, s)
            else:
                b = rotl(b + g(c, d, a) + x[k] + 0x5A827999, s)
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k, s = order[i], (3, 9, 11, 15)[i % 4]
            if i % 4 == 0:
                a = rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 1:
                d = rotl(d + h(a, b, c) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 2:
                c = rotl(c + h(d, a, b) + x[k] + 0x6ED9EBA1, s)
            else:
                b = rotl(b + h(c, d, a) + x[k] + 0x6ED9EBA1, s)
        a, b, c, d = [(v + w) & 0xFFFFFFFF for v, w in ((a, aa), (b, bb), (c, cc), (d, dd))]
    return struct.pack("<4I", a, b, c, d)


def utf16(text):
    return text.encode("utf-16-le")


def message_type(token):
    if len(token) < 12 or token[:8] != SIGNATURE:
        return 0
    return struct.unpack("<I", token[8:12])[0]


def challenge(negotiate):
    """The CHALLENGE message for the client's NEGOTIATE, and its 8-byte server
    challenge."""
    asked = struct.unpack("<I", negotiate[12:16])[0] if len(negotiate) >= 16 else 0
    flags = (0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 |
             0x00800000 | 0x02000000 | 0x20000000 | 0x80000000)
    # Signing, sealing and key exchange as the client asks: agreed, never used.
    flags |= asked & (0x00000010 | 0x00000020 | 0x40000000)
    server_challenge = os.urandom(8)
    target = utf16("VAVTEST")
    filetime = int((time.time() + 11644473600) * 10000000)

    def pair(kind, value):
        return struct.pack("<HH", kind, len(value)) + value

    info = (pair(2, target) + pair(1, utf16("PROXY")) + pair(4, utf16("vavtest.local")) +
            pair(3, utf16("proxy.vavtest.local")) + pair(7, struct.pack("<Q", filetime)) +
            pair(0, b""))
    header_size = 56
    body = SIGNATURE + struct.pack("<I", 2)
    body += struct.pack("<HHI", len(target), len(target), header_size)
    body += struct.pack("<I", flags) + server_challenge + b"\0" * 8
    body += struct.pack("<HHI", len(info), len(info), header_size + len(target))
    body += bytes((10, 0)) + struct.pack("<H", 19041) + b"\0\0\0\x0f"
    return body + target + info, server_challenge


def field(token, offset):
    length, _, start = struct.unpack("<HHI", token[offset:offset + 8])
    return token[start:start + length]


def check(authenticate, server_challenge, user, password):
    """(user and domain as the client sent them, whether the answer proves
    the password)."""
    nt_response = field(authenticate, 20)
    domain = field(authenticate, 28).decode("utf-16-le", "replace")
    sent_user = field(authenticate, 36).decode("utf-16-le", "replace")
    if len(nt_response) <= 24 or sent_user.lower() != user.lower():
        return sent_user, domain, False
    key = hmac.new(md4(utf16(password)), utf16(sent_user.upper() + domain), hashlib.md5).digest()
    proof = hmac.new(key, server_challenge + nt_response[16:], hashlib.md5).digest()
    return sent_user, domain, hmac.compare_digest(proof, nt_response[:16])


def header_token(value, scheme="NTLM"):
    """The token of a "NTLM <base64>" header value; None for another."""
    parts = (value or "").split()
    if len(parts) != 2 or parts[0].lower() != scheme.lower():
        return None
    try:
        return base64.b64decode(parts[1])
    except ValueError:
        return None


if __name__ == "__main__":
    # RFC 1320's test vectors.
    assert md4(b"").hex() == "31d6cfe0d16ae931b73c59d7e0c089c0"
    assert md4(b"abc").hex() == "a448017aaf21d8525fc10ae87aa6729d"
    assert md4(b"12345678901234567890123456789012345678901234567890123456789012345678901234567890"
               ).hex() == "e33b4ddc9c38f2199c3e7b164fcc0536"
    print("md4 ok")
