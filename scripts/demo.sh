#!/usr/bin/env bash
# Builds tlxup and the device simulator, starts a simulated device on a
# pseudo-terminal and runs a real update against it as COM1. Answer the
# question with Y (or N to see it asked again); any key ends the program.
#
# The simulated line runs at the real speed (one byte per 10 bit times at
# the rate the program set), so the download counts up over the time it
# takes on a real cable, about 16 seconds. --fast drops the pacing: the
# whole update then takes a moment. Other arguments go to the simulator.
set -euo pipefail
pace=(--pace)
sim_args=()
for arg in "$@"; do
  if [ "$arg" = "--fast" ]; then pace=(); else sim_args+=("$arg"); fi
done
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target tlxup tlxsim
bin=build/dev/bin
work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
"$bin/tlxsim" --image firmware/images/VEL2346-2.57.img --report "$work/report.json" "${pace[@]}" "${sim_args[@]}" >"$work/pty" &
sim=$!
for _ in $(seq 50); do [ -s "$work/pty" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/pty" 2>/dev/null || true)
case "$port" in
  /dev/*) ;;
  *) echo "demo: the simulator did not start (its message is above)" >&2; exit 1 ;;
esac
echo "Simulated device on $port (COM1)."
status=0
TLXUP_PORTS="$port" "$bin/tlxup" 1 || status=$?
echo "tlxup ended with exit status $status (always 1)."
kill -TERM "$sim"; wait "$sim" || true
python3 - "$work/report.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print("Simulator: %d record packets received, %d accepted, image matches: %s, device version now %s."
      % (r["recordPackets"], r["recordsAccepted"], r.get("imageMatches"), r["version"]))
PY
