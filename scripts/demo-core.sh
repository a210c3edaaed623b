#!/usr/bin/env bash
# The demo on binaries already built (scripts/demo.sh sets up and builds first): in a
# throw-away folder, a test CA and certificates, the fake Kroll pharmacy and the fake
# model server, the service in direct mode against both; then each sample fax is dropped
# into the entry folder and what Kroll received for it is printed.
#   bash scripts/demo-core.sh [--build DIR] [--work DIR] [--keep]
#     --build DIR  the build tree holding orvanta and tests/ (default: build)
#     --work DIR   the folder to work in, left in place (default: a new temporary folder,
#                  removed at the end)
#     --keep       leave the service and the fakes running at the end
# Ctrl+C (or SIGTERM) at any point stops everything this script started.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build
WORK=
KEEP=0
usage() { echo "usage: bash scripts/demo-core.sh [--build DIR] [--work DIR] [--keep]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --build) [ $# -ge 2 ] || usage; BUILD=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || usage; WORK=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) usage ;;
  esac
done

[ -d "$BUILD" ] || { echo "demo: no build tree at $BUILD; bash scripts/demo.sh builds one" >&2; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
SERVICE=$BUILD/orvanta
MODEL=$BUILD/tests/brisq-rx-llm
KROLL=$BUILD/tests/fake-kroll-pharmacy
for program in "$SERVICE" "$MODEL" "$KROLL"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; bash scripts/demo.sh builds it" >&2
    exit 1
  fi
done
for tool in openssl python3 setsid; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run bash scripts/setup.sh" >&2; exit 1; }
done
FIXTURES=$ROOT/tests/fixtures
ANSWER=$FIXTURES/demo/answer.json
CATALOGUE=$FIXTURES/demo/catalogue.json
# Source file, then its name in the entry folder.
SAMPLES=("$FIXTURES/imaging/text2.pdf" prescription.pdf "$FIXTURES/imaging/fax_g4.tif" fax.tif)
START_TIMEOUT=30   # seconds for each program to be ready
DOCUMENT_TIMEOUT=60

# Certificates, keys, the database and the to-do lines are for this user only.
umask 077
OWN_WORK=0
if [ -z "$WORK" ]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvanta-demo.XXXXXX")
  OWN_WORK=1
fi
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
TODOS=$WORK/kroll-todos.jsonl

# ---- Everything started runs in a session of its own, so that a Ctrl+C in the terminal
# reaches only this script, which then stops each process group and waits for it.
STARTED=()
KEPT=0
FAILED=0

start() {  # name, then the command; in the work folder, output to <name>.out
  local name=$1
  shift
  (cd "$WORK" && exec setsid "$@" </dev/null >"$WORK/$name.out" 2>&1) &
  STARTED+=("$!")
}

alive() { kill -0 -- "-$1" 2>/dev/null || kill -0 "$1" 2>/dev/null; }

stop_all() {
  local pid deadline
  [ ${#STARTED[@]} -gt 0 ] || return 0
  echo "Stopping the service and the fakes..."
  # The service stops its worker within 30 s of SIGTERM.
  for pid in "${STARTED[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  deadline=$((SECONDS + 40))
  for pid in "${STARTED[@]}"; do
    while alive "$pid" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  STARTED=()
}

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  [ "$KEPT" = 1 ] && exit "$status"
  stop_all
  if [ "$status" -ne 0 ] && [ "$status" -ne 130 ]; then
    echo "The demo failed; the service log and every program's output are in $WORK" >&2
    echo "Everything the demo started has stopped."
  elif [ "$OWN_WORK" = 1 ]; then
    rm -rf "$WORK"
    echo "Everything the demo started has stopped, and its folder $WORK was removed."
  else
    echo "Everything the demo started has stopped."
  fi
  exit "$status"
}
interrupted() {
  echo
  echo "Interrupted."
  exit 130
}
trap finish EXIT
trap interrupted INT TERM HUP

fail() {
  echo "demo: $*" >&2
  exit 1
}

# Waits until file $2 holds a line matching $3 and prints that line; gives up when
# process $1 ends or START_TIMEOUT passes.
wait_for_line() {
  local pid=$1 file=$2 pattern=$3 deadline=$((SECONDS + START_TIMEOUT)) line
  while [ $SECONDS -lt $deadline ]; do
    if line=$(grep -m1 -e "$pattern" "$file" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    alive "$pid" || return 1
    sleep 0.1
  done
  return 1
}

quietly() {  # runs a command, showing its output only when it fails
  "$@" >>"$WORK/setup.out" 2>&1 || fail "$1 failed: $(cat "$WORK/setup.out")"
}

# ---- A test CA, a server certificate for 127.0.0.1 and a client certificate whose key
# is locked with a pass phrase, as a pharmacy's Kroll link has.
CERTS=$WORK/certs
mkdir -p "$CERTS" "$WORK/entry" "$WORK/staging"
export DEMO_KEY_PASS
DEMO_KEY_PASS=$(openssl rand -hex 16)
EC_KEY=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
quietly openssl req -x509 "${EC_KEY[@]}" -nodes -keyout "$CERTS/root.key" -out "$CERTS/root.pem" \
  -days 2 -subj "/CN=Orvanta Demo Root" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign
sign() {  # name, common name, then the key option (-nodes or a -passout)
  local name=$1 cn=$2
  shift 2
  quietly openssl req -new "${EC_KEY[@]}" "$@" -keyout "$CERTS/$name.key" -out "$CERTS/$name.csr" \
    -subj "/CN=$cn"
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n' \
    >"$CERTS/$name.ext"
  quietly openssl x509 -req -in "$CERTS/$name.csr" -CA "$CERTS/root.pem" -CAkey "$CERTS/root.key" \
    -CAcreateserial -days 2 -extfile "$CERTS/$name.ext" -out "$CERTS/$name.pem"
}
sign server 127.0.0.1 -nodes
sign client "Orvanta Demo Client" -passout env:DEMO_KEY_PASS

# ---- The fakes, each on a free loopback port.
start kroll "$KROLL" --cert "$CERTS/server.pem" --key "$CERTS/server.key" \
  --client-ca "$CERTS/root.pem" --catalogue "$CATALOGUE" --todos "$TODOS"
KROLL_PID=$!
start model "$MODEL" --host 127.0.0.1 --port 0 --answer-file "$ANSWER"
MODEL_PID=$!
line=$(wait_for_line "$KROLL_PID" "$WORK/kroll.out" "listening on 127.0.0.1:") ||
  fail "the fake Kroll pharmacy did not start: $(cat "$WORK/kroll.out")"
KROLL_PORT=${line##*:}
line=$(wait_for_line "$MODEL_PID" "$WORK/model.out" "listening at http://") ||
  fail "the fake model server did not start: $(cat "$WORK/model.out")"
MODEL_URL=${line##* }
VIEWER_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# ---- The service: direct mode to the fake Kroll, recognition at the fake model server,
# everything it writes inside the work folder.
cat >"$WORK/orvanta.ini" <<EOF
; Written by scripts/demo-core.sh for one demo run.
[sqlite]
database=$WORK/data/orvanta.db

[log]
path=$WORK/service.log

[viewer_web]
port=$VIEWER_PORT

[inference]
url=$MODEL_URL

[image_source]
entry=$WORK/entry
processing=$WORK/processing
finished=$WORK/finished

[kroll]
uplink_mode=direct
host=127.0.0.1
port=$KROLL_PORT
pemfile=$CERTS/root.pem
publiccert=$CERTS/client.pem
privatekey=$CERTS/client.key
password=$DEMO_KEY_PASS
timeout_ms=5000

[reconcile]
enabled=No

[control_plane]
enabled=No
EOF
# The service empties its temporary folder as it starts: its own, in the work folder, keeps
# it apart from any other service or demo this user runs.
start service env ProgramData="$WORK" TMPDIR="$WORK" ORVANTA_DB_KEY="$(openssl rand -hex 32)" \
  ORVANTA_ENC_KEY="$(openssl rand -hex 32)" "$SERVICE"
SERVICE_PID=$!
wait_for_line "$SERVICE_PID" "$WORK/service.log" "File monitor thread started" >/dev/null ||
  fail "the service did not start: $(tail -n 20 "$WORK/service.out")"

cat <<EOF
Orvanta demo: the service against a fake Kroll pharmacy and a fake model server, on this
machine only.
  working folder       $WORK
  fake Kroll pharmacy  127.0.0.1:$KROLL_PORT over TLS (test CA in certs/), catalogue
                       tests/fixtures/demo/catalogue.json
  fake model server    $MODEL_URL, answers every page with tests/fixtures/demo/answer.json
  service              orvanta.ini and service.log in the working folder, direct uplink

EOF

# ---- The sample faxes, one after the other, so that each one's to-dos are its own.
microseconds() { echo "${EPOCHREALTIME/[.,]/}"; }
line_count() { if [ -f "$TODOS" ]; then wc -l <"$TODOS"; else echo 0; fi; }

report() {  # name, seconds taken, the first to-do line of this document
  python3 - "$TODOS" "$3" "$1" "$2" <<'PY'
import json, sys

path, first, name, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
with open(path, encoding="utf-8") as lines:
    todos = [json.loads(line) for line in list(lines)[first:] if line.strip()]

def record(part):
    return f"{part['name']} (Kroll id {part['id']})" if part["id"] else f"{part['name']} (not matched)"

print(f"{name}: {len(todos)} Kroll to-do(s) in {seconds} s")
if not todos:
    sys.exit(1)
for label, key in (("patient", "patient"), ("prescriber", "prescriber")):
    seen = dict.fromkeys(record(todo[key]) for todo in todos)
    print(f"  {label:<13}{'; '.join(seen)}")
for todo in todos:
    drug = todo["drug"]
    described = " ".join(part for part in (drug["name"], drug["strength"]) if part)
    if drug["generic_name"]:
        described += f" ({drug['generic_name']})"
    if drug["din"]:
        described += f", DIN {drug['din']}"
    described += f", Kroll id {drug['id']}" if drug["id"] else ", not matched"
    print(f"  to-do {todo['todo_id']:<7}{described}: qty {todo['quantity']:g}, {todo['sig']}")
images = dict.fromkeys(
    f"{image['id']} ({image['pages']} page(s), {image['bytes']} bytes)" if image else "none"
    for image in (todo["script_image"] for todo in todos))
print(f"  {'script image':<13}{'; '.join(images)} attached")
PY
}

BEGAN=$SECONDS
TOTAL=0
for ((index = 0; index < ${#SAMPLES[@]}; index += 2)); do
  source=${SAMPLES[index]}
  name=${SAMPLES[index + 1]}
  first=$(line_count)
  echo "Dropping $name into the entry folder..."
  began=$(microseconds)
  # Written beside the entry folder and renamed in, so the service never sees half a file.
  cp "$source" "$WORK/staging/$name"
  mv "$WORK/staging/$name" "$WORK/entry/$name"
  # A file reaches the finished folder once its document is done, to-dos and all.
  deadline=$((SECONDS + DOCUMENT_TIMEOUT))
  until [ -e "$WORK/finished/$name" ]; do
    alive "$SERVICE_PID" || fail "the service ended: $(tail -n 20 "$WORK/service.out")"
    [ $SECONDS -lt $deadline ] ||
      fail "$name was not done within $DOCUMENT_TIMEOUT s; see $WORK/service.log"
    sleep 0.1
  done
  tenths=$((($(microseconds) - began) / 100000))
  report "$name" "$((tenths / 10)).$((tenths % 10))" "$first" || FAILED=1
  TOTAL=$(($(line_count) - first + TOTAL))
  echo
done
echo "$TOTAL to-do(s) created for $((${#SAMPLES[@]} / 2)) documents in $((SECONDS - BEGAN)) s;" \
  "every line Kroll received is in kroll-todos.jsonl."
[ "$FAILED" = 0 ] || fail "a document made no Kroll to-do; see $WORK/service.log"

if [ "$KEEP" = 1 ]; then
  # Stops the process groups, but only while they still run in this folder (their ids may
  # have gone to others since), and waits for them before removing it.
  GROUP_LIST=$(IFS=,; echo "${STARTED[*]}")
  REMOVE=":"
  [ "$OWN_WORK" = 1 ] && REMOVE="rm -rf '$WORK'"
  cat >"$WORK/stop.sh" <<EOF
#!/usr/bin/env bash
# Stops what the Orvanta demo left running in $WORK.
for pid in ${STARTED[*]}; do
  [ "\$(readlink /proc/\$pid/cwd 2>/dev/null)" = '$WORK' ] && kill -TERM -- -\$pid
done
for _ in \$(seq 400); do
  pgrep -g '$GROUP_LIST' >/dev/null || break
  sleep 0.1
done
$REMOVE
EOF
  KEPT=1
  cat <<EOF

The service and the fakes keep running. Drop more files (PDF, TIFF, JPEG, PNG, BMP) into
  $WORK/entry
each is answered with the same sample recognition; the to-dos Kroll creates are appended
to $TODOS
and the service log is $WORK/service.log.
To stop them all:  bash $WORK/stop.sh
EOF
fi
