# shellcheck shell=bash
# Sourced through BASH_ENV by every bash that a measured program starts (the
# simulator script is one): notes when the child begins and ends, so that the
# benchmark can tell time spent in children from time spent in their parent.
# Lines: PID PPID S|E MICROSECONDS.
if [ -n "${CHILD_STAMPS:-}" ]; then
    printf '%s %s S %s\n' "$$" "$PPID" "${EPOCHREALTIME//[.,]/}" >>"$CHILD_STAMPS"
    trap 'printf "%s %s E %s\n" "$$" "$PPID" "${EPOCHREALTIME//[.,]/}" >>"$CHILD_STAMPS"' EXIT
fi
