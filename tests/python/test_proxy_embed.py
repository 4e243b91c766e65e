"""The Python lexical proxy vector of examples/proxy_embed.py against values pinned from the
engine (tests/cpp/index/dense/proxy_pin_test.cpp asserts the same table in C++)."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import proxy_embed  # noqa: E402

KHMER_WORD = b"\xe1\x9e\x81\xe1\x9f\x92\xe1\x9e\x98\xe1\x9f\x82\xe1\x9e\x9a"
KHMER_DIGITS = b"\xe1\x9f\xa1\xe1\x9f\xa2"

# (text, dim, {index: value as hex float}); every other entry is 0.
PINNED = [
    (
        "Graph databases store edges; graph walks follow them.",
        16,
        {0: "0x1.43d138p-1", 1: "0x1.43d138p-2", 8: "0x1.43d138p-2", 9: "0x1.43d138p-2",
         10: "0x1.43d138p-2", 13: "0x1.43d138p-2", 14: "0x1.43d138p-2"},
    ),
    (
        KHMER_WORD + b" abc" + KHMER_DIGITS + b" Data",
        8,
        {3: "0x1p-1", 4: "0x1p-1", 5: "0x1p-1", 6: "0x1p-1"},
    ),
    (
        b"ab\xc3(cd\xe1\x9e\x80ef\xed\xa0\x80gh\xffij",
        5,
        {0: "0x1.279a76p-2", 2: "0x1.bb67bp-1", 3: "0x1.279a76p-2", 4: "0x1.279a76p-2"},
    ),
    (
        "Supercalifragilisticexpialidocious internationalization",
        384,
        {124: "0x1.6a09e8p-1", 283: "0x1.6a09e8p-1"},
    ),
    (
        "the cat and the hat and the bat sat",
        3,
        {0: "0x1.6482d4p-2", 1: "0x1.bda388p-1", 2: "0x1.6482d4p-2"},
    ),
    (
        "In 1887 the harbour town rebuilt its stone lighthouse after a winter storm; the keepers "
        "logged 312 ships, 41 wrecks and one whale in the lighthouse book.",
        32,
        {0: "0x1.0f43a2p-3", 1: "0x1.0f43a2p-3", 2: "0x1.0f43a2p-2", 3: "0x1.0f43a2p-3",
         6: "0x1.0f43a2p-3", 8: "0x1.96e574p-2", 9: "0x1.0f43a2p-3", 15: "0x1.0f43a2p-3",
         16: "0x1.0f43a2p-3", 18: "0x1.0f43a2p-3", 19: "0x1.0f43a2p-1", 20: "0x1.96e574p-2",
         22: "0x1.0f43a2p-2", 23: "0x1.0f43a2p-2", 25: "0x1.0f43a2p-3", 27: "0x1.0f43a2p-3",
         29: "0x1.0f43a2p-3"},
    ),
    ("?! ...", 4, {}),
    ("graph", 0, {}),
]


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
