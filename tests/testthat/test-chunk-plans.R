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
  for (label in names(cases)) {
    got <- with_steps(min_gower(d1, data2[[label]]))
    expect_identical(got$steps, cases[[label]]$steps, label = label)
    expect_identical(got$value, want[[label]], label = label)
  }
})
