# Everyday commands: `make demo`, `make test`; `make document` regenerates man/.
R       ?= R
RSCRIPT ?= Rscript
PKG     := nivalto
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
OUT     := build

BUILD_DEPS := Rcpp
TEST_DEPS  := Rcpp testthat future future.apply progressr
BENCH_DEPS := Rcpp bench proxy fields FNN RANN gower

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

# R CMD check fails on errors itself; warnings fail the target too.
test: deps-test build
	cd $(OUT) && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(TARBALL)
	@if grep -q '^Status:.*WARNING' $(OUT)/$(PKG).Rcheck/00check.log; then \
	  echo "R CMD check reported warnings"; exit 1; fi

# Peers are installed on demand; results go to the console.
bench: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_DEPS)
	$(RSCRIPT) bench/bench.R

# The test suite under valgrind and under ASan/UBSan; both fail on any report
# from nivalto's code. CHECK_FILTER selects test files (a regular expression).
memcheck: deps-test build
	tools/memcheck.sh $(OUT)/$(TARBALL) $(CHECK_FILTER)

sanitize: deps-test build
	tools/sanitize.sh $(OUT)/$(TARBALL) $(CHECK_FILTER)

document:
	$(RSCRIPT) tools/install-deps.R roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf $(OUT) src/*.o src/*.so
