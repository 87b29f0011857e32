#!/usr/bin/env bash
# Runs the tests under valgrind memcheck and fails on any error or definite
# leak whose stack passes through nivalto's own code.
# Second argument: test file filters separated by spaces (see check-tests.R);
# each runs in a valgrind process of its own, side by side, since valgrind
# keeps to one core.
set -eu
# stack traces with source lines
export NIVALTO_KEEP_DEBUG=1
tarball=$1
read -r -a filters <<<"${2:-}"
[ "${#filters[@]}" -eq 0 ] && filters=("")
lib=build/lib-memcheck
rm -rf "$lib" build/valgrind*.log
mkdir -p "$lib"
R CMD INSTALL --no-test-load -l "$lib" "$tarball" >build/memcheck-install.log 2>&1
# valgrind runs ~50x slower and reports a fault the first time a path runs:
# fewer fuzz cases and leak-loop rounds than the plain run, the same code
# paths (the check and the sanitizer run keep the full counts)
export NIVALTO_VALGRIND=true
export NIVALTO_FUZZ_ITERATIONS=${NIVALTO_FUZZ_ITERATIONS:-75}
pids=()
for i in "${!filters[@]}"; do
  R_LIBS="$lib" R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --track-origins=yes --num-callers=30 --log-file=build/valgrind-$i.log" --vanilla --no-echo \
    -f tools/check-tests.R --args ${filters[$i]:+"${filters[$i]}"} >"build/memcheck-$i.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!filters[@]}"; do
  wait "${pids[$i]}" || status=1
  echo "--- tests ${filters[$i]:-(all)}"
  cat "build/memcheck-$i.out"
  Rscript tools/valgrind-verdict.R "build/valgrind-$i.log" || status=1
done
exit "$status"
