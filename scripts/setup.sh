#!/usr/bin/env bash
# Installs the Debian packages that building and testing slotfit need
# (xfsprogs for the rewrite test, and the bench, on an XFS loop file
# system); with --bench also those the benchmarks in bench/ use besides:
# time (for /usr/bin/time) and jq (the reference pipeline).
# Idempotent: installs only what is missing. Uses sudo when not root.
set -euo pipefail

packages=(build-essential cmake pkg-config clang libclang-rt-14-dev libssl-dev libutf8proc-dev libxxhash-dev
          libgtest-dev libgmock-dev libbenchmark-dev man-db dpkg-dev lintian bash-completion
          xfsprogs)  # mkfs.xfs: the rewrite test on a loop-mounted XFS with reflink
case ${1:-} in
  "") ;;
  --bench) packages+=(time jq) ;;
  *) echo "usage: scripts/setup.sh [--bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
# Another apt run (unattended upgrades on a fresh machine) may hold the lock:
# wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${lock[@]}" update
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y --no-install-recommends "${missing[@]}"
