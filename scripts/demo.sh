#!/usr/bin/env bash
# Builds the demo host with the "demo" presets (into build/demo) and runs it.
# The exit status is the demo's own: 0 when the host's books balance.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset demo
exec build/demo/examples/demo_host "$@"
