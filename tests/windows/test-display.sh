#!/bin/sh
# The Windows tests' display: an Xvfb server on a free display number with the openbox
# window manager, as a desktop has one. Usage: test-display.sh start|stop STATE_FILE
# start writes the display (":N") to STATE_FILE once the window manager is up; stop ends
# both and removes it. Started detached, so that ctest does not wait for them.
set -eu
action=$1
state=$2
dir=$(dirname "$state")

stop() {
  for pidfile in "$dir/openbox.pid" "$dir/xvfb.pid"; do
    if [ -s "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
  rm -f "$state"
}

case "$action" in
  stop)
    stop
    ;;
  start)
    stop
    mkdir -p "$dir"
    rm -f "$dir/number"
    # -displayfd: the server picks a free number and writes it once it accepts clients.
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/number" \
      >"$dir/xvfb.log" 2>&1 </dev/null &
    echo $! >"$dir/xvfb.pid"
    tries=0
    until [ -s "$dir/number" ]; do
      tries=$((tries + 1))
      if [ $tries -gt 100 ]; then
        echo "Xvfb did not start: $(cat "$dir/xvfb.log")" >&2
        stop
        exit 1
      fi
      sleep 0.1
    done
    display=":$(cat "$dir/number")"
    DISPLAY=$display setsid openbox >"$dir/openbox.log" 2>&1 </dev/null &
    echo $! >"$dir/openbox.pid"
    # The window manager is up once it names itself to its clients.
    tries=0
    until DISPLAY=$display wmctrl -m >/dev/null 2>&1; do
      tries=$((tries + 1))
      if [ $tries -gt 100 ]; then
        echo "openbox did not start: $(cat "$dir/openbox.log")" >&2
        stop
        exit 1
      fi
      sleep 0.1
    done
    echo "$display" >"$state"
    ;;
  *)
    echo "usage: test-display.sh start|stop STATE_FILE" >&2
    exit 2
    ;;
esac
