# The shared argument checks and what a review records of its run.

small_split <- function() {
  d <- data.frame(
    x = c(1:10, 1:10, 1:10) + rep(c(0, 0.5, 0.25), each = 10),
    g = rep(c("a", "b", "b"), 10)
  )
  list(original = d[1:15, ], released = d[c(1:5, 16:20), ], holdout = d[16:30, ])
}

test_that("seeds and counts are refused with the package's message, not set.seed()'s", {
  f <- small_split()
  cases <- list(
    list(args = list(seed = NA), arg = "seed"),
    list(args = list(seed = 1e10), arg = "seed"),
    list(args = list(seed = "a"), arg = "seed"),
    list(args = list(seed = 1.5), arg = "seed"),
    list(args = list(seed = c(1, 2)), arg = "seed"),
    list(args = list(permutations = 2^31), arg = "permutations"),
    list(args = list(permutations = 0), arg = "permutations"),
    list(args = list(permutations = NA_real_), arg = "permutations"),
    list(args = list(baseline_rows = Inf), arg = "baseline_rows")
  )
  for (case in cases) {
    call <- c(list(f$original, f$released, holdout = f$holdout), case$args)
    err <- expect_error(
      expect_no_warning(do.call(dcr, call)),
      class = "nivalto_error_input"
    )
    expect_match(conditionMessage(err), sprintf("^'%s' must be one", case$arg),
      info = deparse(case$args)
    )
  }
  # the largest integer is a valid count and seed
  expect_identical(nivalto:::check_count(2^31 - 1, "n"), .Machine$integer.max)
  expect_identical(nivalto:::check_seed(-(2^31 - 1)), -.Machine$integer.max)
})

test_that("the attacks check their seed", {
  f <- small_split()
  for (seed in list(NA, 1e10, "a")) {
    expect_error(
      inference_risk(f$original, f$released, f$holdout, secret = "g", seed = seed),
      "^'seed' must be one whole number",
      class = "nivalto_error_input"
    )
  }
})

test_that("printed figures use a decimal point whatever OutDec says", {
  f <- small_split()
  res <- suppressMessages(dcr(f$original, f$released, f$holdout))
  plain <- capture.output(print(res))
  withr::local_options(OutDec = ",")
  expect_identical(capture.output(print(res)), plain)
  expect_identical(getOption("OutDec"), ",")
})

test_that("a review records its warnings and messages as they pass", {
  run <- function() {
    message("first")
    warning(nivalto:::nivalto_condition("second", "holdout", "warning"))
    list(value = 1)
  }
  seen <- 0L
  res <- withCallingHandlers(
    nivalto:::record_conditions(run()),
    message = function(m) {
      seen <<- seen + 1L
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      seen <<- seen + 1L
      invokeRestart("muffleWarning")
    }
  )
  expect_identical(seen, 2L)
  expect_identical(res$value, 1)
  expect_identical(res$conditions, data.frame(
    type = c("message", "warning"),
    class = c("simpleMessage", "nivalto_warning_holdout"),
    message = c("first", "second")
  ))
  empty <- nivalto:::record_conditions(list())$conditions
  expect_identical(nrow(empty), 0L)
  expect_named(empty, c("type", "class", "message"))
})

test_that("the inputs are told apart by a hash of their serialisation, not kept", {
  a <- data.frame(x = 1:3, y = c("p", "q", "r"))
  b <- a
  b$x[[2]] <- 20L
  call <- quote(f(original = a, released = head(b, 2), holdout = NULL))
  labels <- nivalto:::argument_labels(call, c("original", "released", "holdout"))
  expect_identical(labels, c(original = "a", released = "head(b, 2)", holdout = NA_character_))
  got <- nivalto:::input_table(list(original = a, released = b, holdout = NULL), labels)
  expect_identical(got$data, c("original", "released"))
  expect_identical(got$name, c("a", "head(b, 2)"))
  expect_identical(got$rows, c(3L, 3L))
  expect_identical(got$columns, c(2L, 2L))
  expect_match(got$sha256, "^[0-9a-f]{64}$")
  expect_false(got$sha256[[1]] == got$sha256[[2]])
  # the same data give the same hash
  again <- nivalto:::input_table(list(original = data.frame(x = 1:3, y = c("p", "q", "r"))), labels)
  expect_identical(again$sha256, got$sha256[[1]])
  long <- nivalto:::argument_labels(
    list(original = str2lang(paste0(strrep("a + ", 40), "a"))), "original"
  )
  expect_identical(nchar(long[["original"]]), 80L)
})
