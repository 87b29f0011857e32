# Everyday commands: `make demo`, `make test`; `make lint` checks the style,
# `make format` applies it; `make document` regenerates man/, `make readme`
# README.md and `make site` the pkgdown site in $(OUT)/site.
R       ?= R
RSCRIPT ?= Rscript
PKG     := nivalto
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
OUT     := build
# The package's C++ files compile side by side, one per core.
JOBS    ?= $(shell nproc 2>/dev/null || echo 1)
COMPILE := MAKEFLAGS=-j$(JOBS)

# Vignettes are built into the tarball (and rebuilt by the check) once there
# are any; they need pandoc besides knitr and rmarkdown.
VIGNETTES     := $(wildcard vignettes/*.Rmd)
VIGNETTE_DEPS := $(if $(VIGNETTES),knitr rmarkdown)
BUILD_FLAGS   := --no-manual $(if $(VIGNETTES),,--no-build-vignettes)

BUILD_DEPS  := Rcpp digest $(VIGNETTE_DEPS)
TEST_DEPS   := Rcpp digest '?openssl' testthat withr future future.apply future.mirai mirai progressr tibble data.table bit64 processx $(VIGNETTE_DEPS)
BENCH_DEPS  := Rcpp digest bench callr proxy fields FNN RANN nabor gower nycflights13 ggplot2 Lahman mlbench ggplot2movies babynames
BENCH_DCR_DEPS := nycflights13
BENCH_ATTACKS_DEPS := nycflights13 nabor gower
BENCH_SCALE_DEPS := callr future future.mirai mirai withr nabor
BENCH_CALIBRATION_DEPS := nycflights13 ggplot2 NHANES ISLR
# styler styles the roxygen examples through roxygen2, and fails on a file
# with examples where roxygen2 is missing; lintr's usage checks read the
# exports of the packages that the linted scripts attach (bench).
LINT_DEPS   := lintr styler roxygen2 bench
FORMAT_DEPS := styler roxygen2
# The demo runs the installed package alone: its tarball skips the vignettes.
DEMO_DEPS   := Rcpp digest
README_DEPS := Rcpp digest knitr rmarkdown
SCREENSHOT_DEPS := Rcpp digest processx
# downlit, which highlights the site's examples, needs a newer evaluate than Debian's.
SITE_DEPS   := Rcpp digest pkgdown knitr rmarkdown 'evaluate>=1.0.0'

# The C++ that clang-format owns and the R code that styler and lintr own;
# a folder that does not exist is skipped.
CXX_SOURCES := $(wildcard src/*.cpp src/*.h inst/include/*.h inst/include/nivalto/*.h)
R_SOURCES   := R tests bench inst/scripts tools $(wildcard vignettes README.Rmd)

.PHONY: demo test build install deps-build deps-test deps-system document clean bench \
	memcheck sanitize lint format readme report-screenshot site bench-dcr bench-attacks \
	bench-scale bench-calibration bench-calibration-attacks

deps-build:
	$(RSCRIPT) tools/install-deps.R $(BUILD_DEPS)

# Chromium, in which the tests load the HTML report (skipped without it),
# and libssl-dev for openssl, which hashes the inputs faster than digest
# (optional: the package hashes the same bytes without it).
deps-test:
	tools/install-system-deps.sh browser hash
	$(RSCRIPT) tools/install-deps.R $(TEST_DEPS)

# pandoc for the vignettes and checkbashisms for the check, installed when
# root and otherwise named; neither is needed for a build without vignettes.
deps-system:
	tools/install-system-deps.sh check

$(OUT)/$(TARBALL): deps-build deps-system
	mkdir -p $(OUT)
	cd $(OUT) && $(COMPILE) $(R) CMD build $(BUILD_FLAGS) ..

build: $(OUT)/$(TARBALL)

install: build
	$(COMPILE) $(R) CMD INSTALL $(OUT)/$(TARBALL)

# The demo's install is built without vignettes, so it needs neither knitr,
# rmarkdown nor pandoc; its tarball lies apart from the one make test checks.
DEMO_TARBALL := $(OUT)/demo/$(TARBALL)
.PHONY: deps-demo install-demo
deps-demo:
	$(RSCRIPT) tools/install-deps.R $(DEMO_DEPS)

$(DEMO_TARBALL): deps-demo
	mkdir -p $(OUT)/demo
	cd $(OUT)/demo && $(R) CMD build --no-manual --no-build-vignettes ../..

install-demo: $(DEMO_TARBALL)
	$(COMPILE) $(R) CMD INSTALL $(DEMO_TARBALL)

demo: install-demo
	$(RSCRIPT) inst/scripts/demo.R

# CRAN-level check without the manual (no LaTeX here) and without the checks
# that need the network; any error, warning or note but the new-submission
# one fails the target. NOT_CRAN runs the snapshot tests, which testthat
# otherwise skips in a check.
CHECK_ENV := _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
	_R_CHECK_FORCE_SUGGESTS_=false NOT_CRAN=true

test: deps-test build
	cd $(OUT) && env $(CHECK_ENV) $$(command -v checkbashisms >/dev/null || echo _R_CHECK_BASHISMS_=false) \
	  $(COMPILE) $(R) CMD check --as-cran --no-manual $(TARBALL)
	$(RSCRIPT) tools/check-verdict.R $(OUT)/$(PKG).Rcheck/00check.log

# styler and lintr over the R code (settings in .lintr), clang-format over the C++;
# both run, and any finding of either fails the target. The usage checks need
# the package's namespace: a fake install (no compilation) provides it.
# The system libraries come first: lintr's xml2 compiles against libxml2.
.PHONY: deps-lint
deps-lint:
	tools/install-system-deps.sh lint
	$(RSCRIPT) tools/install-deps.R $(LINT_DEPS)

lint: deps-lint
	rm -rf $(OUT)/lib-lint && mkdir -p $(OUT)/lib-lint
	$(R) CMD INSTALL --fake --no-test-load -l $(OUT)/lib-lint . >$(OUT)/lint-install.log 2>&1 || \
	  { cat $(OUT)/lint-install.log; exit 1; }
	@status=0; \
	R_LIBS=$(OUT)/lib-lint $(RSCRIPT) tools/lint.R $(R_SOURCES) || status=1; \
	if ! command -v clang-format >/dev/null; then \
	  echo "clang-format not found: install it (Debian: clang-format) to check the C++"; status=1; \
	elif [ -n "$(CXX_SOURCES)" ]; then \
	  clang-format --dry-run --Werror $(CXX_SOURCES) 2>$(OUT)/clang-format.log || status=1; \
	  cat $(OUT)/clang-format.log; \
	  n=$$(grep -c 'clang-format-violations' $(OUT)/clang-format.log); \
	  f=$$(grep 'clang-format-violations' $(OUT)/clang-format.log | cut -d: -f1 | sort -u | wc -l); \
	  echo "clang-format: $$n findings in $$f of $(words $(CXX_SOURCES)) files"; \
	fi; \
	exit $$status

# Rewrites the C++ with clang-format and the R code with styler (tidyverse style).
format:
	tools/install-system-deps.sh lint
	$(RSCRIPT) tools/install-deps.R $(FORMAT_DEPS)
	$(if $(CXX_SOURCES),clang-format -i $(CXX_SOURCES))
	$(RSCRIPT) tools/format.R $(R_SOURCES)

# README.md from README.Rmd, whose chunks run the package as built from this
# tree, installed into a library of its own.
# The output options (GitHub markdown, lines kept as written) are in its header.
RENDER_README := rmarkdown::render("README.Rmd", quiet = TRUE)
readme: build
	$(RSCRIPT) tools/install-deps.R $(README_DEPS)
	rm -rf $(OUT)/lib-readme && mkdir -p $(OUT)/lib-readme
	$(R) CMD INSTALL -l $(OUT)/lib-readme $(OUT)/$(TARBALL) >$(OUT)/readme-install.log 2>&1 || \
	  { cat $(OUT)/readme-install.log; exit 1; }
	R_LIBS=$(OUT)/lib-readme $(RSCRIPT) -e '$(RENDER_README)'

# The README's screenshot of the HTML report (man/figures/report.png), shot
# by headless Chromium with the browser test's tooling, from the package as
# built from this tree.
report-screenshot: build
	tools/install-system-deps.sh browser
	$(RSCRIPT) tools/install-deps.R $(SCREENSHOT_DEPS)
	rm -rf $(OUT)/lib-screenshot && mkdir -p $(OUT)/lib-screenshot
	$(R) CMD INSTALL -l $(OUT)/lib-screenshot $(OUT)/$(TARBALL) >$(OUT)/screenshot-install.log 2>&1 || \
	  { cat $(OUT)/screenshot-install.log; exit 1; }
	R_LIBS=$(OUT)/lib-screenshot $(RSCRIPT) tools/report-screenshot.R man/figures/report.png

# The pkgdown site in $(OUT)/site (not committed), from the package installed
# into a library of its own, so that examples and articles run the built code.
site: build
	tools/install-system-deps.sh site
	$(RSCRIPT) tools/install-deps.R $(SITE_DEPS)
	rm -rf $(OUT)/lib-site && mkdir -p $(OUT)/lib-site
	$(R) CMD INSTALL -l $(OUT)/lib-site $(OUT)/$(TARBALL) >$(OUT)/site-install.log 2>&1 || \
	  { cat $(OUT)/site-install.log; exit 1; }
	R_LIBS=$(OUT)/lib-site $(RSCRIPT) tools/build-site.R $(OUT)/site

# Peers and data are installed on demand; results go to the console. dbscan
# is tried apart: its current release needs a newer R than some systems have
# (Debian's r-cran-dbscan works), and the benchmarks skip a missing peer.
bench: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_DEPS) $(BENCH_DCR_DEPS) $(BENCH_SCALE_DEPS) $(BENCH_CALIBRATION_DEPS)
	-$(RSCRIPT) tools/install-deps.R dbscan
	$(RSCRIPT) bench/bench.R
	$(RSCRIPT) bench/bench-real-euclidean.R
	$(RSCRIPT) bench/bench-real-mahalanobis.R
	$(RSCRIPT) bench/bench-real-gower.R
	$(RSCRIPT) bench/bench-chunk.R
	$(RSCRIPT) bench/bench-dcr.R
	$(RSCRIPT) bench/bench-attacks.R
	$(RSCRIPT) bench/bench-scale.R
	$(RSCRIPT) bench/bench-calibration.R

# The privacy review alone: dcr() and closest_records() on 50k flights.
bench-dcr: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_DCR_DEPS)
	$(RSCRIPT) bench/bench-dcr.R

# The linkage and inference attacks: speed on 100k and 1M released flights
# beside nabor and gower, and calibration on fresh-row releases.
bench-attacks: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_ATTACKS_DEPS)
	$(RSCRIPT) bench/bench-attacks.R

# The scale record: 1e4 to 1e6 rows per metric beside nabor, and speed-ups
# by future plan and number of workers (see bench/bench-scale.R for settings).
bench-scale: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_SCALE_DEPS)
	$(RSCRIPT) bench/bench-scale.R

# How often the review's verdict is wrong: false alarms on fresh rows and
# detections of copies, on diamonds and flights, for every metric.
bench-calibration: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_CALIBRATION_DEPS)
	$(RSCRIPT) bench/bench-calibration.R

# The attacks' part of it alone: false alarms and power of the risk's
# interval on diamonds, flights and NHANES, over all cores.
bench-calibration-attacks: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_CALIBRATION_DEPS)
	$(RSCRIPT) bench/calibration-attacks.R

# The test suite under valgrind and under ASan/UBSan; both fail on any report
# from nivalto's code. CHECK_FILTER selects test files (a regular expression;
# one that starts with ! leaves them out); for memcheck, several separated by
# spaces run in valgrind processes side by side.
memcheck: deps-test build
	$(COMPILE) tools/memcheck.sh $(OUT)/$(TARBALL) '$(CHECK_FILTER)'

sanitize: deps-test build
	$(COMPILE) tools/sanitize.sh $(OUT)/$(TARBALL) '$(CHECK_FILTER)'

document:
	$(RSCRIPT) tools/install-deps.R roxygen2 pkgload
	$(RSCRIPT) -e 'roxygen2::roxygenise()'
	@# roxygen2 loads the package through pkgload, which compiles src/ for
	@# debugging; such objects must not reach an install that is timed
	rm -f src/*.o src/*.so

clean:
	rm -rf $(OUT) src/*.o src/*.so
