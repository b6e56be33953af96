"""The one way the stand-ins are started: the service comes up on free ports
or fails loudly with what it said, leaves nothing behind when stopped, and
the engine's environment trusts exactly the run's CA."""

import os
import shutil
import unittest

import launcher
from launcher import ServiceError
from testing import scratch_dir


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
        os.chmod(fake, 0o755)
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

    def test_trusts_the_run_ca_only_and_keeps_outside_options_out(self):
        env = launcher.engine_env("/run/ca.pem", path=["/suite"],
                                  base=self.BASE)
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


if __name__ == "__main__":
    unittest.main()
