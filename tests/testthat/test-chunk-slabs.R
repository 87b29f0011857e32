# Long Euclidean nearest-row calls searched in slabs along one column: the
# result must be the one call's to the bit, whatever the data make of the
# slabs (empty, overlapping, reaching past their edges) and when they give up.

one_call <- function(x, y) {
  nivalto:::call_routine("_nivalto_euc_dist_min", list(x, y))
}

# Sets the work per chunk so that a call on `x` and `y` is planned in about
# `runs` runs.
local_runs <- function(x, y, runs, envir = parent.frame()) {
  cost <- nivalto:::routine_costs[["_nivalto_euc_dist_min"]]
  work <- as.numeric(nrow(x)) * nrow(y) * ncol(x) * cost$column
  local_chunk_work(max(work / runs, 1e-300), envir = envir)
}

slab_cases <- function() {
  set.seed(31)
  normal <- function(n, p, sd = 1) matrix(rnorm(n * p, sd = sd), n)
  clustered <- function(n) {
    centres <- matrix(c(0, 0, 5, 5, 10, -3), 3, byrow = TRUE)
    centres[sample(3, n, TRUE), ] + normal(n, 2, sd = 0.01)
  }
  ties <- round(normal(150, 3))
  gap_y <- cbind(c(runif(100, -10, -5), runif(100, 5, 10)), runif(200))
  gap_x <- cbind(runif(120, -1, 1), runif(120))
  # a thin band in the first column: most queries' nearest rows lie across
  # a slab's edge, so the fix-up decides them
  band_x <- cbind(runif(200), normal(200, 2, sd = 3))
  band_y <- cbind(runif(300), normal(300, 2, sd = 3))
  outlier_x <- rbind(normal(150, 2), c(0, 40), c(0.5, -40))
  list(
    list(label = "normal, p = 3", x = normal(200, 3), y = normal(300, 3)),
    list(label = "clustered", x = clustered(200), y = clustered(250)),
    list(label = "duplicated rows and ties", x = rbind(ties, ties[1:20, ]), y = ties[60:1, ]),
    list(label = "queries in a gap of y", x = gap_x, y = gap_y),
    list(label = "queries beyond every row of y", x = normal(80, 2) + 50, y = normal(90, 2)),
    list(label = "one column", x = normal(200, 1), y = normal(150, 1)),
    list(label = "one column, ties", x = round(normal(100, 1)), y = round(normal(90, 1))),
    list(label = "rows across the slabs' edges", x = band_x, y = band_y),
    list(label = "outliers in another column", x = outlier_x, y = normal(160, 2)),
    list(label = "large values", x = normal(100, 2) * 1e150, y = normal(120, 2) * 1e150),
    list(
      label = "sums beyond the double range",
      x = normal(100, 2) * 1e200, y = normal(120, 2) * 1e200
    ),
    list(label = "tiny values", x = normal(100, 2) * 1e-160, y = normal(120, 2) * 1e-160),
    list(label = "a missing value", x = replace(normal(100, 2), 7, NA), y = normal(120, 2)),
    list(label = "an infinity in y", x = normal(100, 2), y = replace(normal(120, 2), 3, Inf)),
    list(label = "two rows of y", x = normal(60, 2), y = normal(2, 2)),
    list(label = "many columns", x = normal(120, 40), y = normal(150, 40))
  )
}

test_that("slab searches give the one call's distances", {
  for (case in slab_cases()) {
    expected <- one_call(case$x, case$y)
    for (runs in c(4, 40)) {
      local_runs(case$x, case$y, runs)
      expect_identical(euc_dist_min(case$x, case$y), expected,
        info = paste0(case$label, ", ", runs, " runs")
      )
    }
  }
})

test_that("slab searches match one call on random shapes and spreads", {
  set.seed(32)
  for (i in 1:25) {
    p <- sample(c(1:4, 8), 1)
    nx <- sample(20:200, 1)
    ny <- sample(2:200, 1)
    spread <- 10^runif(p, -3, 3)
    x <- matrix(rnorm(nx * p), nx) * rep(spread, each = nx)
    y <- matrix(rnorm(ny * p, mean = sample(c(0, 2), 1)), ny) * rep(spread, each = ny)
    if (i %% 3 == 0) y <- round(y, 1)
    local_runs(x, y, sample(c(2, 9, 40), 1))
    expect_identical(euc_dist_min(x, y), one_call(x, y), info = paste("case", i))
  }
})

test_that("slab searches keep integer, labelled and data-frame inputs as one call does", {
  set.seed(33)
  x <- matrix(sample(-5:5, 300, TRUE), 100)
  y <- matrix(sample(-5:5, 240, TRUE), 80)
  rownames(x) <- paste0("r", 1:100)
  local_runs(x, y, 7)
  expected <- one_call(x + 0, y + 0)
  expect_identical(euc_dist_min(x, y), expected)
  expect_identical(euc_dist_min(as.data.frame(x), as.data.frame(y)), expected)
})

test_that("slabs sized by their speed and nearest distances give the one call's distances", {
  # runs sized as a long call sizes them: by the last run's speed (here so
  # short a second that every run would be tiny) and at least 16 median
  # nearest distances wide; wide nearest distances leave the rest to one call
  withr::local_options(nivalto.chunk_seconds = 1e-6, nivalto.chunk_work = NULL)
  set.seed(34)
  normal <- function(n, p) matrix(rnorm(n * p), n)
  cases <- list(
    list(label = "one column, many runs", x = normal(400, 1), y = normal(300, 1)),
    list(
      label = "a thin column beside a wide one",
      x = cbind(normal(400, 1) * 100, runif(400)), y = cbind(normal(300, 1) * 100, runif(300))
    ),
    list(label = "p = 6, the rest in one call", x = normal(300, 6), y = normal(300, 6)),
    list(
      label = "outliers left for the last call",
      x = rbind(cbind(normal(400, 1) * 100, 0), cbind(c(-50, 0, 50), c(400, -400, 300))),
      y = cbind(normal(400, 1) * 100, normal(400, 1))
    ),
    list(
      label = "ties in the slab column",
      x = round(normal(400, 2) * 3), y = round(normal(300, 2) * 3)
    )
  )
  for (case in cases) {
    got <- nivalto:::slab_search("_nivalto_euc_dist_min", list(case$x, case$y), 20L)
    expect_identical(got, one_call(case$x, case$y), info = case$label)
  }
})

test_that("a long call's first look keeps the one call's result and its errors", {
  # the look searches samples of both sides; whichever way it then goes
  # (one call, slabs, or row chunks: NULL here), the result is the one
  # call's, for every nearest-row routine and kind of input
  set.seed(35)
  normal <- function(n, p) matrix(rnorm(n * p), n)
  mixed <- function(n) {
    data.frame(a = rnorm(n), b = sample(letters[1:4], n, TRUE), c = runif(n) > 0.5)
  }
  x3 <- normal(600, 3)
  y3 <- normal(700, 3)
  cases <- list(
    list(
      label = "euc_dist_min", routine = "_nivalto_euc_dist_min", args = list(x3, y3), split = 1L
    ),
    list(
      label = "euc_dist_min, integers",
      routine = "_nivalto_euc_dist_min",
      args = list(matrix(sample(-9:9, 900, TRUE), 300), matrix(sample(-9:9, 600, TRUE), 200)),
      split = 1L
    ),
    list(
      label = "mah_dist_min", routine = "_nivalto_mah_dist_min",
      args = list(x3, y3, cov(y3)), split = 1L
    ),
    list(
      label = "min_gower", routine = "_nivalto_min_gower_rcpp",
      args = list(mixed(500), mixed(400), 1L), split = 2L
    )
  )
  for (case in cases) {
    expected <- nivalto:::call_routine(case$routine, case$args)
    for (seconds in c(1e-9, 1e9)) {
      withr::local_options(nivalto.chunk_seconds = seconds, nivalto.chunk_work = NULL)
      got <- nivalto:::long_sequential(case$routine, case$args, case$split, 8L, 1e-3)
      if (!is.null(got)) {
        expect_identical(got, expected, info = paste(case$label, seconds))
      }
    }
  }
  # a sample that fails makes no result: the call is left to the chunks,
  # which raise the routine's own error
  singular <- cbind(x3[, 1], x3[, 1])
  expect_null(nivalto:::long_sequential(
    "_nivalto_mah_dist_min", list(singular, singular, cov(singular)), 1L, 8L, 1e-3
  ))
})
