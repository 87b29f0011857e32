# Errors raised inside R code that the module runs, repeated thousands of
# times, leave no R object and no C++ memory behind.

resident_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("\\D", "", grep("^VmRSS:", status, value = TRUE)))
}

# R objects still reachable (Ncells, Vcells) after a full collection, and the
# process's resident memory.
footprint <- function() {
  used <- gc(full = TRUE)[, 1]
  c(cells = sum(used), rss_kb = resident_kb())
}

test_that("failures inside solve leak neither R objects nor memory", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  set.seed(5)
  x <- matrix(rnorm(40), 20)
  singular <- matrix(1, 2, 2)
  interrupt_like <- structure(class = c("interrupt", "condition"),
                              list(message = "interrupted", call = NULL))
  failures <- list(
    singular = function() mah_dist(x, x, singular),
    singular_min = function() mah_dist_min(x, x, singular),
    user_stop = function() with_global_solve(function(a) stop("no inverse today"),
                                             mah_dist(x, x, diag(2))),
    unwinding = function() with_global_solve(function(a) signalCondition(interrupt_like),
                                             mah_dist_min(x, x, diag(2))),
    bad_value = function() with_global_solve(function(a) "text", mah_dist(x, x, diag(2)))
  )
  run <- function(times) {
    for (i in seq_len(times)) for (f in failures) {
      tryCatch(f(), error = function(e) NULL, interrupt = function(e) NULL)
    }
  }
  # The first window after a full collection may regrow the heap once,
  # depending on what ran before; a leak grows every window, so measure the
  # second.
  run(200)
  footprint()
  run(2000)
  before <- footprint()
  run(2000)
  after <- footprint()
  # 10000 failed calls: a leak of one object or a few bytes per call would show
  expect_lt(after[["cells"]] - before[["cells"]], 2000)
  # AddressSanitizer holds freed memory in quarantine, so the resident size
  # grows there by design; valgrind's leak check covers that build instead.
  if (!identical(Sys.getenv("NIVALTO_SANITIZED"), "true")) {
    expect_lt(after[["rss_kb"]] - before[["rss_kb"]], 8 * 1024)
  }
})

test_that("every failure kind reaches the caller as the expected condition", {
  x <- matrix(c(1, 2, 3, 4), 2)
  expect_error(mah_dist(x, x, matrix(1, 2, 2)), class = "simpleError")
  got <- tryCatch(
    with_global_solve(function(a) signalCondition(structure(
      class = c("interrupt", "condition"), list(message = "", call = NULL))), mah_dist(x, x, diag(2))),
    interrupt = function(e) "unwound")
  expect_identical(got, "unwound")
})
