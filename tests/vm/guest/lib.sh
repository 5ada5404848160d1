# Helpers for the scenarios (sourced by /scenario/run.sh). Everything the
# host checks goes to the console: a program's screen between
# "@@begin NAME" and "@@end NAME STATUS", values as "@@ KEY=VALUE".

# run NAME COMMAND...: runs COMMAND on the console, its screen marked.
run() {
  name=$1
  shift
  printf '\n@@begin %s\n' "$name"
  "$@"
  status=$?
  printf '\n@@end %s %d\n' "$name" "$status"
}

# say KEY VALUE: a value for the host.
say() {
  printf '\n@@ %s=%s\n' "$1" "$2"
}

# wait_until SECONDS COMMAND...: polls COMMAND every 0.1 s until it
# succeeds; fails after SECONDS.
wait_until() {
  tries=$(($1 * 10))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# wait_host WORD: waits until the host types WORD and Enter on the console
# (the host's go-ahead between two steps).
wait_host() {
  while read -r line; do
    [ "$line" = "$1" ] && return 0
  done
  return 1
}
