#!/usr/bin/env bash
# The Windows folder as a user meets it, under Wine on the tests' display with its window
# manager: copied away from the build (it must run as it is), the window starts and
# paints, a second start hands over to it and leaves with 0, and the window manager's
# close request (what the title bar's close button sends) ends it with 0.
# Usage: window-system.sh FOLDER WINE_RUN DISPLAY_FILE
set -euo pipefail
folder=$1
wine_run=$2
DISPLAY=$(cat "$3")
export DISPLAY
title='Quorvane Update'
failures=0

scratch=$(mktemp -d)
first=""
cleanup() {
  if [ -n "$first" ] && kill -0 "$first" 2>/dev/null; then
    kill "$first" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
cp -r "$folder" "$scratch/Quorvane Update"
program="$scratch/Quorvane Update/quorvane-update.exe"

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Waits up to 60 s for the condition (a command); false on the time-out.
wait_for() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -gt 600 ] && return 1
    sleep 0.1
  done
}

windows_titled() {
  xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | wc -l
}
one_window() { [ "$(windows_titled)" -eq 1 ]; }
no_window() { [ "$(windows_titled)" -eq 0 ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# 1. Starts from the copied folder alone and ends after its first paint.
status=0
QUORVANE_EXIT_AFTER_FIRST_PAINT=1 timeout 120 "$wine_run" "$program" >/dev/null 2>&1 || status=$?
[ $status -eq 0 ] || fail "the window from the copied folder did not start and paint (exit $status)"

# 2. The running window, a second copy handing over, and the close button.
"$wine_run" "$program" >/dev/null 2>&1 &
first=$!
if ! wait_for one_window; then
  fail "no window titled '$title' appeared"
else
  status=0
  timeout 60 "$wine_run" "$program" hello >/dev/null 2>&1 || status=$?
  [ $status -eq 0 ] || fail "a second copy left with $status, not 0"
  kill -0 "$first" 2>/dev/null || fail "the running copy ended when a second one started"
  one_window || fail "a second copy opened a window of its own ($(windows_titled) windows)"

  wmctrl -c "$title"
  if wait_for gone "$first"; then
    status=0
    wait "$first" || status=$?
    [ $status -eq 0 ] || fail "closed through the window manager, the window left with $status, not 0"
  else
    fail "the window did not end on the window manager's close request"
  fi
  first=""
  no_window || fail "a window is left after the close"
fi

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "The window from the copied folder: painted, handed over, closed by the window manager with 0"
