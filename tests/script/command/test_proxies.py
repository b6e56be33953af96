"""The command behind proxies as users set them: a real proxy (squid) open,
asking for a Basic sign-in whose user name and password are in the proxy's
address, or asking for NTLM alone; and the proxy that the host's platform
names when the environment names none. A password is never shown, and
never reaches the service."""

import base64
import os
import socket
import time
import urllib

import host
import launcher
from launcher import SquidCannotRun
from testing import (CommandTestCase, ON_HOST_ENGINE, restore_env,
                     scratch_dir)

from command_support import CITIES, ROAD, road, read_bytes, serve_files
import facts

SIZE = 3 * 64 * 1024 + 11
PROXY_VARIABLES = ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                   "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")

# The user squid signs in, and a password with characters that an address
# must percent-encode: "@", ":", "%", a space and a letter beyond ASCII (as
# UTF-8).
USER = "nimbrel-user"
PASSWORD = u"p@ss:w%rd \xe9t\xe9"
PASSWORD_BYTES = PASSWORD.encode("utf-8")
PASSWORD_IN_ADDRESS = urllib.quote(PASSWORD_BYTES, "")

# A name of the service in its certificate that only squid's hosts file
# leads to (standin/make_certs.sh).
PROXIED_SERVICE_NAME = "service.nimbrel.test"

# One squid per form, shared by the tests of this process.
_squids = {}


def squid(test, form, hosts=()):
    """The running squid of `form` for the test's service (resolving
    `hosts` to 127.0.0.1); the test is skipped, saying why, where squid
    cannot run."""
    port = test.service.port
    key = (form, tuple(hosts))
    proxy = _squids.get(key)
    if proxy is not None and (not proxy.running
                              or proxy.tunnel_port != port):
        proxy.stop()
        proxy = None
    if proxy is None:
        proxy = launcher.SquidProxy(
            form, port, user=USER if form == "basic" else None,
            quoted_password=PASSWORD_IN_ADDRESS if form == "basic" else None,
            hosts=hosts, parent=scratch_dir("squid-"))
        try:
            proxy.start()
        except SquidCannotRun as e:
            test.skipTest("squid cannot run here: %s" % e)
        _squids[key] = proxy
    return proxy


def tunnels_after(proxy, count):
    """Squid's logged CONNECTs once there are `count` (squid logs a tunnel
    when it ends, which may come a moment after the command's end)."""
    for _ in range(100):
        found = proxy.tunnels()
        if len(found) >= count:
            return found
        time.sleep(0.05)
    return proxy.tunnels()


class ProxyTestCase(CommandTestCase):

    def setUp(self):
        super(ProxyTestCase, self).setUp()
        for name in PROXY_VARIABLES:
            self.addCleanup(restore_env, name, os.environ.get(name))
            os.environ.pop(name, None)
        self.folder = facts.default_folder(self.home)
        self.path = os.path.join(self.folder, facts.saved_name(u"abc"))
        serve_files(self.service, SIZE)

    def run_command(self, user, constants=None, **kwargs):
        # a deadline that a loaded machine keeps, where none is tested
        values = {"REQUEST_TIMEOUT": 20}
        values.update(constants or {})
        return super(ProxyTestCase, self).run_command(
            user, constants=values, **kwargs)

    def assert_saved(self, result, case):
        self.assertIsNone(result.error, (case, result.traceback))
        self.assertEqual(read_bytes(self.path), self.service.file_body(ROAD),
                         case)
        self.assertEqual(self.service.requests(), ["/server/cities", ROAD],
                         case)

    def assert_one_line_error(self, result, kind, words, absent, case):
        self.assertEqual(type(result.error).__name__, kind,
                         (case, result.traceback))
        message = u"%s" % (result.error,)
        self.assertNotIn(u"\n", message, case)
        for word in words:
            self.assertIn(word, message, (case, message))
        for word in absent:
            self.assertNotIn(word, message, (case, message))
        self.assertIsNone(result.dialog, case)
        self.assertEqual(self.service.requests(), [], case)


def secret_forms():
    """Every form in which the password could leak: as given, as it stands
    in the address, and inside a Basic credential."""
    pair = "%s:%s" % (USER, PASSWORD_BYTES)
    return [PASSWORD, PASSWORD_IN_ADDRESS, PASSWORD_BYTES.decode("latin-1"),
            base64.b64encode(pair), u"p@ss", u"w%rd"]


class SquidTest(ProxyTestCase):
    """Squid in each form, named by https_proxy as users write it."""

    def assert_no_secret(self, result, case):
        seen = list(result.printed) + [u"%s" % (result.error,),
                                       result.traceback or u""]
        for headers in self.service.request_headers():
            for name, value in headers:
                self.assertNotEqual(name.lower(), u"proxy-authorization",
                                    case)
                seen.append(value)
        for text in seen:
            for secret in secret_forms():
                self.assertNotIn(secret, text, (case, text))

    def test_downloads_and_the_city_list_pass_through_squid(self):
        for form, credentials in (("open", ""),
                                  ("basic", "%s:%s@" % (USER,
                                                        PASSWORD_IN_ADDRESS))):
            serve_files(self.service, SIZE)
            proxy = squid(self, form)
            before = len(proxy.tunnels())
            os.environ["https_proxy"] = "http://%s%s" % (credentials,
                                                         proxy.address)
            result = self.run_command(road())
            self.assert_saved(result, form)
            self.assertEqual(result.printed, [u"Full Path: %s" % self.path],
                             form)
            # both requests tunnelled, each with one CONNECT
            self.assertEqual(tunnels_after(proxy, before + 2)[before:],
                             [("TCP_TUNNEL/200", self.service.host)] * 2,
                             form)
            self.assert_no_secret(result, form)

    def test_a_sign_in_refused_or_not_given_is_one_line(self):
        wrong = urllib.quote((u"%s!" % PASSWORD).encode("utf-8"), "")
        for form, credentials, kind, words, case in (
                ("basic", "%s:%s@" % (USER, wrong),
                 "ProxySignInRefusedError",
                 [u"refused the sign-in", u"407"], u"wrong password"),
                ("basic", "", "ProxySignInRequiredError",
                 [u"(Basic)", u"407",
                  u"http://user:password@%s" % u"127.0.0.1"],
                 u"no sign-in given"),
                ("basic", "%s@" % USER, "ProxySignInRequiredError",
                 [u"(Basic)", u"http://user:password@"],
                 u"a user name without a password"),
                ("ntlm", "", "ProxySignInRequiredError",
                 [u"(NTLM)", u"407", u"only by Basic"], u"NTLM, none given"),
                ("ntlm", "%s:%s@" % (USER, PASSWORD_IN_ADDRESS),
                 "ProxySignInRequiredError",
                 [u"(NTLM)", u"only by Basic"], u"NTLM, Basic given")):
            serve_files(self.service, SIZE)
            proxy = squid(self, form)
            before = len(proxy.tunnels())
            os.environ["https_proxy"] = "http://%s%s" % (credentials,
                                                         proxy.address)
            result = self.run_command(road())
            self.assert_one_line_error(
                result, kind, [proxy.address, u"/server/cities"] + words,
                [USER], case)
            # one CONNECT, refused: no second attempt
            self.assertEqual([status for status, _ in
                              tunnels_after(proxy, before + 1)[before:]],
                             ["TCP_DENIED/407"], case)
            self.assert_no_secret(result, case)
        # the twin of the refused password: the right one, in the same form
        serve_files(self.service, SIZE)
        os.environ["https_proxy"] = "http://%s:%s@%s" % (
            USER, PASSWORD_IN_ADDRESS, squid(self, "basic").address)
        self.assert_saved(self.run_command(road()), u"right password")


class ReadingTest(ProxyTestCase):
    """A proxy's address as users write it, and the schemes a 407 names in
    its Proxy-Authenticate headers as proxies write them."""

    def test_the_sign_in_in_a_proxys_address(self):
        module = host.load_command(self.script_path)

        def basic(pair):
            return "Basic " + base64.b64encode(pair)
        for address, hostport, sign_in in (
                ("http://u:p@h:3128", "h:3128", basic("u:p")),
                ("http://u:p%40s%3As%25@h:3128/", "h:3128", basic("u:p@s:s%")),
                ("u:p%C3%A9@h:3128", "h:3128", basic("u:p\xc3\xa9")),
                ("http://u%20v:p@[::1]:3128", "[::1]:3128", basic("u v:p")),
                # written raw where they belong percent-encoded
                ("http://u:p/s?s#s@s@h:3128", "h:3128", basic("u:p/s?s#s@s")),
                # both or none, as the engine's client takes them
                ("http://u@h:3128", "h:3128", None),
                ("http://u:@h:3128", "h:3128", None),
                ("http://:p@h:3128", "h:3128", None),
                ("http://h:3128/", "h:3128", None),
                ("h:3128", "h:3128", None)):
            proxy = module.ProxyAddress(address)
            self.assertEqual((proxy.hostport, proxy.sign_in),
                             (hostport, sign_in), address)

    def test_the_schemes_a_proxy_asks_for(self):
        module = host.load_command(self.script_path)
        for headers, schemes in (
                (['Basic realm="Nimbrel test proxy"'], ["Basic"]),
                (["NTLM", "Negotiate"], ["NTLM", "Negotiate"]),
                (['Digest realm="a, Basic b", qop="auth,auth-int", '
                  'nonce="x\\"y,z", Basic realm="c"'], ["Digest", "Basic"]),
                (["Negotiate abc123==, NTLM"], ["Negotiate", "NTLM"]),
                (["basic, BASIC realm=x", "Basic"], ["basic"]),
                (['Bearer realm = "x"'], ["Bearer"]),
                # parameters, quoted text and junk are no schemes
                (['realm="x"', "qop = auth", '"Basic"', ", ,", ""], []),
                (["X\x1bY", "B\xe9sic"], []),
                ([", ".join("S%d" % i for i in range(100))],
                 ["S%d" % i for i in range(module.PROXY_SCHEMES_SHOWN)])):
            self.assertEqual(module.sign_in_schemes(headers), schemes,
                             headers)


class StandinLookup(object):
    """A stand-in of the host platform's proxy lookup: names `named` for
    every address, or the address itself (its way of saying "direct")
    when `named` is None; says every address bypasses it with `bypassed`;
    raises with `fails`. Records the addresses it was asked about."""

    def __init__(self, named=None, bypassed=False, fails=False):
        self.named, self.bypassed, self.fails = named, bypassed, fails
        self.asked = []

    def __call__(self):
        if self.fails == "making":
            raise EnvironmentError("no proxy settings here")
        return self

    def is_bypassed(self, url):
        self.asked.append(url)
        if self.fails:
            raise IOError("the proxy settings cannot be read")
        return self.bypassed

    def proxy(self, url):
        return self.named if self.named is not None else url


class SystemProxyTest(ProxyTestCase):
    """With no https proxy in the environment, the one the host's platform
    names for the service's address (a stand-in of its lookup)."""

    def setUp(self):
        super(SystemProxyTest, self).setUp()
        self.standin_proxy = "127.0.0.1:%d" % self.service.proxy_port
        self.dead_proxy = "http://127.0.0.1:%d/" % self.dead_port()

    @staticmethod
    def dead_port():
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        return port

    def run_with(self, lookup, timeout=20):
        return self.run_command(road(), constants={
            "PLATFORM_PROXY_LOOKUP": lookup, "REQUEST_TIMEOUT": timeout})

    def test_the_platforms_proxy_is_used_when_it_names_one(self):
        for lookup, through, case in (
                (StandinLookup("http://%s/" % self.standin_proxy), True,
                 u"named"),
                (StandinLookup(self.standin_proxy), True, u"named bare"),
                (StandinLookup(self.dead_proxy, bypassed=True), False,
                 u"bypassed"),
                (StandinLookup(), False, u"the address itself"),
                (StandinLookup(u""), False, u"nothing"),
                (StandinLookup(self.dead_proxy, fails=True), False,
                 u"asking fails"),
                (StandinLookup(self.dead_proxy, fails="making"), False,
                 u"no lookup")):
            serve_files(self.service, SIZE)
            result = self.run_with(lookup)
            self.assert_saved(result, case)
            self.assertEqual(
                [r["target"] for r in self.service.proxy_requests()],
                [self.service.host] * (2 if through else 0), case)
            if lookup.fails != "making":
                self.assertEqual(lookup.asked, [
                    self.service.url("/server/cities"),
                    self.service.url(ROAD)], case)
        # the twin: a named proxy that is not there fails the request
        serve_files(self.service, SIZE)
        result = self.run_with(StandinLookup(self.dead_proxy))
        self.assertEqual(type(result.error).__name__, "URLError",
                         result.traceback)
        self.assertEqual(self.service.requests(), [])

    def test_the_environment_comes_first(self):
        for variable, value, through, case in (
                ("https_proxy", "http://" + self.standin_proxy, True,
                 u"https_proxy"),
                ("no_proxy", "127.0.0.1,localhost", False, u"no_proxy")):
            serve_files(self.service, SIZE)
            os.environ[variable] = value
            try:
                lookup = StandinLookup(self.dead_proxy)
                result = self.run_with(lookup)
            finally:
                os.environ.pop(variable, None)
            self.assert_saved(result, case)
            self.assertEqual(lookup.asked, [], case)
            self.assertEqual(
                [r["target"] for r in self.service.proxy_requests()],
                [self.service.host] * (2 if through else 0), case)

    def test_the_platforms_proxy_keeps_the_deadline_and_its_lines(self):
        lookup = StandinLookup("http://%s/" % self.standin_proxy)
        for fault, params, kind, words in (
                ("stall", {"seconds": 60}, "RequestTimeoutError",
                 [u"did not answer within 2 seconds"]),
                ("status", {"code": 407}, "ProxySignInRequiredError",
                 [self.standin_proxy, u"407"]),
                ("status", {"code": 502}, "ProxyRefusedError",
                 [self.standin_proxy, u"502"])):
            serve_files(self.service, SIZE)
            self.service.proxy_fault(fault, **params)
            result = self.run_with(lookup, timeout=2)
            self.assert_one_line_error(result, kind, words, [], fault)


class HostPlatformProxyTest(ProxyTestCase):
    """The engine's own lookup of the platform's proxy. On the host's
    engine on Mono here it reads http_proxy (on a Mac and on Windows the
    system's settings instead), and takes a loopback address for one that
    bypasses every proxy: so the service goes by a name that only squid's
    hosts file leads to (its certificate names it). An engine without .NET
    goes direct, where that name leads nowhere."""

    def test_the_platforms_own_lookup(self):
        proxy = squid(self, "open", hosts=[PROXIED_SERVICE_NAME])
        service_host = "%s:%d" % (PROXIED_SERVICE_NAME, self.service.port)
        dead = "http://127.0.0.1:%d" % SystemProxyTest.dead_port()
        for value, case in ((u"http://" + proxy.address, u"squid"),
                            (dead, u"a proxy that is not there")):
            serve_files(self.service, SIZE)
            before = len(proxy.tunnels())
            os.environ["http_proxy"] = value
            try:
                result = self.run_command(
                    road(), constants={"SERVICE_HOST": service_host})
            finally:
                os.environ.pop("http_proxy", None)
            if ON_HOST_ENGINE and value != dead:
                self.assert_saved(result, case)
                self.assertEqual(tunnels_after(proxy, before + 2)[before:],
                                 [("TCP_TUNNEL/200", service_host)] * 2, case)
            else:
                # direct to a name that leads nowhere, or to no proxy
                self.assertEqual(type(result.error).__name__, "URLError",
                                 (case, result.traceback))
                self.assertEqual(self.service.requests(), [], case)
                self.assertEqual(proxy.tunnels()[before:], [], case)
