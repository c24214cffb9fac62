#!/usr/bin/env bash
# Builds the Debian package (needs dpkg-dev): a Release build without the test suite in
# build-package, packed by CPack; prints the package's path.
#
#   scripts/package.sh                  build-package/slotfit_VERSION_ARCH.deb
#   SLOTFIT_JOBS=N scripts/package.sh   build with at most N jobs (every core)
set -euo pipefail
cd "$(dirname "$0")/.."
# The staged folders get their modes from the umask: 0755, as Debian has them.
umask 022
jobs=${SLOTFIT_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "SLOTFIT_JOBS wants a positive integer, not '$jobs'" >&2; exit 2; }
# Debian's hardening flags (fortified libc calls, stack protector, read-only
# relocations), as a package built by its tools gets them.
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DSLOTFIT_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build-package -j "$jobs" >&2
rm -f build-package/slotfit_*.deb
cmake --build build-package --target package >&2
packages=(build-package/slotfit_*.deb)
if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
  echo "CPack made no single slotfit_*.deb" >&2
  exit 1
fi
echo "${packages[0]}"
