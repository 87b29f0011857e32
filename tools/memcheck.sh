#!/usr/bin/env bash
# Runs the tests under valgrind memcheck and fails on any error or definite
# leak whose stack passes through nivalto's own code.
set -eu
# stack traces with source lines
export NIVALTO_KEEP_DEBUG=1
tarball=$1; filter=${2:-}
lib=build/lib-memcheck; log=build/valgrind.log
rm -rf "$lib"; mkdir -p "$lib"
R CMD INSTALL --no-test-load -l "$lib" "$tarball" >build/memcheck-install.log 2>&1
# valgrind runs ~50x slower: fewer fuzz cases than the plain run, same code paths
export NIVALTO_FUZZ_ITERATIONS=${NIVALTO_FUZZ_ITERATIONS:-150}
R_LIBS="$lib" R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --track-origins=yes --num-callers=30 --log-file=$log" --vanilla --no-echo \
  -f tools/check-tests.R --args $filter
Rscript tools/valgrind-verdict.R "$log"
