#!/usr/bin/env python3
"""Command line of the private print system (harness.py): a CUPS scheduler of its own on
a free loopback port with raw queues that deliver to printer emulators.

  cups_harness.py start --dir STATE [--queue NAME[:OPTS]]... [--no-queues] [--max-time S]
      Starts cupsd and one emulator per queue, leaves them running, records them in
      STATE/harness.json (and the server alone in STATE/cups_server) and prints
      CUPS_SERVER=127.0.0.1:PORT. A watchdog stops everything after --max-time seconds
      (default 1800) should nobody call stop. For ctest FIXTURES_SETUP.

  cups_harness.py stop --dir STATE
      Stops what start recorded in STATE and removes its folders. For FIXTURES_CLEANUP.

  cups_harness.py exec --dir STATE -- COMMAND [ARGS]...
      Runs COMMAND with CUPS_SERVER and QUELTA_CUPS_HARNESS (the path of harness.json)
      in its environment (and LC_ALL=C.UTF-8 when the locale is not UTF-8, which Wine
      needs for non-ASCII queue names); exits with its status. For the tests of a fixture.
      harness.json holds "cups_server", "cups_order" (the queue names as lpstat -e lists
      them) and "queues": [{"name", "port", "jobs_dir", ...}] with each emulator's folder.

  cups_harness.py run [--queue NAME[:OPTS]]... [--no-queues] -- COMMAND [ARGS]...
      start + exec + stop in one: everything lives only while COMMAND runs.

  cups_harness.py queue --dir STATE ACTION NAME
      ACTION on a queue of the scheduler that start recorded: pause / resume (cupsdisable,
      cupsenable), reject / accept (cupsreject, cupsaccept), cancel (every job), jobs
      (its not-completed jobs by IPP Get-Jobs, one "ID STATE NAME" line each).

  Without --queue there is one queue, "Receipt".
  NAME[:OPTS]: OPTS is a comma list of emulator fault options, e.g.
      Flaky:close_after=10,faulty=1   or   Stuck:stall   or   Slow:slow=2
  NAME:dead: no emulator; the queue's port refuses connections (held only while start runs).
  NAME@PORT: no emulator; the queue delivers to a listener already on 127.0.0.1:PORT.
Queue names are CUPS names: no spaces, "/", "#" or quotes; UTF-8 letters are fine.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Harness, HarnessError, STATE_FILE, load_state, save_state, _terminate  # noqa: E402


def parse_queue(text):
    name, _, opts = text.partition(":")
    options = {}
    if "@" in name:
        name, _, port = name.partition("@")
        options["port"] = int(port)
    for item in filter(None, opts.split(",")):
        key, eq, value = item.partition("=")
        options[key] = int(value) if eq else True
    return name, options


def _queues(args):
    if args.no_queues:
        return {}
    return dict(parse_queue(q) for q in (args.queue or ["Receipt"]))


def _command(args):
    cmd = list(args.command)
    if cmd and cmd[0] == "--":
        cmd = cmd[1:]
    if not cmd:
        raise HarnessError("no command given after --")
    return cmd


def _utf8_locale(env):
    for key in ("LC_ALL", "LC_CTYPE", "LANG"):
        value = env.get(key)
        if value:
            return "utf-8" in value.lower() or "utf8" in value.lower()
    return False


def _child_env(h, state_file=None):
    env = h.env()
    # Wine turns CUPS queue names into Windows ones through the Unix code page: with a
    # non-UTF-8 locale a name such as "Bếp" comes out garbled.
    if not _utf8_locale(env):
        env["LC_ALL"] = "C.UTF-8"
    if state_file:
        env["QUELTA_CUPS_HARNESS"] = str(state_file)
    return env


def cmd_start(args):
    state = Path(args.dir)
    if (state / STATE_FILE).exists():
        # A previous run that was never stopped: clear it first.
        cmd_stop(args, quiet=True)
    h = Harness(_queues(args), idle=args.max_time, max_time=args.max_time).start()
    try:
        watchdog = subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve()), "watchdog", "--dir", str(state),
             "--after", str(args.max_time)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        save_state(state, h, {"watchdog_pid": watchdog.pid})
    except BaseException:
        h.stop()
        raise
    print(f"CUPS_SERVER={h.cups_server}", flush=True)
    for q in h.queues:
        print(f"queue {q.name} -> 127.0.0.1:{q.port} jobs in {q.jobs_dir}", flush=True)
    return 0


def cmd_stop(args, quiet=False):
    state = Path(args.dir)
    try:
        h, record = load_state(state)
    except HarnessError:
        if not quiet:
            print(f"nothing recorded in {state}", file=sys.stderr)
        return 0
    watchdog = record.get("watchdog_pid")
    if watchdog and watchdog != os.getpid() and not getattr(args, "from_watchdog", False):
        _terminate(watchdog)
    h.stop()
    for name in (STATE_FILE, "cups_server"):
        try:
            (state / name).unlink()
        except FileNotFoundError:
            pass
    return 0


def cmd_watchdog(args):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    time.sleep(args.after)
    args.from_watchdog = True
    return cmd_stop(args, quiet=True)


def cmd_exec(args):
    h, _ = load_state(args.dir)
    cmd = _command(args)
    return subprocess.call(cmd, env=_child_env(h, Path(args.dir) / STATE_FILE))


def cmd_queue(args):
    h, _ = load_state(args.dir)
    actions = {"pause": h.pause, "resume": h.resume, "reject": h.reject, "accept": h.accept,
               "cancel": h.cancel_all}
    if args.queue_action == "jobs":
        for job in h.queue_jobs(args.name):
            print(f"{job['id']} {job['state']} {job['name']}")
    else:
        actions[args.queue_action](args.name)
    return 0


def cmd_run(args):
    cmd = _command(args)
    state = Path(args.dir) if args.dir else None
    with Harness(_queues(args)) as h:
        state_file = save_state(state or h.root, h)
        rc = subprocess.call(cmd, env=_child_env(h, state_file))
        if state:
            for name in (STATE_FILE, "cups_server"):
                (state / name).unlink(missing_ok=True)
    return rc


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="action", required=True)

    p = sub.add_parser("start")
    p.add_argument("--dir", required=True)
    p.add_argument("--queue", action="append")
    p.add_argument("--no-queues", action="store_true", help="a scheduler without any queue")
    p.add_argument("--max-time", type=float, default=1800.0)
    p.set_defaults(func=cmd_start)

    p = sub.add_parser("stop")
    p.add_argument("--dir", required=True)
    p.set_defaults(func=cmd_stop)

    p = sub.add_parser("exec")
    p.add_argument("--dir", required=True)
    p.add_argument("command", nargs=argparse.REMAINDER)
    p.set_defaults(func=cmd_exec)

    p = sub.add_parser("run")
    p.add_argument("--dir")
    p.add_argument("--queue", action="append")
    p.add_argument("--no-queues", action="store_true", help="a scheduler without any queue")
    p.add_argument("command", nargs=argparse.REMAINDER)
    p.set_defaults(func=cmd_run)

    p = sub.add_parser("queue")
    p.add_argument("--dir", required=True)
    p.add_argument("queue_action", choices=["pause", "resume", "reject", "accept", "cancel", "jobs"])
    p.add_argument("name")
    p.set_defaults(func=cmd_queue)

    p = sub.add_parser("watchdog")
    p.add_argument("--dir", required=True)
    p.add_argument("--after", type=float, required=True)
    p.set_defaults(func=cmd_watchdog)

    args = ap.parse_args(argv)
    try:
        return args.func(args)
    except HarnessError as e:
        print(f"cups_harness: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
