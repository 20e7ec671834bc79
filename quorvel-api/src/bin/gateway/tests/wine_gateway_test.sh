#!/bin/sh
# quorvel-gateway.exe under Wine, where no adapter is attached: the listing finds none, a
# command-line error shows its exact text as UTF-8 on a redirected stream, a failed start whose
# input is not a console ends without waiting for Enter, and a run whose adapter filter matches
# nothing keeps retrying until Ctrl+C (SIGINT, which Wine turns into a console control event)
# stops it, its every log line on the redirected stream whatever the log style.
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

# Input from a pipe that stays open: a wait for Enter would never end.
mkfifo hold.fifo || exit 1
exec 4<>hold.fifo
"$run" "$exe" x >hold.out.txt 2>hold.err.txt <hold.fifo &
pid=$!
tries=0
while kill -0 "$pid" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { kill -KILL "$pid"; fail "a failed start waited with no console"; }
  sleep 0.1
done
exec 4>&-
wait "$pid"
status=$?
[ "$status" -eq 1 ] || fail "the failed start exited $status, not 1"
! grep -q 'Enter' hold.out.txt || fail "a failed start asked for Enter with no console"

for style in auto always; do
  QUORVEL_LOG_STYLE=$style "$run" "$exe" a --bus 250 --address 250 \
    >run.out.txt 2>run.err.txt </dev/null &
  pid=$!
  tries=0
  until [ "$(grep -c 'Gateway connection failed: ' run.err.txt)" -ge 2 ]; do
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || { kill -KILL "$pid"; fail "$style: no second connection attempt"; }
    sleep 0.1
  done
  # The Windows process is the child of the runner's lock holder, which passes no signals on.
  pkill -INT -P "$pid" || fail "no Windows process to stop"
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "$style: the stopped run exited $status, not 0"
  tail -n 1 run.out.txt | grep -q '网关已停止。' || fail "$style: no end line"
  grep -q 'Gateway connection failed: USB error: ' run.err.txt || fail "$style: no USB failure"
  # Every attempt that failed logged its start before.
  grep -q 'INFO.*quorvel_api::gateway\] 系统定时器精度已提升至 1ms' run.err.txt ||
    fail "$style: no timer line"
  [ "$(grep -c 'Initializing USB device' run.err.txt)" -ge \
    "$(grep -c 'Gateway connection failed: ' run.err.txt)" ] || fail "$style: lines missing"
  if [ "$style" = always ]; then
    grep -q "$(printf '\033')\[" run.err.txt || fail "always: no colours"
  fi
done
echo "PASS"
