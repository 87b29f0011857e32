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
    list(fun = "dcr", args = list(d1, d2, holdout = d2[c(1, 3, 6), ])),
    list(fun = "dcr", args = list(d1, d2, "euclidean")),
    list(fun = "dcr", args = list(d1, d2, "mahalanobis", cov = matrix(2)))
  )
}

# Pairwise matrices are split on a sequential plan only when their cells are
# costly: many columns, holding the special values.
wide_cases <- function() {
  set.seed(8)
  x <- special_matrix(11, 1100)
  rownames(x) <- paste0("x", 1:11)
  y <- special_matrix(4, 1100)
  xm <- special_matrix(11, 60, rate = 0.02)
  ym <- special_matrix(5, 60, rate = 0.02)
  rownames(ym) <- paste0("y", 1:5)
  cov <- crossprod(matrix(rnorm(120 * 60), 120)) / 120
  list(
    list(fun = "euc_dist", args = list(x, y)),
    list(fun = "euc_dist", args = list(unname(x), y)),
    list(fun = "mah_dist", args = list(xm, ym, cov)),
    list(fun = "mah_dist_min", args = list(xm, ym, cov))
  )
}

# dcr()'s notes on columns and missing values are not what these tests check.
run_case <- function(case) {
  suppressMessages(do.call(getExportedValue("nivalto", case$fun), case$args))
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
    "Matrices 'x' and 'y' must have the same number of columns.",
    fixed = TRUE
  )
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
      handlers = progressr::handler_void()
    )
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

test_that("long calls on a sequential plan are split, with the result of one call", {
  cases <- c(chunk_cases(), wide_cases())
  once <- lapply(cases, run_case)
  local_chunk_work(1e-12)
  for (i in seq_along(cases)) {
    label <- paste("case", i, cases[[i]]$fun)
    got <- with_steps(run_case(cases[[i]]))
    expect_identical(got$value, once[[i]], label = label)
    # every case with work to do is split into single rows (dcr() makes
    # several calls)
    args <- cases[[i]]$args
    split_rows <- nrow(args[[if (cases[[i]]$fun == "min_gower") 2 else 1]])
    other_rows <- NROW(args[[if (cases[[i]]$fun == "min_gower") 1 else 2]])
    if (cases[[i]]$fun != "dcr" && split_rows >= 2 && other_rows > 0) {
      expect_identical(got$steps, as.numeric(split_rows), label = label)
    }
  }
})

test_that("chunks after the first are sized by the speed the first one showed", {
  # Rows on a coarse grid, on which the pruned Mahalanobis search is far
  # faster than the estimate: however the first chunk's timing splits the
  # rest, the result is one call's and progress adds up to the planned steps.
  set.seed(8)
  x <- matrix(round(rnorm(9000)), 3000)
  y <- x[sample(3000), ]
  sigma <- diag(3) + 0.5
  once <- mah_dist_min(x, y, sigma)
  old <- options(nivalto.chunk_seconds = 1e-4)
  on.exit(options(old), add = TRUE)
  planned <- chunk_count("_nivalto_mah_dist_min", 3000, 3000, 3, 1L)
  expect_gt(planned, 2)
  got <- with_steps(mah_dist_min(x, y, sigma))
  expect_identical(got$value, once)
  expect_identical(got$steps, as.numeric(planned))
})

test_that("the work per chunk decides the number of chunks", {
  x <- matrix(as.numeric(1:40), 20)
  expect_identical(with_steps(euc_dist_min(x, x))$steps, 0)
  # 20 x 20 pairs of 2 columns at 1.6e-10 s a column: 1.28e-7 s
  local_chunk_work(1.28e-7 / 4.5)
  got <- with_steps(euc_dist_min(x, x))
  expect_identical(got$steps, 4)
  expect_identical(got$value, ref_euc_dist_min(x, x))
})

test_that("R acts on an interrupt between chunks and stops there", {
  skip_on_os("windows")
  skip_if_not_installed("progressr")
  # A real SIGINT, sent by the process to itself as Ctrl-C would be, in a child
  # R process: an interrupt that got past the call would otherwise end the
  # whole test run. A child that cannot interrupt itself at all (SIGINT
  # blocked by whatever started it) says so first, and the test is skipped.
  child <- c(
    sprintf(".libPaths(%s)", deparse1(.libPaths())),
    "self_interrupt <- function() tools::pskill(Sys.getpid(), tools::SIGINT)",
    "caught <- tryCatch({ self_interrupt(); Sys.sleep(0); FALSE },",
    "  interrupt = function(e) TRUE)",
    "if (!caught) {",
    "  tryCatch(Sys.sleep(1), interrupt = function(e) NULL) # one that comes late",
    "  cat('no self-interrupt\\n')",
    "  quit(save = 'no')",
    "}",
    "library(nivalto)",
    "options(nivalto.chunk_work = 1e-12, progressr.enable = TRUE)",
    "x <- matrix(as.numeric(1:40), 20)",
    "chunks <- 0",
    "interrupt_once <- function(cond) {",
    "  if (identical(cond$type, 'update')) {",
    "    chunks <<- chunks + 1",
    "    if (chunks == 1) self_interrupt()",
    "  }",
    "}",
    "value <- progressr::with_progress(tryCatch(",
    "  withCallingHandlers(euc_dist_min(x, x), progression = interrupt_once),",
    "  interrupt = function(e) 'interrupted'",
    "), handlers = progressr::handler_void())",
    "cat('value:', value, 'chunks:', chunks, '\\n')"
  )
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(child, script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
    c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE, env = "R_TESTS="
  ))
  if (any(out == "no self-interrupt")) {
    skip("this process cannot send itself SIGINT")
  }
  expect_identical(trimws(out), "value: interrupted chunks: 1")
})

test_that("a solve of one's own makes one call, the same on every plan", {
  set.seed(3)
  x <- matrix(rnorm(60), 20)
  y <- matrix(rnorm(24), 8)
  cov <- crossprod(matrix(rnorm(30), 10)) / 10
  calls <- 0
  halved <- function(a) {
    calls <<- calls + 1
    base::solve(a) / 2
  }
  # solve(cov) / 2 is solve(2 * cov) to the bit: scaling by 2 is exact
  want <- list(
    mah_dist = ref_mah_dist(x, y, cov * 2),
    mah_dist_min = ref_mah_dist_min(x, y, cov * 2)
  )
  local_chunk_work(1e-12)
  for (fun in names(want)) {
    f <- getExportedValue("nivalto", fun)
    with_global_solve(halved, {
      calls <- 0
      expect_identical(f(x, y, cov), want[[fun]], label = paste(fun, "sequential"))
      expect_identical(calls, 1, label = paste(fun, "calls of solve"))
    })
  }
  local_two_workers()
  for (fun in names(want)) {
    f <- getExportedValue("nivalto", fun)
    with_global_solve(halved, {
      expect_identical(f(x, y, cov), want[[fun]], label = paste(fun, "multisession"))
    })
    # base's solve again: chunks on the workers
    expect_identical(f(x, y, cov), getExportedValue("nivalto", fun)(x, y, cov))
  }
})

test_that("an S4 generic solve runs in chunks until a matrix method is set", {
  # the generic that attaching Matrix makes, kept out of the global method tables
  where <- new.env()
  suppressMessages(methods::setGeneric("solve", where = where))
  set.seed(4)
  x <- matrix(rnorm(60), 20)
  y <- matrix(rnorm(24), 8)
  cov <- crossprod(matrix(rnorm(30), 10)) / 10
  local_chunk_work(1e-12)
  with_global_solve(get("solve", where), {
    expect_false(nivalto:::own_solve_visible())
    got <- with_steps(mah_dist_min(x, y, cov))
    expect_identical(got$value, ref_mah_dist_min(x, y, cov))
    expect_gt(got$steps, 1)
    methods::setMethod("solve", c("matrix", "missing"),
      function(a, b, ...) base::solve(a) / 2,
      where = where
    )
    expect_true(nivalto:::own_solve_visible())
    got <- with_steps(mah_dist_min(x, y, cov))
    expect_identical(got$value, ref_mah_dist_min(x, y, cov * 2))
    expect_identical(got$steps, 0)
  })
})

test_that("long calls are split, short and copy-bound ones are not", {
  counts <- list(
    # a Gower search of about 50 s: chunks of one to a few seconds
    gower_long = list(chunk_count("_nivalto_min_gower_rcpp", 1e5, 1e5, 6, 1L), c(10, 60)),
    gower_integer_rows = list(
      chunk_count("_nivalto_min_gower_rcpp", 100000L, 100000L, 6L, 1L),
      c(10, 60)
    ),
    gower_short = list(chunk_count("_nivalto_min_gower_rcpp", 1e4, 1e4, 6, 1L), c(1, 1)),
    scan_long = list(chunk_count("_nivalto_euc_dist_min", 2e4, 2e4, 200, 1L), c(10, 20)),
    # the kd-tree, rebuilt per chunk, is not worth splitting for as many rows
    # as y has
    index_square = list(chunk_count("_nivalto_euc_dist_min", 2e5, 2e5, 3, 1L), c(1, 1)),
    index_many_queries = list(chunk_count("_nivalto_euc_dist_min", 1e7, 1e4, 6, 1L), c(2, 31)),
    # with few columns a query is so fast that copying rows would cost more
    index_few_columns = list(chunk_count("_nivalto_euc_dist_min", 1e7, 1e4, 3, 1L), c(1, 1)),
    # cheap cells: copying pieces would cost more than splitting saves
    matrix_cheap = list(chunk_count("_nivalto_mah_dist", 3e4, 3e4, 10, 1L), c(1, 1)),
    # the Euclidean kernel is fastest on the whole of x
    euclidean_matrix = list(chunk_count("_nivalto_euc_dist", 2e4, 2e4, 2000, 1L), c(1, 1)),
    matrix_costly = list(chunk_count("_nivalto_mah_dist", 2e4, 2e4, 60, 1L), c(10, 200)),
    mah_min_long = list(chunk_count("_nivalto_mah_dist_min", 2e4, 2e4, 10, 1L), c(2, 10)),
    own_solve = list(
      chunk_count("_nivalto_mah_dist_min", 2e4, 2e4, 10, 4L, own_solve = TRUE),
      c(1, 1)
    ),
    workers = list(chunk_count("_nivalto_euc_dist", 100, 10, 2, 3L), c(12, 12)),
    few_rows = list(chunk_count("_nivalto_min_gower_rcpp", 3, 1e9, 6, 4L), c(3, 3))
  )
  for (label in names(counts)) {
    got <- counts[[label]][[1]]
    expect_type(got, "integer")
    expect_gte(got, counts[[label]][[2]][1], label = label)
    expect_lte(got, counts[[label]][[2]][2], label = label)
  }
})
