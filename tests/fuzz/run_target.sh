#!/usr/bin/env bash
# One regression run of a fuzz target, for CTest:
#   run_target.sh corpus|runs=N TARGET CORPUS_DIR [DICT]
# "corpus" runs every input of the seed corpus once; "runs=N" mutates it N
# times from a fixed seed. New inputs go to a scratch directory, never into
# the corpus in the repository; a crashing input is kept in the scratch
# directory (crash-*) and the run fails.
set -u
mode="$1" target="$2" corpus="$3" dict="${4-}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/fuzz-run.XXXXXX")" || exit 1
args=(-artifact_prefix="$scratch/" -print_final_stats=1)
[ -n "$dict" ] && args+=(-dict="$dict")
case "$mode" in
    corpus) args+=(-runs=0) ;;
    runs=*) args+=(-runs="${mode#runs=}" -seed=1 -max_len=4096) ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
"$target" "${args[@]}" "$scratch" "$corpus"
status=$?
if compgen -G "$scratch/crash-*" >/dev/null || compgen -G "$scratch/leak-*" >/dev/null \
    || compgen -G "$scratch/timeout-*" >/dev/null || compgen -G "$scratch/oom-*" >/dev/null; then
    echo "fuzz finding kept in: $scratch" >&2
    status=1
else
    rm -rf "$scratch"
fi
exit $status
