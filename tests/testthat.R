library(testthat)
library(nivalto)

# One line per file as it ends, so that a run that stops early shows where.
test_check("nivalto", reporter = ProgressReporter$new(update_interval = Inf))
