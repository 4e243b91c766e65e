"""The Python lexical proxy vector of examples/proxy_embed.py against values pinned from the
engine (tests/data/proxy_pins.txt, the table tests/cpp/index/dense/proxy_pin_test.cpp asserts in C++)."""
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import proxy_embed  # noqa: E402

KHMER_WORD = b"\xe1\x9e\x81\xe1\x9f\x92\xe1\x9e\x98\xe1\x9f\x82\xe1\x9e\x9a"
KHMER_DIGITS = b"\xe1\x9f\xa1\xe1\x9f\xa2"


def pinned_vectors():
    """(text, dim, {index: value as hex float}) of each line of the table; every other entry is 0.
    A text with \\xNN escapes is given as its bytes, a plain one as a str."""
    pinned = []
    for line in (ROOT / "tests" / "data" / "proxy_pins.txt").read_text(encoding="ascii").splitlines():
        if not line or line.startswith("#"):
            continue
        text, dim, *nonzero = line.split("\t")
        if "\\x" in text:
            text = text.encode("ascii").decode("unicode_escape").encode("latin-1")
        pinned.append((text, int(dim), dict((int(i), v) for i, v in (pair.split(":") for pair in nonzero))))
    return pinned


PINNED = pinned_vectors()


@pytest.mark.parametrize("text,dim,nonzero", PINNED)
def test_vector_matches_the_engine_bit_for_bit(text, dim, nonzero):
    expected = [0.0] * dim
    for index, value in nonzero.items():
        expected[index] = float.fromhex(value)
    assert proxy_embed.proxy_vector(text, dim) == expected


def test_str_and_its_utf8_bytes_give_the_same_vector():
    text = "Ångström " + KHMER_WORD.decode() + " lab42"
    assert proxy_embed.proxy_vector(text, 64) == proxy_embed.proxy_vector(text.encode(), 64)
    # A lone surrogate (not valid UTF-8) separates like any invalid byte.
    assert proxy_embed.tokenize("ab\ud800cd") == [b"ab", b"cd"]


@pytest.mark.parametrize(
    "text,tokens",
    [
        ("Hello, World! x2y", [b"hello", b"world", b"x2y"]),
        ("café", [b"caf"]),  # é separates
        (b"abc" + KHMER_DIGITS + b"def", [b"abc", KHMER_DIGITS, b"def"]),
        (b"\xe1\x9e", []),  # truncated sequence
        (b"a\xf0\x80\x80\x80b", [b"a", b"b"]),  # overlong
        ("", []),
    ],
)
def test_tokens(text, tokens):
    assert proxy_embed.tokenize(text) == tokens


def test_siphash_matches_published_and_known_values():
    counting = bytes(range(15))
    key0, key1 = 0x0706050403020100, 0x0F0E0D0C0B0A0908
    # SipHash-2-4 reference vectors check the construction shared with the 1-3 variant.
    assert proxy_embed._siphash(2, 4, key0, key1, b"") == 0x726FDB47DD0E0E31
    assert proxy_embed._siphash(2, 4, key0, key1, counting) == 0xA129CA6149BE45E5
    for data, expected in [
        (b"a", 0x407448D2B89B1813),
        (b"abc", 0xC03BC3A0042630F2),
        (b"hello world", 0xB1B1F2E707E4AC8A),
        (bytes(range(8)), 0xEAD411E67EBE2EEA),
        (counting, 0xF30EB725BB91C9EA),
        (b"\xffterm\xff", 0xA63F31CAE6D4C6C8),
        (b"graph\xff", 0x3821C0DBD1D56EB0),
    ]:
        assert proxy_embed.siphash13(0, 0, data) == expected


def test_vectors_are_unit_length():
    vec = proxy_embed.proxy_vector("a lighthouse keeper counts ships in a storm", 256)
    assert abs(sum(x * x for x in vec) - 1.0) < 1e-6
