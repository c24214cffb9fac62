#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it: lintian
# passes (errors fail, warnings are shown), it holds exactly the expected
# files, and unpacked into a scratch root its command runs, its manual page
# renders without warnings and its systemd examples pass systemd-analyze
# verify against that root.
#
#   SLOTFIT_JOBS=N scripts/package_check.sh   build with at most N jobs
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(scripts/package.sh)
echo "package: $deb"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

echo "-- lintian"
lintian --fail-on error --display-info "$deb" || fail "lintian found errors in $deb"

echo "-- contents"
expected="-rwxr-xr-x ./usr/bin/slotfit
-rw-r--r-- ./usr/share/bash-completion/completions/slotfit
-rw-r--r-- ./usr/share/doc/slotfit/README.md
-rw-r--r-- ./usr/share/doc/slotfit/changelog.gz
-rw-r--r-- ./usr/share/doc/slotfit/copyright
-rw-r--r-- ./usr/share/doc/slotfit/examples/slotfit-check.service
-rw-r--r-- ./usr/share/doc/slotfit/examples/slotfit-check.timer
-rw-r--r-- ./usr/share/man/man1/slotfit.1.gz
-rw-r--r-- ./usr/share/zsh/vendor-completions/_slotfit"
# Files only (every directory is drwxr-xr-x), owner and mode: "MODE PATH".
contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | LC_ALL=C sort -k2)
if [ "$contents" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$contents") || true
  fail "the package's files differ from the expected ones (< expected, > in the package)"
fi
others=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" || $2 != "root/root"')
[ -z "$others" ] || fail "entries not owned by root or with odd modes: $others"
for field in Maintainer Description Section Depends; do
  [ -n "$(dpkg-deb --field "$deb" "$field")" ] || fail "the control field $field is empty"
done
[ "$(dpkg-deb --field "$deb" Maintainer)" = "The slotfit developers <maintainers@slotfit.invalid>" ] ||
  fail "Maintainer is '$(dpkg-deb --field "$deb" Maintainer)'"

echo "-- unpacked into $root"
dpkg -x "$deb" "$root"
version=$(dpkg-deb --field "$deb" Version)
said=$("$root/usr/bin/slotfit" --version)
[ "$said" = "slotfit $version" ] || fail "the unpacked slotfit --version says '$said', not 'slotfit $version'"
echo "slotfit --version: $said"
page=$root/usr/share/man/man1/slotfit.1.gz
warnings=$( { man --warnings -l "$page" >"$root/page.txt"; } 2>&1) || fail "man -l $page failed: $warnings"
[ -z "$warnings" ] || fail "man -l $page warned: $warnings"
grep -q '^NAME' "$root/page.txt" || fail "man -l $page rendered no NAME section"
echo "man -l: renders without warnings"

echo "-- systemd-analyze verify"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed: the example units were not verified"
elif ! systemd-analyze verify --help 2>/dev/null | grep -q -- '--root='; then
  echo "SKIPPED: this systemd-analyze has no --root: the example units were not verified"
else
  # The units as an operator installs them, beside the system's own units
  # they refer to; the command they run and the page they name come from the
  # package.
  mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd"
  cp "$root"/usr/share/doc/slotfit/examples/slotfit-check.* "$root/etc/systemd/system/"
  cp -R /usr/lib/systemd/system "$root/usr/lib/systemd/"
  # Unknown keys are only warned about: any word from it is a failure.
  said=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
           /etc/systemd/system/slotfit-check.service /etc/systemd/system/slotfit-check.timer 2>&1) ||
    fail "systemd-analyze verify: $said"
  [ -z "$said" ] || fail "systemd-analyze verify: $said"
  echo "slotfit-check.service, slotfit-check.timer: verified"
fi
echo "The package passed its checks."
