#!/bin/sh
# quorvel-gateway.exe under Wine, where no adapter is attached: the listing finds none, a
# command-line error shows its exact text as UTF-8 on a redirected stream, and a run whose
# adapter filter matches nothing keeps retrying until Ctrl+C (SIGINT, which Wine turns into a
# console control event) stops it.
# Usage: wine_gateway_test.sh WINE_RUN GATEWAY_EXE WORK_DIR
set -u
run=$1
exe=$2
work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
fail() { echo "FAIL: $*"; for f in *.txt; do echo "--- $f"; cat "$f"; done; exit 1; }

"$run" "$exe" --list-devices >list.out.txt 2>list.err.txt </dev/null
status=$?
[ "$status" -eq 2 ] || fail "--list-devices exited $status, not 2"
[ ! -s list.out.txt ] || fail "--list-devices printed adapters"

"$run" "$exe" x >role.out.txt 2>role.err.txt </dev/null
status=$?
[ "$status" -eq 1 ] || fail "a bad role exited $status, not 1"
printf '%s\n' "启动失败: invalid role 'x'; expected a/initiator or b/responder" >role.want.txt
cmp -s role.err.txt role.want.txt || fail "the error's bytes differ"

"$run" "$exe" a --bus 250 --address 250 >run.out.txt 2>run.err.txt </dev/null &
pid=$!
tries=0
until [ "$(grep -c 'Gateway connection failed: ' run.err.txt)" -ge 2 ]; do
  tries=$((tries + 1))
  [ "$tries" -le 600 ] || { kill -KILL "$pid"; fail "no second connection attempt"; }
  sleep 0.1
done
# The Windows process is the child of the runner's lock holder, which passes no signals on.
pkill -INT -P "$pid" || fail "no Windows process to stop"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "the stopped run exited $status, not 0"
tail -n 1 run.out.txt | grep -q '网关已停止。' || fail "no end line"
grep -q 'Gateway connection failed: USB error: ' run.err.txt || fail "no USB failure logged"
echo "PASS"
