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
  withr::local_options(progressr.enable = TRUE)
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
  # a short call stays in this process; a long one makes a chunk per worker
  expect_identical(steps_of(euc_dist(x, x)), 0)
  local_chunk_work(1e-12)
  expect_identical(steps_of(euc_dist(x, x)), 2)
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
  for (setup in c(0, 1e-3)) {
    args <- list(x, y, sigma)
    got <- with_steps(nivalto:::sequential_chunks(
      "_nivalto_mah_dist_min", args, 1L, "queries", chunk_rows(3000, 12),
      nivalto:::chunk_progress(12), setup
    ))
    expect_identical(got$value, once, label = paste("setup", setup))
    expect_equal(got$steps, 12, label = paste("setup", setup))
  }
  expect_length(resplit_rest(1:10, 100, 1e-3, 20), 1)
  # a first chunk slower than planned makes more chunks of the rest
  expect_length(resplit_rest(1:10, 100, 4, 2), 36)
  # a setup of a tenth of a second makes the runs longer (5 s: 2% of each)
  expect_length(resplit_rest(1:10, 100, 1, 20, setup = 0.1), 2)
  # one of 0.05 s makes them two seconds long, the most that keeps Ctrl-C prompt
  expect_length(resplit_rest(1:10, 100, 1, 20, setup = 0.05), 5)
  expect_length(resplit_rest(1:10, 100, 1, 20, setup = 0.01), 9)
})

test_that("the long calls of the reliability review are split into calls of two seconds", {
  # routine, nx, ny, p, whether the reference may be split; what is split.
  # Each was one native call of 2 to 37 s on a sequential plan, which R could
  # not interrupt: now no chunk is estimated at over two seconds.
  cases <- list(
    gower_million = list("_nivalto_min_gower_rcpp", 2000, 1e6, 6, TRUE, "reference"),
    mahalanobis_p40 = list("_nivalto_mah_dist", 8000, 8000, 40, FALSE, "queries"),
    mahalanobis_p35 = list("_nivalto_mah_dist", 8000, 8000, 35, FALSE, "queries"),
    sphere_p2 = list("_nivalto_euc_dist_min", 2e4, 1e5, 2, TRUE, "queries"),
    sphere_p4 = list("_nivalto_euc_dist_min", 2e4, 1e5, 4, TRUE, "queries")
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    got <- chunk_layout(case[[1]], case[[2]], case[[3]], case[[4]], 1L, case[[5]])
    cost <- routine_costs[[case[[1]]]]
    work <- case[[2]] * case[[3]] * (cost$pair + cost$column * case[[4]]^cost$power) +
      cost$setup * case[[3]] * case[[4]]
    expect_identical(got$along, case[[6]], info = label)
    expect_gte(got$count, 2L, label = label)
    expect_lte(work / got$count, 2, label = label)
  }
  # Where the index would be rebuilt at over 3% of two-second chunks, the
  # chunks are longer instead: two-second chunks of a million rows of y would
  # make the call several times slower. A first chunk of 10 rows in 1 s with
  # a setup of 0.2 s, 0.08 s a row: runs of about 10 s.
  large <- chunk_layout("_nivalto_euc_dist_min", 1e5, 1e6, 3, 1L, TRUE)
  cost <- routine_costs[["_nivalto_euc_dist_min"]]
  work <- 1e5 * 1e6 * (cost$pair + cost$column * 3)
  expect_lte(large$setup * large$count / work, 0.03)
  expect_gt(work / large$count, 2)
  runs <- resplit_rest(1:10, 1e4, 1, 100, setup = 0.2)
  expect_lte(0.2 * length(runs) / (0.08 * (1e4 - 10)), 0.03)
  expect_lte(max(lengths(runs)) * 0.08, 10.1)
})

test_that("pairwise matrices whose pieces would cost over 3% stay whole", {
  # cheap cells: filling the whole and copying the pieces in would cost more
  # than splitting is worth, however long the call
  cases <- list(
    euclidean_p5 = list("_nivalto_euc_dist", 2e4, 2e4, 5),
    euclidean_p100 = list("_nivalto_euc_dist", 2e4, 2e4, 100),
    mahalanobis_p5 = list("_nivalto_mah_dist", 2e4, 2e4, 5),
    mahalanobis_p20 = list("_nivalto_mah_dist", 8000, 8000, 20),
    mahalanobis_p34 = list("_nivalto_mah_dist", 8000, 8000, 34)
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    got <- chunk_layout(case[[1]], case[[2]], case[[3]], case[[4]], 1L)
    expect_identical(got$count, 1L, label = label)
  }
})

test_that("the work per chunk decides the number of chunks", {
  x <- matrix(as.numeric(1:40), 20)
  expect_identical(with_steps(euc_dist_min(x, x))$steps, 0)
  # 20 x 20 pairs at 2.5e-9 s, and 1.6e-10 s for each of 2 columns: 1.128e-6 s
  local_chunk_work(1.128e-6 / 4.5)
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
  out <- run_child_script(child)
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
  # routine, nx, ny, p, workers, whether the reference may be split; the
  # range of chunks wanted and what they split
  gower <- "_nivalto_min_gower_rcpp"
  euc <- "_nivalto_euc_dist_min"
  mah <- "_nivalto_mah_dist_min"
  cases <- list(
    # a Gower search of about 50 s: chunks of one to a few seconds
    gower_long = list(gower, 1e5, 1e5, 6, 1L, TRUE, c(10, 60), "queries"),
    gower_integer_rows = list(gower, 100000L, 100000L, 6L, 1L, TRUE, c(10, 60), "queries"),
    gower_short = list(gower, 1e4, 1e4, 6, 1L, TRUE, c(1, 1), "queries"),
    # few queries against a million records: the encoding and index of data1
    # outweigh them, so data1 is split
    gower_large_reference = list(gower, 2000, 1e6, 12, 1L, TRUE, c(30, 100), "reference"),
    gower_reference_kept = list(gower, 2000, 1e6, 12, 1L, FALSE, c(1, 1), "queries"),
    scan_long = list(euc, 2e4, 2e4, 50, 1L, TRUE, c(1, 4), "queries"),
    # the index over y is rebuilt per chunk, but where it prunes nothing a
    # chunk would take minutes: chunks of at most two seconds of that
    index_square = list(euc, 2e5, 2e5, 3, 1L, TRUE, c(30, 80), "queries"),
    index_many_queries = list(euc, 1e7, 1e4, 6, 1L, TRUE, c(150, 400), "queries"),
    index_large_reference = list(euc, 5000, 1e6, 5, 1L, TRUE, c(10, 30), "reference"),
    # cheap cells: copying pieces would cost more than splitting saves
    matrix_cheap = list("_nivalto_mah_dist", 3e4, 3e4, 10, 1L, FALSE, c(1, 1), "queries"),
    # the Euclidean kernel is fastest on the whole of x
    euclidean_matrix = list("_nivalto_euc_dist", 2e4, 2e4, 2000, 1L, FALSE, c(1, 1), "queries"),
    matrix_costly = list("_nivalto_mah_dist", 2e4, 2e4, 60, 1L, FALSE, c(200, 600), "queries"),
    matrix_p40 = list("_nivalto_mah_dist", 8000, 8000, 40, 1L, FALSE, c(15, 40), "queries"),
    # its whitened index over y is rebuilt per chunk: chunks as long as two
    # seconds allow while the rebuild costs at most 3% (2e4 rows a side in a few)
    mah_min_long = list(mah, 4e4, 4e4, 10, 1L, TRUE, c(2, 10), "queries"),
    mah_min_index = list(mah, 2e4, 2e4, 10, 1L, TRUE, c(2, 3), "queries"),
    # one chunk per worker, and a short call stays whole
    workers = list(euc, 1e5, 1e5, 10, 3L, TRUE, c(3, 3), "queries"),
    workers_reference = list(mah, 100, 1e5, 10, 4L, TRUE, c(4, 4), "reference"),
    workers_short = list("_nivalto_euc_dist", 100, 10, 2, 3L, FALSE, c(1, 1), "queries"),
    few_rows = list(euc, 3, 1e9, 6, 4L, FALSE, c(3, 3), "queries"),
    # a Gower chunk of fewer queries than its index needs would scan data1
    gower_index_floor = list(gower, 3, 1e9, 6, 4L, FALSE, c(1, 1), "queries"),
    gower_index_workers = list(gower, 6000, 5e4, 6, 4L, TRUE, c(2, 2), "queries")
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    got <- chunk_layout(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]], case[[6]])
    expect_type(got$count, "integer")
    expect_gte(got$count, case[[7]][1], label = label)
    expect_lte(got$count, case[[7]][2], label = label)
    expect_identical(got$along, case[[8]], label = label)
  }
})

test_that("splitting the reference rows gives one call's result", {
  set.seed(11)
  x <- special_matrix(3, 2)
  y <- special_matrix(300, 2)
  cov <- matrix(c(2, 0.5, 0.5, 1), 2)
  # numeric columns whose smallest and largest values sit in different parts,
  # a first value missing, a constant column and labels
  d1 <- data.frame(
    a = c(NA, rnorm(298), 50), b = c(-40, runif(299)), k = 3,
    g = sample(c("u", "v", NA), 300, TRUE), l = sample(c(TRUE, FALSE), 300, TRUE)
  )
  d2 <- data.frame(
    a = c(1, NA, 60), b = c(0.5, -50, 0), k = c(3, 4, NA),
    g = c("u", "w", NA), l = c(TRUE, NA, FALSE)
  )
  cases <- list(
    euc_dist_min = list(euc_dist_min, list(x, y)),
    mah_dist_min = list(mah_dist_min, list(x, y, cov)),
    min_gower = list(min_gower, list(d1, d2))
  )
  once <- lapply(cases, function(case) do.call(case[[1]], case[[2]]))
  local_chunk_work(1e-12)
  for (label in names(cases)) {
    got <- with_steps(do.call(cases[[label]][[1]], cases[[label]][[2]]))
    expect_identical(got$value, once[[label]], label = label)
    expect_identical(got$steps, 300, label = label)
  }
  local_two_workers()
  for (label in names(cases)) {
    expect_identical(do.call(cases[[label]][[1]], cases[[label]][[2]]), once[[label]],
      label = paste(label, "on two workers")
    )
  }
})

test_that("a masked as.character or as.data.frame makes one call on every plan", {
  d1 <- data.frame(g = factor(c("a", "b", "c", "a")), v = 1:4)
  d2 <- data.frame(g = factor(c("b", "c", "a", "c", "b")), v = c(2, 3, 1, 4, 2))
  # the same label for every value: every category agrees
  same <- function(x, ...) rep("z", length(x))
  want <- with_global_function("as.character", same, min_gower(d1, d2))
  expect_false(identical(want, min_gower(d1, d2)))
  local_chunk_work(1e-12)
  with_global_function("as.character", same, {
    expect_identical(with_steps(min_gower(d1, d2))$steps, 0)
    expect_identical(min_gower(d1, d2), want, label = "sequential")
  })
  local_two_workers()
  with_global_function("as.character", same, {
    expect_identical(min_gower(d1, d2), want, label = "two workers")
  })
  # a matrix data1 goes through as.data.frame
  m <- as.matrix(data.frame(v = c(1, 2, 3, 9)))
  halved <- function(x, ...) base::as.data.frame(x / 2, ...)
  want <- min_gower(base::as.data.frame(m / 2), data.frame(v = c(1, 4)))
  with_global_function("as.data.frame", halved, {
    expect_identical(min_gower(m, data.frame(v = c(1, 4))), want, label = "as.data.frame")
  })
})

test_that("a chunked call too large for memory names the whole result", {
  # 2^34 rows: 128 GB of distances, a chunk of which would fit
  skip_if(.Machine$sizeof.pointer < 8)
  expect_error(
    whole_result("_nivalto_euc_dist_min", 2^34, 1),
    "Cannot allocate 128.0 GB for the distances (17179869184 values).",
    fixed = TRUE
  )
})
