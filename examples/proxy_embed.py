"""The model-free lexical proxy vector, in plain Python.

When a text search on a table with vectors comes without a query vector, the engine makes one
from the query's tokens alone. This module computes the same vector for a document text, so a
table can be filled with vectors without any model, and a dense search for a passage's own text
finds that passage with a dot product of 1.

The vector has `dim` floats: every token adds 1/sqrt(token count) to bucket
SipHash-1-3(key 0, 0; token bytes then one 0xFF byte) mod dim, and the vector is then scaled to
unit length unless its norm is at most 1e-8. Every step is rounded to a 32-bit float exactly as
the engine rounds it, so the values match the engine's bit for bit.

Tokens follow the engine's one tokenizer: ASCII letters and digits (capitals folded to small
letters) and Khmer characters (U+1780..U+17FF, U+19E0..U+19FF) form words, a change between the
two classes splits, and every other character, and every byte of invalid UTF-8, separates.

Usage:
    from proxy_embed import proxy_vector
    vec = proxy_vector("Graph databases store edges", 256)   # list of 256 floats
"""

from __future__ import annotations

import math
import struct

__all__ = ["tokenize", "siphash13", "proxy_vector"]

_MASK64 = (1 << 64) - 1

# ---- tokenizer --------------------------------------------------------------------------------

_SEPARATOR, _ASCII, _KHMER = 0, 1, 2

# Byte -> folded byte for ASCII letters and digits; None for every other ASCII byte.
_ASCII_FOLD: list[int | None] = [None] * 128
for _c in range(ord("0"), ord("9") + 1):
    _ASCII_FOLD[_c] = _c
for _c in range(ord("a"), ord("z") + 1):
    _ASCII_FOLD[_c] = _c
for _c in range(ord("A"), ord("Z") + 1):
    _ASCII_FOLD[_c] = _c + 0x20


def _decode_next(data: bytes, pos: int) -> tuple[int, int]:
    """(code point, next position) of the UTF-8 sequence at data[pos] (pos points at a byte
    >= 0x80). An invalid, overlong, surrogate or truncated sequence gives (-1, pos + 1)."""
    b0 = data[pos]
    if b0 & 0xE0 == 0xC0:
        length, cp, least = 2, b0 & 0x1F, 0x80
    elif b0 & 0xF0 == 0xE0:
        length, cp, least = 3, b0 & 0x0F, 0x800
    elif b0 & 0xF8 == 0xF0:
        length, cp, least = 4, b0 & 0x07, 0x10000
    else:
        return -1, pos + 1
    if len(data) - pos < length:
        return -1, pos + 1
    for i in range(1, length):
        b = data[pos + i]
        if b & 0xC0 != 0x80:
            return -1, pos + 1
        cp = (cp << 6) | (b & 0x3F)
    if cp < least or cp > 0x10FFFF or 0xD800 <= cp <= 0xDFFF:
        return -1, pos + 1
    return cp, pos + length


def _is_khmer(cp: int) -> bool:
    return 0x1780 <= cp <= 0x17FF or 0x19E0 <= cp <= 0x19FF


def _as_bytes(text: str | bytes) -> bytes:
    if isinstance(text, str):
        # A lone surrogate cannot be UTF-8; written as its 3 bytes, it separates like any
        # other invalid sequence.
        return text.encode("utf-8", "surrogatepass")
    return bytes(text)


def tokenize(text: str | bytes) -> list[bytes]:
    """The tokens of `text` in order, duplicates kept, each as its UTF-8 bytes."""
    data = _as_bytes(text)
    tokens: list[bytes] = []
    current = bytearray()
    kind = _SEPARATOR

    def flush() -> None:
        if current:
            tokens.append(bytes(current))
            current.clear()

    pos, n = 0, len(data)
    while pos < n:
        byte = data[pos]
        if byte < 0x80:
            pos += 1
            folded = _ASCII_FOLD[byte]
            if folded is None:
                flush()
                kind = _SEPARATOR
                continue
            if kind == _KHMER:
                flush()
            current.append(folded)
            kind = _ASCII
            continue
        start = pos
        cp, pos = _decode_next(data, pos)
        if not _is_khmer(cp):
            flush()
            kind = _SEPARATOR
            continue
        if kind == _ASCII:
            flush()
        current += data[start:pos]
        kind = _KHMER
    flush()
    return tokens


# ---- SipHash ----------------------------------------------------------------------------------


def _rotl(x: int, b: int) -> int:
    return ((x << b) | (x >> (64 - b))) & _MASK64


def _siphash(c_rounds: int, d_rounds: int, k0: int, k1: int, data: bytes) -> int:
    """SipHash-c-d of `data` under the key (k0, k1), both little-endian 64-bit halves."""
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(count: int) -> None:
        nonlocal v0, v1, v2, v3
        for _ in range(count):
            v0 = (v0 + v1) & _MASK64
            v1 = _rotl(v1, 13) ^ v0
            v0 = _rotl(v0, 32)
            v2 = (v2 + v3) & _MASK64
            v3 = _rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & _MASK64
            v3 = _rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & _MASK64
            v1 = _rotl(v1, 17) ^ v2
            v2 = _rotl(v2, 32)

    whole = len(data) & ~7
    for i in range(0, whole, 8):
        m = int.from_bytes(data[i : i + 8], "little")
        v3 ^= m
        rounds(c_rounds)
        v0 ^= m
    # Last block: the remaining bytes, little-endian, with the length's low byte on top.
    last = ((len(data) & 0xFF) << 56) | int.from_bytes(data[whole:], "little")
    v3 ^= last
    rounds(c_rounds)
    v0 ^= last
    v2 ^= 0xFF
    rounds(d_rounds)
    return v0 ^ v1 ^ v2 ^ v3


def siphash13(k0: int, k1: int, data: bytes) -> int:
    """SipHash-1-3: one compression round per block, three finalisation rounds."""
    return _siphash(1, 3, k0, k1, data)


# ---- the vector -------------------------------------------------------------------------------

_F32 = struct.Struct("<f")


def _f32(x: float) -> float:
    """`x` rounded to the nearest 32-bit float. One operation on 32-bit operands done in 64-bit
    floats and rounded once to 32 bits gives the 32-bit result exactly (+, -, *, /, sqrt)."""
    return _F32.unpack(_F32.pack(x))[0]


_NORM_FLOOR = _f32(1e-8)


def proxy_vector(text: str | bytes, dim: int) -> list[float]:
    """The lexical proxy vector of `text` with `dim` values (each exactly a 32-bit float):
    empty for dim 0, zeros for a text without tokens."""
    if dim < 0:
        raise ValueError("dim must not be negative")
    out = [0.0] * dim
    if dim == 0:
        return out
    tokens = tokenize(text)
    if not tokens:
        return out
    weight = _f32(1.0 / _f32(math.sqrt(_f32(float(len(tokens))))))
    for token in tokens:
        bucket = siphash13(0, 0, token + b"\xff") % dim
        out[bucket] = _f32(out[bucket] + weight)
    total = 0.0
    for x in out:
        total = _f32(total + _f32(x * x))
    norm = _f32(math.sqrt(total))
    if norm > _NORM_FLOOR:
        out = [_f32(x / norm) for x in out]
    return out


if __name__ == "__main__":
    import sys

    dimension = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    sample = sys.argv[1] if len(sys.argv) > 1 else "Graph databases store edges"
    print(tokenize(sample))
    print(proxy_vector(sample, dimension))
