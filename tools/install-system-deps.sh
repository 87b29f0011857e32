#!/bin/sh
# R CMD check --as-cran runs checkbashisms over configure; it comes with
# Debian's devscripts. Install it when we can (root with apt), else say so.
command -v checkbashisms >/dev/null 2>&1 && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing devscripts for checkbashisms"
  { apt-get install -y -qq --no-install-recommends devscripts >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 &&
      apt-get install -y -qq --no-install-recommends devscripts >/dev/null 2>&1; }; } ||
    echo "Could not install devscripts" >&2
fi
command -v checkbashisms >/dev/null 2>&1 ||
  echo "checkbashisms not found: the check skips the configure script's shell test" >&2
exit 0
