#!/usr/bin/env bash
# Runs a whole sample node from nothing, in a fresh directory that is kept afterwards:
#
#   node  2:240/5832  our node: squish.cfg, areas.bbs, vesk.cfg and kaplo.cfg from examples/,
#                     Squish echomail areas and a *.MSG netmail area filled with a few hundred
#                     messages, a DirectPoint list made by TEBRIXP from a sample point list;
#                     VESKP scans, KAPLOP packs, binkd serves the outbound.
#   hub   2:240/1     the second node on 127.0.0.1: binkd polls our node, crashmail tosses what
#                     arrived into its *.MSG netmail area.
#
# Usage: scripts/sample-node.sh [BINDIR]   (BINDIR: where VESKP, KAPLOP, TEBRIXP, msgpost and
# msgdump are; default build/bin). Ends with a short report of what each program did.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$src/build/bin}" && pwd)
binkd=$(command -v binkd || echo /usr/sbin/binkd)
crashmail=$(command -v crashmail || echo /usr/bin/crashmail)

mkdir -p "${TMPDIR:-/tmp}"
top=$(mktemp -d "${TMPDIR:-/tmp}/fido-sample.XXXXXX")
node=$top/node
hub=$top/hub
mkdir -p "$node"/{msg,log,nodelist,out,files} "$hub"/{in,out,tmp,pkt,msg/netmail,msg/bad,log}
cp "$src"/examples/{squish.cfg,areas.bbs,vesk.cfg,kaplo.cfg} "$node"/
cp "$src"/examples/POINTS24.123 "$node"/nodelist/
cd "$node"

say() { printf '\n== %s\n' "$*"; }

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

# Netmail: to the robot (answered by VESKP), to the sysop (stays here), and outgoing mail to the
# hub, its points and another node, in every flavour; one carries a file attach.
echo "The weekly statistics of the sample node." > files/stats.txt
netmail() {
  local i
  for i in $(seq 1 10); do
    printf 'From: Pat One 2:240/1.1\nTo: Robot 2:240/5832\nSubject: Ping %d\nAttr: Private\nKludge: MSGID: 2:240/1.1 %08x\n\nPing number %d from a point of the hub.\n.\n' "$i" "$((0x100 + i))" "$i"
  done
  for i in $(seq 1 5); do
    printf 'From: Bea Hub 2:240/1\nTo: Sam Sysop 2:240/5832\nSubject: News %d\nAttr: Private\n\nNews for you, number %d.\n.\n' "$i" "$i"
  done
  for i in $(seq 1 10); do
    printf 'From: Sam Sysop 2:240/5832\nTo: Bea Hub 2:240/1\nSubject: Crash mail %d\nAttr: Local Private Crash\n\nUrgent note %d.\n.\n' "$i" "$i"
    printf 'From: Sam Sysop 2:240/5832\nTo: Bea Hub 2:240/1\nSubject: Hold mail %d\nAttr: Local Private Hold\n\nNote %d, to be picked up.\n.\n' "$i" "$i"
    printf 'From: Sam Sysop 2:240/5832\nTo: Pat One 2:240/1.1\nSubject: To a point %d\nAttr: Local Private Crash\n\nThrough the boss node.\n.\n' "$i"
    printf 'From: Sam Sysop 2:240/5832\nTo: Pat Five 2:240/1.5\nSubject: Direct point %d\nAttr: Local Private\n\nStraight to the point with its own phone.\n.\n' "$i"
    printf 'From: Sam Sysop 2:240/5832\nTo: Oscar Other 2:241/7\nSubject: Normal mail %d\nAttr: Local Private\n\nThis one goes through the mail processor.\n.\n' "$i"
  done
  # Relative to the node directory, where binkd runs: an absolute name under a long TMPDIR
  # would not fit the 71 characters of a subject.
  printf 'From: Sam Sysop 2:240/5832\nTo: Bea Hub 2:240/1\nSubject: %s\nAttr: Local Private Crash File\n\n.\n' "files/stats.txt"
}
netmail | "$bin/msgpost" 1 msg/netmail 2 2> /dev/null

# ---- Point list -------------------------------------------------------------------------------
say "TEBRIXP: point list to 4D list and direct points"
(cd nodelist && "$bin/TEBRIXP" > ../log/tebrixp.out 2>&1; echo "exit $?" >> ../log/tebrixp.out) || true

# ---- Scanner and bundler ----------------------------------------------------------------------
say "VESKP: scan"
set +e
"$bin/VESKP" -ssquish.cfg -cvesk.cfg -llog/vesk.log > log/veskp.out 2>&1
veskStatus=$?
"$bin/KAPLOP" -ckaplo.cfg > log/kaplop.out 2>&1
kaploStatus=$?
set -e
{
  find out -type f | sort | while read -r f; do
    printf '%-36s %6d bytes\n' "$f" "$(stat -c %s "$f")"
  done
  if [ -d out.SQ ]; then
    printf '%-36s %6d bytes in %d packets of normal mail, for the mail processor\n' out.SQ/ \
      "$(cat out.SQ/* 2> /dev/null | wc -c)" "$(ls out.SQ | wc -l)"
  fi
} > log/outbound.txt

# ---- Delivery to the hub ----------------------------------------------------------------------
# Waits are for what can be seen (a port that answers, a program that ends), never for a fixed
# time: on a loaded machine binkd may take long to start. The deadline only ends a hung run.
hungAfter=300
answers() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
binkd_conf() {  # dir address port node-line
  cat << EOF
domain fidonet $1/out 2
address $2@fidonet
sysname "Sample $2"
sysop "Sample"
location "Sample"
nodeinfo 115200,TCP,BINKP
iport $3
inbound $1/in
inbound-nonsecure $1/in
log $1/log/binkd.log
loglevel 4
conlog 0
pid-file $1/log/binkd.pid
$4
EOF
}
mkdir -p "$node/in"
# Starts our node's binkd on a port nobody answers on and waits until it answers there; tries
# another port when it ends first (another program took the port in the meantime).
start_server() {
  local try deadline
  for try in 1 2 3 4 5; do
    portNode=$((24000 + RANDOM % 4000))
    answers "$portNode" && continue
    binkd_conf "$node" 2:240/5832 "$portNode" "node 2:240/1@fidonet - -" > "$node/binkd.conf"
    (cd "$node" && exec "$binkd" -s binkd.conf > /dev/null 2>&1) &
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
    portHub=$((portNode + 1))
    binkd_conf "$hub" 2:240/1 "$portHub" "node 2:240/5832@fidonet 127.0.0.1:$portNode -" \
      > "$hub/binkd.conf"
    (cd "$hub" && timeout "$hungAfter" "$binkd" -p -P 2:240/5832@fidonet binkd.conf \
      > /dev/null 2>&1) || true
    kill "$server" 2> /dev/null || true
    wait "$server" 2> /dev/null || true
    delivered=$(ls "$hub/in" | sort | tr '\n' ' ')
  fi
fi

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
NODE 2:240/5832.0 "" "SAMPLE"
NODE 2:240/1.1 "" ""
ROUTE "2:240/1.1" "2:240/1.1" 2:240/1.0
NETMAIL "NETMAIL" 2:240/1.0 MSG "$hub/msg/netmail"
AREA "BAD" 2:240/1.0 MSG "$hub/msg/bad"
EOF
tossed="crashmail not installed"
if [ -x "$crashmail" ]; then
  (cd "$hub" && "$crashmail" SETTINGS "$hub/crashmail.prefs" TOSS > log/crashmail.out 2>&1) || true
  tossed=$(sed -n -E 's/.*(Imported messages: +[0-9]+|Routed netmails: +[0-9]+|Bad messages: +[0-9]+).*(Routed netmails: +[0-9]+|Duplicate messages: +[0-9]+).*/\1, \2/p' \
    "$hub/log/crashmail.log" 2> /dev/null | tr -s ' ' | paste -sd ',' - || true)
fi

# ---- Report -----------------------------------------------------------------------------------
report() {
  echo "Sample node in $top"
  echo
  echo "TEBRIXP (point list):"
  grep -a -E 'Konvertiere|Erstelle|exit' log/tebrixp.out | sed 's/^/  /'
  echo "  DIRECTP.DAT: $(tr '\n' ' ' < nodelist/DIRECTP.DAT)"
  echo
  echo "VESKP (exit $veskStatus = actions taken):"
  grep -E 'msgs \(|^Forwd' log/veskp.out | sed 's/^/  /'
  echo "  twit list: $(wc -l < log/twits.csv 2> /dev/null || echo 0) lines;" \
    "LOCAL.KERNEL $("$bin/msgdump" 2 msg/local.kernel | head -1)," \
    "LOCAL.MARKET $("$bin/msgdump" 2 msg/local.market | head -1)"
  echo
  echo "KAPLOP (exit $kaploStatus):"
  grep -E 'messages packed' log/kaplop.out | sed 's/^/  /'
  echo "  outbound as KAPLOP left it:"
  sed 's/^/    /' log/outbound.txt
  echo
  echo "Hub 2:240/1:"
  echo "  binkd received: $delivered"
  echo "  crashmail tossed: $tossed"
  echo "  hub netmail area: $("$bin/msgdump" 1 "$hub/msg/netmail" 2 | head -1)"
  "$bin/msgdump" 1 "$hub/msg/netmail" 2 | awk '
    /^from / { f = substr($0, 6) } /^to / { t = substr($0, 4) } /^subject / { s = substr($0, 9) }
    /^orig / { o = $2 } /^dest / { printf "    %s %s -> %s %s: %s\n", f, o, t, $2, s }' | head -12
  echo
  echo "Logs and outputs: $node/log, $hub/log"
}
report | tee "$top/REPORT.txt"
