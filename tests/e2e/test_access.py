#!/usr/bin/env python3
"""Who may drive the agent, end to end, in a network namespace of the test's own
(netns.py): the administrative routes and the customer data (print history, job pictures,
log) from another computer on the shop's network and from other sites' pages, with and
without remote administration; trusted origins and the origins that called; names rebound
to this computer; the configuration page's framing headers; parallel configuration saves.

    test_access.py --agent PATH/quelta-printer [--origins-agent PATH] [unittest options]

--origins-agent: a build whose QUELTA_ALLOWED_ORIGINS names https://pos.example.com and
https://*.shop.example, used when config.json names no trusted origin.
"""

import argparse
import http.client
import json
import os
import sys
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import netns  # noqa: E402
from agent import HOST, PORT, Agent  # noqa: E402

AGENT = None
ORIGINS_AGENT = None

FORBIDDEN = b'{"error":"Forbidden","success":false}'
ADMIN = [("POST", "/config", json.dumps({"printers": {"kitchen": {"printer_name": "From the LAN"}}})),
         ("POST", "/restart", ""), ("POST", "/update/apply", ""), ("GET", "/logs", None),
         ("GET", "/config/origins", None)]
TRUSTED = ["https://pos.example.com", "https://*.shop.example"]


def lan(agent, method, path, body=None, headers=None):
    """A call from another computer: from LAN_ADDRESS to the agent's address on that network."""
    return agent.request(method, path, body=body, headers=headers, source=netns.LAN_ADDRESS,
                         host=netns.LAN_ADDRESS, timeout=30)


def exchange(method, path, headers=None, source=None, host=HOST, body=None):
    """One request: (status, answer headers with lower-case names, body)."""
    conn = http.client.HTTPConnection(host, PORT, timeout=30, source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def with_origin(agent, method, path, origin, body=None, host=None):
    headers = {"Origin": origin, "Content-Type": "application/json"}
    if host:
        headers["Host"] = host
    return agent.request(method, path, body=body, headers=headers, timeout=30)


class FromTheShopsNetwork(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.need_namespace()
        cls.agent = Agent(AGENT).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_administrative_routes_refuse_another_computer(self):
        before = (self.agent.dir / "config.json").read_bytes()
        for method, path, body in ADMIN:
            status, answer = lan(self.agent, method, path, body)
            self.assertEqual((status, answer), (403, FORBIDDEN), f"{method} {path}")
        self.assertEqual((self.agent.dir / "config.json").read_bytes(), before)
        self.assertTrue(self.agent.alive())
        # The same computer is served as before.
        self.assertEqual(self.agent.request("GET", "/logs")[0], 200)
        self.assertEqual(self.agent.request("GET", "/config/origins")[0], 200)

    def test_printing_and_reading_stay_open(self):
        status, answer = lan(self.agent, "GET", "/config")
        self.assertEqual(status, 200)
        self.assertIn("printers", json.loads(answer)["data"])
        for method, path, body in [("GET", "/health", None), ("GET", "/version", None),
                                   ("GET", "/printers/configured", None), ("POST", "/drawer", "")]:
            status, answer = lan(self.agent, method, path, body)
            self.assertEqual(status, 200, f"{method} {path}: {answer}")
        # A print request reaches its handler (refused there: no printer for the slot).
        status, answer = lan(self.agent, "POST", "/print",
                             json.dumps({"printer_type": "kitchen", "image_urls": ["http://127.0.0.1:9/x.png"]}))
        self.assertNotEqual(status, 403, answer)
        self.assertNotEqual(json.loads(answer).get("error"), "Forbidden")
        status, _ = lan(self.agent, "GET", "/printers")
        self.assertNotEqual(status, 403)

    def test_customer_data_stays_on_this_computer_and_its_own_page(self):
        """The print history, its pictures and the log: never from another computer, never
        for another site's page (even with no trusted origin), and never under a name a site
        rebound to this computer; the agent's own page and programs read them."""
        evil = "https://evil.example"
        private = [("GET", "/jobs"), ("GET", "/jobs/j-1/preview.png?page=1"), ("GET", "/logs"),
                   ("GET", "/config/origins")]
        for method, path in private:
            what = f"{method} {path}"
            status, headers, body = exchange(method, path, source=netns.LAN_ADDRESS, host=netns.LAN_ADDRESS)
            self.assertEqual((status, body), (403, FORBIDDEN), what + " from the LAN")
            status, headers, body = exchange(method, path, {"Origin": evil})
            self.assertEqual((status, body), (403, FORBIDDEN), what + " for another site")
            self.assertNotIn("access-control-allow-origin", headers, what)
            status, headers, _ = exchange(method, path, {"Host": "rebound.example:9020"})
            self.assertEqual(status, 421, what + " under a rebound name")
            status, _, _ = exchange(method, path, {"Origin": f"http://{HOST}:{PORT}"})
            self.assertIn(status, (200, 404), what + " from the own page")
            status, _, _ = exchange(method, path)
            self.assertIn(status, (200, 404), what + " from a program")
        # Another site's page cannot make the agent connect where it says (a port scan).
        status, _, body = exchange("POST", "/printers/test", {"Origin": evil, "Content-Type": "application/json"},
                                   body=json.dumps({"printer_name": "tcp://127.0.0.1:9", "printer_type": "kitchen"}))
        self.assertEqual((status, body), (403, FORBIDDEN))
        # The point-of-sale page's own calls are as before: any site while none is trusted.
        for method, path, body in [("GET", "/config", None), ("POST", "/drawer", ""),
                                   ("POST", "/config", json.dumps({"printers": {}}))]:
            status, headers, answer = exchange(method, path, {"Origin": evil, "Content-Type": "application/json"},
                                               body=body)
            self.assertEqual(status, 200, f"{method} {path}: {answer}")
            self.assertEqual(headers.get("access-control-allow-origin"), "*", f"{method} {path}")
        # A preflight holds for ten minutes.
        status, headers, _ = exchange("OPTIONS", "/print", {"Origin": evil, "Access-Control-Request-Method": "POST",
                                                            "Access-Control-Request-Headers": "content-type"})
        self.assertEqual((status, headers.get("access-control-max-age")), (204, "600"))

    def test_forwarding_headers_from_another_computer_are_not_believed(self):
        forged = "203.0.113.77"
        status, _ = lan(self.agent, "GET", "/health", headers={"X-Forwarded-For": forged, "X-Real-IP": forged})
        self.assertEqual(status, 200)
        status, _ = lan(self.agent, "GET", "/logs", headers={"X-Forwarded-For": "127.0.0.1"})
        self.assertEqual(status, 403)
        self.assertIn(f'HEALTH: Health check requested from {netns.LAN_ADDRESS}', self.agent.log_lines())
        self.assertNotIn(forged, self.agent.log_text())
        self.assertNotIn(forged, self.agent.output())
        self.assertIn(f"API: {netns.LAN_ADDRESS} - ", self.agent.output())


class RemoteAdministration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.need_namespace()
        cls.agent = Agent(AGENT, config={"remote_admin": True}).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_remote_admin_opens_the_administrative_routes(self):
        self.assertEqual(lan(self.agent, "GET", "/logs")[0], 200)
        self.assertEqual(lan(self.agent, "GET", "/config/origins")[0], 200)
        status, answer = lan(self.agent, "POST", "/config", ADMIN[0][2])
        self.assertEqual(status, 200, answer)
        self.assertEqual(json.loads(answer)["data"]["printers"]["kitchen"]["printer_name"], "From the LAN")
        # The flag stays in the file; the API does not turn it off.
        status, answer = lan(self.agent, "POST", "/config", json.dumps({"printers": {}, "remote_admin": False}))
        self.assertEqual(status, 200, answer)
        self.assertIs(json.loads((self.agent.dir / "config.json").read_text())["remote_admin"], True)
        self.assertEqual(lan(self.agent, "GET", "/logs")[0], 200)


class TrustedOrigins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.need_namespace()
        cls.agent = Agent(AGENT, config={"allowed_origins": TRUSTED}).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_a_foreign_origin_is_refused(self):
        before = (self.agent.dir / "config.json").read_bytes()
        evil = "https://evil.example"
        for method, path, body in [("POST", "/print", json.dumps({"printer_type": "kitchen", "image_urls": []})),
                                   ("POST", "/drawer", ""), ("GET", "/config", None),
                                   ("POST", "/config", json.dumps({"printers": {}, "allowed_origins": []})),
                                   ("GET", "/printers", None), ("GET", "/logs", None)]:
            status, answer = with_origin(self.agent, method, path, evil, body)
            self.assertEqual((status, answer), (403, FORBIDDEN), f"{method} {path}")
        self.assertEqual((self.agent.dir / "config.json").read_bytes(), before)
        # Probes and the preflight still answer.
        self.assertEqual(with_origin(self.agent, "GET", "/health", evil), (200, b'{"success":true}'))
        self.assertEqual(with_origin(self.agent, "GET", "/version", evil)[0], 200)
        self.assertEqual(with_origin(self.agent, "OPTIONS", "/print", evil), (204, b""))

    def test_trusted_origins_own_page_and_programs_are_served(self):
        for origin in ("https://pos.example.com", "HTTPS://POS.EXAMPLE.COM:443", "https://till.shop.example"):
            status, answer = with_origin(self.agent, "GET", "/config", origin)
            self.assertEqual(status, 200, origin)
            self.assertEqual(json.loads(answer)["data"]["allowed_origins"], TRUSTED)
            status, answer = with_origin(self.agent, "POST", "/config", origin, json.dumps({"printers": {}}))
            self.assertEqual(status, 200, f"{origin}: {answer}")
            status, answer = with_origin(self.agent, "POST", "/print", origin, "{}")
            self.assertNotEqual(status, 403, answer)
        for origin in ("http://pos.example.com", "https://shop.example", "https://pos.example.com:8443"):
            self.assertEqual(with_origin(self.agent, "GET", "/config", origin)[0], 403, origin)
        # The configuration page served by the agent itself.
        self.assertEqual(with_origin(self.agent, "GET", "/config", "http://127.0.0.1:9020")[0], 200)
        self.assertEqual(with_origin(self.agent, "GET", "/config", "http://localhost:9020", host="localhost:9020")[0],
                         200)
        # A page of another site whose name was rebound to this address is not the agent's.
        self.assertEqual(with_origin(self.agent, "GET", "/config", "http://rebound.example:9020",
                                     host="rebound.example:9020")[0], 403)
        # The shop's application reads the history it printed; another site does not.
        status, headers, _ = exchange("GET", "/jobs", {"Origin": "https://pos.example.com"})
        self.assertEqual((status, headers.get("access-control-allow-origin")), (200, "https://pos.example.com"))
        status, headers, _ = exchange("GET", "/jobs", {"Origin": "https://evil.example"})
        self.assertEqual(status, 403)
        self.assertNotIn("access-control-allow-origin", headers)
        # No Origin: a program on the computer.
        self.assertEqual(self.agent.post_json("/config", {"printers": {}})[0], 200)

    def test_recent_origins_are_listed(self):
        for _ in range(3):
            with_origin(self.agent, "POST", "/drawer", "https://unknown-app.example", "")
        with_origin(self.agent, "GET", "/health", "https://pos.example.com")
        status, answer = self.agent.get_json("/config/origins")
        self.assertEqual(status, 200)
        self.assertTrue(answer["success"])
        seen = {e["origin"]: e for e in answer["data"]}
        self.assertEqual(seen["https://unknown-app.example"]["calls"], 3)
        self.assertIs(seen["https://unknown-app.example"]["listed"], False)
        self.assertIs(seen["https://pos.example.com"]["listed"], True)
        self.assertRegex(seen["https://pos.example.com"]["last_seen"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertLessEqual(len(answer["data"]), 20)
        # Trusting it from the configuration page: the next call is served.
        status, _ = self.agent.post_json("/config", {"printers": {},
                                                     "allowed_origins": TRUSTED + ["https://unknown-app.example"]})
        self.assertEqual(status, 200)
        self.assertEqual(with_origin(self.agent, "POST", "/drawer", "https://unknown-app.example", "")[0], 200)
        self.agent.post_json("/config", {"printers": {}, "allowed_origins": TRUSTED})


@unittest.skipUnless(os.environ.get(netns._MARK) == "1", "needs the test's own network namespace")
class TheBuildsTrustedOrigins(unittest.TestCase):
    def test_build_setting_applies_when_the_file_names_none(self):
        if not ORIGINS_AGENT:
            self.skipTest("no --origins-agent given")
        with Agent(ORIGINS_AGENT) as a:
            self.assertEqual(with_origin(a, "GET", "/config", "https://evil.example")[0], 403)
            status, answer = with_origin(a, "GET", "/config", "https://a.shop.example")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(answer)["data"]["allowed_origins"], TRUSTED)
        with Agent(ORIGINS_AGENT, config={"allowed_origins": ["https://other.example"]}) as a:
            self.assertEqual(with_origin(a, "GET", "/config", "https://pos.example.com")[0], 403)
            self.assertEqual(with_origin(a, "GET", "/config", "https://other.example")[0], 200)


class PageAndSaves(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.need_namespace()
        cls.agent = Agent(AGENT).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_configuration_page_cannot_be_framed(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", 9020, timeout=30)
        try:
            conn.request("GET", "/")
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.getheader("Content-Security-Policy"), "frame-ancestors 'none'")
            self.assertEqual(r.getheader("X-Frame-Options"), "DENY")
        finally:
            conn.close()

    def test_parallel_saves_keep_every_slot(self):
        slots = ("payment", "kitchen", "complete", "label")
        for round_ in range(30):
            self.agent.configure({"printers": {s: {"printer_name": ""} for s in slots}})
            answers = {}
            start = threading.Barrier(len(slots))

            def post(slot):
                start.wait()
                answers[slot] = self.agent.post_json("/config", {"printers": {slot: {"printer_name": f"R{round_}"}}})

            threads = [threading.Thread(target=post, args=(s,)) for s in slots]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for slot in slots:
                status, answer = answers[slot]
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["data"]["printers"][slot]["printer_name"], f"R{round_}")
            _, answer = self.agent.get_json("/config")
            names = {s: answer["data"]["printers"][s]["printer_name"] for s in slots}
            self.assertEqual(names, {s: f"R{round_}" for s in slots}, f"round {round_}")
            saved = json.loads((self.agent.dir / "config.json").read_text())
            self.assertEqual({s: saved["printers"][s]["printer_name"] for s in slots}, names)


def main():
    netns.enter()
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--origins-agent")
    args, rest = ap.parse_known_args()
    global AGENT, ORIGINS_AGENT
    AGENT = os.path.abspath(args.agent)
    ORIGINS_AGENT = os.path.abspath(args.origins_agent) if args.origins_agent else None
    unittest.main(module=__name__, argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
