#!/usr/bin/env bash
# Installs the Debian packages that the suite needs to build, test and run, when any is missing.
# Works on a fresh machine as root (or through sudo), without a terminal and without input:
# apt-get update first, then a check that every missing package is known to apt, then install.
# Safe to run again; does nothing when all packages are there.
set -euo pipefail

pkgs=(
  cmake make g++                       # build
  libgtest-dev libgmock-dev            # unit and end-to-end tests
  dpkg-dev file                        # the Debian package: dpkg-deb, dpkg-shlibdeps (with file)
  clang libclang-rt-dev                # libFuzzer builds of the fuzz targets
  binkd crashmail                      # peers that the end-to-end tests run beside our programs
  lintian                              # the package test: no error, no warning
  cron logrotate systemd               # the shipped crontab, logrotate file and units, checked
                                       # by crontab -n, logrotate and systemd-analyze verify
  util-linux                           # setpriv: the sample node runs as binkd's user
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "deps.sh: missing packages (${missing[*]}) and no apt-get to install them" >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps.sh: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  sudo="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$sudo apt-get update -q </dev/null

unknown=()
for p in "${missing[@]}"; do
  candidate=$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then unknown+=("$p"); fi
done
if [ ${#unknown[@]} -gt 0 ]; then
  echo "deps.sh: not available from the configured apt sources: ${unknown[*]}" >&2
  exit 1
fi

$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
