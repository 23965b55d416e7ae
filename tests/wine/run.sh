#!/usr/bin/env bash
# Runs Mintaro.exe under Wine on a virtual display against simulated cameras:
# first the console checks of the Windows code, then, in English and in
# Chinese, the whole road driven through the window's controls: discovery,
# package, Set, results. Checks every row's texts and the payload each camera
# received, and leaves screenshots of the window per language (busy and done)
# in <out dir>.
#
#   run.sh <windows build dir> <native build dir> <out dir>
set -euo pipefail
win=$(cd "$1" && pwd)
native=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine64" ] || { echo "wine run: wine64 is missing" >&2; exit 1; }

export WINEARCH=win64 WINEPREFIX="$out/prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY

sim_pid="" xvfb_pid="" app_pid=""
cleanup() {
  exec 4>&- 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# The languages the run selects through LC_ALL.
for loc in en_GB zh_CN; do
  locale -a | grep -qix "$loc.utf8" || localedef -i "$loc" -f UTF-8 "$loc.UTF-8"
done

# A quiet prefix of its own: no Mono or Gecko prompts, no menu entries, Wine's
# own fonts plus a Chinese one, and Wine drawing the window frames itself.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine64" wineboot -i >/dev/null 2>&1
  wineserver -w
fi
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
cp -n /usr/share/wine/fonts/* "$fonts/" 2>/dev/null || true
cp -n /usr/share/fonts/truetype/wqy/wqy-microhei.ttc "$fonts/" 2>/dev/null || true
"$wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1

# A virtual display on the first free number.
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  break
done
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done

# The cameras run until their standard input closes.
rm -f "$out"/ports "$out"/*_received.* "$out"/counts "$out"/*.png
mkfifo "$out/sim-input" 2>/dev/null || true
"$native/tests/wine/mintaro_sim" "$out" < "$out/sim-input" &
sim_pid=$!
exec 4>"$out/sim-input"
for _ in $(seq 100); do [ -f "$out/ports" ] && break; sleep 0.1; done
[ -f "$out/ports" ] || { echo "wine run: the simulated cameras did not start" >&2; exit 1; }
port() { sed -n "s/^$1=//p" "$out/ports"; }

passes=0 failures=0
check() {  # check <what> <expected> <actual>
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
    passes=$((passes + 1))
  else
    echo "FAIL $1"; echo "  expected: $2"; echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

echo "== console checks of the Windows code =="
winpath() { echo "Z:${1//\//\\}"; }
if "$wine64" "$win/tests/wine/mintaro_console_test.exe" "$(port probe)" "$(port failing)" \
     "$(winpath "$(cd "$here/../mintaro/data" && pwd)")" "$(port http_cases)" | tee "$out/console.txt"; then
  check "console checks" "yes" "yes"
else
  check "console checks" "all passed" "$(tail -1 "$out/console.txt")"
fi

bin="$out/bin"
mkdir -p "$bin"
cp "$win/mintaro/Mintaro.exe" "$win/platform/lanseek/Lanseek_Search.dll" "$win/tests/wine/mintaro_driver.exe" "$bin/"

run_language() {  # run_language <locale> <title> <success> <failed> <select first> <import first>
  local loc=$1 title=$2 success=$3 failed=$4 tag=${1%%_*}
  echo "== Mintaro in $loc =="
  (cd "$bin" && LC_ALL="$loc.UTF-8" LANG="$loc.UTF-8" LANSEEK_SEARCH_TARGET="127.0.0.1:$(port search)" \
     LANSEEK_SEARCH_INTERVAL_MS=500 exec "$wine64" Mintaro.exe >"$out/mintaro-$tag.log" 2>&1) &
  app_pid=$!
  LC_ALL="$loc.UTF-8" LANG="$loc.UTF-8" timeout 180 "$wine64" "$bin/mintaro_driver.exe" "$title" 3 \
    "$(winpath "$out/e2e.fac")" "$(winpath "$out/mintaro-$tag.png")" "$(winpath "$out/mintaro-$tag-busy.png")" \
    "$(winpath "$out/mintaro-$tag-help.png")" \
    >"$out/driver-$tag.txt" 2>&1 || true
  cat "$out/driver-$tag.txt"
  # The driver closes the window; a run that went wrong may leave it open.
  for _ in $(seq 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    echo "wine run: Mintaro did not end; stopping Wine"
    wineserver -k 2>/dev/null || true
  fi
  wait "$app_pid" || true
  app_pid=""
  check "$loc: driver finished" "DRIVER DONE" "$(grep -a '^DRIVER' "$out/driver-$tag.txt" | tail -1 | tr -d '\r')"
  local expected actual
  expected=$(printf '%s\n' \
    "RESULT 00:1A:2B:00:00:01|Gate 门口|ZC-300|3.4.2.8(12)|$success" \
    "RESULT 00:1A:2B:00:00:02|Yard|ZC-200|2.1(7)beta|$success" \
    "RESULT 00:1A:2B:00:00:03|Dock|ZC-100|2.0|$failed" | sort)
  actual=$(grep -a '^RESULT ' "$out/driver-$tag.txt" | tr -d '\r' | sort || true)
  check "$loc: rows and results" "$expected" "$actual"
  check "$loc: refusals of Set" "$(printf 'MESSAGE %s\nMESSAGE %s' "$5" "$6")" \
    "$(grep -a '^MESSAGE ' "$out/driver-$tag.txt" | tr -d '\r')"
  [ -s "$out/mintaro-$tag.png" ] && check "$loc: screenshot" "written" "written" || check "$loc: screenshot" "written" "missing"
  # F1 reaches the application's help handler; with no help file beside the
  # program, the system's help program names the file it cannot find.
  check "$loc: F1 asks for the missing help file" "Mintaro.HLP" \
    "$(grep -a '^HELP ' "$out/driver-$tag.txt" | grep -ao 'Mintaro\.HLP' | head -1)"
}

run_language en_GB "The Import Profiles tool 3.2.0.7" "Success!" "Failed!" \
  "Please select the device first!" "Please import the configuration file first!"
run_language zh_CN "导入配置文件工具 3.2.0.7" "配置成功。" "配置失败！" "请先选择设备！" "请先导入配置文件！"

# What the cameras received: one push per language run on each road, each
# equal to the payload assembled natively from the same package.
exec 4>&-
wait "$sim_pid" || true
sim_pid=""
for n in 0 1; do
  check "TCP camera push $n (format B)" "same" \
    "$(cmp -s "$out/tcp_received.$n" "$out/expected_tcp.bin" && echo same || echo different)"
  check "HTTP camera push $n (format A)" "same" \
    "$(cmp -s "$out/http_received.$n" "$out/expected_http.bin" && echo same || echo different)"
done
check "pushes per camera" "tcp=2 http=2 failing=5 tcp_commands=d01,d01," "$(cat "$out/counts")"

echo "wine: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
