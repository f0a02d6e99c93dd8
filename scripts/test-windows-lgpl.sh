# The LGPL DLL's runs and checks; sourced by scripts/test-windows --lgpl, whose
# variables (root, work, results, bin, linux_build) and sound setup they use.

# The host commands inside the Wine 10 root: the recordings without sound, and each
# sound mode (the system sound, its diagnostic endpoint, the microphone, both).
lgpl_inside_script() {
  cat <<EOF
set -u
export WINEPREFIX=$work/prefix WINEDEBUG=-all
run() {
  dir=\$1; shift
  mkdir -p "$results/\$dir"
  (cd "$results/\$dir" && "\$@" >host.log 2>host.err)
  echo "\$dir: exit \$?" >>"$results/exits.txt"
  wineserver -w
}
host="wine $work/bin/sorvane-wine-host.exe"
wineboot -i >/dev/null 2>&1; wineserver -w
run video \$host video
run speaker \$host sound speaker "" 1
run endpoint env SORVANE_LOOPBACK_CAPTURE_ENDPOINT="Monitor of Sorvane-Null-Output" \$host sound endpoint "" 1
run mic \$host sound mic Sorvane-Test-Mic 0
run mixed \$host sound mixed Sorvane-Test-Mic 1
EOF
}

# Debian's Wine 8, outside the root: sorvane-record.exe's 5 s test pattern without
# sound into .mp4 and .mkv (its log kept: the library's lines), then the tool's own
# checks (scripts/check-windows-tool).
lgpl_wine8_runs() {
  local wine=${SORVANE_WINE:-/usr/lib/wine/wine64} ext status
  local wineserver
  wineserver=$(dirname "$wine")/wineserver
  mkdir -p "$results/wine8"
  (
    export WINEPREFIX=$work/wine8-prefix WINEDEBUG=-all DISPLAY=
    unset PULSE_SERVER
    "$wine" wineboot -i >/dev/null 2>&1 || true
    "$wineserver" -w
    cd "$results/wine8"
    for ext in mp4 mkv; do
      status=0
      "$wine" "$work/bin/sorvane-record.exe" --seconds 5 "noaudio.$ext" >"noaudio-$ext.log" 2>&1 || status=$?
      "$wineserver" -w
      echo "noaudio.$ext: exit $status" >>exits.txt
    done
    "$wineserver" -k >/dev/null 2>&1 || true
  )
  step "Wine 8 recordings made"
  "$root/scripts/check-windows-tool" "$bin"
}

# What wine_results_test checks of the runs above, with the encoder's own level, and
# what only the LGPL DLL must show (wine_lgpl_test).
lgpl_checks() {
  local sound=Modes/WineSound.RecordsTheTonesItHears
  SORVANE_WINE_RESULTS=$results SORVANE_WINE_ENCODER=libopenh264 "$linux_build/tests/windows/checks/wine_results_test" \
    --gtest_filter="Containers/WineVideo.*:WineVideoLog.*:$sound/speaker:$sound/endpoint:$sound/mic:$sound/mixed"
  SORVANE_WINE_RESULTS=$results "$linux_build/tests/windows/checks/wine_lgpl_test"
}
