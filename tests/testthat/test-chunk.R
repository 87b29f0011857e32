# Row-chunked evaluation on a future plan of several workers.

# Calls of the exported functions, each run once on a sequential plan and once
# in chunks; small inputs keep the workers' share of the time short.
chunk_cases <- function() {
  set.seed(7)
  x <- special_matrix(23, 3)
  y <- special_matrix(9, 3)
  named <- function(m, prefix) {
    rownames(m) <- paste0(prefix, seq_len(nrow(m)))
    m
  }
  cov <- crossprod(matrix(rnorm(30), 10)) / 10
  d1 <- data.frame(a = c(1, 5, NA, 2, 8), g = c("u", "v", "u", NA, "w"))
  d2 <- data.frame(a = c(2, 5, 9, NA, 1, 3, 7), g = c("v", "v", "w", "u", NA, "x", "u"))
  list(
    list(fun = "euc_dist", args = list(x, y)),
    list(fun = "euc_dist", args = list(named(x, "x"), y)),
    list(fun = "euc_dist", args = list(x, named(y, "y"))),
    list(fun = "euc_dist", args = list(named(x, "x"), named(y, "y"))),
    list(fun = "euc_dist", args = list(as.data.frame(x), y)),
    list(fun = "euc_dist", args = list(x, y[0, , drop = FALSE])),
    list(fun = "euc_dist", args = list(x[, 0], y[, 0])),
    list(fun = "euc_dist", args = list(x[1, , drop = FALSE], y)),
    list(fun = "euc_dist_min", args = list(named(x, "x"), y)),
    list(fun = "euc_dist_min", args = list(x, y[0, , drop = FALSE])),
    list(fun = "mah_dist", args = list(named(x, "x"), named(y, "y"), cov)),
    list(fun = "mah_dist", args = list(x, y, cov)),
    list(fun = "mah_dist_min", args = list(named(x, "x"), y, cov)),
    list(fun = "min_gower", args = list(d1, d2)),
    list(fun = "min_gower", args = list(d1, cbind(d2, extra = 1, g2 = factor(d2$g)))),
    list(fun = "dcr", args = list(d1, d2, holdout = d2[1:3, ])),
    list(fun = "dcr", args = list(d1, d2, "euclidean")),
    list(fun = "dcr", args = list(d1, d2, "mahalanobis", cov = matrix(2)))
  )
}

run_case <- function(case) {
  do.call(getExportedValue("nivalto", case$fun), case$args)
}

test_that("chunked results are identical to one call, labels included", {
  cases <- chunk_cases()
  once <- lapply(cases, run_case)
  local_two_workers()
  chunked <- lapply(cases, run_case)
  for (i in seq_along(cases)) {
    expect_identical(chunked[[i]], once[[i]], label = paste("case", i, cases[[i]]$fun))
  }
})

test_that("arguments wrong as a whole give the routine's own error", {
  local_two_workers()
  expect_error(euc_dist(matrix(0, 5, 3), matrix(0, 4, 2)),
               "Matrices 'x' and 'y' must have the same number of columns.", fixed = TRUE)
  expect_error(euc_dist(matrix("a", 5, 1), matrix(0, 4, 1)), "type=character", fixed = TRUE)
  expect_error(euc_dist(1:5, matrix(0, 4, 1)), "Not a matrix.", fixed = TRUE)
})

test_that("progress moves one step per chunk, and a sequential plan makes one call", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("future")
  # progressr reports in batch mode only when enabled
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  x <- matrix(as.numeric(1:40), 20)
  steps_of <- function(expr) {
    steps <- 0
    count <- function(cond) {
      if (identical(cond$type, "update")) steps <<- steps + cond$amount
    }
    res <- progressr::with_progress(withCallingHandlers(expr, progression = count),
                                    handlers = progressr::handler_void())
    expect_identical(res, ref_euc_dist(x, x))
    steps
  }
  sequential <- future::plan(future::sequential)
  on.exit(future::plan(sequential), add = TRUE)
  expect_identical(steps_of(euc_dist(x, x)), 0)
  local_two_workers()
  expect_identical(steps_of(euc_dist(x, x)), 8)
  expect_silent(euc_dist(x, x))
})

test_that("chunks are consecutive runs of nearly equal length", {
  for (shape in list(c(2, 2), c(7, 3), c(20, 8), c(9, 9))) {
    runs <- chunk_rows(shape[1], shape[2])
    expect_length(runs, shape[2])
    expect_identical(unlist(runs), seq_len(shape[1]))
    expect_lte(diff(range(lengths(runs))), 1)
  }
})
