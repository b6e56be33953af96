"""The project's texts: none of them sends the reader to a file outside the
repository, and the users' guide shipped in the release archives can be
read and copied from as it stands (plain ASCII, short lines, each path and
command a user types on a line of its own, the same paths the installer
uses)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "standin"))

import facts  # noqa: E402

GUIDE = os.path.join(ROOT, "packaging", "README.txt")

# Folders that are never part of a checkout's surroundings: texts name paths
# in them freely (/usr/lib/..., /dev/null, /opt/ipy/bin/ipy).
SYSTEM_TREES = {"bin", "boot", "dev", "etc", "lib", "lib32", "lib64", "libx32",
                "opt", "proc", "run", "sbin", "srv", "sys", "usr", "var",
                "snap", "nix", "private", "System", "Library", "Applications"}
# Top folders that hold unrelated folders side by side (homes, temporary
# folders): a checkout may live deep inside one, and a text may name another
# of their folders (/tmp/forged.epw) without naming the checkout's neighbours.
SHARED_TOPS = {"home", "Users", "root", "tmp", "mnt", "media", "Volumes"}

DOCUMENT_ENDINGS = (".md", ".txt", ".rst", ".html", ".htm", ".pdf", ".adoc")
# A path begins where no word, path or variable character stands before it:
# "${DIR}/../x" and "$HOME/notes" are built from something else, and
# "https://host/a.md" is an address.
PATH_START = r"(?<![\w.~/\\$}:@-])"
PATH_CHARS = r"[^\s'\"`()\[\]<>{},;|*]"
CLIMBING = re.compile(PATH_START + r"((?:\.\.[/\\])+" + PATH_CHARS + r"*)")
ROOTED = re.compile(PATH_START + r"((?:~|/)" + PATH_CHARS + r"*)")
MARKDOWN_LINK = re.compile(r"\]\(([^)\s]+)\)")


def project_files(root):
    """The repository's files, relative to `root`: those git keeps or would
    keep (ignored ones left out), or, outside a git clone, every file but
    the build and download folders."""
    listed = subprocess.run(
        ["git", "-C", root, "ls-files", "-z", "--cached", "--others",
         "--exclude-standard"], stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, check=False)
    if listed.returncode == 0:
        return sorted(set(n for n in listed.stdout.decode("utf-8").split("\0")
                          if n and os.path.isfile(os.path.join(root, n))))
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [s for s in subfolders
                         if s not in (".git", "build", "dist", "node_modules")]
        found += [os.path.relpath(os.path.join(folder, f), root)
                  for f in files]
    return sorted(found)


def neighbours(place):
    """(folder, the next folder down towards `place`) for each folder above
    a checkout at `place` whose other entries are the checkout's
    neighbours."""
    parts = place.strip(os.sep).split(os.sep)
    if not parts[0] or parts[0] in SYSTEM_TREES:
        return []
    return [(os.sep + os.sep.join(parts[:depth]), parts[depth])
            for depth in range(1, len(parts))
            if not (depth == 1 and parts[0] in SHARED_TOPS)]


def inside(path, root):
    path, root = os.path.normpath(path), os.path.normpath(root)
    return path == root or path.startswith(root + os.sep)


def outside_references(root, names, place=None):
    """Each place in the texts `names` (relative to `root`) that points
    outside the repository, as "name:line: reference (why)": a relative path
    that climbs out of it, a document named by an absolute or home path, a
    path into a folder beside the checkout (which lives at `place`, by
    default `root`), or a Markdown link to a file the repository does not
    have."""
    places = {place} if place else {os.path.abspath(root),
                                    os.path.realpath(root)}
    near = [(re.compile(PATH_START + re.escape(folder + "/") +
                        r"(?!" + re.escape(down) + r"(?:/|$|[^\w.-]))"
                        r"[\w.-]"), folder)
            for p in sorted(places) for folder, down in neighbours(p)]
    found = []
    for name in names:
        with open(os.path.join(root, name), "rb") as f:
            data = f.read()
        if b"\0" in data:
            continue
        here = os.path.dirname(os.path.join(root, name))
        for number, line in enumerate(
                data.decode("utf-8", "replace").splitlines(), 1):
            def report(reference, why):
                found.append("%s:%d: %s (%s)" % (name, number, reference, why))
            for match in CLIMBING.finditer(line):
                target = match.group(1).replace("\\", "/")
                if not inside(os.path.join(here, target), root):
                    report(match.group(1), "climbs out of the repository")
            for match in ROOTED.finditer(line):
                if match.group(1).rstrip(".:").lower().endswith(
                        DOCUMENT_ENDINGS):
                    report(match.group(1), "a document outside the repository")
            for pattern, folder in near:
                if pattern.search(line):
                    report(folder + "/...", "beside the checkout")
            if name.endswith(".md"):
                for match in MARKDOWN_LINK.finditer(line):
                    target = match.group(1).split("#")[0]
                    if not target or re.match(r"[a-z]+:", target):
                        continue
                    if not os.path.exists(os.path.join(here, target)):
                        report(target, "a link to no file of the repository")
    return found


def guide_lines():
    """The lines the guide gives to be typed or copied as they stand: the
    commands, the host's data folder as each system's file browser takes
    it, and the whole plug-in folder as the installer lays it out."""
    windows, macos = facts.HOST_FOLDER["windows"], facts.HOST_FOLDER["macos"]
    plugin = facts.plugin_folder_name("<identifier>")
    assert windows[:2] == ["AppData", "Roaming"]  # what %APPDATA% stands for
    return [
        "setup.exe",
        "./setup",
        "xattr -d com.apple.quarantine setup",
        "%APPDATA%\\" + "\\".join(windows[2:]),
        "~/" + "/".join(macos) + "/",
        "\\".join(["C:", "Users", "<login>"] + windows + ["<version>"] +
                  facts.PLUGINS_FOLDER["windows"] + [plugin, ""]),
        "/".join(["", "Users", "<login>"] + macos + ["<version>"] +
                 facts.PLUGINS_FOLDER["macos"] + [plugin, ""]),
    ]


def guide_problems(text):
    """What keeps a reader from using the guide `text` as it stands."""
    problems = []
    lines = text.split("\n")
    for number, line in enumerate(lines, 1):
        if any(ord(c) > 126 or (ord(c) < 32 and c != "\t") for c in line):
            problems.append("line %d is not plain ASCII: %r" % (number, line))
        # Only a path or command standing alone may run past 78 characters,
        # so that it can be copied whole.
        if len(line) > 78 and not (line.startswith("    ") and
                                   re.search(r"[/\\]", line) and
                                   not re.search(r"[.,] ", line)):
            problems.append("line %d is longer than 78 characters: %r"
                            % (number, line))
    standing = {line.strip() for line in lines}
    for wanted in guide_lines():
        if wanted not in standing:
            problems.append("no line of its own holds %s" % wanted)
    return problems


class OutsideReferencesTest(unittest.TestCase):
    def test_no_text_of_the_project_points_outside_it(self):
        self.assertEqual(outside_references(ROOT, project_files(ROOT)), [])

    def test_references_outside_are_found_and_others_are_not(self):
        base = tempfile.mkdtemp(prefix="nimbrel-texts-test.")
        self.addCleanup(shutil.rmtree, base, True)
        root = os.path.join(base, "outer", "project")
        for folder in ("docs", "tests", "cmake"):
            os.makedirs(os.path.join(root, folder))
        with open(os.path.join(root, "docs", "guide.md"), "w") as f:
            f.write("the guide\n")
        # The checkout's neighbours as if it lived in a home folder, since
        # the temporary folder may lie where no neighbours are looked for.
        place = "/home/alice/src/project"
        beside = "/home/alice/src"
        cases = [
            # (file, text, the reason reported, or None)
            ("README.md", "see ../shared/notes.md", "climbs out"),
            ("docs/a.md", "see ../../shared/notes.md", "climbs out"),
            ("docs/a.md", "see ..\\..\\shared\\notes.md", "climbs out"),
            ("docs/a.md", "see ../README.md", None),
            ("tests/t.py", 'FOLDERS = [u"../weather", u".../EPW/.."]', None),
            ("cmake/x.cmake", '"${CMAKE_CURRENT_LIST_DIR}/../tools/zig"',
             None),
            # (written in two pieces, so that this file names no document)
            ("README.md", "as /srv/shared/design" ".md says", "a document"),
            ("README.md", "notes in `~/notes/plan" ".txt`.", "a document"),
            ("README.md", "imports `/usr/lib/libSystem.B.dylib`", None),
            ("README.md", "requests `/server/cities`, /tmp/forged.epw",
             None),
            ("README.md", "https://example.org/guide/intro.md", None),
            ("README.md", "measured in %s/shared/" % beside, "beside"),
            ("README.md", "the tool %s/tools/x" % beside, "beside"),
            ("README.md", "built in %s/build" % place, None),
            ("README.md", "another home's /home/bob/src/shared/", None),
            ("tests/t.cpp", '{"/a/b", "/a/b/", "//a//b"}', None),
            ("README.md", "[the guide](docs/guide.md#steps)", None),
            ("README.md", "[the site](https://example.org/x)", None),
            ("README.md", "[the notes](docs/notes.md)", "a link to no file"),
        ]
        for name, text, why in cases:
            with self.subTest(name=name, text=text):
                with open(os.path.join(root, name), "w") as f:
                    f.write("a first line\n" + text + "\n")
                found = outside_references(root, [name], place)
                os.remove(os.path.join(root, name))
                if why is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(name + ":2: ", found[0])
                    self.assertIn(why, found[0])


    def test_the_folders_whose_entries_are_neighbours(self):
        cases = [
            ("/data/team/project", [("/data", "team"),
                                    ("/data/team", "project")]),
            ("/home/alice/project", [("/home/alice", "project")]),
            ("/tmp/tmp.x1/project", [("/tmp/tmp.x1", "project")]),
            ("/usr/src/project", []),
            ("/project", []),
        ]
        for place, expected in cases:
            with self.subTest(place):
                self.assertEqual(neighbours(place), expected)


class UsersGuideTest(unittest.TestCase):
    def setUp(self):
        with open(GUIDE, "rb") as f:
            self.text = f.read().decode("utf-8")

    def test_the_guide_reads_and_copies_as_it_stands(self):
        self.assertEqual(guide_problems(self.text), [])

    def test_what_would_keep_a_reader_from_it_is_found(self):
        macos_path = guide_lines()[-1]
        self.assertIn(macos_path, self.text)
        head, tail = macos_path.split("/Plug-ins/")
        cases = [
            ("a path wrapped over two lines",
             self.text.replace(macos_path,
                               head + "/\n        Plug-ins/" + tail),
             "no line of its own holds " + macos_path),
            ("a command inside a sentence",
             self.text.replace("\n    ./setup\n", "\n  Then type ./setup.\n"),
             "no line of its own holds ./setup"),
            ("a long line of prose",
             self.text + "\nThis sentence, written on one line, runs on and "
             "on past the width that a terminal shows.\n",
             "longer than 78"),
            ("a typographic quote",
             self.text + "\nChoose \u201cRun anyway\u201d.\n",
             "not plain ASCII"),
        ]
        for what, text, problem in cases:
            with self.subTest(what):
                problems = guide_problems(text)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(problem, problems[0])


if __name__ == "__main__":
    unittest.main()
