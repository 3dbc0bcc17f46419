#!/usr/bin/env bash
# Checks the files the Debian package ships for the system around the programs, with the
# system's own tools, and the manual pages that quote them:
#   - the systemd units and timers in packaging/: systemd-analyze verify (the programs' path
#     /usr/bin moved to BINDIR, since they need not be installed here);
#   - the crontab: cron's parser (crontab -n); the sample node runs its command lines;
#   - the logrotate file: logrotate -d, then a forced rotation of a scratch log directory;
#   - every unit text and crontab line in docs/man is the shipped file's, word for word.
#
# Usage: scripts/check-system-files.sh [BINDIR]   (default build/bin). Exit status 0 when all held.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$src/build/bin}" && pwd)
pkg=$src/packaging
mkdir -p "${TMPDIR:-/tmp}"
work=$(mktemp -d "${TMPDIR:-/tmp}/system-files.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "check-system-files: $*" >&2
  status=1
}

echo "== systemd units and timers"
mkdir "$work/units"
for f in "$pkg"/*.service "$pkg"/*.timer; do
  sed "s|/usr/bin/|$bin/|g" "$f" > "$work/units/$(basename "$f")"
done
if out=$(systemd-analyze verify --man=no "$work"/units/* 2>&1) && [ -z "$out" ]; then
  ls "$pkg"/*.service "$pkg"/*.timer | sed 's|.*/|  ok |'
else
  fail "systemd-analyze verify: $out"
fi
for f in "$pkg"/*.timer; do
  grep -q '^OnCalendar=' "$f" || fail "$(basename "$f"): a timer of a oneshot service needs OnCalendar="
done

echo "== crontab"
if out=$(crontab -n "$pkg/crontab" 2>&1); then
  echo "  ok crontab ($out)"
else
  fail "crontab -n: $out"
fi
grep -n '\\$' "$pkg/crontab" && fail "crontab: a line continued with \\, which cron does not join"
grep -q '^PATH=' "$pkg/crontab" || fail "crontab: no PATH= line; cron's PATH is /usr/bin:/bin only"

echo "== logrotate"
# As the package installs it, in debug mode: reads it, rotates nothing.
if out=$(logrotate -d -s "$work/state" "$pkg/logrotate" 2>&1); then
  echo "  ok logrotate -d"
else
  fail "logrotate -d: $out"
fi
# A forced rotation of a scratch log directory: the log moves to .1, a new empty log is created
# with the mode and owner of "create", and a program's next run appends to the new file.
owner=$(id -un)
group=$(id -gn)
if [ "$(id -u)" -eq 0 ] && getent passwd ftn > /dev/null; then owner=ftn group=ftn; fi
mkdir -m 2775 "$work/log"
chown "$owner:$group" "$work/log"
sed -e "s|/var/log/fido|$work/log|" -e "s|su ftn ftn|su $owner $group|" \
  -e "s|create 0664 ftn ftn|create 0664 $owner $group|" "$pkg/logrotate" > "$work/logrotate.conf"
echo "old line" > "$work/log/kaplo.log"
chown "$owner:$group" "$work/log/kaplo.log"
if out=$(logrotate -f -s "$work/state" "$work/logrotate.conf" 2>&1); then
  [ "$(cat "$work/log/kaplo.log.1" 2> /dev/null)" = "old line" ] || fail "logrotate: kaplo.log.1 does not hold the old log"
  [ "$(stat -c '%s %a %U %G' "$work/log/kaplo.log")" = "0 664 $owner $group" ] ||
    fail "logrotate: the new kaplo.log is $(stat -c '%s bytes, mode %a, %U:%G' "$work/log/kaplo.log")"
  echo "Address 2:240/5832" > "$work/kaplo.cfg"
  mkdir -p "$work/outb"
  (cd "$work" && "$bin/KAPLOP" -ckaplo.cfg -p -l"$work/log/kaplo.log" > /dev/null 2>&1) || true
  grep -q 'Begin, Kaplo' "$work/log/kaplo.log" || fail "logrotate: KAPLOP's next run did not log into the new file"
  echo "  ok forced rotation: kaplo.log -> kaplo.log.1, new kaplo.log 0664 $owner:$group, appended to"
else
  fail "logrotate -f: $out"
fi

echo "== manual pages quote the shipped files"
# The text of .nf/.fi blocks of a page, troff escapes undone, one block after another, each
# ended by a line "@@".
blocks() {
  awk '/^\.nf/ { inside = 1; next } /^\.fi/ { if (inside) print "@@"; inside = 0; next }
       inside { print }' "$1" |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\(aq/'"'"'/g' -e 's/\\&//g'
}
# A unit file as the pages show it: without its comment lines and blank lines at the ends.
bare() { grep -v '^#' "$1" | sed '/./,$!d'; }
quoted=0
for page in "$src"/docs/man/*.[1-9]; do
  name=$(basename "$page")
  blocks "$page" > "$work/blocks"
  # Unit texts: a block that starts with [Unit] is one of the shipped units, whole.
  awk -v dir="$work" 'BEGIN { n = 0 } /^@@$/ { n++; next } { print > (dir "/block." n) }' "$work/blocks"
  for b in "$work"/block.*; do
    [ -e "$b" ] || continue
    if grep -qE '^\[(Unit|Service|Timer)\]' "$b"; then
      match=""
      for f in "$pkg"/*.service "$pkg"/*.timer; do
        if diff -q <(bare "$f") <(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$b") > /dev/null; then match=$f; fi
      done
      if [ -z "$match" ]; then
        fail "$name: a unit that is not one of packaging/*.service, *.timer: $(sed -n 's/^Description=//p' "$b")"
      else
        quoted=$((quoted + 1))
      fi
    fi
    # Crontab lines: five time fields and a command; each must be a line of the crontab.
    while IFS= read -r line; do
      if grep -qxF -- "$line" "$pkg/crontab"; then
        quoted=$((quoted + 1))
      else
        fail "$name: crontab line not in packaging/crontab: $line"
      fi
    done < <(grep -E '^([0-9*/,-]+[[:space:]]+){5}[^[:space:]]' "$b" || true)
    rm -f "$b"
  done
  # Lines outside code blocks never show units or cron lines of their own.
  grep -n 'OnUnitActiveSec\|/usr/local/bin' "$page" && fail "$name: OnUnitActiveSec or /usr/local/bin"
done
echo "  $quoted unit texts and crontab lines in the manual pages are the shipped ones"

if [ "$status" -eq 0 ]; then echo "== system files checked"; else echo "== system files: FAILED"; fi
exit "$status"
