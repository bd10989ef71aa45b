"""The one way the test servers run from the command line: the port goes to a file (once
listening), a line on standard output says where, and SIGTERM or SIGINT ends the serving
loop instead of killing the process, so the server closes its sockets and files.

    from serve import serve_until_stopped
    return serve_until_stopped(port=srv.port, port_file=args.port_file,
                               banner=f"serving on http://127.0.0.1:{srv.port}/",
                               serve=srv.serve, stop=srv.stopping.set)
"""

from __future__ import annotations

import os
import signal
import threading


def write_port_file(path, port):
    """Writes the port to `path` through a temporary file, so a reader never sees half of it."""
    tmp = str(path) + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


def serve_until_stopped(*, port, port_file, banner, serve, stop):
    """Runs `serve()` (which returns once `stop()` was called or the server ends by itself)
    with the signals routed to `stop`; the exit status of the server's main()."""
    def on_signal(_signum, _frame):
        stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if port_file:
        write_port_file(port_file, port)
    print(banner, flush=True)
    serve()
    return 0


class ServesInBackground:
    """start() runs the server's serve() on a thread of its own and answers the server;
    stop() sets its `stopping` event and waits for that thread. Also a context manager."""

    _thread = None

    def start(self):
        self._thread = threading.Thread(target=self.serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self._thread is not None:
            self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
