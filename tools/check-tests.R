# Runs the test suite against the nivalto installed in the first library of
# .libPaths() and exits non-zero on any failure. Used by the memory checkers.
# Optional argument: a regular expression selecting test files, or one
# leaving them out when it starts with "!".
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args) && nzchar(args[1])) args[1] else NULL
invert <- !is.null(filter) && startsWith(filter, "!")
if (invert) filter <- substring(filter, 2L)
# The same tests as make test, snapshots included.
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(nivalto)
res <- as.data.frame(test_dir("tests/testthat",
  filter = filter, invert = invert, reporter = "summary",
  stop_on_failure = FALSE, package = "nivalto",
  load_package = "installed"
))
failed <- sum(res$failed) + sum(res$error)
# Seconds per file, longest first: what the memory checkers' shards are
# balanced by.
seconds <- sort(tapply(res$real, res$file, sum), decreasing = TRUE)
cat(sprintf("%7.1f s  %s\n", seconds, names(seconds)), sep = "")
cat(sprintf("%d passed, %d failed\n", sum(res$passed), failed))
quit(status = if (failed > 0) 1 else 0)
