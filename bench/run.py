#!/usr/bin/python3
"""Runs every benchmark and prints one table (called by bench/run.sh, which
builds the programs and warms up wine first).

Each figure is measured against its floor on the same machine in the same
run, and reported as medians with their spread and the ratio of the medians.
A figure that cannot be measured shows as an error row; the run still ends
with status 0 (a benchmark informs, it never fails a build).

The subjects have a file each: installer.py, dialog.py, city_list.py,
download.py; they share figures.py (statistics and the table), rounds.py
(the alternating timing loop) and, for the engine's figures, engine.py.
bench/README.md says what each figure measures against what.

Usage: run.py --build BUILD_DIR --windows-build WIN_BUILD_DIR
              [--only SUBJECT[:PART,...]]...
--only runs the named subjects alone (installer, dialog, city-list,
download), and within city-list the named shapes (see
jython/city_list_bench.py), within download the named parts (throughput,
memory, capped, gaps); the installer's rows need the warm wine of run.sh.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "standin"))

import city_list  # noqa: E402
import dialog  # noqa: E402
import download  # noqa: E402
import engine as engine_side  # noqa: E402
import installer  # noqa: E402
from figures import NOTES, error_row, log, machine_header, \
    print_table  # noqa: E402


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--only", action="append", default=[],
                        metavar="SUBJECT[:PART,...]")
    args = parser.parse_args(argv)
    only = selection(args.only)
    build = os.path.abspath(args.build)
    windows_build = os.path.abspath(args.windows_build)

    started = time.time()
    load_before = os.getloadavg()
    scratch = tempfile.mkdtemp(prefix="run-", dir=build)
    rows, engine_info = [], {}
    engine = None
    try:
        if "installer" in only:
            log("installer, in process")
            rows += installer.in_process_rows(build, scratch)
            log("installer, setup.exe under wine")
            rows += installer.wine_rows(windows_build, rounds=15)
            log("installer, native failure run")
            rows += installer.native_failure_rows(build, rounds=200)

        if set(only) & {"dialog", "city-list", "download"}:
            engine = engine_side.Engine(build, scratch)
        if "dialog" in only:
            log("dialog (one engine process)")
            rows += dialog.rows(engine, engine_info)
        if "city-list" in only:
            log("city list shapes (engine processes)")
            rows += city_list.rows(engine, engine_info, only["city-list"])
        if "download" in only:
            log("download throughput (one engine process)")
            rows += download.rows(engine, engine_info, only["download"])
    except Exception as e:
        traceback.print_exc()
        rows.append(error_row("(run stopped)", e))
    finally:
        if engine is not None:
            engine.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    notes = (NOTES + installer.NOTES + dialog.NOTES + city_list.NOTES
             + [engine_side.NOTE] + download.NOTES)
    print_table(machine_header(engine_info, started, load_before), rows,
                notes)
    return 0


SUBJECTS = ["installer", "dialog", "city-list", "download"]


def selection(chosen):
    """Subject -> the parts named for it (None: all of them), from the
    --only options; every subject in full when there are none."""
    if not chosen:
        return dict((subject, None) for subject in SUBJECTS)
    found = {}
    for item in chosen:
        subject, _, parts = item.partition(":")
        if subject not in SUBJECTS:
            raise SystemExit("run.py: no subject %r (%s)"
                             % (subject, ", ".join(SUBJECTS)))
        found[subject] = parts.split(",") if parts else None
    return found


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    sys.exit(main(sys.argv[1:]))
