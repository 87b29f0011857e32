# How many workers a call is sent to, from its work and what sending it costs.

futures_for <- function(setup, queries, kind, whole = 0, along = "queries", workers = 8L) {
  bytes <- list(whole = whole, parts = 0, result = 0, cells = 0)
  costs <- nivalto:::shipping_costs[[kind]]
  # a session of 1.5 GB, whose page tables every fork copies
  costs$resident <- 1.5e9
  futures <- nivalto:::best_futures(
    list(setup = setup, queries = queries), along, FALSE, costs, bytes, workers, 2.5
  )
  if (is.null(futures)) NA_integer_ else futures
}

test_that("a call goes to as many workers as end it soonest, or stays here", {
  # setup, queries (seconds on one core), kind of plan, bytes to every
  # worker, rows split, workers, futures (NA: made here)
  cases <- list(
    # shorter than a socket call's fixed wait, not on mirai's daemons
    list(0, 0.01, "socket", 0, "queries", 8L, NA),
    list(0, 0.05, "socket", 0, "queries", 8L, NA),
    list(0, 0.05, "mirai", 0, "queries", 8L, 8L),
    # never more futures than workers
    list(0, 10, "socket", 0, "queries", 2L, 2L),
    list(0, 10, "socket", 0, "queries", 8L, 8L),
    # a gigabyte to every worker: forked workers share it, the others
    # receive it, so that only a long call goes, and to fewer of them
    list(0, 2, "socket", 1e9, "queries", 8L, NA),
    list(0, 2, "forked", 1e9, "queries", 8L, 8L),
    list(0, 20, "socket", 1e9, "queries", 8L, 4L),
    # split along the query rows, every worker repeats the setup and only
    # the queries are shared out; along the reference rows, each builds the
    # setup over its part only
    list(2, 0.015, "mirai", 0, "queries", 8L, NA),
    list(2, 0.015, "mirai", 0, "reference", 8L, 8L)
  )
  for (case in cases) {
    expect_identical(do.call(futures_for, case[1:6]), as.integer(case[[7]]),
      label = paste(case[1:6], collapse = " ")
    )
  }
})

test_that("cluster workers count as local only when every host is this machine", {
  here <- Sys.info()[["nodename"]]
  cases <- list(
    list(NULL, TRUE), list(4, TRUE), list(c("localhost", "127.0.0.1", here), TRUE),
    list(c("localhost", "node7.invalid"), FALSE)
  )
  for (case in cases) {
    expect_identical(nivalto:::local_workers(case[[1]]), case[[2]],
      label = paste(format(case[[1]]), collapse = ",")
    )
  }
})

test_that("the plan's kind and its socket options set the costs of a call", {
  skip_on_cran()
  local_two_workers()
  costs <- nivalto:::plan_shipping()
  expect_identical(costs$kind, "socket")
  expect_gt(costs$call, nivalto:::no_delay_call)
  withr::local_options(socketOptions = "no-delay")
  expect_identical(nivalto:::plan_shipping()$call, nivalto:::no_delay_call)
  skip_if_not(parallelly::supportsMulticore())
  old <- future::plan(future::multicore, workers = 2)
  withr::defer(future::plan(old))
  expect_identical(nivalto:::plan_shipping()$kind, "forked")
})
