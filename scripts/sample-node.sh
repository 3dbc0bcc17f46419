#!/usr/bin/env bash
# Runs a whole sample node from nothing, in a fresh directory that is kept afterwards, as a
# Debian node runs it: the node's files in /var/spool/ftn beside Debian's binkd, the programs
# started by the command lines of the shipped systemd units and crontab, as the user and in the
# directory those name, and binkd serving the outbound.
#
#   node  2:240/5832@fidonet, 21:1/5832@fsxnet: squish.cfg, areas.bbs, vesk.cfg and kaplo.cfg
#         from the examples, binkd.conf as its /etc/binkd/binkd.cfg; Squish echomail areas and
#         *.MSG netmail areas of both domains, a DirectPoint list made by TEBRIXP.
#   hub   2:240/1@fidonet, 21:1/100@fsxnet, on 127.0.0.1: binkd polls our node, crashmail
#         tosses what arrived into its netmail areas.
#
# The node's file system lives under <dir>/root: every absolute path of the units, the crontab
# and binkd.conf (/var/spool/ftn, /var/log/fido, /var/log/binkd, /run/ftn, /etc/binkd,
# /usr/bin) is moved below it. Run as root with binkd's user ftn present, the programs and the
# node's binkd run as ftn, as the units say; otherwise as the calling user.
#
# Usage: scripts/sample-node.sh [BINDIR | PACKAGE_ROOT]
#   BINDIR        where VESKP, KAPLOP, TEBRIXP, msgpost and msgdump are (default build/bin); the
#                 units, crontab and examples are those of the source tree.
#   PACKAGE_ROOT  a directory the Debian package was unpacked into (dpkg -x): programs, units,
#                 crontab and examples all come from the package.
# Ends with a report, and with status 1 when any message did not reach the hub's netmail areas,
# a command line failed, or the outbound still holds mail after binkd's session.
set -eEuo pipefail
trap 'echo "sample-node.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
src=$(cd "$(dirname "$0")/.." && pwd)
arg=$(cd "${1:-$src/build/bin}" && pwd)
if [ -x "$arg/usr/bin/VESKP" ]; then
  bin=$arg/usr/bin
  units=$arg/usr/lib/systemd/system
  examples=$arg/usr/share/doc/fidosuite/examples
  crontab=$examples/crontab
else
  bin=$arg
  units=$src/packaging
  examples=$src/examples
  crontab=$src/packaging/crontab
fi
binkd=$(command -v binkd || echo /usr/sbin/binkd)
crashmail=$(command -v crashmail || echo /usr/bin/crashmail)

mkdir -p "${TMPDIR:-/tmp}"
top=$(mktemp -d "${TMPDIR:-/tmp}/fido-sample.XXXXXX")
chmod 755 "$top"
R=$top/root
node=$R/var/spool/ftn
hub=$top/hub
mkdir -p "$node"/{inb,outb,msg,nodelist,files} "$R"/var/log/{fido,binkd} "$R"/run/ftn "$R"/etc/binkd
mkdir -p "$hub"/{in,out,tmp,pkt,msg/netmail,msg/fsxnet,msg/bad,log}
failures=()
fail() { failures+=("$*"); }
say() { printf '\n== %s\n' "$*"; }

# The absolute paths of the shipped files, moved below the scratch root.
relocate() {
  sed -e "s|/var/spool/ftn|$R/var/spool/ftn|g" -e "s|/var/log/fido|$R/var/log/fido|g" \
    -e "s|/var/log/binkd|$R/var/log/binkd|g" -e "s|/run/ftn|$R/run/ftn|g" \
    -e "s|/etc/binkd|$R/etc/binkd|g" -e "s|/usr/bin/|$bin/|g"
}

# The node's setup, as the README gives it for a Debian node.
cp "$examples"/{squish.cfg,areas.bbs,vesk.cfg,kaplo.cfg} "$node"/
cp "$examples"/POINTS24.123 "$node"/nodelist/
relocate < "$examples"/binkd.conf > "$R"/etc/binkd/binkd.cfg
cd "$node"

# Programs run as binkd's user when this script runs as root and ftn exists and can reach the
# scratch directory; the node's files then belong to ftn, as on a real node.
runAs=""
if [ "$(id -u)" -eq 0 ] && getent passwd ftn > /dev/null &&
  setpriv --reuid=ftn --regid=ftn --init-groups test -x "$top" 2> /dev/null; then
  runAs=ftn
fi
as_node_user() {  # command...
  if [ -n "$runAs" ]; then
    setpriv --reuid="$runAs" --regid="$runAs" --init-groups -- "$@"
  else
    "$@"
  fi
}

# ---- Messages ---------------------------------------------------------------------------------
# Echomail: 100 messages in each of three Squish areas, with MSGID, tear line, origin, SEEN-BY
# and PATH as a tosser leaves them. Some are kernel news, spam, offers, a troll's, or to the sysop.
echomail() {  # tag count seed
  awk -v tag="$1" -v n="$2" -v seed="$3" 'BEGIN {
    split("Anna Berg|Bert Claes|Carla Dorn|Dieter Ems|Eva Falk|Troll Meister", from, "|")
    split("Linux kernel 6.12 released|Re: Linux kernel 6.12 released|MAKE MONEY FAST!!!|For sale: old modem|Re: What editor do you use?|Hello everybody|Kernel panic after update|Meeting next week", subj, "|")
    srand(seed)
    for (i = 1; i <= n; i++) {
      f = from[1 + int(rand() * 6)]; s = subj[1 + int(rand() * 8)]
      if (tag == "FIDO.MARKET" && i % 3 == 0) s = "For sale: " i " floppy disks"
      to = (i % 17 == 0) ? "Sam Sysop" : "All"
      printf "From: %s 2:240/%d\nTo: %s\nSubject: %s\nAttr: 0x0000\n", f, 100 + i % 7, to, s
      printf "Date: 2026-12-%02d %02d:%02d:00\n", 1 + i % 15, 8 + i % 12, i % 60
      printf "Kludge: MSGID: 2:240/%d %08x\nKludge: PID: SampleEdit 1.0\n\n", 100 + i % 7, seed * 1000 + i
      printf "Hello %s,\n\nthis is message %d of %s.\nIt says something about %s.\n\n", to, i, tag, s
      printf "--- SampleEdit 1.0\n * Origin: A sample point of view (2:240/%d)\n", 100 + i % 7
      printf "SEEN-BY: 240/1 5832\n\001PATH: 240/1\n.\n"
    }
  }'
}
echomail FIDO.LINUX 100 1 | "$bin/msgpost" $((2 + 128)) msg/fido.linux 2> /dev/null
echomail FIDO.CHAT 100 2 | "$bin/msgpost" $((2 + 128)) msg/fido.chat 2> /dev/null
echomail FIDO.MARKET 100 3 | "$bin/msgpost" $((2 + 128)) msg/fido.market 2> /dev/null
for a in local.kernel local.market; do "$bin/msgpost" $((2 + 128)) msg/$a < /dev/null 2> /dev/null; done
mkdir -p msg/received msg/sent

# ---- The shipped units ------------------------------------------------------------------------
# Each ExecStart= line of the unit's [Service] section, in order, in its WorkingDirectory, with
# its UMask, as its User; a status other than 0 and the SuccessExitStatus= codes is a failure.
# systemd passes "$$" on as "$"; the lines hold no other variables.
unit_value() {  # file key
  sed -n "/^\[Service\]/,/^\[/s/^$2=//p" "$1"
}
run_unit() {  # unit name
  local file=$units/$1 dir mask ok line status
  dir=$(unit_value "$file" WorkingDirectory | relocate)
  mask=$(unit_value "$file" UMask)
  ok=" 0 $(unit_value "$file" SuccessExitStatus) "
  [ "$(unit_value "$file" User)" = ftn ] || fail "$1: User= is not ftn, binkd's user"
  while IFS= read -r line; do
    status=0
    (cd "$dir" && umask "${mask:-0022}" && eval "as_node_user $line") \
      >> "$node/log/units.out" 2>&1 || status=$?
    echo "$1: $line: exit $status" >> "$node/log/units.out"
    [[ $ok == *" $status "* ]] || fail "$1: ExecStart=$line ended with $status"
  done < <(unit_value "$file" ExecStart | relocate | sed 's/\$\$/$/g')
}
say "unit fidosuite-pointlist.service (the point list has arrived)"
# The netmail areas exist before KAPLOP's first run, as the tosser makes them.
"$bin/msgpost" 1 msg/netmail < /dev/null 2> /dev/null
"$bin/msgpost" 2 msg/fsxnet < /dev/null 2> /dev/null
mkdir -p log
: > log/units.out
[ -z "$runAs" ] || chown -R "$runAs:$runAs" "$R"/var "$R"/run
run_unit fidosuite-pointlist.service

# Netmail: to the robot (answered by VESKP), to the sysop (stays here), and outgoing mail to the
# hub and its point in every flavour, a file attach and a file request; fsxnet mail to the
# hub's fsxnet address. Each outgoing subject says what it is; the hub's areas are checked for
# every one of them.
echo "The weekly statistics of the sample node." > files/stats.txt
out() {  # to-name to-address subject attributes [kludge]
  printf 'From: Sam Sysop %s\nTo: %s %s\nSubject: %s\nAttr: Local Private %s\n' \
    "$([[ $2 == 21:* ]] && echo 21:1/5832 || echo 2:240/5832)" "$1" "$2" "$3" "$4"
  [ -z "${5:-}" ] || printf 'Kludge: %s\n' "$5"
  printf '\n%s, from the sample node.\n.\n' "$3"
}
netmail() {
  local i
  for i in $(seq 1 10); do
    printf 'From: Bea Hub 2:240/1\nTo: Robot 2:240/5832\nSubject: Ping %d\nAttr: Private\nKludge: MSGID: 2:240/1 %08x\n\nPing number %d from the hub.\n.\n' "$i" "$((0x100 + i))" "$i"
  done
  for i in $(seq 1 5); do
    printf 'From: Bea Hub 2:240/1\nTo: Sam Sysop 2:240/5832\nSubject: News %d\nAttr: Private\n\nNews for you, number %d.\n.\n' "$i" "$i"
  done
  for i in $(seq 1 5); do
    out "Bea Hub" 2:240/1 "Crash mail $i" Crash
    out "Bea Hub" 2:240/1 "Hold mail $i" Hold
    out "Bea Hub" 2:240/1 "Normal mail $i" ""
    out "Bea Hub" 2:240/1 "Direct mail $i" "" "FLAGS DIR"
    out "Pat One" 2:240/1.1 "To a point $i" Crash
  done
  # Relative to the node directory, where binkd runs: an absolute name under a long TMPDIR
  # would not fit the 71 characters of a subject.
  out "Bea Hub" 2:240/1 "files/stats.txt" "Crash File"
  out "Bea Hub" 2:240/1 "FILES" "Request"
}
netmail | "$bin/msgpost" 1 msg/netmail 2 2> /dev/null
for i in 1 2 3; do
  out "Hub Sysop" 21:1/100 "fsxnet crash $i" Crash
  out "Hub Sysop" 21:1/100 "fsxnet normal $i" ""
  out "Hub Sysop" 21:1/100 "fsxnet hold $i" Hold
done | "$bin/msgpost" 2 msg/fsxnet 2> /dev/null
mkdir -p log
[ -z "$runAs" ] || chown -R "$runAs:$runAs" "$R"/var "$R"/run

# ---- What the sysop sees first ----------------------------------------------------------------
say "KAPLOP --check and --dry-run"
as_node_user "$bin/KAPLOP" -ckaplo.cfg --check > log/kaplop-check.out 2>&1 ||
  fail "KAPLOP --check: status $?"
grep -q "^Normal mail: *into the node's .out packet" log/kaplop-check.out ||
  fail "KAPLOP --check does not say that normal mail goes into the outbound"
as_node_user "$bin/KAPLOP" -ckaplo.cfg --dry-run > log/kaplop-dry.out 2>&1 || true
grep -q "normal, packet outb/00f00001.out" log/kaplop-dry.out ||
  fail "KAPLOP --dry-run does not name outb/00f00001.out for normal mail"
grep -q "fsxnet.015/00010064.cut" log/kaplop-dry.out ||
  fail "KAPLOP --dry-run does not name fsxnet.015/00010064.cut for fsxnet crash mail"

say "unit fidosuite-mail.service"
run_unit fidosuite-mail.service

# ---- The shipped crontab ----------------------------------------------------------------------
# Checked by cron's own parser, then every command line run as cron runs it: /bin/sh -c with the
# crontab's variables and the user's HOME, nothing else in the environment.
say "crontab"
crontab -n "$crontab" > log/crontab-check.out 2>&1 || fail "crontab -n: $(cat log/crontab-check.out)"
for i in 1 2; do
  out "Bea Hub" 2:240/1 "Normal mail by cron $i" ""
done | "$bin/msgpost" 1 msg/netmail 2 2> /dev/null
[ -z "$runAs" ] || chown -R "$runAs:$runAs" msg
cronEnv=(HOME="$node" LOGNAME="${runAs:-$(id -un)}")
while IFS= read -r line; do
  case "$line" in
    '' | '#'*) ;;
    [A-Z]*=*)
      if [[ $line == PATH=* ]]; then line="PATH=$bin:${line#PATH=}"; fi
      cronEnv+=("$line")
      ;;
    *)
      command=$(printf '%s\n' "$line" | cut -d' ' -f6- | relocate)
      status=0
      (cd "$node" && as_node_user env -i "${cronEnv[@]}" /bin/sh -c "$command") \
        > log/cron.out 2>&1 || status=$?
      # With -q every program is silent unless something went wrong: cron mails any output.
      if [ -s log/cron.out ]; then fail "crontab line printed (cron would mail it): $(head -c 300 log/cron.out)"; fi
      echo "cron: $command: exit $status" >> log/units.out
      ;;
  esac
done < "$crontab"

{
  { find outb fsxnet.015 -type f 2> /dev/null || true; } | sort | while read -r f; do
    printf '%-36s %6d bytes\n' "$f" "$(stat -c %s "$f")"
  done
} > log/outbound.txt
[ ! -d outb.SQ ] || fail "normal mail went to the staging directory outb.SQ"

# ---- Delivery to the hub ----------------------------------------------------------------------
# Waits are for what can be seen (a port that answers, a program that ends), never for a fixed
# time: on a loaded machine binkd may take long to start. The deadline only ends a hung run.
hungAfter=300
answers() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
# Starts our node's binkd, with the node's configuration and a port nobody answers on, as the
# node's user, and waits until it answers there; tries another port when it ends first.
start_server() {
  local try deadline
  for try in 1 2 3 4 5; do
    portNode=$((24000 + RANDOM % 4000))
    answers "$portNode" && continue
    { cat "$R"/etc/binkd/binkd.cfg; printf 'iport %d\nbindaddr 127.0.0.1\n' "$portNode"; } \
      > "$R"/etc/binkd/binkd-test.cfg
    if [ -n "$runAs" ]; then
      (cd "$node" && exec setpriv --reuid="$runAs" --regid="$runAs" --init-groups -- \
        "$binkd" -s "$R"/etc/binkd/binkd-test.cfg > /dev/null 2>&1) &
    else
      (cd "$node" && exec "$binkd" -s "$R"/etc/binkd/binkd-test.cfg > /dev/null 2>&1) &
    fi
    server=$!
    deadline=$((SECONDS + hungAfter))
    until answers "$portNode"; do
      kill -0 "$server" 2> /dev/null || break
      if [ "$SECONDS" -ge "$deadline" ]; then kill "$server"; break; fi
      sleep 0.05
    done
    kill -0 "$server" 2> /dev/null && answers "$portNode" && return 0
    wait "$server" 2> /dev/null || true
  done
  echo "binkd does not start" >&2
  return 1
}
delivered="binkd not installed"
if [ -x "$binkd" ]; then
  delivered="binkd does not start"
  if start_server; then
    cat > "$hub/binkd.conf" << EOF
domain fidonet $hub/out 2
domain fsxnet $hub/fsxnet 32767
address 2:240/1@fidonet 21:1/100@fsxnet
sysname "Sample hub"
sysop "Bea Hub"
location "Sample"
nodeinfo 115200,TCP,BINKP
iport $((portNode + 1))
bindaddr 127.0.0.1
inbound $hub/in
inbound-nonsecure $hub/in
log $hub/log/binkd.log
loglevel 4
conlog 0
pid-file $hub/log/binkd.pid
node 2:240/5832@fidonet 127.0.0.1:$portNode SAMPLE
node 21:1/5832@fsxnet 127.0.0.1:$portNode -
EOF
    (cd "$hub" && timeout "$hungAfter" "$binkd" -p -P 2:240/5832@fidonet binkd.conf \
      > /dev/null 2>&1) || true
    kill "$server" 2> /dev/null || true
    wait "$server" 2> /dev/null || true
    delivered=$(ls "$hub/in" | sort | tr '\n' ' ')
  fi
else
  fail "binkd is not installed"
fi
left=$({ find outb fsxnet.015 -type f \( -name '*.?ut' -o -name '*.?lo' -o -name '*.req' \) 2> /dev/null || true; } | sort | tr '\n' ' ')
[ -z "$left" ] || fail "still in the outbound after binkd's session: $left"
ls "$hub/in" | grep -q '^stats.txt$' || fail "the file attach stats.txt did not arrive"
ls "$hub/in" | grep -q '\.req$' || fail "the file request did not arrive"

cat > "$hub/crashmail.prefs" << EOF
SYSOP "Bea Hub"
LOGFILE "$hub/log/crashmail.log"
LOGLEVEL 5
DUPEFILE "$hub/dupes" 200
DUPEMODE BAD
DEFAULTZONE 2
INBOUND "$hub/in"
OUTBOUND "$hub/out"
TEMPDIR "$hub/tmp"
CREATEPKTDIR "$hub/tmp"
PACKETDIR "$hub/pkt"
STATSFILE "$hub/stats"
AKA 2:240/1.0
DOMAIN "FidoNet"
AKA 21:1/100.0
DOMAIN "fsxnet"
NODE 2:240/5832.0 "" "SAMPLE"
NODE 21:1/5832.0 "" ""
NODE 2:240/1.1 "" ""
ROUTE "2:240/1.1" "2:240/1.1" 2:240/1.0
NETMAIL "NETMAIL" 2:240/1.0 MSG "$hub/msg/netmail"
NETMAIL "FSXNET" 21:1/100.0 MSG "$hub/msg/fsxnet"
AREA "BAD" 2:240/1.0 MSG "$hub/msg/bad"
EOF
tossed="crashmail not installed"
if [ -x "$crashmail" ]; then
  (cd "$hub" && "$crashmail" SETTINGS "$hub/crashmail.prefs" TOSS > log/crashmail.out 2>&1) || true
  tossed=$(sed -n -E 's/.*(Imported messages: +[0-9]+|Routed netmails: +[0-9]+|Bad messages: +[0-9]+).*(Routed netmails: +[0-9]+|Duplicate messages: +[0-9]+).*/\1, \2/p' \
    "$hub/log/crashmail.log" 2> /dev/null | tr -s ' ' | paste -sd ',' - || true)
else
  fail "crashmail is not installed"
fi

# Every message the node sent, by subject, in the hub's netmail areas (mail to the hub's point
# is routed on by crashmail, into its outbound).
subjects() { "$bin/msgdump" 1 "$1" 2 2> /dev/null | sed -n 's/^subject "\(.*\)"$/\1/p'; }
arrived=$({ subjects "$hub/msg/netmail"; subjects "$hub/msg/fsxnet"; } | sort)
expected=$(
  {
    for i in 1 2 3 4 5; do printf '%s\n' "Crash mail $i" "Hold mail $i" "Normal mail $i" "Direct mail $i"; done
    for i in 1 2 3; do printf '%s\n' "fsxnet crash $i" "fsxnet normal $i" "fsxnet hold $i"; done
    printf '%s\n' "Normal mail by cron 1" "Normal mail by cron 2" stats.txt FILES
  } | sort
)
missing=$(comm -23 <(echo "$expected") <(echo "$arrived") | paste -sd ';' -)
[ -z "$missing" ] || fail "not tossed by the hub: $missing"
replies=$(echo "$arrived" | grep -c '^Your message reached the robot' || true)
[ "$replies" -eq 10 ] || fail "VESKP's replies tossed by the hub: $replies of 10"
routed=$(grep -a -o 'Routed netmails: *[0-9]*' "$hub/log/crashmail.log" 2> /dev/null | grep -o '[0-9]*$' | head -1)
[ "${routed:-0}" -eq 5 ] || fail "mail to the hub's point routed by crashmail: ${routed:-0} of 5"
bad=$(grep -a -o 'Bad messages: *[0-9]*' "$hub/log/crashmail.log" 2> /dev/null | grep -o '[0-9]*$' | head -1)
[ "${bad:-0}" -eq 0 ] || fail "crashmail found $bad bad messages"

# ---- Report -----------------------------------------------------------------------------------
report() {
  echo "Sample node in $top (node directory $node, programs as ${runAs:-$(id -un)})"
  echo
  echo "TEBRIXP (point list): DIRECTP.DAT: $(tr '\n' ' ' < nodelist/DIRECTP.DAT 2> /dev/null)"
  echo
  echo "Units and crontab lines run:"
  grep ': exit ' log/units.out | sed "s|$R||g; s|$bin/||g; s/^/  /"
  echo
  echo "VESKP log: $(grep -c '' "$R"/var/log/fido/vesk.log 2> /dev/null || echo 0) lines;" \
    "LOCAL.KERNEL $("$bin/msgdump" 2 msg/local.kernel | sed -n 1p)"
  echo "KAPLOP log:"
  grep -a -E 'Packed=' "$R"/var/log/fido/kaplo.log | sed 's/^/  /'
  echo "  outbound as KAPLOP left it:"
  sed 's/^/    /' log/outbound.txt
  echo
  echo "Hub 2:240/1, 21:1/100:"
  echo "  binkd received: $delivered"
  echo "  crashmail tossed: $tossed"
  echo "  netmail areas: fidonet $(subjects "$hub/msg/netmail" | wc -l), fsxnet $(subjects "$hub/msg/fsxnet" | wc -l) messages"
  echo
  echo "Logs and outputs: $node/log, $R/var/log, $hub/log"
  echo
  if [ ${#failures[@]} -eq 0 ]; then
    echo "Every message reached the hub."
  else
    printf 'FAILED: %s\n' "${failures[@]}"
  fi
}
report | tee "$top/REPORT.txt"
[ ${#failures[@]} -eq 0 ]
