#!/usr/bin/env python3
"""Checks the universal macOS installer, which cannot run on this machine,
with LLVM's Mach-O tools (llvm-lipo-14, llvm-objdump-14, llvm-nm-14,
llvm-otool-14): it holds exactly the arm64 and x86_64 slices; each slice is an
executable of its own architecture that imports libSystem only, among it
getentropy (the system's random source the plug-in identifier is drawn
from), and asks for the macOS version set in cmake/toolchain-zig-macos.cmake;
each carries one identifier (LC_UUID) and no debug map naming the folders it
was built in; the arm64 slice carries a code signature (Apple silicon runs no
unsigned code); and each slice embeds the command script byte for byte.

Usage: tools/check_macos_binary.py SETUP [SCRIPT]
  (SCRIPT defaults to plugin/Nimbrel4Rhino_cmd.py; exit status 1 and one
  line per failed check when something is wrong)
"""

import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLCHAIN = os.path.join(ROOT, "cmake", "toolchain-zig-macos.cmake")
DEFAULT_SCRIPT = os.path.join(ROOT, "plugin", "Nimbrel4Rhino_cmd.py")

LIPO = "llvm-lipo-14"
OBJDUMP = "llvm-objdump-14"
NM = "llvm-nm-14"
OTOOL = "llvm-otool-14"

ARCHITECTURES = ("arm64", "x86_64")
# How llvm-objdump names each slice's CPU type in its Mach header.
CPU_TYPE = {"arm64": "ARM64", "x86_64": "X86_64"}
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
# The system's random source, as the slice imports it.
RANDOM_SOURCE = "_getentropy"
# The array that bin/setup's generated source fills with the script's bytes.
SCRIPT_SYMBOL = "__ZN7nimbrel12_GLOBAL__N_16kBytesE"
# An embedded code signature (a SuperBlob) starts with this magic, big-endian.
EMBEDDED_SIGNATURE_MAGIC = b"\xfa\xde\x0c\xc0"


class BinaryCheckFailed(Exception):
    """The binary is not what a Mac needs; the message names the check and
    the file."""


def run_tool(args):
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False)
    except FileNotFoundError:
        raise BinaryCheckFailed("%s not found (install llvm-14: bash "
                                "tools/deps.sh)" % args[0])
    if done.returncode != 0:
        raise BinaryCheckFailed("%s failed on %s: %s" % (
            " ".join(args[:-1]), args[-1],
            done.stderr.decode("utf-8", "replace").strip()))
    return done.stdout.decode("utf-8", "replace")


def version_tuple(text):
    parts = [int(p) for p in text.split(".")]
    return tuple(parts + [0] * (3 - len(parts)))


def expected_min_version(toolchain=TOOLCHAIN):
    """The lowest macOS version the toolchain file sets, as written there."""
    with open(toolchain, encoding="utf-8") as f:
        found = re.search(r"^set\(NIMBREL_MACOS_MIN_VERSION ([0-9.]+)\)",
                          f.read(), re.M)
    if not found:
        raise BinaryCheckFailed("%s sets no NIMBREL_MACOS_MIN_VERSION"
                                % toolchain)
    return found.group(1)


def load_commands(slice_path):
    """The slice's load commands as llvm-objdump prints them: a list of
    dicts, field name to the rest of its line."""
    text = run_tool([OBJDUMP, "--macho", "--private-headers", slice_path])
    commands = []
    for block in re.split(r"^Load command \d+\n", text, flags=re.M)[1:]:
        fields = {}
        for line in block.splitlines():
            parts = line.strip().split(None, 1)
            if len(parts) == 2 and parts[0] not in fields:
                fields[parts[0]] = parts[1]
        commands.append(fields)
    return commands


def check_architecture(slice_path, arch):
    text = run_tool([OBJDUMP, "--macho", "--private-header", slice_path])
    rows = [line.split() for line in text.splitlines()
            if line.startswith("MH_MAGIC")]
    if len(rows) != 1 or len(rows[0]) < 5:
        raise BinaryCheckFailed("%s: no Mach-O header found" % slice_path)
    magic, cputype, _, _, filetype = rows[0][:5]
    if (magic, cputype, filetype) != ("MH_MAGIC_64", CPU_TYPE[arch],
                                      "EXECUTE"):
        raise BinaryCheckFailed(
            "%s: the %s slice is a %s %s %s, not a 64-bit %s executable"
            % (slice_path, arch, magic, cputype, filetype, CPU_TYPE[arch]))


def check_imports(slice_path):
    text = run_tool([OBJDUMP, "--macho", "--dylibs-used", slice_path])
    used = [line.strip().split(" (")[0] for line in text.splitlines()[1:]
            if line.strip()]
    if used != [LIBSYSTEM]:
        raise BinaryCheckFailed("%s imports %s; only %s may be imported "
                                "(nothing else is on every Mac)"
                                % (slice_path, ", ".join(used) or "nothing",
                                   LIBSYSTEM))


def check_random_source(slice_path):
    """The plug-in identifier must come from the system's random source: a
    build that draws it some other way (a seeded generator, say) is
    refused."""
    imported = run_tool([NM, "-u", slice_path]).split()
    if RANDOM_SOURCE not in imported:
        raise BinaryCheckFailed("%s does not import %s, the system's random "
                                "source that the plug-in identifier is drawn "
                                "from" % (slice_path, RANDOM_SOURCE[1:]))


def check_identifier(slice_path):
    """One LC_UUID, not all zeros: dyld keys its caches and the crash
    reporter its reports on it, and newer dyld refuses to start a program
    without one."""
    uuids = [c.get("uuid") for c in load_commands(slice_path)
             if c.get("cmd") == "LC_UUID"]
    if len(uuids) != 1:
        raise BinaryCheckFailed("%s has %d identifiers (LC_UUID), not one"
                                % (slice_path, len(uuids)))
    if not re.match(r"[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\Z",
                    uuids[0] or "") or not uuids[0].strip("0-"):
        raise BinaryCheckFailed("%s: its identifier (LC_UUID) is %s, not a "
                                "UUID that is not all zeros"
                                % (slice_path, uuids[0]))


def check_no_debug_map(slice_path):
    """No debug map (stab symbols): it names each object file by its path in
    the build folder, with its time, so that the same commit built in
    another folder would give other bytes and another LC_UUID."""
    stabs = [line.split(None, 5) for line in
             run_tool([NM, "-a", slice_path]).splitlines()
             if re.match(r"[0-9a-f]+ - ", line)]
    if stabs:
        paths = [s[5] for s in stabs if len(s) == 6 and "/" in s[5]]
        raise BinaryCheckFailed("%s carries a debug map (%d stab symbols, "
                                "naming %s) that says where it was built; "
                                "link with -Wl,-S"
                                % (slice_path, len(stabs),
                                   paths[0] if paths else "no path"))


def check_min_version(slice_path, min_version):
    commands = load_commands(slice_path)
    builds = [c for c in commands if c.get("cmd") == "LC_BUILD_VERSION"]
    olds = [c for c in commands if c.get("cmd") == "LC_VERSION_MIN_MACOSX"]
    if len(builds) != 1 or olds:
        raise BinaryCheckFailed("%s: expected one LC_BUILD_VERSION and no "
                                "LC_VERSION_MIN_MACOSX, found %d and %d"
                                % (slice_path, len(builds), len(olds)))
    platform, minos = builds[0].get("platform"), builds[0].get("minos", "")
    if platform != "macos" or not re.match(r"[0-9.]+\Z", minos) \
            or version_tuple(minos) != version_tuple(min_version):
        raise BinaryCheckFailed("%s asks for %s %s, not macos %s"
                                % (slice_path, platform, minos, min_version))


def check_code_signature(slice_path):
    signatures = [c for c in load_commands(slice_path)
                  if c.get("cmd") == "LC_CODE_SIGNATURE"]
    if len(signatures) != 1:
        raise BinaryCheckFailed("%s has no code signature (LC_CODE_SIGNATURE);"
                                " Apple silicon refuses to run it"
                                % slice_path)
    offset = int(signatures[0]["dataoff"])
    size = int(signatures[0]["datasize"])
    with open(slice_path, "rb") as f:
        f.seek(offset)
        blob = f.read(size)
    if len(blob) != size or not blob.startswith(EMBEDDED_SIGNATURE_MAGIC):
        raise BinaryCheckFailed("%s: its code signature (%d bytes at %d) is "
                                "not an embedded signature blob"
                                % (slice_path, size, offset))


def sections(slice_path):
    """(segment, section) -> (address, size, file offset), from otool -l."""
    text = run_tool([OTOOL, "-l", slice_path])
    found = {}
    for block in text.split("Section\n")[1:]:
        fields = dict(line.strip().split(None, 1) for line in
                      block.splitlines()[:5] if len(line.split()) >= 2)
        found[(fields["segname"], fields["sectname"])] = (
            int(fields["addr"], 16), int(fields["size"], 16),
            int(fields["offset"]))
    return found


def embedded_script(slice_path):
    """The bytes from the script's array up to the next symbol in its
    section (or the section's end)."""
    symbols = []
    for line in run_tool([NM, "-m", slice_path]).splitlines():
        found = re.match(r"([0-9a-f]+) \((\w+),(\w+)\) .* (\S+)$", line)
        if found:
            symbols.append((int(found.group(1), 16), found.group(2),
                            found.group(3), found.group(4)))
    ours = {(a, seg, sect) for a, seg, sect, name in symbols
            if name == SCRIPT_SYMBOL}
    if len(ours) != 1:
        raise BinaryCheckFailed("%s: the embedded script's symbol %s was "
                                "not found once" % (slice_path, SCRIPT_SYMBOL))
    start, segment, section = ours.pop()
    address, size, offset = sections(slice_path)[(segment, section)]
    later = [a for a, seg, sect, _ in symbols
             if (seg, sect) == (segment, section) and a > start]
    end = min(later + [address + size])
    with open(slice_path, "rb") as f:
        f.seek(offset + start - address)
        return f.read(end - start)


def check_script(slice_path, script, script_path):
    stored = embedded_script(slice_path)
    body, padding = stored[:len(script)], stored[len(script):]
    if body != script or padding.strip(b"\0"):
        raise BinaryCheckFailed(
            "%s: the embedded command script (%d bytes up to the next "
            "symbol) is not %s (%d bytes) byte for byte"
            % (slice_path, len(stored), script_path, len(script)))


def check_universal(binary, script_path=DEFAULT_SCRIPT, min_version=None):
    """Runs every check; returns a line per slice of what held; raises
    BinaryCheckFailed naming every check that failed."""
    if not os.path.isfile(binary):
        raise BinaryCheckFailed("%s: no such file" % binary)
    min_version = min_version or expected_min_version()
    with open(script_path, "rb") as f:
        script = f.read()
    archs = run_tool([LIPO, "-archs", binary]).split()
    if sorted(archs) != sorted(ARCHITECTURES):
        raise BinaryCheckFailed("%s holds the architectures %s, not %s"
                                % (binary, " ".join(archs) or "none",
                                   " and ".join(ARCHITECTURES)))
    failures, held = [], []
    with tempfile.TemporaryDirectory(prefix="nimbrel-macho.") as scratch:
        for arch in ARCHITECTURES:
            thin = os.path.join(scratch, "setup-" + arch)
            run_tool([LIPO, binary, "-thin", arch, "-output", thin])
            checks = [lambda: check_architecture(thin, arch),
                      lambda: check_imports(thin),
                      lambda: check_random_source(thin),
                      lambda: check_min_version(thin, min_version),
                      lambda: check_identifier(thin),
                      lambda: check_no_debug_map(thin),
                      lambda: check_script(thin, script, script_path)]
            if arch == "arm64":
                checks.append(lambda: check_code_signature(thin))
            before = len(failures)
            for check in checks:
                try:
                    check()
                except BinaryCheckFailed as e:
                    failures.append(str(e).replace(thin, "%s (%s slice)"
                                                   % (binary, arch)))
            if len(failures) == before:
                held.append("%s: %s executable, imports %s only (%s "
                            "among it), macOS %s or later, one LC_UUID, no "
                            "debug map, %sembeds %s (%d bytes)" % (
                                arch, CPU_TYPE[arch], LIBSYSTEM,
                                RANDOM_SOURCE[1:], min_version,
                                "code-signed, " if arch == "arm64" else "",
                                os.path.relpath(script_path), len(script)))
    if failures:
        raise BinaryCheckFailed("\n".join(failures))
    return held


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    try:
        held = check_universal(argv[1], *argv[2:])
    except BinaryCheckFailed as e:
        sys.stderr.write("check_macos_binary: %s\n" % e)
        return 1
    for line in held:
        print("check_macos_binary: " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
