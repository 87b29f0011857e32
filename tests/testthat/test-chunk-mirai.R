# mirai as the engine behind a future plan: its own local daemons, and
# daemons that connect over TCP from processes of their own, as daemons on
# other machines would.

# Calls of every routine and a review, small enough to be quick and split
# over the workers with nivalto.chunk_work set.
mirai_cases <- function() {
  set.seed(31)
  x <- special_matrix(29, 3)
  rownames(x) <- paste0("x", 1:29)
  y <- special_matrix(11, 3)
  cov <- crossprod(matrix(rnorm(30), 10)) / 10
  d1 <- data.frame(a = c(1, 5, NA, 2, 8), g = c("u", "v", "u", NA, "w"))
  d2 <- data.frame(a = c(rnorm(20), NA), g = sample(c("v", "w", NA), 21, TRUE))
  frame <- function(n) data.frame(a = rnorm(n), b = runif(n), g = sample(c("u", "v"), n, TRUE))
  original <- frame(80)
  holdout <- frame(30)
  calls <- list(
    euc_dist = quote(euc_dist(x, y)),
    euc_dist_min = quote(euc_dist_min(x, y)),
    mah_dist = quote(mah_dist(x, y, cov)),
    mah_dist_min = quote(mah_dist_min(x, y, cov)),
    min_gower = quote(min_gower(d1, d2)),
    dcr = quote(suppressMessages(dcr(original, original[80:41, ], holdout = holdout)))
  )
  lapply(calls, function(call) list(call = call, envir = environment()))
}

run_mirai_cases <- function(cases) {
  lapply(cases, function(case) eval(case$call, case$envir))
}

# The daemons are R processes of their own: they find nivalto where this
# process does.
local_daemon_libraries <- function(envir = parent.frame()) {
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  withr::local_envvar(R_LIBS = libraries, .local_envir = envir)
}

test_that("plan(mirai_multisession) gives one call's results", {
  skip_on_cran()
  skip_if_not_installed("future.mirai")
  cases <- mirai_cases()
  want <- run_mirai_cases(cases)
  local_daemon_libraries()
  old <- future::plan(future.mirai::mirai_multisession, workers = 2)
  withr::defer(future::plan(old))
  withr::local_options(nivalto.chunk_work = 1e-12)
  expect_identical(run_mirai_cases(cases), want)
})

test_that("mirai daemons connected over TCP give one call's results", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future.mirai")
  cases <- mirai_cases()
  want <- run_mirai_cases(cases)
  local_daemon_libraries()
  # listening on the loopback address only; the daemons dial in from
  # processes that mirai starts apart from this one
  mirai::daemons(url = "tcp://127.0.0.1:0")
  withr::defer(mirai::daemons(0))
  mirai::launch_local(2)
  deadline <- Sys.time() + 30
  while (mirai::info()[["connections"]] < 2 && Sys.time() < deadline) Sys.sleep(0.05)
  expect_identical(mirai::info()[["connections"]], 2L)
  old <- future::plan(future.mirai::mirai_cluster)
  withr::defer(future::plan(old), priority = "first")
  expect_identical(future::nbrOfWorkers(), 2L)
  withr::local_options(nivalto.chunk_work = 1e-12)
  expect_identical(run_mirai_cases(cases), want)
})
