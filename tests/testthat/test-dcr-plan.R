# dcr() on a plan with workers: its searches as one batch, a future per
# worker, against the same review on one R thread.

# The value of `expr` and the classes and texts of its messages and warnings,
# in order.
with_conditions <- function(expr) {
  said <- new.env()
  said$all <- list()
  keep <- function(condition, restart) {
    said$all[[length(said$all) + 1L]] <- list(class(condition), conditionMessage(condition))
    invokeRestart(restart)
  }
  value <- withCallingHandlers(expr,
    message = function(m) keep(m, "muffleMessage"),
    warning = function(w) keep(w, "muffleWarning")
  )
  list(value = value, said = said$all)
}

# Forty original rows with copies in the holdout (one with a missing value,
# one with an infinite value, one with -0 for 0), holdout rows beyond the
# original's ranges, and released rows with a missing and an infinite value.
plan_fixture <- function() {
  set.seed(21)
  n <- 40
  original <- data.frame(
    a = round(rnorm(n), 1), b = runif(n, 0, 10), c = rpois(n, 3) + 0,
    t = sample(c("x", "y", "z"), n, TRUE)
  )
  original$a[3] <- NA
  original$b[4] <- Inf
  original$a[5] <- 0
  holdout <- data.frame(
    a = round(rnorm(30), 1), b = runif(30, 0, 12), c = rpois(30, 3) + 0,
    t = sample(c("x", "y", "w"), 30, TRUE)
  )
  holdout[1:3, ] <- original[3:5, ]
  holdout$a[3] <- -0
  released <- original[sample(n, 25, TRUE), ]
  released$b[2] <- NA
  released$c[3] <- -Inf
  rownames(released) <- NULL
  list(original = original, released = released, holdout = holdout)
}

test_that("a review on two workers is the review on one thread, messages and warnings too", {
  f <- plan_fixture()
  cases <- list(
    list(label = "euclidean", metric = "euclidean", holdout = f$holdout),
    list(label = "mahalanobis", metric = "mahalanobis", holdout = f$holdout),
    list(label = "gower", metric = "gower", holdout = f$holdout),
    list(
      label = "gower, missing as a category", metric = "gower", holdout = f$holdout,
      na = "category"
    ),
    list(label = "gower, subsample", metric = "gower", holdout = f$holdout, expected = "subsample"),
    list(label = "euclidean, no holdout", metric = "euclidean", holdout = NULL),
    list(label = "gower, no holdout", metric = "gower", holdout = NULL)
  )
  review <- function(case) {
    with_conditions(dcr(
      f$original, f$released, case$holdout,
      metric = case$metric,
      na = if (is.null(case$na)) "ignore" else case$na,
      expected = if (is.null(case$expected)) "sizes" else case$expected
    ))
  }
  alone <- lapply(cases, review)
  local_two_workers()
  # small inputs split as long calls would be, so that the batch is made
  local_chunk_work(1e-12)
  batched <- lapply(cases, review)
  for (i in seq_along(cases)) {
    expect_identical(batched[[i]], alone[[i]], info = cases[[i]]$label)
  }
  expect_identical(alone[[3]]$value$duplicates$holdout_rows, 3L)
})

test_that("a batch gives each search's own result, and a failed search fails when asked for", {
  set.seed(5)
  x <- matrix(rnorm(60), 20)
  x2 <- matrix(rnorm(30), 10)
  y <- matrix(rnorm(90), 30)
  d1 <- data.frame(a = rnorm(25), g = sample(c("u", "v"), 25, TRUE))
  d2 <- data.frame(a = rnorm(12), g = sample(c("u", "w"), 12, TRUE))
  singular <- matrix(1, 3, 3)
  searches <- function() {
    list(
      first = nivalto:::search_spec("_nivalto_euc_dist_min", euc_dist_min, list(x, y), 1L),
      # on the same reference: searched in the same call as `first`
      second = nivalto:::search_spec("_nivalto_euc_dist_min", euc_dist_min, list(x2, y), 1L),
      gower = nivalto:::search_spec("_nivalto_min_gower_rcpp", min_gower, list(d1, d2), 2L),
      failing = nivalto:::search_spec(
        "_nivalto_mah_dist_min", mah_dist_min, list(x, y, singular), 1L
      )
    )
  }
  expect_null(nivalto:::launch_searches(searches))
  local_two_workers()
  local_chunk_work(1e-12)
  batch <- nivalto:::launch_searches(searches)
  expect_false(is.null(batch))
  expected_error <- tryCatch(mah_dist_min(x, y, singular), error = conditionMessage)
  expect_error(nivalto:::batch_result(batch, "failing"), expected_error, fixed = TRUE)
  expect_identical(nivalto:::batch_result(batch, "first"), euc_dist_min(x, y))
  expect_identical(nivalto:::batch_result(batch, "second"), euc_dist_min(x2, y))
  expect_identical(nivalto:::batch_result(batch, "gower"), min_gower(d1, d2))
})

test_that("every query row of a batch is searched once, short searches where the least is", {
  searches <- list(
    long = list(args = list(matrix(0, 10, 1), matrix(0, 4, 1)), query = 1L),
    short = list(args = list(matrix(0, 3, 1), matrix(0, 4, 1)), query = 1L),
    gower = list(args = list(data.frame(a = 1:5), data.frame(a = 1:6)), query = 2L)
  )
  shares <- nivalto:::search_shares(searches, counts = c(3L, 1L, 2L), workers = 3L)
  runs <- unlist(shares, recursive = FALSE)
  for (s in seq_along(searches)) {
    mine <- Filter(function(run) run$search == s, runs)
    rows <- sum(vapply(mine, function(run) NROW(run$rows), integer(1)))
    all_rows <- NROW(searches[[s]]$args[[searches[[s]]$query]])
    expect_identical(rows, all_rows, info = names(searches)[s])
  }
  # the long search in runs of 3, 3 and 4 rows on the three workers; then the
  # short one on the first of the least loaded, and the Gower runs on the two
  # least loaded after it
  searched <- lapply(shares, function(share) vapply(share, `[[`, integer(1), "search"))
  expect_identical(searched, list(c(1L, 2L), c(1L, 3L), c(1L, 3L)))
})
