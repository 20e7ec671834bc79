#!/bin/sh
# quorvel-service.exe against Wine's own service manager: refused installs (an unsafe program
# folder, no libusb-1.0.dll, a link as data folder, a log_dir others can change), install over a
# data folder someone else made, a refused second install, status, a start and a stop through
# sc, refused starts, removal, and `run` from a console.
# Arguments: the program, the build's wine-run script, the build's WINEPREFIX.
set -u
exe=$1
wine=$2
prefix=$3
data="$prefix/drive_c/ProgramData/Quorvel"
config_text='C:\ProgramData\Quorvel\config.json'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The commands take Wine's own ProgramData, whatever the environment says.
unset ProgramData

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the program (or sc with "sc" first); output without carriage returns in $work/out and
# $work/err, exit status in $rc.
svc() {
  if [ "$1" = sc ]; then
    "$wine" "$@" >"$work/out.raw" 2>"$work/err.raw"
  else
    "$wine" "$exe" "$@" >"$work/out.raw" 2>"$work/err.raw"
  fi
  rc=$?
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
}

expect_rc() {
  [ "$rc" = "$1" ] || fail "$2: exit status $rc, expected $1 (stderr: $(cat "$work/err"))"
}

expect_out() {
  if [ -n "$1" ]; then printf '%s\n' "$1"; fi >"$work/expected"
  cmp -s "$work/expected" "$work/out" || fail "$2: printed '$(cat "$work/out")', expected '$1'"
}

expect_err() {
  printf '%s\n' "$1" >"$work/expected"
  cmp -s "$work/expected" "$work/err" || fail "$2: stderr '$(cat "$work/err")', expected '$1'"
}

state_is() {
  printf '服务: Quorvel Gateway Service\n状态: %s\n' "$1"
}

# Waits up to 30 s for `status` to print $1.
wait_for_status() {
  printf '%s\n' "$1" >"$work/wanted"
  i=0
  while [ $i -lt 150 ]; do
    svc status
    cmp -s "$work/wanted" "$work/out" && return 0
    sleep 0.2
    i=$((i + 1))
  done
  fail "status never printed '$1' (last: $(cat "$work/out"))"
  return 1
}

wait_for_state() {
  wait_for_status "$(state_is "$1")"
}

# Wine hands its services ProgramData=C:\users\Public, where Windows gives them C:\ProgramData
# as it gives every user: the service's data folder here is not the one install writes.
service_data="$prefix/drive_c/users/Public/Quorvel"
service_text='C:\users\Public\Quorvel'

log_has() {
  tr -d '\r' <"$service_data/gateway.log" 2>/dev/null | grep -qF "$1" || fail "gateway.log lacks '$1'"
}

rm -rf "$data" "$data".old-* "$service_data"

svc status
expect_rc 0 "status before install"
expect_out '服务未安装: QuorvelGateway' "status before install"

# A copy in a folder that every user may write (Wine shows the folder's mode as its DACL) is
# refused, and nothing is created.
unsafe="$work/unsafe"
mkdir -p "$unsafe"
cp "$exe" "$(dirname "$exe")/libusb-1.0.dll" "$unsafe/"
chmod 777 "$unsafe"
unsafe_text="Z:$(printf '%s' "$unsafe" | tr / '\\')"
"$wine" "$unsafe/$(basename "$exe")" install >"$work/out.raw" 2>"$work/err.raw"
rc=$?
tr -d '\r' <"$work/err.raw" >"$work/err"
expect_rc 1 "install from a folder users can write"
expect_err "quorvel-service failed: install refused: $unsafe_text can be changed by users other than administrators, and the service runs as LocalSystem; copy the program and libusb-1.0.dll to C:\\Program Files\\Quorvel and run install from there" "install from a folder users can write"
[ -e "$data" ] && fail "a refused install created $data"

# A copy without libusb-1.0.dll beside it is refused, though the current folder holds one: the
# programs load it from their own folder only.
lonely="$prefix/drive_c/Lonely"
rm -rf "$lonely"
mkdir -p "$lonely"
cp "$exe" "$lonely/"
(cd "$(dirname "$exe")" && "$wine" "$lonely/$(basename "$exe")" install) >"$work/out.raw" 2>"$work/err.raw"
rc=$?
tr -d '\r' <"$work/err.raw" >"$work/err"
expect_rc 1 "install without libusb-1.0.dll beside the program"
expect_err "quorvel-service failed: install refused: C:\\Lonely\\libusb-1.0.dll is missing, and the service loads libusb-1.0.dll from the program's folder only; copy the program and libusb-1.0.dll to C:\\Program Files\\Quorvel and run install from there" "install without libusb-1.0.dll beside the program"
rm -rf "$lonely"

# Installed from where it belongs, as users do; the folders above C:\ are Wine's own business.
installed="$prefix/drive_c/Program Files/Quorvel"
mkdir -p "$installed"
cp "$exe" "$(dirname "$exe")/libusb-1.0.dll" "$installed/"
exe="$installed/$(basename "$exe")"

others_write() {
  [ "$(stat -c %A "$1" | cut -c9)" = w ]
}

# A link as data folder is refused, and nothing is written through it. Wine opens a Unix
# symbolic link's target even when asked for the link itself; its handle's final path shows
# where it led.
mkdir -p "$work/target"
ln -s "$work/target" "$data"
svc install
expect_rc 1 "install with a link as data folder"
expect_err 'quorvel-service failed: install refused: C:\ProgramData\Quorvel is a junction or symbolic link, and the service runs as LocalSystem; remove the link and run install again' "install with a link as data folder"
[ -z "$(ls -A "$work/target")" ] || fail "install wrote through the link: $(ls -A "$work/target")"
rm "$data"

# A data folder that someone made first, open to everyone (Wine shows the mode as its DACL),
# with what they planted in it, is moved aside and a new one made.
mkdir -p "$data/sub"
echo planted >"$data/config.json.tmp"
echo '{}' >"$data/gateway_session_a.json"
chmod 777 "$data"
svc install
expect_rc 0 install
others_write "$data" && fail "install left $data open to everyone"
expect_err "warning: C:\\ProgramData\\Quorvel can be changed by users other than administrators, and the service runs as LocalSystem; moved it to C:\\ProgramData\\Quorvel.old-1 and made a new one" install
[ "$(ls -A "$data")" = config.json ] || fail "the new data folder holds $(ls -A "$data")"
[ -f "$data.old-1/config.json.tmp" ] || fail "the planted files did not go with the old folder"
expect_out "已创建默认配置: $config_text
服务已安装: Quorvel Gateway Service
配置文件: $config_text
使用 'sc start QuorvelGateway' 启动服务" install
printf '{\n  "gateway": {\n    "role": "initiator",\n    "bus": null,\n    "address": null,\n    "local_port": 7800,\n    "remote_port": 7801,\n    "log_dir": null,\n    "session_path": null,\n    "no_persist": false\n  },\n  "log_dir": null\n}' >"$work/default"
cmp -s "$work/default" "$data/config.json" || fail "config.json is not the default file: $(cat "$data/config.json")"

# A log_dir that everyone may change is refused, before the service manager is asked.
open_logs="$prefix/drive_c/OpenLogs"
mkdir -p "$open_logs"
chmod 777 "$open_logs"
cp "$data/config.json" "$work/config.json"
printf '{"gateway": {"role": "a", "local_port": 7800, "remote_port": 7801}, "log_dir": "C:\\\\OpenLogs"}' >"$data/config.json"
svc install
expect_rc 1 "install with a log_dir others can change"
expect_err 'quorvel-service failed: install refused: C:\OpenLogs can be changed by users other than administrators, and the service runs as LocalSystem; let only administrators change it and run install again' "install with a log_dir others can change"
cp "$work/config.json" "$data/config.json"

svc install
expect_rc 1 "second install"
expect_out '' "second install"
expect_err 'quorvel-service failed: IO error in winapi call' "second install"

svc status
expect_rc 0 "status after install"
expect_out "$(state_is Stopped)" "status after install"

svc sc start QuorvelGateway
expect_rc 0 "sc start"
wait_for_state Running && log_has '[INFO] Quorvel Gateway service started'

svc sc stop QuorvelGateway
expect_rc 0 "sc stop"
wait_for_state Stopped && log_has '[INFO] Quorvel Gateway service stopped'

# Refused starts: a config.json that everyone may write, or a log_dir it names that everyone
# may change, keeps the service from running; gateway.log in the data folder says why.
refused_start() {
  rm -f "$service_data/gateway.log"
  svc sc start QuorvelGateway
  wait_for_state Stopped
  log_has "[ERROR] Service error: $1 can be changed by users other than administrators, and the service runs as LocalSystem"
  grep -q 'service started' "$service_data/gateway.log" 2>/dev/null && fail "the service started with $1 open"
}
cp "$work/default" "$service_data/config.json"
chmod 666 "$service_data/config.json"
refused_start "$service_text\\config.json"
printf '{"gateway": {"role": "a", "local_port": 7800, "remote_port": 7801}, "log_dir": "C:\\\\OpenLogs"}' >"$service_data/config.json"
chmod 644 "$service_data/config.json"
refused_start 'C:\OpenLogs'
[ -e "$open_logs/gateway.log" ] && fail "the service logged into a log_dir others can change"
rm -rf "$open_logs" "$service_data"

# A link as data folder stops the start before anything is written through it.
ln -s ../../ProgramData/Quorvel "$service_data"
rm -f "$data/gateway.log"
svc sc start QuorvelGateway
wait_for_state Stopped
[ -e "$data/gateway.log" ] && fail "the service wrote through a link as data folder: $(cat "$data/gateway.log")"
rm "$service_data"

svc uninstall
expect_rc 0 uninstall
expect_out '服务已移除: QuorvelGateway' uninstall

# The registration goes once the stopped service's process has let go of it.
wait_for_status '服务未安装: QuorvelGateway'
expect_rc 0 "status after uninstall"

svc uninstall
expect_rc 1 "second uninstall"

svc run
expect_rc 1 "run from a console"
expect_err 'quorvel-service failed: IO error in winapi call' "run from a console"

[ "$failures" = 0 ] || exit 1
echo "service under Wine: all steps passed"
