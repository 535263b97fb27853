#!/usr/bin/env bash
# Installs the Debian packages in scripts/packages.txt that are missing.
# Idempotent, needs no input; run as root (or with sudo available).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: every package is installed"
  exit 0
fi

echo "setup: installing ${#missing[@]} Debian packages that building, testing and running need: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# apt's own words go to a log, shown only when it fails; what is installed
# already is left as it is (no upgrades).
log=$(mktemp /tmp/olmar-setup.XXXXXX.log)
if ! { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}"; } >"$log" 2>&1; then
  echo "setup: apt-get failed; its output (kept in $log):" >&2
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
echo "setup: done"
