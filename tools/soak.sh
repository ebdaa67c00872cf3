#!/usr/bin/env bash
# Soak of the real service (optimised build): 10,000 commands of each letter
# (L, S, C, I and an unknown one) while a second card comes and goes, with the
# service's resident memory, open file descriptors and threads printed at the
# start, every 1,000 commands and at the end. A benchmark: nothing passes or
# fails. About ten minutes on two cores.
#
#   bash tools/soak.sh [--per-letter N] [--every N] [--toggle-seconds S]
#
# VAV_SOAK_BUILD names another build folder (configured like linux-release).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VAV_SOAK_BUILD:-$repo/build/linux-release}
bash "$repo/tools/release-build.sh" "$build" veskanvav vreader
# The driver stops every process it starts on its way out.
exec python3 "$repo/tools/soak/soak.py" --build "$build" "$@"
