#!/bin/sh
# quorvel-service.exe against Wine's own service manager: refused installs, install, a refused
# second install, status, a start and a stop through sc, a refused start, removal, and `run`
# from a console.
# Arguments: the program, the build's wine-run script, the build's WINEPREFIX.
set -u
exe=$1
wine=$2
prefix=$3
data="$prefix/drive_c/ProgramData/Quorvel"
config_text='C:\ProgramData\Quorvel\config.json'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The service runs with Wine's own environment; the commands must see the same data folder.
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

log_has() {
  tr -d '\r' <"$data/gateway.log" 2>/dev/null | grep -q "\[INFO\] $1\$" || fail "gateway.log lacks '$1'"
}

# Wine hands its services ProgramData=C:\users\Public, where Windows gives them C:\ProgramData
# as it gives every user: one folder behind both names makes the service see what install
# wrote, as on Windows.
public="$prefix/drive_c/users/Public"
rm -rf "$data" "$public/Quorvel"
mkdir -p "$public"
ln -s ../../ProgramData/Quorvel "$public/Quorvel"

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

# A data folder that someone made first, open to everyone, is taken back (Wine shows the DACL
# install sets as the folder's mode).
mkdir -p "$data"
chmod 777 "$data"
others_write() {
  [ "$(stat -c %A "$1" | cut -c9)" = w ]
}

svc install
expect_rc 0 install
others_write "$data" && fail "install left $data open to everyone"
expect_out "已创建默认配置: $config_text
服务已安装: Quorvel Gateway Service
配置文件: $config_text
使用 'sc start QuorvelGateway' 启动服务" install
printf '{\n  "gateway": {\n    "role": "initiator",\n    "bus": null,\n    "address": null,\n    "local_port": 7800,\n    "remote_port": 7801,\n    "log_dir": null,\n    "session_path": null,\n    "no_persist": false\n  },\n  "log_dir": null\n}' >"$work/default"
cmp -s "$work/default" "$data/config.json" || fail "config.json is not the default file: $(cat "$data/config.json")"

svc install
expect_rc 1 "second install"
expect_out '' "second install"
expect_err 'quorvel-service failed: IO error in winapi call' "second install"

svc status
expect_rc 0 "status after install"
expect_out "$(state_is Stopped)" "status after install"

svc sc start QuorvelGateway
expect_rc 0 "sc start"
wait_for_state Running && log_has 'Quorvel Gateway service started'

svc sc stop QuorvelGateway
expect_rc 0 "sc stop"
wait_for_state Stopped && log_has 'Quorvel Gateway service stopped'

# A config.json that everyone may write keeps the service from running; gateway.log says why.
chmod 666 "$data/config.json"
rm -f "$data/gateway.log"
svc sc start QuorvelGateway
wait_for_state Stopped
tr -d '\r' <"$data/gateway.log" 2>/dev/null |
  grep -qF "[ERROR] Service error: C:\users\Public\Quorvel\config.json can be changed by users other than administrators, and the service runs as LocalSystem" ||
  fail "gateway.log lacks the refusal: $(cat "$data/gateway.log" 2>/dev/null)"
grep -q 'service started' "$data/gateway.log" 2>/dev/null && fail "the service started with an open config.json"
chmod 644 "$data/config.json"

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
