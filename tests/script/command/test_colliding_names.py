"""City lists whose strings were chosen to share one hash: the command
builds no dict or set of the service's strings, so such a list is used
exactly as its ordinary twin is (what they cost is measured in bench/).
Also the city table's own rules: the last "ids" counts, the later of two
pairs with one name wins, a name is found as it is written."""

import imp
import json
import json.scanner
import os
import unittest

import host
from testing import CommandTestCase, SOURCE_DIR

from command_support import CITY, patched, road

URL = "https://example.invalid/server/cities"


def java_colliding_names(blocks):
    """2**blocks names with one Java String.hashCode (jython hashes text
    so): every string of `blocks` blocks, each "Aa" or "BB"."""
    names = [u""]
    for _ in range(blocks):
        names = [name + block for name in names for block in (u"Aa", u"BB")]
    return names


def ordinary_names(blocks):
    """The twin: as many names of the same length, "Ab" and "Ba" blocks,
    whose hashes differ."""
    return [name.replace(u"Aa", u"Ab").replace(u"BB", u"Ba")
            for name in java_colliding_names(blocks)]


def java_hash(text):
    value = 0
    for c in text:
        value = (value * 31 + ord(c)) & 0xffffffff
    return value


def offered_order(names):
    """The order the dialog offers names in: case-insensitively, equal but
    for case by code point, each once."""
    return sorted(set(names), key=lambda name: (name.lower(), name))


def body_of(pairs, **members):
    """A city list's body: "ids" holding `pairs`, then `members`."""
    value = {u"ids": pairs}
    value.update(members)
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


class CollidingNamesTest(CommandTestCase):
    """4,096 names with one hash on this engine (a dict of them would take
    some 8 million comparisons), against 4,096 ordinary ones."""

    BLOCKS = 12
    # every name handed to the drop-down itself, with no search box: the
    # order of them all is what is checked here
    WHOLE_LIST = {"CITY_CHOICE_LIMIT": 2 ** BLOCKS}

    def test_names_sharing_one_hash_are_offered_and_sent_as_their_twin(self):
        colliding = java_colliding_names(self.BLOCKS)
        self.assertEqual(len(set(java_hash(n) for n in colliding)), 1)
        twin = ordinary_names(self.BLOCKS)
        self.assertEqual(len(set(java_hash(n) for n in twin)), len(twin))
        for names in (colliding, twin):
            self.service.reset()
            # arriving out of order, one name twice (the later pair counts)
            order = [(i * 1543) % len(names) for i in range(len(names))]
            pairs = [[u"c%04d" % i, names[i]] for i in order]
            pairs.append([u"late", names[7]])
            self.service.set_cities(pairs)
            seen = []
            act = road(names[7])

            def look(screen):
                seen.append(screen.choices(CITY))
                act(screen)

            result = self.run_command(look, constants=self.WHOLE_LIST)
            self.assertIsNone(result.error)
            self.assertEqual(seen, [offered_order(names)])
            self.assertEqual(len(seen[0]), len(names))
            self.assertEqual(self.service.requests(), [
                "/server/cities", "/server/late/tmy/1979/2023/epw"])
            self.assertEqual(len(result.printed), 1, result.printed)
        # names at either end of the table and amid it, one dialog each
        ends = offered_order(colliding)
        for name in (ends[0], colliding[100], ends[-1]):
            self.service.reset()
            self.service.set_cities([[u"c%04d" % i, n]
                                     for i, n in enumerate(colliding)])
            result = self.run_command(road(name), constants=self.WHOLE_LIST)
            self.assertIsNone(result.error)
            self.assertEqual(self.service.requests(), [
                "/server/cities", "/server/c%04d/tmy/1979/2023/epw"
                % colliding.index(name)])

    def test_colliding_keys_in_an_ignored_member_are_used_as_their_twin(self):
        for keys in (java_colliding_names(self.BLOCKS),
                     ordinary_names(self.BLOCKS)):
            self.service.reset()
            body = body_of([[u"abc", u"Abcville"], [u"bos", u"Boston"]],
                           more=dict((key, 1) for key in keys))
            self.service.set_cities_body(body)
            seen = []
            act = road(u"Boston")

            def look(screen):
                seen.append(screen.choices(CITY))
                act(screen)

            result = self.run_command(look)
            self.assertIsNone(result.error)
            self.assertEqual(seen, [[u"Abcville", u"Boston"]])
            self.assertEqual(self.service.requests(), [
                "/server/cities", "/server/bos/tmy/1979/2023/epw"])


class ScannerPaths(object):

    @classmethod
    def setUpClass(cls):
        compiled = host.load_command(CommandTestCase.SCRIPT_SOURCE)
        with patched(json.scanner, "c_make_scanner", None):
            pure = host.load_command(CommandTestCase.SCRIPT_SOURCE)
        cls.paths = [("compiled", compiled), ("pure Python", pure)]

    def table(self, command, body):
        table = command.read_city_table(URL, body)
        return list(zip(table.names, table.codes))

    def refusal(self, command, body):
        with self.assertRaises(command.CityListError) as caught:
            command.read_city_table(URL, body)
        return u"%s" % (caught.exception,)


class CollidingKeysOnBothScannersTest(ScannerPaths, unittest.TestCase):

    def test_an_object_of_colliding_keys_reads_as_its_twin(self):
        colliding = java_colliding_names(10)
        for name, command in self.paths:
            tables = []
            for keys in (colliding, ordinary_names(10)):
                # in an ignored member, and inside the pairs, where the
                # item is refused naming its members in their order
                body = body_of([[u"abc", u"Abcville"]],
                               more={u"x": dict((k, [k]) for k in keys)})
                tables.append(self.table(command, body))
                item = u"{%s}" % u", ".join(
                    u"\"%s\": 1" % key for key in keys[:3])
                message = self.refusal(command, (
                    u'{"ids": [["abc", %s]]}' % item).encode("utf-8"))
                self.assertIn(u"item 0", message, name)
                self.assertIn(item[:60], message, name)
            self.assertEqual(tables, [[(u"Abcville", u"abc")]] * 2, name)


# (body, the table as (name, code) pairs, or the words of its refusal)
IDS_CASES = [
    # the last "ids" counts, as in a dict; the others are ignored members
    (b'{"ids": [["a", "A"]], "ids": [["b", "B"]]}', [(u"B", u"b")]),
    (b'{"ids": 5, "ids": [["b", "B"]]}', [(u"B", u"b")]),
    (b'{"ids": [["a", "A"]], "ids": 5}', [u"\"ids\" is not a list"]),
    (b'{"ids": [["a", "A"]], "ids": {"ids": [["b", "B"]]}}',
     [u"\"ids\" is not a list"]),
    (b'{"x": {"ids": [["b", "B"]]}, "ids": [["a", "A"]]}', [(u"A", u"a")]),
    (b'{"x": {"ids": [["b", "B"]]}}', [u"has no \"ids\""]),
    (b'{"IDS": [["b", "B"]], "ids ": []}', [u"has no \"ids\""]),
    (b'{}', [u"has no \"ids\""]),
    # objects stay objects, arrays arrays
    (b'[["a", "A"]]', [u"not a JSON object"]),
    (b'{"ids": {"a": "A"}}', [u"\"ids\" is not a list"]),
    (b'{"ids": [{"a": "A"}]}', [u"item 0", u"{\"a\": \"A\"}"]),
    (b'{"ids": [["a", "A"], ["b", {}]]}', [u"item 1", u"[\"b\", {}]"]),
    (b'{"ids": [["a", "A"], ["b", []]]}', [u"item 1", u"[\"b\", []]"]),
    (b'{"ids": [], "more": [{}, { }, {"a": {}}]}', []),
]


class IdsMemberTest(ScannerPaths, unittest.TestCase):

    def test_the_last_ids_counts_and_objects_stay_objects(self):
        for body, expected in IDS_CASES:
            for name, command in self.paths:
                case = (name, body)
                if all(isinstance(item, tuple) for item in expected):
                    self.assertEqual(self.table(command, body), expected,
                                     case)
                    continue
                message = self.refusal(command, body)
                for word in expected:
                    self.assertIn(word, message, case)

    def test_an_earlier_ids_nested_too_deep_is_refused_on_both(self):
        limit = self.paths[0][1].NESTING_LIMIT
        for name, command in self.paths:
            for depth, refused in ((limit - 1, False), (limit, True)):
                body = (b'{"ids": ' + b"[" * depth + b"]" * depth
                        + b', "ids": [["a", "A"]]}')
                if refused:
                    self.assertIn(u"nested more than %d" % limit,
                                  self.refusal(command, body), name)
                else:
                    self.assertEqual(self.table(command, body),
                                     [(u"A", u"a")], name)


# (pairs in the order they arrive, the table as (name, code) pairs)
TABLE_CASES = [
    ([], []),
    ([[u"a", u"X"]], [(u"X", u"a")]),
    # the later of equal names wins, wherever the pairs stand
    ([[u"z", u"X"], [u"a", u"X"], [u"m", u"X"]], [(u"X", u"m")]),
    ([[u"1", u"X"], [u"2", u"Y"], [u"3", u"X"], [u"4", u"Y"], [u"5", u"W"]],
     [(u"W", u"5"), (u"X", u"3"), (u"Y", u"4")]),
    # equal but for case, or for composition: different names
    ([[u"1", u"paris"], [u"2", u"Paris"], [u"3", u"PARIS"]],
     [(u"PARIS", u"3"), (u"Paris", u"2"), (u"paris", u"1")]),
    ([[u"1", u"Z\xfcrich"], [u"2", u"Zu\u0308rich"]],
     [(u"Zu\u0308rich", u"2"), (u"Z\xfcrich", u"1")]),
    ([[u"1", u""], [u"2", u""]], [(u"", u"2")]),
]


class CityTableTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.command = host.load_command(CommandTestCase.SCRIPT_SOURCE)

    def test_later_pair_wins_and_names_are_found_as_written(self):
        command = self.command
        for pairs, expected in TABLE_CASES:
            table, fault = command.city_table(pairs)
            self.assertIsNone(fault, pairs)
            self.assertEqual(list(zip(table.names, table.codes)), expected,
                             pairs)
            self.assertEqual(len(table), len(expected))
            for name, code in expected:
                self.assertEqual(command.city_code(table, name), code)
            # names not in the list: another case, a prefix, beyond
            # either end
            for absent in (u"x", u"ParI", u"\uffff", u"!"):
                with self.assertRaises(KeyError):
                    command.city_code(table, absent)

    def test_items_that_are_no_pairs_of_strings_are_named_by_index(self):
        for pairs, index in [
                ([[u"a", u"A"], [u"b"]], 1),
                ([[u"a", u"A"], (u"b", u"B")], 1),
                ([[u"a", 5], [u"b", u"B"]], 0),
                ([[u"a", u"A"], [u"a", u"A", u"x"]], 1),
                ([[u"a", u"A"], [None, u"B"]], 1)]:
            self.assertEqual(self.command.city_table(pairs), (None, index))


class MarvinGeneratorTest(unittest.TestCase):
    """The host-engine benchmark's names (bench/colliding_names.py) share
    one hash under the host's string hash, as it was measured there."""

    @classmethod
    def setUpClass(cls):
        path = os.path.join(SOURCE_DIR, "bench", "colliding_names.py")
        cls.names = imp.load_source("colliding_names_under_test", path)

    def test_marvin32_matches_the_host_and_the_names_collide(self):
        names = self.names
        # hash() of these on IronPython 2.7.12 / Mono 6.8
        for text, value in ((u"Aa", -774687502), (u"BB", -109723416),
                            (u"abc", 141236774)):
            self.assertEqual(names.marvin32(text), value, text)
        # 4 names of 2 blocks: each block a 32-bit birthday search
        colliding = names.marvin32_colliding_names(4)
        self.assertEqual(len(set(colliding)), 4)
        self.assertEqual(len(set(names.marvin32(n) for n in colliding)), 1)
        twin = names.ordinary_cjk_names(4, len(colliding[0]))
        self.assertEqual(len(set(names.marvin32(n) for n in twin)), 4)
        self.assertEqual(set(len(n) for n in twin), set([len(colliding[0])]))
        java = names.java_colliding_names(64)
        self.assertEqual(len(set(names.java_hash(n) for n in java)), 1)
        self.assertEqual(len(set(names.java_hash(n)
                                 for n in names.java_ordinary_names(64))), 64)


if __name__ == "__main__":
    unittest.main()
