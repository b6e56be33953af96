"""What any answer within the length cap costs as a city list: it is used,
or refused by name, without costing much more than an ordinary list of its
size, on both of the engines' JSON scanners. The host's engine has only the
pure-Python scanner, this one a compiled one as well; each case runs on
both (the pure-Python one is slow here for big lists, so big lists that
reach the parser run on the compiled one only)."""

import json
import json.scanner
import unittest

import host
from testing import CommandTestCase

from command_support import nested, patched, roomy

URL = "https://example.invalid/server/cities"
MIB = 1024 * 1024
ONE_CITY = b'{"ids": [["abc", "Abcville"]]'


def padded(body, size):
    """`body` with spaces after it, `size` bytes in all."""
    assert len(body) <= size, (len(body), size)
    return body + b" " * (size - len(body))


def ordinary_list(size):
    """(body, cities): an ordinary city list of exactly `size` bytes, with
    distinct codes and names, some of them beyond ASCII, as the service
    writes them."""
    names = [u"Springfield", u"S\xe3o Paulo", u"Z\xfcrich", u"\u6771\u4eac"]
    pairs = []
    used = 12
    while used < size - 64:
        n = len(pairs)
        pair = u'["c%07d", "%s %07d"]' % (n, names[n % len(names)], n)
        pairs.append(pair)
        used += len(pair.encode("utf-8")) + 2
    text = u'{"ids": [%s]}' % u", ".join(pairs)
    return padded(text.encode("utf-8"), size), len(pairs)


def with_member(member, size=None):
    """One city and a member the command ignores, holding `member` (JSON
    text as bytes); padded to `size` bytes when given."""
    body = ONE_CITY + b', "more": ' + member + b"}"
    return body if size is None else padded(body, size)


def repeated(item, size, spacing=None):
    """A member of `size` bytes or a little less: a JSON array of `item`,
    each followed by a comma and spaces up to `spacing` bytes."""
    unit = item + b","
    if spacing is not None:
        unit += b" " * (spacing - len(unit))
    count = (size - len(ONE_CITY) - 16 - len(item)) // len(unit)
    return with_member(b"[" + unit * count + item + b"]", size)


def crowded(mark, count, size):
    """A usable city list of `size` bytes holding `count` of `mark` ("{",
    "[", a backslash, or "0" for numbers) in all, each in the least room
    JSON allows."""
    def body(inner):
        member = {b"{": b"[" + b",".join([b"{}"] * inner) + b"]",
                  b"[": b"[" + b",".join([b"[]"] * (inner - 1)) + b"]",
                  b"0": b"[" + b",".join([b"0"] * inner) + b"]",
                  b"\\": b'"' + b"\\n" * inner + b'"'}[mark]
        return with_member(member)
    frame = body(1).count(mark) - 1
    return padded(body(count - frame), size)




class ScannerPaths(object):
    """The command loaded once per scanner: `self.paths` gives (name,
    command) for the compiled scanner this engine has and for the
    pure-Python one that the host's engine has."""

    @classmethod
    def setUpClass(cls):
        compiled = host.load_command(CommandTestCase.SCRIPT_SOURCE)
        with patched(json.scanner, "c_make_scanner", None):
            pure = host.load_command(CommandTestCase.SCRIPT_SOURCE)
        cls.compiled, cls.pure = compiled, pure
        cls.paths = [("compiled", compiled), ("pure Python", pure)]

    def refusal(self, command, body, case):
        """The message of the refusal of `body`; fails if it is used."""
        try:
            table = command.read_city_table(URL, body)
        except command.CityListError as error:
            message = u"%s" % (error,)
            self.assertIn(URL, message, case)
            return message
        self.fail("%s: used, with %d cities" % (case, len(table)))

    def assert_refused(self, command, body, words, case):
        message = self.refusal(command, body, case)
        for word in words:
            self.assertIn(word, message, (case, message))

    def assert_used(self, command, body, cities, case):
        table = command.read_city_table(URL, body)
        self.assertEqual(len(table), cities, case)
        return table


class ScannerChoiceTest(ScannerPaths, unittest.TestCase):

    def test_the_scanner_follows_what_the_engine_has(self):
        # by what json has, not by the engine's name (the host's engine
        # has no compiled scanner)
        self.assertEqual(self.compiled.COMPILED_JSON_SCANNER,
                         json.scanner.c_make_scanner is not None)
        self.assertFalse(self.pure.COMPILED_JSON_SCANNER)
        for command in (self.compiled, self.pure):
            compiled = command.COMPILED_JSON_SCANNER
            decoder = command.city_list_decoder(
                command.COMPILED_JSON_SCANNER, 100)
            is_python = type(decoder.scan_once).__name__ == "function"
            self.assertEqual(is_python, not compiled)

    def test_both_paths_give_the_same_table(self):
        body = (b'{"v": {"a": [1, 2.5, -3e2, true, null]}, '
                b'"ids": [["z\xc3\xbcr", "Z\xc3\xbcrich"], '
                b'["x", "\\u00d8slo \\"\\\\\\/"], ["y", "Z\xc3\xbcrich"]]}')
        tables = [list(zip(table.names, table.codes))
                  for table in (command.read_city_table(URL, form)
                                for _, command in self.paths
                                for form in (body, body.decode("latin-1")))]
        self.assertEqual(tables[0], [(u"Z\xfcrich", u"y"),
                                     (u"\xd8slo \"\\/", u"x")])
        for table in tables[1:]:
            self.assertEqual(table, tables[0])


class NestingTest(ScannerPaths, unittest.TestCase):
    """A list nested deeper than NESTING_LIMIT is refused on both scanners,
    however deep, and the engine goes on parsing afterwards."""

    def test_depth_at_the_limit_is_used_one_more_is_refused(self):
        limit = self.compiled.NESTING_LIMIT
        for name, command in self.paths:
            # the object is level 1, "more" opens level 2
            self.assert_used(command, with_member(nested(limit - 1)), 1,
                             name)
            self.assert_refused(command, with_member(nested(limit)),
                                [u"nested more than %d deep" % limit], name)
            # inside the pairs, and with objects
            self.assert_refused(
                command, b'{"ids": [["abc", "Abcville"], ['
                + b'{"a": ' * (limit - 2) + b"1" + b"}" * (limit - 2)
                + b', "x"]]}', [u"nested"], name)
            self.assert_refused(command, nested(limit + 1), [u"nested"],
                                name)

    def test_very_deep_lists_are_refused_and_the_engine_goes_on(self):
        for name, command in self.paths:
            for depth in (1500, 10000, 100000):
                for body in (roomy(b'{"ids": ' + nested(depth) + b"}"),
                             roomy(with_member(b'{"a": ' * depth + b"1"
                                               + b"}" * depth))):
                    self.assert_refused(command, body, [u"nested"],
                                        (name, depth))
            # refusals again and again (the host's engine changes how it
            # runs a function after 20 exceptions have passed through it)
            deep = roomy(b'{"ids": ' + nested(10000) + b"}")
            for _ in range(30):
                self.assert_refused(command, deep, [u"nested"], name)
            self.assert_used(command, ONE_CITY + b"}", 1, name)
            self.assertEqual(json.loads(u"[[1]]"), [[1]])

    def test_the_pure_python_scanner_stops_at_the_limit_itself(self):
        # not at this engine's recursion limit, which the host lacks
        command = self.pure
        text = u"[" * 10000 + u"]" * 10000
        decoder = command.city_list_decoder(False, len(text))
        with self.assertRaises(command.CityListBoundError):
            decoder.decode(text)

    def test_a_deep_list_is_named_as_deep_before_its_other_faults(self):
        # what else is wrong with it comes later, on both scanners alike
        for name, command in self.paths:
            for body in (nested(40), b'{"x": ' + nested(40) + b"}",
                         b'{"ids": [7, ' + nested(40) + b"]}"):
                self.assert_refused(command, body, [u"nested"],
                                    (name, body[:12]))


class NumberTest(ScannerPaths, unittest.TestCase):
    """The engines convert numbers in time that grows with the square of
    their digits; the list needs none, so a long one is refused before it
    is converted."""

    def test_number_at_the_limit_is_used_one_more_is_refused(self):
        limit = self.compiled.NUMBER_TEXT_LIMIT
        for name, command in self.paths:
            for make in (lambda n: b"7" * n,
                         lambda n: b"-" + b"7" * (n - 1),
                         lambda n: b"1." + b"5" * (n - 2),
                         lambda n: b"2e" + b"0" * (n - 2)):
                self.assert_used(command, with_member(make(limit)), 1,
                                 (name, make(limit)))
                self.assert_refused(command, with_member(make(limit + 1)),
                                    [u"number", u"%d" % limit],
                                    (name, make(limit + 1)))

    def test_a_huge_number_is_refused_its_ordinary_twin_used(self):
        number = with_member(b"9" * 300000)
        twin, cities = ordinary_list(len(number))
        self.assertGreater(cities, 5000)
        for name, command in self.paths:
            self.assert_refused(command, number, [u"number"], name)
            self.assert_used(command, twin, cities, name)


class CrowdingTest(ScannerPaths, unittest.TestCase):
    """Shapes that cost an engine far more than an ordinary list of the
    same size are refused before they cost that; at their bound they are
    used."""

    def test_crowded_shapes_are_refused_their_ordinary_twin_used(self):
        # the big ones on the compiled scanner only (see the module's text)
        command = self.compiled
        cap = command.CITY_LIST_LIMIT
        one_string = with_member(b'"' + b"\\\\" * (4 * MIB - 64) + b'"',
                                 8 * MIB)
        for size, shapes in [
                (8 * MIB, [(repeated(b"{}", 8 * MIB), u"objects"),
                           (repeated(b"[]", 8 * MIB), u"arrays"),
                           (repeated(nested(14), 8 * MIB), u"arrays"),
                           (repeated(b'"\\\\"', 8 * MIB), u"escapes"),
                           (one_string, u"escapes"),
                           (repeated(b"0", 8 * MIB), u"numbers")]),
                (cap, [(repeated(b"{}", cap), u"objects")])]:
            for body, word in shapes:
                self.assertEqual(len(body), size)
                for form in (body, body.decode("latin-1")):
                    self.assert_refused(command, form, [word],
                                        (body[40:50], size))
            twin, cities = ordinary_list(size)
            self.assert_used(command, twin, cities, size)
            self.assertGreater(cities, size // 60)

    def test_shapes_at_their_bound_are_used_one_more_is_refused(self):
        size = 64 * 1024
        for name, command in self.paths:
            free = command.FREELY_CROWDED
            for mark, spacing, words in [
                    (b"{", command.BYTES_PER_OBJECT, [u"objects"]),
                    (b"[", command.BYTES_PER_ARRAY, [u"arrays"]),
                    (b"\\", command.BYTES_PER_ESCAPE, [u"escapes"]),
                    (b"0", command.BYTES_PER_NUMBER, [u"numbers"])]:
                allowed = size // spacing + free
                body = crowded(mark, allowed, size)
                self.assertEqual(body.count(mark), allowed)
                self.assert_used(command, body, 1, (name, mark))
                self.assert_refused(command, crowded(mark, allowed + 1, size),
                                    words + [u"%d" % spacing], (name, mark))

    def test_ordinary_lists_are_far_from_the_bounds(self):
        # the densest lists the service could mean: one-character codes
        # and names, nothing but pairs, in UTF-8 or written entirely as \u
        # escapes (one backslash in 6 bytes, the most a string can hold
        # without a two-character escape)
        for pair in (u'["%s","%s"]', u'["\\u%04x","\\u%04x"]'):
            points = range(0x4e00, 0x4e00 + 20000, 2)
            body = (u'{"ids":[%s]}' % u",".join(
                pair % ((unichr(n), unichr(n + 1)) if u"%s" in pair
                        else (n, n + 1)) for n in points)).encode("utf-8")
            for name, command in self.paths:
                self.assert_used(command, body, 10000, (name, pair))
