# The attacks' search for the released rows closest to a target, against a
# plain search over every pairwise distance and against the search of 0.3.3
# (see fixtures/make-attack-search.R).

search_with_leaf <- function(case) {
  withr::local_options(nivalto.attack_rows = case$leaf)
  suppressMessages(run_search_case(
    case, nivalto:::attack_searcher, nivalto:::closest_released
  ))
}

test_that("the closest rows and their distances are those of a plain search", {
  for (case in search_cases()) {
    run <- search_with_leaf(case)
    d <- reference_distances(run$compared, run$columns, case$metric, case$part,
      run$targets,
      na = case$na
    )
    expected <- reference_closest(d, case$k, case$ties)
    expected$rows[!run$usable] <- list(integer(0))
    expected$distance[!run$usable] <- list(numeric(0))
    expect_identical(run$found$rows, expected$rows, info = case$label)
    expect_identical(run$found$distance, expected$distance, info = case$label)
  }
})

test_that("the closest rows and their distances are those the search of 0.3.3 found", {
  before <- readRDS(test_path("fixtures", "attack-search-0.3.3.rds"))
  # Under valgrind the routines' vector kernels round some last bits
  # otherwise than the machine that made the fixture (within one process
  # they agree, as the test above shows); Gower's distances are R's.
  cases <- search_cases()
  if (identical(Sys.getenv("NIVALTO_VALGRIND"), "true")) {
    cases <- Filter(function(case) case$metric == "gower", cases)
  }
  for (case in cases) {
    expect_identical(search_with_leaf(case)$found, before[[case$label]], info = case$label)
  }
  # targets searched a few at a time find the same
  withr::local_options(nivalto.attack_targets = 3L)
  for (case in cases[c(2, 6, length(cases))]) {
    expect_identical(search_with_leaf(case)$found, before[[case$label]], info = case$label)
  }
})

test_that("targets without a distance, and an empty release, get no rows", {
  data <- search_data(6, missing = TRUE)
  prepared <- attack_compared(data$original, data$released, data$holdout, c("x", "g", "w"))
  nothing <- list(rows = list(integer(0), integer(0)), distance = list(numeric(0), numeric(0)))
  searcher <- nivalto:::attack_searcher(
    prepared$compared, prepared$columns, "gower", "ignore", TRUE, NULL
  )
  expect_identical(nivalto:::closest_released(searcher, "original", 1:2, 5L, TRUE), nothing)
  empty <- lapply(prepared$compared, function(frame) frame[0, , drop = FALSE])
  empty$original <- prepared$compared$original
  empty$holdout <- prepared$compared$holdout
  searcher <- nivalto:::attack_searcher(empty, prepared$columns, "gower", "ignore", TRUE, NULL)
  expect_identical(nivalto:::closest_released(searcher, "holdout", 3:4, 1L, FALSE), nothing)
})

test_that("an indefinite cov is refused, and a solve() of the user's gives the closest rows", {
  data <- search_data(21)
  prepared <- attack_compared(data$original, data$released, data$holdout, c("x", "z"),
    metric = "mahalanobis"
  )
  withr::local_options(nivalto.attack_rows = 4L)
  # an indefinite covariance is no covariance: refused before any search
  indefinite <- matrix(c(1, 2, 2, 1), 2, dimnames = list(c("x", "z"), c("x", "z")))
  expect_error(
    nivalto:::attack_searcher(
      prepared$compared, prepared$columns, "mahalanobis", "ignore", TRUE, indefinite
    ),
    "not positive definite",
    class = "nivalto_error_cov"
  )
  check <- function(cov, label) {
    searcher <- nivalto:::attack_searcher(
      prepared$compared, prepared$columns, "mahalanobis", "ignore", TRUE, cov
    )
    found <- nivalto:::closest_released(searcher, "holdout", 1:15, 3L, TRUE)
    m <- nivalto:::prepare_numeric(
      lapply(prepared$compared, function(frame) frame[c("x", "z")]),
      TRUE, TRUE, cov
    )
    d <- mah_dist(m$matrices$released, m$matrices$holdout[1:15, ], m$cov)
    dimnames(d) <- NULL
    expected <- reference_closest(d, 3L, TRUE)
    expect_identical(found$rows, expected$rows, info = label)
    expect_identical(found$distance, expected$distance, info = label)
  }
  # a solve() in the user's workspace is the one the routine calls
  assign("solve", function(a, ...) base::solve(a, ...), envir = globalenv())
  withr::defer(rm("solve", envir = globalenv()))
  check(NULL, "solve() of the user's")
})

test_that("a covariance that cannot be inverted is refused", {
  data <- search_data(22)
  prepared <- attack_compared(data$original, data$released, data$holdout, c("x", "z"),
    metric = "mahalanobis"
  )
  singular <- matrix(1, 2, 2, dimnames = list(c("x", "z"), c("x", "z")))
  expect_error(
    nivalto:::attack_searcher(
      prepared$compared, prepared$columns, "mahalanobis", "ignore", TRUE, singular
    ),
    "cannot be inverted",
    class = "nivalto_error_cov"
  )
})

test_that("progress is reported past a few seconds, labelled with the attack", {
  skip_if_not_installed("progressr")
  data <- search_data(23)
  run <- function(after) {
    withr::local_options(progressr.enable = TRUE, nivalto.progress_after = after)
    seen <- list()
    withCallingHandlers(
      suppressMessages(linkage_risk(data$original, data$released, data$holdout,
        columns_a = c("x", "g"), columns_b = c("y", "h"), n_attacks = 10
      )),
      progression = function(condition) {
        seen[[length(seen) + 1L]] <<- condition
      }
    )
    seen
  }
  expect_length(run(after = Inf), 0L)
  seen <- run(after = 0)
  types <- vapply(seen, function(condition) condition$type, character(1))
  updates <- Filter(function(condition) condition$type == "update", seen)
  expect_identical(types[[1L]], "initiate")
  messages <- vapply(updates, function(condition) condition$message, character(1))
  expect_true(all(messages == "linkage"))
  expect_equal(sum(vapply(updates, function(condition) condition$amount, numeric(1))), 4)
})
