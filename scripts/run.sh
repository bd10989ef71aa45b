#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the service form on port
# 9020. The program and its files (config.json, QueltaPrinter.log, machine_id) live in
# the run/ folder of this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh run

# The agent prints through CUPS: make sure its scheduler is running. Where no service
# manager runs it (a container, a minimal install), start it ourselves.
# (lpstat -r answers 0 either way; its words tell.)
cups_running() { lpstat -r 2>/dev/null | grep -q "scheduler is running"; }
if ! cups_running; then
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    systemctl enable --now cups >/dev/null 2>&1 || true
  elif command -v service >/dev/null 2>&1; then
    service cups start >/dev/null 2>&1 || true
  fi
  for _ in $(seq 1 50); do cups_running && break; sleep 0.1; done
  if ! cups_running; then
    mkdir -p /run/cups
    /usr/sbin/cupsd
    for _ in $(seq 1 50); do cups_running && break; sleep 0.1; done
  fi
fi
cups_running || echo "warning: the CUPS scheduler is not running; printing will fail" >&2

. scripts/ccache-env.sh
cmake --preset run >/dev/null
cmake --build --preset run

mkdir -p run
# Replace the program by rename so a running copy keeps its own file.
cp build-run/src/app/quelta-printer run/quelta-printer.tmp
mv -f run/quelta-printer.tmp run/quelta-printer
cd run
exec ./quelta-printer --daemon
