# Distance to closest record: input preparation, figures, methods and errors.

# Two numeric columns on their own scale; the released rows are at 0 (an exact
# match), 5 and missing, the holdout row at 1.
numeric_fixture <- function() {
  list(
    original = data.frame(a = c(0, 3, 10), b = c(0, 4, 0), g = c("u", "v", "w")),
    released = data.frame(
      b = c(0, 8, 1), a = c(0, 6, NA), extra = 1:3,
      row.names = c("r1", "r2", "r3")
    ),
    holdout = data.frame(a = 1, b = 0)
  )
}

# The reports of these fixtures leave columns out, which quiet_dcr() says in a
# message, and their released rows lose distances that the holdout keeps;
# the tests that are not about those silence the message and the warning.
quiet_dcr <- function(...) {
  withCallingHandlers(suppressMessages(dcr(...)),
    nivalto_warning_coverage = function(w) invokeRestart("muffleWarning")
  )
}

# The worked Gower example: against (1, a) and (3, b), the row (2, b) has
# similarity 0.75; a copy of an original row has similarity 1.
gower_fixture <- function() {
  list(
    original = data.frame(x = c(1, 3), c = c("a", "b")),
    released = data.frame(c = c("b", "a"), x = c(2, 1))
  )
}

test_that("euclidean figures on the fixture, columns matched by name", {
  f <- numeric_fixture()
  res <- quiet_dcr(f$original, f$released, f$holdout, metric = "euclidean", standardise = FALSE)
  expect_s3_class(res, "nivalto_dcr")
  expect_identical(res$distance, c(r1 = 0, r2 = 5, r3 = NA))
  expect_identical(res$holdout_distance, c(`1` = 1))
  expect_identical(res$columns, c("a", "b"))
  expect_null(res$similarity)
  s <- summary(res, probs = c(0, 0.5, 1))
  expect_s3_class(s, "summary.nivalto_dcr")
  s <- s$distances
  expect_identical(s$data, c("released", "holdout", "random"))
  expect_identical(s$rows, c(3L, 1L, 3L))
  expect_identical(s$no_distance, c(1L, 0L, 0L))
  # exact matches are a share of all rows, the row without a distance included
  expect_identical(s$exact[1:2], c(1 / 3, 0))
  expect_identical(
    unname(as.matrix(s[1:2, c("0%", "50%", "100%")])),
    rbind(c(0, 2.5, 5), c(1, 1, 1))
  )
})

test_that("gower reports one minus the similarity of the closest record", {
  f <- gower_fixture()
  res <- quiet_dcr(f$original, f$released)
  expect_identical(res$metric, "gower")
  expect_identical(res$similarity, c(`1` = 0.75, `2` = 1))
  expect_identical(res$distance, c(`1` = 0.25, `2` = 0))
  expect_identical(res$columns, c("x", "c"))
  expect_false(res$standardise)
  expect_identical(summary(res)$distances$exact[[1]], 0.5)
})

test_that("the holdout figures are the holdout's own distances to the original", {
  # with the same columns in all three data sets
  f <- numeric_fixture()
  for (metric in c("euclidean", "mahalanobis", "gower")) {
    original <- rbind(f$original, data.frame(a = 7, b = 1, g = "u"))
    holdout <- data.frame(a = c(1, 2), b = c(0, 5), g = c("u", "x"))
    released <- data.frame(a = c(0, 6), b = c(2, 2), g = c("w", "v"))
    with_holdout <- quiet_dcr(original, released, holdout, metric = metric)
    alone <- quiet_dcr(original, holdout, metric = metric)
    expect_identical(with_holdout$holdout_distance, alone$distance, label = metric)
    expect_identical(summary(with_holdout)$distances["holdout", -1],
      summary(alone)$distances["released", -1] |> `rownames<-`("holdout"),
      label = metric
    )
  }
})

test_that("standardising makes the distances independent of the columns' units", {
  f <- numeric_fixture()
  # a power of two rescales exactly, so the standardised data are the same
  rescale <- function(d) transform(d, a = a * 4, b = b / 8)
  res <- quiet_dcr(f$original, f$released, f$holdout, metric = "euclidean")
  scaled <- quiet_dcr(
    rescale(f$original), rescale(f$released), rescale(f$holdout),
    metric = "euclidean"
  )
  expect_identical(scaled$distance, res$distance)
  expect_true(res$standardise)
  raw <- quiet_dcr(f$original, f$released, metric = "euclidean", standardise = FALSE)
  expect_false(identical(raw$distance, res$distance))
})

test_that("mahalanobis uses the original's covariance unless one is given", {
  set.seed(3)
  original <- data.frame(a = rnorm(30), b = rnorm(30), c = rnorm(30))
  original$b <- original$b + original$a
  released <- original[1:10, ] + 0.1
  default <- quiet_dcr(original, released, metric = "mahalanobis")
  raw <- quiet_dcr(original, released, metric = "mahalanobis", standardise = FALSE)
  given <- quiet_dcr(original, released, metric = "mahalanobis", cov = cov(original)[3:1, 3:1])
  expect_equal(raw$distance, default$distance)
  expect_equal(given$distance, default$distance)
  expect_identical(
    unname(raw$distance),
    mah_dist_min(as.matrix(released), as.matrix(original), cov(original))
  )
  # with the identity as covariance the Mahalanobis sums are the Euclidean ones
  expect_identical(
    dcr(original, released, metric = "mahalanobis", standardise = FALSE, cov = diag(3))$distance,
    quiet_dcr(original, released, metric = "euclidean", standardise = FALSE)$distance
  )
})

test_that("matrices with column names are taken as data frames", {
  f <- numeric_fixture()
  m <- as.matrix(f$original[c("a", "b")])
  expect_identical(
    quiet_dcr(m, f$released, metric = "euclidean")$distance,
    quiet_dcr(f$original, f$released, metric = "euclidean")$distance
  )
})

test_that("inputs it cannot use give clear errors", {
  f <- numeric_fixture()
  o <- f$original
  cases <- list(
    list(
      args = list(o, data.frame(z = 1)),
      msg = "'original' and 'released' have no columns in common"
    ),
    list(
      args = list(o["g"], data.frame(g = "u"), "euclidean"),
      msg = "'original' and 'released' have no numeric columns in common."
    ),
    list(
      args = list(o, data.frame(a = "1")),
      msg = "Column 'a' is numeric in 'original' but not in 'released'."
    ),
    list(
      args = list(o, o, holdout = data.frame(a = 1, g = 2)),
      msg = "Column 'g' is numeric in 'holdout' but not in 'original' and 'released'."
    ),
    list(args = list(o, o[0, ]), msg = "'released' has no rows."),
    list(args = list(o[0, ], o), msg = "'original' has no rows."),
    list(args = list(o, o, holdout = o[0, ]), msg = "'holdout' has no rows."),
    list(args = list(1:3, o), msg = "'original' must be a data frame or a matrix."),
    list(
      args = list(o, o, "manhattan"),
      msg = "'metric' must be one of \"gower\", \"euclidean\", \"mahalanobis\"."
    ),
    list(args = list(o, o, c("gower", "euclidean")), msg = "'metric' must be one of"),
    list(
      args = list(o, o, "euclidean", standardise = NA),
      msg = "'standardise' must be TRUE or FALSE."
    ),
    list(
      args = list(o, setNames(o, c("a", "a", "g"))),
      msg = "'released' has duplicated column names."
    ),
    list(
      args = list(o, o, "mahalanobis", cov = diag(3)),
      msg = "'cov' must be a 2 x 2 matrix for the numeric columns compared: a, b."
    ),
    list(
      args = list(o[1, ], o, "mahalanobis"),
      msg = "'original' needs two complete rows to estimate 'cov'"
    )
  )
  for (case in cases) {
    expect_error(suppressMessages(do.call(dcr, case$args)), case$msg, fixed = TRUE)
  }
})

test_that("print and plot show the report and return it invisibly", {
  f <- numeric_fixture()
  res <- quiet_dcr(f$original, f$released, f$holdout, metric = "euclidean")
  out <- capture.output(shown <- withVisible(print(res)))
  expect_false(shown$visible)
  expect_identical(shown$value, res)
  expect_match(
    out[1],
    "Distance to closest record: euclidean, 3 original rows, 1 holdout row, 2 columns",
    fixed = TRUE
  )
  expect_true(any(grepl("^released +3 +1 +33.3% ", out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(res), res)
  # a single exact match, and no holdout
  exact_only <- quiet_dcr(f$original, f$released[1, ], metric = "euclidean")
  expect_identical(plot(exact_only), exact_only)
  missing_only <- quiet_dcr(
    f$original, data.frame(a = c(NA, 1), b = c(1, NA)),
    metric = "euclidean"
  )
  # no released distance, but the random records' curve is still drawn
  expect_identical(plot(missing_only), missing_only)
})
