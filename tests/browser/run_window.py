#!/usr/bin/env python3
"""The desktop form's configuration window (run under xvfb-run).

With a display: the agent started without --daemon hosts the API itself and opens a
window titled "Quelta Printer", 960 x 720, centred, that loads the page from it (the
access log shows the page and its API calls); a screenshot of the virtual display is
saved; closing the window ends the process with status 0 and no browser is started;
SIGTERM or SIGINT closes the window and ends the process with status 0 and the
shutdown line.

Without a display: the same program starts `xdg-open` with the page's address (a fake
one first on PATH records its arguments), logs the fall-back line, keeps serving the
API, and ends with status 0 on SIGTERM.

    xvfb-run -a -s "-screen 0 1280x1024x24" run_window.py --agent PATH --artifacts DIR

Needs port 9020.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import http.client
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from agent import port_free  # noqa: E402

AGENT_BINARY = None
ARTIFACTS = None
HARNESS = None  # a private CUPS scheduler, so the page lists queues
PAGE_URL = "http://localhost:9020/"
FALLBACK_LINE = "INFO: config window fell back to the default browser; keeping the in-process server alive on :9020"
HEADER_RGB = (0x10, 0x2A, 0x43)  # the page's header colour


# --- port 9020 ---------------------------------------------------------------------------

def health():
    conn = http.client.HTTPConnection("127.0.0.1", 9020, timeout=2)
    try:
        conn.request("GET", "/health")
        return conn.getresponse().status
    except OSError:
        return None
    finally:
        conn.close()


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


# --- the desktop form in a folder of its own ----------------------------------------------

class Desktop:
    """The agent without --daemon, from a copy in a temporary folder, with a fake
    xdg-open first on PATH."""

    def __init__(self, display, base_env=None):
        self.dir = Path(tempfile.mkdtemp(prefix="quelta-window-"))
        self.exe = self.dir / "quelta-printer"
        shutil.copy2(AGENT_BINARY, self.exe)
        (self.dir / "config.json").write_text('{"auto_update": false}')
        bin_dir = self.dir / "bin"
        bin_dir.mkdir()
        self.opened = self.dir / "xdg-open.args"
        fake = bin_dir / "xdg-open"
        fake.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.opened}"\n')
        fake.chmod(0o755)
        home = self.dir / "home"
        runtime = self.dir / "runtime"
        home.mkdir()
        runtime.mkdir(mode=0o700)
        self.env = dict(os.environ if base_env is None else base_env)
        self.env.update({"PATH": f"{bin_dir}:{self.env.get('PATH', '/usr/bin:/bin')}", "HOME": str(home),
                         "XDG_RUNTIME_DIR": str(runtime), "NO_AT_BRIDGE": "1"})
        for key in ("WAYLAND_DISPLAY", "DISPLAY"):
            self.env.pop(key, None)
        if display:
            self.env["DISPLAY"] = display
        self.proc = None
        self.out = None

    def start(self, timeout=300.0):
        """Starts once port 9020 is free; another program may take the port between the
        check and the agent's bind (other test runs), then it tries again."""
        deadline = time.monotonic() + timeout
        while True:
            wait_until(port_free, max(1.0, deadline - time.monotonic()), "port 9020 to be free")
            self.out = open(self.dir / "agent.out", "wb")
            self.proc = subprocess.Popen([str(self.exe)], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                wait_until(lambda: self.proc.poll() is not None or "API server listening" in self.output(), 30,
                           "the in-process server")
            except AssertionError:
                pass
            time.sleep(0.5)
            if self.proc.poll() is None or "bind: Address already in use" not in self.output():
                return self
            self.out.close()
            if time.monotonic() > deadline:
                raise AssertionError("port 9020 stayed taken")
            time.sleep(2)

    def output(self):
        p = self.dir / "agent.out"
        return p.read_text(errors="replace") if p.exists() else ""

    def log(self):
        p = self.dir / "QueltaPrinter.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def opened_args(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.out is not None:
            self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# --- X11: window list, screenshot, close ------------------------------------------------

_WININFO = re.compile(r'^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)', re.M)


def windows_named(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [(int(m[1], 16), int(m[3]), int(m[4]), int(m[7]), int(m[8]))
            for m in _WININFO.finditer(out) if m[2] == title]


def root_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    return int(re.search(r"Width: (\d+)", out)[1]), int(re.search(r"Height: (\d+)", out)[1])


def screenshot_rgb():
    """The root window as (width, height, RGB bytes), read from `xwd -root`."""
    data = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
    h = struct.unpack(">25I", data[:100])
    header_size, depth, width, height, byte_order, bpp, bpl, ncolors = h[0], h[3], h[4], h[5], h[7], h[11], h[12], h[19]
    red_mask, green_mask, blue_mask = h[14], h[15], h[16]
    if bpp not in (24, 32):
        raise AssertionError(f"unexpected screenshot format: {bpp} bits per pixel, depth {depth}")
    pixels = data[header_size + ncolors * 12:]
    step = bpp // 8
    order = "little" if byte_order == 0 else "big"
    shift = lambda m: (m & -m).bit_length() - 1  # noqa: E731
    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rgb = bytearray(width * height * 3)
    o = 0
    for y in range(height):
        row = pixels[y * bpl:y * bpl + width * step]
        for x in range(0, width * step, step):
            p = int.from_bytes(row[x:x + step], order)
            rgb[o] = (p >> rs) & 255
            rgb[o + 1] = (p >> gs) & 255
            rgb[o + 2] = (p >> bs) & 255
            o += 3
    return width, height, bytes(rgb)


def write_png(path, width, height, rgb):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window_id):
    """Asks the window to close the way a window manager's close button does
    (WM_PROTOCOLS / WM_DELETE_WINDOW)."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        raise AssertionError("cannot open the display")
    ev = _XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window_id
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


# --- the tests ------------------------------------------------------------------------------

class WindowTest(unittest.TestCase):
    def test_window_shows_the_page_and_closing_it_ends_the_process(self):
        display = os.environ.get("DISPLAY")
        if not display:
            self.fail("no DISPLAY: run under xvfb-run")
        d = Desktop(display, HARNESS.env()).start()
        try:
            found = wait_until(lambda: windows_named("Quelta Printer"), 60, 'a window titled "Quelta Printer"')
            # The window can be seen mapped a moment before it is moved to the middle of
            # the screen (a slow start, as under the sanitizers, shows it): its place is
            # judged once it has settled there, or after 30 s.
            rw, rh = root_size()
            centred = lambda f: abs(f[3] - (rw - f[1]) // 2) <= 1 and abs(f[4] - (rh - f[2]) // 2) <= 1  # noqa: E731
            deadline = time.monotonic() + 30
            while not (len(found) == 1 and centred(found[0])) and time.monotonic() < deadline:
                time.sleep(0.1)
                found = windows_named("Quelta Printer") or found
            self.assertEqual(len(found), 1, found)
            wid, w, h, x, y = found[0]
            self.assertEqual((w, h), (960, 720))
            self.assertLessEqual(abs(x - (rw - w) // 2), 1, f"window at {x},{y} on a {rw}x{rh} screen")
            self.assertLessEqual(abs(y - (rh - h) // 2), 1, f"window at {x},{y} on a {rw}x{rh} screen")

            # the page ran in the window: it loaded itself and its data from the agent
            def page_loaded():
                out = d.output()
                return all(re.search(rf'"GET {p} HTTP/1.1" 200 [^"]*"[^"]*AppleWebKit', out) for p in
                           ("/", "/printers", "/config", "/version"))
            wait_until(page_loaded, 60, "the page and its API calls in the access log")

            # the page is drawn: the header's colour fills the top of the window
            def header_drawn():
                width, height, rgb = screenshot_rgb()
                hits = 0
                for yy in range(y + 5, y + 40):
                    for xx in range(x + 5, x + w - 5, 4):
                        o = (yy * width + xx) * 3
                        if tuple(rgb[o:o + 3]) == HEADER_RGB:
                            hits += 1
                return (width, height, rgb) if hits > 1000 else None
            width, height, rgb = wait_until(header_drawn, 60, "the page's header on the screen")
            write_png(Path(ARTIFACTS) / "window-xvfb.png", width, height, rgb)
            # the queues were listed in the page
            self.assertRegex(d.output(), r"PRINTERS: Returning 2 printers")

            close_window(wid)
            self.assertEqual(d.proc.wait(timeout=30), 0)
            self.assertEqual(d.opened_args(), [])
            self.assertNotIn(FALLBACK_LINE, d.log())
        finally:
            d.stop()

    def test_a_shutdown_signal_closes_the_window_and_ends_the_process(self):
        display = os.environ.get("DISPLAY")
        if not display:
            self.fail("no DISPLAY: run under xvfb-run")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                d = Desktop(display, HARNESS.env()).start()
                try:
                    # the window is mapped once its event loop is about to run
                    wait_until(lambda: windows_named("Quelta Printer"), 60, 'a window titled "Quelta Printer"')
                    os.kill(d.proc.pid, sig)
                    self.assertEqual(d.proc.wait(timeout=30), 0)
                    log = d.log()
                    self.assertEqual(log.count("INFO: Shutting down server..."), 1, log[-2000:])
                    self.assertNotIn(FALLBACK_LINE, log)
                    self.assertEqual(d.opened_args(), [])
                    self.assertEqual(windows_named("Quelta Printer"), [])
                finally:
                    d.stop()

    def test_without_a_display_the_page_opens_in_the_browser_and_the_api_stays(self):
        d = Desktop(None, HARNESS.env()).start()
        try:
            wait_until(d.opened_args, 30, "xdg-open to be started")
            self.assertEqual(d.opened_args(), [PAGE_URL])
            wait_until(lambda: FALLBACK_LINE in d.log(), 30, "the fall-back line")
            self.assertIsNone(d.proc.poll())
            self.assertEqual(health(), 200)
            self.assertEqual(windows_named("Quelta Printer") if os.environ.get("DISPLAY") else [], [])
            os.kill(d.proc.pid, signal.SIGTERM)
            self.assertEqual(d.proc.wait(timeout=30), 0)
            self.assertIn("INFO: Shutting down server...", d.log())
        finally:
            d.stop()


def main():
    global AGENT_BINARY, ARTIFACTS, HARNESS
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--artifacts", required=True)
    args, rest = ap.parse_known_args()
    AGENT_BINARY = Path(args.agent).resolve()
    ARTIFACTS = Path(args.artifacts).resolve()
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
    from harness import Harness
    with Harness(["Receipt80", "Labels"]) as HARNESS:
        program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
