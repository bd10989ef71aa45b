"""The world a printing end-to-end test runs in: a private CUPS scheduler whose raw queues
deliver to printer emulators, a loopback image server over a folder of fixtures, a
temporary folder for the agent and the agent itself. Tests that need no scheduler start
their own parts instead (PartsCase).

    world = PrintWorld(queues, fixtures=write_fixtures, start_agent=lambda w: Agent(...).start())
    world.start()      # everything, or nothing left running if a part fails
    ...
    world.stop()
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

from harness import Harness, ReservedPort  # noqa: E402
from image_server import ImageServer  # noqa: E402


def need_root():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the private CUPS scheduler needs root")


class PrintWorld:
    def __init__(self, queues, fixtures, start_agent, prefix="quelta-e2e", image_options=None):
        """queues: as Harness takes them; fixtures(folder) writes the images;
        start_agent(world) starts and returns the agent (world.harness, world.tmp ready)."""
        self.queues = queues
        self.write_fixtures = fixtures
        self.start_agent = start_agent
        self.prefix = prefix
        self.image_options = {"idle": 900, "max_time": 1800, **(image_options or {})}
        self.fixtures = self.tmp = self.images = self.harness = self.agent = None

    def start(self):
        try:
            self.fixtures = Path(tempfile.mkdtemp(prefix=f"{self.prefix}-images-"))
            self.tmp = Path(tempfile.mkdtemp(prefix=f"{self.prefix}-tmp-"))
            self.write_fixtures(self.fixtures)
            self.images = ImageServer(self.fixtures, **self.image_options).start()
            self.harness = Harness(self.queues).start()
            self.agent = self.start_agent(self)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for part in (self.agent, self.harness, self.images):
            if part is not None:
                part.stop()
        for folder in (self.fixtures, self.tmp):
            if folder is not None:
                shutil.rmtree(folder, ignore_errors=True)


class WorldCase(unittest.TestCase):
    """Tests of one class sharing one world: setUpClass starts it (`start_world`), each test
    starts from the configuration of `configure()` and must leave the agent running."""

    world = None

    @classmethod
    def start_world(cls, queues, fixtures, start_agent, **kwargs):
        need_root()
        cls.world = PrintWorld(queues, fixtures, start_agent, **kwargs).start()
        w = cls.world
        cls.fixtures, cls.tmp, cls.images, cls.harness, cls.agent = w.fixtures, w.tmp, w.images, w.harness, w.agent

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()

    def setUp(self):
        self.configure()

    def configure(self):
        """The configuration every test of the class starts from (none by default)."""

    def tearDown(self):
        self.assertTrue(self.agent.alive(), "the agent must keep running:\n" + self.agent.output()[-3000:])


class PartsCase(unittest.TestCase):
    """Tests of one class sharing servers, printers and agents of their own (no scheduler's
    world): setUpClass calls `start_parts(prefix, start)`, which makes the temporary folder
    `cls.root` and runs start(), which hands each part to `own` as it starts it. When start
    fails, and when the class ends, every part is stopped, the last one started first, and
    the folder removed."""

    root = None
    parts = []

    @classmethod
    def start_parts(cls, prefix, start):
        cls.root = Path(tempfile.mkdtemp(prefix=prefix))
        cls.parts = []
        try:
            start()
        except BaseException:
            cls.stop_parts()
            raise

    @classmethod
    def own(cls, part):
        cls.parts.append(part)
        return part

    @classmethod
    def stop_parts(cls):
        for part in reversed(cls.parts):
            (part.close if isinstance(part, ReservedPort) else part.stop)()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.stop_parts()
