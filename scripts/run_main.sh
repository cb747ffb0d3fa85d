#!/usr/bin/env bash
# Sets everything up, then trains and evaluates Quarvo on real data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh sklearn
python3 scripts/main_job.py "$@"
