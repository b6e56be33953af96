"""City names that all share one string hash, and ordinary twins of the
same count and length: for measuring what a list of them costs an engine
whose dicts they would flood (Python 2 and 3 alike: the engines run it).

- jython: Java's String.hashCode. "Aa" and "BB" hash alike, so every
  string of k such blocks has one hash (2**k names of 2*k characters).
- The host's engine on Mono: String.GetHashCode is Marvin32 over the
  string's UTF-16 units with the fixed seed MONO_SEED (checked on
  IronPython 2.7.12 / Mono 6.8: hash(u"Aa") == -774687502). Marvin32 adds
  each 32-bit word (two UTF-16 units) to one half of its 64-bit state and
  then mixes the state with an invertible step. Two 4-unit blocks reach
  the same state from the same start when their first words lead to
  states with equal second halves (a birthday search over 32 bits) and
  their second words make up the difference in the first halves. One
  such pair per position, all names of that many blocks: 2**k names of
  4*k units, one hash.
"""

import random
import struct

MASK = 0xffffffff
MONO_SEED = 12874512


def _rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK


def _mix(p0, p1):
    p1 ^= p0
    p0 = _rotl(p0, 20)
    p0 = (p0 + p1) & MASK
    p1 = _rotl(p1, 9)
    p1 ^= p0
    p0 = _rotl(p0, 27)
    p0 = (p0 + p1) & MASK
    p1 = _rotl(p1, 19)
    return p0, p1


def _words(text):
    """The 32-bit words of text's UTF-16 form, and the 0-1 unit left over."""
    data = text.encode("utf-16-le")
    whole = len(data) // 4 * 4
    return (list(struct.unpack("<%dI" % (whole // 4), data[:whole])),
            data[whole:])


def marvin32(text, seed=MONO_SEED):
    """String.GetHashCode of text as Mono computes it (a signed 32-bit
    int)."""
    p0, p1 = seed & MASK, (seed >> 32) & MASK
    words, rest = _words(text)
    for word in words:
        p0, p1 = _mix((p0 + word) & MASK, p1)
    if rest:
        p0 = (p0 + (0x800000 | struct.unpack("<H", rest)[0])) & MASK
    else:
        p0 = (p0 + 0x80) & MASK
    p0, p1 = _mix(p0, p1)
    p0, p1 = _mix(p0, p1)
    value = p1 ^ p0
    return value - (1 << 32) if value >= 1 << 31 else value


# Names are made of CJK ideographs (U+4E00-U+9FFF): text a city name may
# well hold, and plenty of words of two units to search among.
FIRST, LAST = 0x4e00, 0x9fff


def _unit_word(rng):
    return rng.randint(FIRST, LAST) | (rng.randint(FIRST, LAST) << 16)


def _is_name_word(word):
    return (FIRST <= word & 0xffff <= LAST
            and FIRST <= word >> 16 <= LAST)


def _word_text(word):
    return struct.pack("<I", word).decode("utf-16-le")


def _colliding_block_pair(state, rng):
    """Two different 4-unit blocks that lead from `state` to one state,
    and that state."""
    p0, p1 = state
    seen = {}
    while True:
        first = _unit_word(rng)
        after = _mix((p0 + first) & MASK, p1)
        other = seen.get(after[1])
        seen[after[1]] = (first, after)
        if other is None or other[0] == first:
            continue
        other_first, other_after = other
        difference = (after[0] - other_after[0]) & MASK
        # Some differences move every ideograph out of the range; then
        # the search goes on for another pair of first words.
        for _ in range(200):
            second = _unit_word(rng)
            other_second = (second + difference) & MASK
            if _is_name_word(other_second):
                end = _mix((after[0] + second) & MASK, after[1])
                return ((_word_text(first) + _word_text(second),
                         _word_text(other_first)
                         + _word_text(other_second)), end)


def marvin32_block_pairs(blocks, seed=MONO_SEED, rng_seed=1):
    """`blocks` pairs of 4-unit blocks, one per position, each pair leading
    from the state the names reach there to one state."""
    rng = random.Random(rng_seed)
    state = (seed & MASK, (seed >> 32) & MASK)
    pairs = []
    for _ in range(blocks):
        pair, state = _colliding_block_pair(state, rng)
        pairs.append(pair)
    return pairs


def names_from(pairs, count):
    """The first `count` names made of one block of each pair (count at
    most 2**len(pairs))."""
    names = []
    for number in range(count):
        names.append(u"".join(pair[(number >> i) & 1]
                              for i, pair in enumerate(pairs)))
    return names


def marvin32_colliding_names(count, seed=MONO_SEED):
    """`count` different names with one Marvin32 hash under `seed`."""
    blocks = max(1, (count - 1).bit_length())
    return names_from(marvin32_block_pairs(blocks, seed), count)


def ordinary_cjk_names(count, length, rng_seed=2):
    """`count` different names of `length` CJK ideographs, drawn at
    random: a twin of the colliding names with the same sizes."""
    rng = random.Random(rng_seed)
    names = []
    for _ in range(count):
        names.append(u"".join(
            _word_text(rng.randint(FIRST, LAST))[:1]
            for _ in range(length)))
    return names


def java_colliding_names(count):
    """`count` different names with one Java String.hashCode: strings of
    "Aa" and "BB" blocks."""
    blocks = max(1, (count - 1).bit_length())
    return names_from([(u"Aa", u"BB")] * blocks, count)


def java_ordinary_names(count):
    """Twins of java_colliding_names: as many names of the same length,
    of "Ab" and "Ba" blocks, whose hashes differ from name to name."""
    blocks = max(1, (count - 1).bit_length())
    return names_from([(u"Ab", u"Ba")] * blocks, count)


def java_hash(text):
    """Java's String.hashCode of text (a signed 32-bit int)."""
    data = text.encode("utf-16-le")
    value = 0
    for unit in struct.unpack("<%dH" % (len(data) // 2), data):
        value = (value * 31 + unit) & MASK
    return value - (1 << 32) if value >= 1 << 31 else value
