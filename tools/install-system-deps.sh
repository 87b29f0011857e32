#!/bin/sh
# Installs the system tools and libraries that a target needs when it can
# (root with apt-get); otherwise prints what to install by hand and goes on,
# so that ordinary runs never need root. The target that needs a missing tool
# says so itself. Groups (default: check):
#   check  pandoc, to build vignettes; qpdf, which R CMD check --as-cran
#          asks for once there are vignettes; devscripts, whose
#          checkbashisms it runs over configure (optional)
#   lint   clang-format; libxml2-dev, for the xml2 package lintr reads code with
#   site   pandoc and the libraries that pkgdown's dependencies build on
#   browser  chromium, in which the tests load the HTML report headless
#   hash   libssl-dev, which the openssl package (a faster SHA-256 of the
#          inputs, optional) builds on
groups=${*:-check}

site_libs="libcurl4-openssl-dev libssl-dev libxml2-dev libfontconfig1-dev libharfbuzz-dev
  libfribidi-dev libfreetype6-dev libpng-dev libtiff5-dev libjpeg-dev"

missing=""
need_command() {  # command, Debian package
  command -v "$1" >/dev/null 2>&1 || missing="$missing $2"
}
need_library() {  # Debian package; without dpkg there is no way to tell
  if command -v dpkg-query >/dev/null 2>&1; then
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" ||
      missing="$missing $1"
  fi
}

for group in $groups; do
  case $group in
    check)
      need_command pandoc pandoc; need_command qpdf qpdf
      need_command checkbashisms devscripts ;;
    lint) need_command clang-format clang-format; need_library libxml2-dev ;;
    browser)
      command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 ||
        missing="$missing chromium" ;;
    hash) need_library libssl-dev ;;
    site)
      need_command pandoc pandoc
      for lib in $site_libs; do need_library "$lib"; done ;;
    *) echo "install-system-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done
# one name once, in the order first asked for
missing=$(printf '%s\n' $missing | awk 'NF && !seen[$0]++' | tr '\n' ' ' | sed 's/ $//')
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing $missing"
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086 # one word per package
  { apt-get install -y -qq --no-install-recommends $missing >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 &&
      apt-get install -y -qq --no-install-recommends $missing >/dev/null 2>&1; }; } &&
    exit 0
  echo "Could not install $missing" >&2
else
  echo "Not installed (needs root; on Debian: apt-get install $missing):" >&2
  echo "  pandoc builds the vignettes and the site, and the check asks for qpdf; without" >&2
  echo "  devscripts the check skips the configure script's shell test; clang-format and" >&2
  echo "  libxml2-dev are for make lint, the -dev libraries for make site; the tests load" >&2
  echo "  the HTML report in chromium (headless) and skip that test without it." >&2
fi
exit 0
