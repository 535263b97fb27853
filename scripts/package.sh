#!/usr/bin/env bash
# Builds the Debian packages from a copy of the tree (dpkg-buildpackage -b,
# without tests: DEB_BUILD_OPTIONS=nocheck) and checks them with lintian at
# its default level. The packages and lintian's report go to
# build/artifacts/packages/. OLMAR_JOBS limits the jobs (scripts/jobs.sh).
#   scripts/package.sh [work-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/jobs.sh"
work=${1:-$root/build-package}
out=$root/build/artifacts/packages
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)

# The files git knows and the new ones it does not ignore: what a commit of
# this tree would hold.
rm -rf "$work"
mkdir -p "$work/olmar-$version" "$out"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf -) | tar -xf - -C "$work/olmar-$version"

begin=$SECONDS
(cd "$work/olmar-$version" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$olmar_jobs" dpkg-buildpackage -us -uc -b > "$work/build.log" 2>&1) ||
  { tail -n 60 "$work/build.log"; echo "== package: the build failed; see $work/build.log"; exit 1; }
echo "== package: built in $((SECONDS - begin)) s"

rm -f "$out"/*.deb
cp "$work"/*.deb "$out"/
status=0
lintian --fail-on error,warning "$work"/*.changes > "$out/lintian.txt" 2>&1 || status=1
cat "$out/lintian.txt"
for deb in "$work"/*.deb; do echo "$(basename "$deb"): $(dpkg-deb -c "$deb" | wc -l) entries"; done
[ $status = 0 ] && echo "== package: lintian reports nothing" || echo "== package: lintian reports the above"
exit $status
