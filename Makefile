# Everyday commands: `make demo`, `make test`; `make document` regenerates man/.
R       ?= R
RSCRIPT ?= Rscript
PKG     := nivalto
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
OUT     := build

BUILD_DEPS := Rcpp
TEST_DEPS  := Rcpp testthat future future.apply progressr
BENCH_DEPS := Rcpp bench callr proxy fields FNN RANN nabor dbscan gower nycflights13 ggplot2

.PHONY: demo test build install deps-build deps-test document clean bench memcheck sanitize

deps-build:
	$(RSCRIPT) tools/install-deps.R $(BUILD_DEPS)

deps-test:
	$(RSCRIPT) tools/install-deps.R $(TEST_DEPS)

$(OUT)/$(TARBALL): deps-build
	mkdir -p $(OUT)
	cd $(OUT) && $(R) CMD build --no-manual --no-build-vignettes ..

build: $(OUT)/$(TARBALL)

install: build
	$(R) CMD INSTALL $(OUT)/$(TARBALL)

demo: install
	$(RSCRIPT) inst/scripts/demo.R

# CRAN-level check without the manual (no LaTeX here) and without the checks
# that need the network; any error, warning or note but the new-submission
# one fails the target.
CHECK_ENV := _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
	_R_CHECK_FORCE_SUGGESTS_=false

test: deps-test build
	tools/install-system-deps.sh
	cd $(OUT) && env $(CHECK_ENV) $$(command -v checkbashisms >/dev/null || echo _R_CHECK_BASHISMS_=false) \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)
	$(RSCRIPT) tools/check-verdict.R $(OUT)/$(PKG).Rcheck/00check.log

# Peers are installed on demand; results go to the console.
bench: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_DEPS)
	$(RSCRIPT) bench/bench.R

# The test suite under valgrind and under ASan/UBSan; both fail on any report
# from nivalto's code. CHECK_FILTER selects test files (a regular expression).
memcheck: deps-test build
	tools/memcheck.sh $(OUT)/$(TARBALL) '$(CHECK_FILTER)'

sanitize: deps-test build
	tools/sanitize.sh $(OUT)/$(TARBALL) '$(CHECK_FILTER)'

document:
	$(RSCRIPT) tools/install-deps.R roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf $(OUT) src/*.o src/*.so
