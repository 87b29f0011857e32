# Interrupts into calls on a plan of several workers: the call ends, and the
# plan serves the next call with the right result, however many interrupts
# came and wherever they landed. Each case runs in a child R process with a
# time limit, since a plan left waiting hangs its process for ever. Set
# NIVALTO_TEST_INTERRUPTS=true for the heavier runs (a few minutes).

heavy_interrupts <- function() identical(Sys.getenv("NIVALTO_TEST_INTERRUPTS"), "true")

# The lines "<outcome> <next call right>" of a child that runs `setup` (which
# sets the plan), and for each of `delays` (seconds) interrupts `call` that
# long after it started and then checks the next call with `check`. The
# interrupted call is followed by a pause, so that an interrupt coming after
# its end still lands in the tryCatch().
interrupted_calls <- function(setup, call, check, delays, timeout) {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  child <- c(
    sprintf(".libPaths(%s)", deparse1(.libPaths())),
    self_interrupt_lines(),
    "library(nivalto)",
    setup,
    sprintf("for (delay in %s) {", deparse1(delays)),
    "  interrupt_in(delay)",
    sprintf("  outcome <- tryCatch({ %s; Sys.sleep(3); 'finished' },", call),
    "    interrupt = function(e) 'interrupted')",
    sprintf("  right <- tryCatch(%s, error = function(e) conditionMessage(e))", check),
    "  cat(outcome, right, '\\n')",
    "}",
    "future::plan(future::sequential)"
  )
  # the sanitizers make the reviews some times slower: a hang is told apart
  # from a slow run by a longer limit there
  if (identical(Sys.getenv("NIVALTO_SANITIZED"), "true")) timeout <- 3 * timeout
  out <- run_child_script(child, timeout = timeout)
  if (any(out == "no self-interrupt")) {
    skip("this process cannot send itself SIGINT")
  }
  trimws(grep("^(interrupted|finished) ", out, value = TRUE))
}

# A reference of 40 MB, sent to each worker: interrupts in the first tenth
# of a second land while it is on its way.
sent_setup <- c(
  "set.seed(1)",
  "x <- matrix(rnorm(2e4 * 5), ncol = 5)",
  "y <- matrix(rnorm(1e6 * 5), ncol = 5)",
  "want <- euc_dist_min(x[1:64, ], y[1:1000, ])",
  "options(nivalto.chunk_work = 1e-12)"
)
sent_check <- "identical(euc_dist_min(x[1:64, ], y[1:1000, ]), want)"

test_that("an interrupt while data are sent to the workers leaves the plan usable", {
  delays <- c(0.01, 0.04, 0.08)
  got <- interrupted_calls(
    c(sent_setup, "future::plan(future::multisession, workers = 2)"),
    "euc_dist_min(x, y)", sent_check, delays,
    timeout = 90
  )
  expect_identical(got, rep("interrupted TRUE", length(delays)))
})

test_that("an interrupted review on workers leaves the plan to the next review", {
  # dcr() sends its searches as one batch and goes on with its own work
  # while the workers search
  setup <- c(
    "set.seed(2)",
    "frame <- function(n) data.frame(a = rnorm(n), b = runif(n), c = rpois(n, 3) + 0,",
    "  d = sample(letters[1:5], n, TRUE))",
    "original <- frame(2e5)",
    "released <- frame(2e5)",
    "holdout <- frame(1e5)",
    "review <- function() {",
    "  suppressMessages(dcr(original, released, holdout = holdout, permutations = 9))",
    "}",
    "options(nivalto.chunk_work = 1e-12)",
    "want <- review()$distance"
  )
  delays <- c(0.02, 0.1, 0.25)
  # the plan is set before `want` is made on it
  got <- interrupted_calls(
    c("future::plan(future::multisession, workers = 2)", setup), "review()",
    "identical(review()$distance, want)", delays,
    timeout = 90
  )
  expect_identical(got, rep("interrupted TRUE", length(delays)))
})

test_that("a scope closed with futures pending starts the workers afresh", {
  skip_on_cran()
  local_two_workers()
  pids <- function() {
    unlist(on_workers(function(piece) {
      Sys.sleep(0.2)
      Sys.getpid()
    }, list(1, 2)))
  }
  before <- pids()
  # all collected: the same workers serve the next call
  expect_setequal(pids(), before)
  scope <- futures_scope()
  futures <- launch_futures(function(piece) {
    Sys.sleep(1)
    piece
  }, list(1, 2), scope)
  expect_length(scope$open, 2L)
  close_scope(scope)
  expect_length(scope$open, 0L)
  after <- pids()
  expect_length(intersect(after, before), 0L)
  x <- matrix(as.numeric(1:40), 20)
  withr::local_options(nivalto.chunk_work = 1e-12)
  expect_identical(euc_dist_min(x, x[20:1, ]), ref_euc_dist_min(x, x[20:1, ]))
})

test_that("many interrupts at random moments leave every plan usable", {
  skip_if_not(heavy_interrupts(), "set NIVALTO_TEST_INTERRUPTS=true")
  setup <- c(
    "set.seed(3)",
    "x <- matrix(rnorm(12000 * 40), ncol = 40)",
    "y <- matrix(rnorm(12000 * 40), ncol = 40)",
    "cov <- diag(40) + 0.2",
    "want <- mah_dist_min(x, y, cov)"
  )
  set.seed(4)
  delays <- round(runif(20, 0.02, 0.8), 2)
  plans <- c(
    multisession = "future::plan(future::multisession, workers = 3)",
    multicore = "future::plan(future::multicore, workers = 3)",
    cluster = "future::plan(future::cluster, workers = rep('localhost', 3))",
    mirai = "future::plan(future.mirai::mirai_multisession, workers = 3)"
  )
  if (!requireNamespace("future.mirai", quietly = TRUE)) plans <- plans[names(plans) != "mirai"]
  for (label in names(plans)) {
    got <- interrupted_calls(
      c(setup, plans[[label]]), "mah_dist_min(x, y, cov)",
      "identical(mah_dist_min(x, y, cov), want)", delays,
      timeout = 300
    )
    expect_identical(got, rep("interrupted TRUE", 20), label = label)
  }
  delays <- round(runif(20, 0.01, 0.3), 2)
  got <- interrupted_calls(
    c(
      sub("1e6", "4e6", sent_setup, fixed = TRUE),
      "future::plan(future::multisession, workers = 2)"
    ),
    "euc_dist_min(x, y)", sent_check, delays,
    timeout = 300
  )
  expect_identical(got, rep("interrupted TRUE", 20))
})
