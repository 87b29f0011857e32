# Plans of several workers after failures, and plan(cluster) as the stand-in
# for several machines.

test_that("after errors, interrupts and a lost worker the next call is right", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  # In a child R process: a worker interrupted or killed here would otherwise
  # take part of the test run's own plan with it.
  child <- c(
    sprintf(".libPaths(%s)", deparse1(.libPaths())),
    "library(nivalto)",
    "future::plan(future::multisession, workers = 2)",
    "options(nivalto.chunk_work = 1e-12)",
    "x <- matrix(as.numeric(1:40), 20)",
    "want <- euc_dist_min(x, x[20:1, ])",
    "outcome <- function(expr) tryCatch(expr,",
    "  nivalto_error_plan = function(e) 'plan error',",
    "  error = function(e) conditionMessage(e))",
    "right <- function() outcome(identical(euc_dist_min(x, x[20:1, ]), want))",
    "run <- function(worker) outcome({ nivalto:::on_workers(worker, list(1, 2)); 'value' })",
    "for (i in 1:2) cat('error', run(function(piece) if (piece == 2) stop('boom') else piece),",
    "  right(), '\\n')",
    "for (i in 1:2) cat('interrupt', run(function(piece) {",
    "  if (piece == 2) tools::pskill(Sys.getpid(), tools::SIGINT)",
    "  Sys.sleep(0.2)",
    "  piece",
    "}), right(), '\\n')",
    "cat('killed', run(function(piece) {",
    "  if (piece == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)",
    "  Sys.sleep(0.2)",
    "  piece",
    "}), right(), '\\n')",
    "future::plan(future::sequential)"
  )
  out <- run_child_script(child)
  out <- trimws(grep("^(error|interrupt|killed) ", out, value = TRUE))
  # the routine's error reaches the caller as raised; a worker lost twice in
  # a row gives the error that says how to start the workers afresh; either
  # way the next call on the same plan is right, or says how to reset it
  expect_identical(out[1:4], c(
    "error boom TRUE", "error boom TRUE",
    "interrupt plan error TRUE", "interrupt plan error TRUE"
  ))
  expect_true(out[5] %in% c("killed plan error TRUE", "killed plan error plan error"),
    label = out[5]
  )
})

test_that("plan(cluster) with local workers gives one call's result", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  set.seed(12)
  x <- matrix(rnorm(400), 100)
  y <- matrix(rnorm(4000), 1000)
  d1 <- data.frame(a = rnorm(60), g = sample(c("u", "v"), 60, TRUE))
  d2 <- data.frame(a = rnorm(30), g = sample(c("u", "w"), 30, TRUE))
  want <- list(euc_dist_min(x, y), euc_dist_min(x[1:3, ], y), min_gower(d1, d2))
  cl <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths(), verbose = FALSE)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  local_chunk_work(1e-12)
  got <- list(euc_dist_min(x, y), euc_dist_min(x[1:3, ], y), min_gower(d1, d2))
  expect_identical(got, want)
})

test_that("Gower chunks on workers keep enough queries for the index over data1", {
  skip_on_cran()
  # A Gower search indexes data1 only for enough queries (about 2,000 for
  # 4,000 rows of data1) and scans it, several times slower, for fewer: so
  # chunks of the queries stay above that, even with workers left idle.
  set.seed(13)
  frame <- function(n) {
    data.frame(
      matrix(runif(n * 10), n),
      g = sample(letters[1:4], n, TRUE), h = factor(sample(1:3, n, TRUE))
    )
  }
  d1 <- frame(4000)
  cases <- list(
    # rows of data2, progress steps wanted (0: one call)
    one_call = list(rows = 1800, steps = 0),
    two_chunks = list(rows = 4200, steps = 2)
  )
  data2 <- lapply(cases, function(case) frame(case$rows))
  want <- lapply(data2, function(d2) min_gower(d1, d2))
  local_two_workers()
  # calls this short would otherwise be made here
  withr::local_options(nivalto.ship_always = TRUE)
  for (label in names(cases)) {
    got <- with_steps(min_gower(d1, data2[[label]]))
    expect_identical(got$steps, cases[[label]]$steps, label = label)
    expect_identical(got$value, want[[label]], label = label)
  }
})

test_that("shared runs cover the rows once, after one run per worker", {
  # rows, workers, shared runs
  for (shape in list(c(23, 2, 2), c(40, 8, 8), c(9, 2, 0), c(1000, 3, 2))) {
    runs <- worker_runs(shape[1], shape[2], shape[3])
    label <- paste(shape, collapse = " x ")
    expect_length(runs$own, shape[2])
    expect_length(runs$shared, shape[3])
    expect_identical(unlist(c(runs$own, runs$shared)), seq_len(shape[1]), label = label)
  }
})

test_that("a worker takes the shared runs no other has, or those dealt to it", {
  rows <- matrix(as.numeric(1:12), 6)
  ref <- matrix(c(0, 3, 5, 1), 2)
  shared <- list(rows[3:4, , drop = FALSE], rows[5:6, , drop = FALSE], rows[5, , drop = FALSE])
  want <- lapply(shared, euc_dist_min, y = ref)
  claims <- withr::local_tempdir()
  run <- function(worker, claims) {
    f <- chunk_worker("_nivalto_euc_dist_min", list(NULL, ref), 1L, function() NULL, shared, claims)
    f(list(own = rows[1:2, , drop = FALSE], worker = worker, workers = 2L))$shared
  }
  cases <- list(
    # which runs each of two workers computes, in the order they run
    seen = list(claims = claims, first = 1:3, second = integer(0)),
    elsewhere = list(claims = file.path(claims, "absent"), first = c(1L, 3L), second = 2L)
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    first <- run(1L, case$claims)
    second <- run(2L, case$claims)
    expect_identical(which(!vapply(first, is.null, TRUE)), case$first, label = label)
    expect_identical(which(!vapply(second, is.null, TRUE)), case$second, label = label)
    expect_identical(first[case$first], want[case$first], label = label)
    expect_identical(second[case$second], want[case$second], label = label)
  }
})

test_that("results with shared runs on two workers are one call's, a step per worker", {
  skip_on_cran()
  set.seed(14)
  x <- special_matrix(29, 3)
  rownames(x) <- paste0("x", 1:29)
  y <- special_matrix(11, 3)
  colnames(y) <- c("a", "b", "c")
  cov <- crossprod(matrix(rnorm(30), 10)) / 10
  d1 <- data.frame(a = c(1, 5, NA, 2, 8), g = c("u", "v", "u", NA, "w"))
  d2 <- data.frame(a = c(rnorm(20), NA), g = sample(c("v", "w", NA), 21, TRUE))
  cases <- list(
    euc_dist = list(euc_dist, list(x, y)),
    euc_dist_min = list(euc_dist_min, list(x, y)),
    mah_dist = list(mah_dist, list(x, y, cov)),
    mah_dist_min = list(mah_dist_min, list(x, y, cov)),
    min_gower = list(min_gower, list(d1, d2))
  )
  once <- lapply(cases, function(case) do.call(case[[1]], case[[2]]))
  local_two_workers()
  local_chunk_work(1e-12)
  for (label in names(cases)) {
    got <- with_steps(do.call(cases[[label]][[1]], cases[[label]][[2]]))
    expect_identical(got$value, once[[label]], label = label)
    expect_identical(got$steps, 2, label = label)
  }
})

test_that("calls shorter than sending them to the workers are made here", {
  skip_on_cran()
  # A kd-tree search of 20,000 rows a side at p = 3 takes hundredths of a
  # second, while its estimate from the costs alone bounds it at a second;
  # sending its reference to two workers costs more than it.
  set.seed(15)
  x <- matrix(rnorm(60000), ncol = 3)
  y <- matrix(rnorm(60000), ncol = 3)
  want <- euc_dist_min(x, y)
  local_two_workers()
  got <- with_steps(euc_dist_min(x, y))
  # no step: one call, made here
  expect_identical(got$steps, 0)
  expect_identical(got$value, want)
})

test_that("a worker's result that future cannot read gets one more try", {
  skip_if_not_installed("future")
  # future's own check of a worker's result fails so after a mirai was
  # cancelled by an interrupt: a lost worker, not the routine's error
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  tries <- new.env()
  tries$n <- 0
  worker <- function(piece) {
    tries$n <- tries$n + 1
    if (tries$n == 1) stop("\u2018inherits(result, \"FutureResult\")\u2019 is not TRUE")
    piece
  }
  expect_identical(nivalto:::on_workers(worker, list(1, 2)), list(1, 2))
  expect_identical(tries$n, 4)
  # the routine's own error is raised as it is, at once
  tries$n <- 0
  boom <- function(piece) {
    tries$n <- tries$n + 1
    stop("boom")
  }
  expect_error(nivalto:::on_workers(boom, list(1)), "boom")
  expect_identical(tries$n, 1)
})
