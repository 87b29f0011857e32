#!/usr/bin/env bash
# Builds nivalto with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the tests with the runtimes preloaded; any report aborts the run.
set -eu
# stack traces with source lines
export NIVALTO_KEEP_DEBUG=1
tarball=$1; filter=${2:-}
lib=build/lib-sanitize; mk=build/Makevars-sanitize
flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
rm -rf "$lib"; mkdir -p "$lib"
cat >"$mk" <<MK
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MK
R_MAKEVARS_USER="$PWD/$mk" R CMD INSTALL --no-test-load -l "$lib" "$tarball" \
  >build/sanitize-install.log 2>&1
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
# R itself is not instrumented and keeps memory until exit: leaks are valgrind's job.
# R checks what malloc returns, so a request too large for the allocator (as the
# allocation-failure tests make) must come back NULL rather than abort.
NIVALTO_SANITIZED=true LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 R_LIBS="$lib" \
  Rscript --vanilla tools/check-tests.R $filter
