"""The one way the stand-ins are started: the service comes up on free ports
or fails loudly with what it said, leaves nothing behind when stopped, and
the engine's environment trusts exactly the run's CA."""

import os
import shutil
import subprocess
import sys
import unittest

import launcher
from launcher import CPYTHON, IRONPYTHON, JYTHON, ServiceError, StandinError
from testing import make_executable, restore_env, scratch_dir

RUN_SUITE = os.path.join(launcher.STANDIN_DIR, "run_suite.sh")

# A small suite of its own for run_suite.sh: each test leaves a file named
# by its full name in $PICKED_DIR, so that what ran shows from outside.
FAKE_SUITE = {
    "test_pick_alpha.py": ["AlphaTest", "test_one", "test_one_more"],
    "test_pick_beta.py": ["BetaTest", "test_one"],
}
FAKE_TEST = """import os
import unittest


class %s(unittest.TestCase):
%s
"""
FAKE_METHOD = """    def %s(self):
        open(os.path.join(os.environ["PICKED_DIR"], self.id()), "w").close()
"""


def write_fake_suite(folder):
    for name, names in FAKE_SUITE.items():
        case, methods = names[0], names[1:]
        with open(os.path.join(folder, name), "w") as f:
            f.write(FAKE_TEST % (case, "\n".join(FAKE_METHOD % m
                                                  for m in methods)))


class ServiceLaunchTest(unittest.TestCase):

    def setUp(self):
        self.tmp = scratch_dir("launch-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.certs = launcher.Certificates(os.environ["NIMBREL_CERT_DIR"])

    def test_starts_answers_and_stops_without_a_trace(self):
        service = launcher.WeatherService(self.certs, parent=self.tmp)
        with service.start("untrusted"):
            self.assertTrue(service.running)
            self.assertEqual(service.host, "127.0.0.1:%d" % service.port)
            self.assertNotEqual(service.port, service.control_port)
            self.assertEqual(service.ca, self.certs.ca("untrusted"))
            self.assertEqual(service.requests(), [])
            self.assertEqual(len(os.listdir(self.tmp)), 1)  # its own folder
        self.assertFalse(service.running)
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertRaises(ServiceError, service.reset)

    def test_a_service_that_cannot_start_fails_with_its_stderr(self):
        fake = os.path.join(self.tmp, "python3")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'cannot bind: no ports left' >&2\n"
                    "exit 3\n")
        make_executable(fake)
        service = launcher.WeatherService(self.certs, parent=self.tmp,
                                          python=fake)
        with self.assertRaises(ServiceError) as caught:
            service.start()
        message = str(caught.exception)
        self.assertIn("exited with status 3", message)
        self.assertIn("cannot bind: no ports left", message)
        self.assertFalse(service.running)
        self.assertEqual(os.listdir(self.tmp), ["python3"])

    def test_missing_certificates_are_named(self):
        empty = launcher.Certificates(self.tmp)
        service = launcher.WeatherService(empty, parent=self.tmp)
        with self.assertRaises(ServiceError) as caught:
            service.start()
        self.assertIn(os.path.join(self.tmp, "trusted"),
                      str(caught.exception))
        self.assertRaises(ValueError, service.start, "self-signed")
        self.assertEqual(os.listdir(self.tmp), [])


class EngineEnvTest(unittest.TestCase):

    BASE = {"PATH": "/usr/bin", "SSL_CERT_DIR": "/etc/ssl/certs",
            "JAVA_TOOL_OPTIONS": "-Xmx8g", "_JAVA_OPTIONS": "-Xss1m",
            "no_proxy": "corp.example"}

    def setUp(self):
        self.tmp = scratch_dir("engine-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_trusts_the_run_ca_only_and_keeps_outside_options_out(self):
        env = launcher.engine_env("/run/ca.pem", path=["/suite"],
                                  engine="/usr/bin/jython", base=self.BASE)
        self.assertEqual(env["SSL_CERT_FILE"], "/run/ca.pem")
        for name in ("SSL_CERT_DIR", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS"):
            self.assertNotIn(name, env)
        self.assertEqual(env["JYTHONPATH"].split(os.pathsep),
                         launcher.JARS + [launcher.STANDIN_DIR, "/suite"])
        self.assertEqual(env["no_proxy"], "127.0.0.1,localhost,corp.example")
        self.assertEqual(env["NO_PROXY"], env["no_proxy"])
        self.assertEqual(env["PYTHONDONTWRITEBYTECODE"], "1")
        self.assertEqual(env["PATH"], "/usr/bin")
        self.assertEqual(self.BASE["SSL_CERT_DIR"], "/etc/ssl/certs")

    def test_heap_home_and_another_engine(self):
        env = launcher.engine_env("/ca.pem", heap="64m", home="/h",
                                  tmpdir="/t", engine="/usr/bin/python2.7",
                                  base={})
        self.assertEqual((env["JAVA_TOOL_OPTIONS"], env["HOME"],
                          env["TMPDIR"]), ("-Xmx64m", "/h", "/t"))
        self.assertEqual(env["PYTHONPATH"], launcher.STANDIN_DIR)
        self.assertEqual(env["no_proxy"], "127.0.0.1,localhost")
        jython = launcher.engine_env("/ca.pem", engine="/usr/bin/jython",
                                     base={})
        self.assertNotIn("PYTHONPATH", jython)
        self.assertNotIn("IRONPYTHONPATH", jython)

    @unittest.skipUnless(launcher._which(launcher.CERT_SYNC),
                         "Mono's cert-sync is not installed (the host's "
                         "engine is not on this machine)")
    def test_the_host_engine_trusts_the_ca_through_a_store_of_its_own(self):
        certs = launcher.Certificates(os.environ["NIMBREL_CERT_DIR"])
        ca = os.path.join(self.tmp, "ca.pem")
        shutil.copyfile(certs.ca("trusted"), ca)
        env = launcher.engine_env(ca, path=["/suite"], base={},
                                  engine="/opt/ipy/bin/ipy")
        store = env["XDG_CONFIG_HOME"]
        self.assertEqual(store, ca + ".mono")
        self.assertEqual(env["IRONPYTHONPATH"].split(os.pathsep),
                         [launcher.STANDIN_DIR, "/suite"])
        self.assertNotIn("PYTHONPATH", env)
        trusted = os.listdir(os.path.join(store, ".mono", "certs", "Trust"))
        self.assertEqual(len(trusted), 1)
        # the same CA: the same store; another CA there: a store of that one
        self.assertEqual(launcher.mono_trust(ca), store)
        self.assertEqual(os.listdir(os.path.join(store, ".mono", "certs",
                                                 "Trust")), trusted)
        shutil.copyfile(certs.ca("untrusted"), ca)
        self.assertEqual(launcher.mono_trust(ca), store)
        self.assertNotEqual(os.listdir(os.path.join(
            store, ".mono", "certs", "Trust")), trusted)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["ca.pem",
                                                        "ca.pem.mono"])

    def test_a_ca_the_host_engine_cannot_read_is_named(self):
        missing = os.path.join(self.tmp, "missing.pem")
        with self.assertRaises(StandinError) as caught:
            launcher.engine_env(missing, base={}, engine="/opt/ipy/bin/ipy")
        self.assertIn(missing, str(caught.exception))
        self.assertEqual(os.listdir(self.tmp), [])


class EngineChoiceTest(unittest.TestCase):

    VARIABLES = launcher.ENGINE_VARIABLES

    def setUp(self):
        self.tmp = scratch_dir("engines-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        for name in self.VARIABLES:
            self.addCleanup(restore_env, name, os.environ.get(name))
            os.environ.pop(name, None)

    def fake(self, name):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        make_executable(path)
        return path

    def test_kind_is_read_off_the_program_name(self):
        for engine, kind in [("/usr/bin/jython", JYTHON),
                             ("jython2.7", JYTHON),
                             ("/tmp/hostengine/bin/ipy", IRONPYTHON),
                             ("/opt/IronPython/ipy.exe", IRONPYTHON),
                             ("/opt/IronPython-2.7/ironpython", IRONPYTHON),
                             ("/usr/bin/python2.7", CPYTHON),
                             ("python", CPYTHON)]:
            self.assertEqual(launcher.engine_kind(engine), kind, engine)
        for engine in ("/usr/bin/pypy", "/usr/bin/java", "/opt/engine/run"):
            self.assertRaises(StandinError, launcher.engine_kind, engine)

    def test_named_engine_first_then_jython_then_none(self):
        named = self.fake("python2.7")
        jython = self.fake("jython")
        os.environ["NIMBREL_ENGINE"] = named
        os.environ["JYTHON"] = jython
        self.assertEqual(launcher.find_engine(), named)
        del os.environ["NIMBREL_ENGINE"]
        self.assertEqual(launcher.chosen_engine(), jython)
        del os.environ["JYTHON"]
        self.assertEqual(launcher.chosen_engine(), "jython")
        # the twins: a named engine that is missing, at a path or on PATH
        for engine in (os.path.join(self.tmp, "python3.9"),
                       "python2.7-on-no-path"):
            os.environ["NIMBREL_ENGINE"] = engine
            with self.assertRaises(StandinError) as caught:
                launcher.find_engine()
            self.assertIn(engine, str(caught.exception))


class SuiteSelectionTest(unittest.TestCase):
    """standin/run_suite.sh DIR|FILE [NAME...]: a test file alone, or the
    tests that names select, and a clear end when a name selects none."""

    ALPHA_ONE = "test_pick_alpha.AlphaTest.test_one"
    ALPHA_MORE = "test_pick_alpha.AlphaTest.test_one_more"
    BETA_ONE = "test_pick_beta.BetaTest.test_one"

    def setUp(self):
        self.tmp = scratch_dir("selection-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.suite = os.path.join(self.tmp, "suite")
        self.picked = os.path.join(self.tmp, "picked")
        os.mkdir(self.suite)
        os.mkdir(self.picked)
        write_fake_suite(self.suite)

    def run_suite(self, *args):
        """(exit status, what it wrote, the tests that ran, sorted)."""
        env = dict(os.environ, PICKED_DIR=self.picked,
                   NIMBREL_SCRATCH_DIR=os.path.join(self.tmp, "scratch"))
        runner = subprocess.Popen(["bash", RUN_SUITE] + list(args), env=env,
                                  stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        out, err = runner.communicate()
        status = runner.wait()  # (Mono's Popen never sets returncode)
        said = out + err
        ran = sorted(os.listdir(self.picked))
        for name in ran:
            os.remove(os.path.join(self.picked, name))
        return status, said.decode("utf-8", "replace"), ran

    def test_a_file_and_a_name_run_those_tests_alone(self):
        # One engine run (each takes seconds) for both: the file leaves out
        # the other file's test_one, the name its own file's test_one_more.
        status, said, ran = self.run_suite(
            os.path.join(self.suite, "test_pick_alpha.py"), "test_one")
        self.assertEqual((status, ran), (0, [self.ALPHA_ONE]), said)

    def test_a_name_that_selects_nothing_ends_the_run_saying_so(self):
        status, said, ran = self.run_suite(self.suite, "BetaTest",
                                           "test_none")
        self.assertNotEqual(status, 0, said)
        self.assertIn("run_suite: no test in %s matches 'test_none'"
                      % os.path.join(self.suite, "test_*.py"), said)
        self.assertEqual(ran, [], said)
        # and a path that is neither a folder nor a test file
        missing = os.path.join(self.suite, "test_missing.py")
        status, said, ran = self.run_suite(missing)
        self.assertNotEqual(status, 0, said)
        self.assertIn(missing, said)

    def test_names_select_by_part_of_the_full_name_or_by_pattern(self):
        with open(os.path.join(self.suite, "test_pick_broken.py"), "w") as f:
            f.write("import no_such_module_here\n")
        # Found as run_suite finds them, with this engine's unittest.
        saved_path = list(sys.path)
        try:
            tests = unittest.TestLoader().discover(self.suite, "test_*.py",
                                                   self.suite)
        finally:
            sys.path[:] = saved_path
            for name in list(sys.modules):
                if name.startswith("test_pick_"):
                    del sys.modules[name]
        broken = [t.id() for t in launcher._each_test(tests)
                  if launcher._import_failure(t)]
        self.assertEqual(len(broken), 1, broken)
        for names, expected, unmatched in [
                # whole parts of the full name: method, class, module, all
                (["test_one"], [self.ALPHA_ONE, self.BETA_ONE], []),
                (["AlphaTest"], [self.ALPHA_ONE, self.ALPHA_MORE], []),
                (["AlphaTest.test_one"], [self.ALPHA_ONE], []),
                ([self.ALPHA_MORE], [self.ALPHA_MORE], []),
                (["test_pick_beta", "test_one_more"], [self.ALPHA_MORE,
                                                       self.BETA_ONE], []),
                # a pattern, of the whole full name
                (["*.test_one*"], [self.ALPHA_ONE, self.ALPHA_MORE,
                                   self.BETA_ONE], []),
                (["*Beta*"], [self.BETA_ONE], []),
                # twins: part of a part, another case, a pattern of a part
                (["one"], [], ["one"]),
                (["alphatest"], [], ["alphatest"]),
                (["test_one_*"], [], ["test_one_*"]),
                (["BetaTest", "Gamma"], [self.BETA_ONE], ["Gamma"])]:
            chosen, left = launcher.select_tests(tests, names)
            # A file that could not be imported runs whatever the names.
            self.assertEqual(sorted(t.id() for t in launcher._each_test(chosen)),
                             sorted(expected + broken), names)
            self.assertEqual(left, unmatched, names)


if __name__ == "__main__":
    unittest.main()
