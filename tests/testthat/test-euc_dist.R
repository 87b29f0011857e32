# Pairwise Euclidean distance matrix.

test_that("the distance of (0, 0) and (3, 4) is 5", {
  # the label pair is set even when both are NULL, as R's own setter keeps it
  expect_identical(
    euc_dist(matrix(c(0, 0), 1), matrix(c(3, 4), 1)),
    matrix(5, dimnames = list(NULL, NULL))
  )
})

test_that("a missing value makes its row or column NA, never NaN", {
  x <- rbind(c(1, 2), c(NaN, 0), c(3, 4))
  y <- rbind(c(0, 0), c(1, NA), c(5, 5))
  res <- euc_dist(x, y)
  expect_identical(res[2, ], rep(NA_real_, 3))
  expect_identical(res[, 2], rep(NA_real_, 3))
  expect_identical(res[1, 1], sqrt(5))
  expect_identical(res, ref_euc_dist(x, y))
})

test_that("infinities give Inf against finite values and NaN against themselves", {
  x <- rbind(c(Inf, 0), c(Inf, NA), c(-Inf, 1))
  y <- rbind(c(1, 0), c(Inf, 0), c(-Inf, 0))
  res <- euc_dist(x, y)
  expect_identical(res[1, ], c(Inf, NaN, Inf))
  expect_identical(res[2, ], rep(NA_real_, 3))
  expect_identical(res[3, ], c(Inf, Inf, NaN))
  expect_identical(euc_dist(matrix(1e200, 1), matrix(-1e200, 1))[1, 1], Inf)
})

test_that("row labels propagate and column labels never do", {
  x <- matrix(1:4 + 0, 2, dimnames = list(c("a", "b"), c("u", "v")))
  y <- matrix(1:6 + 0, 3)
  expect_identical(dimnames(euc_dist(x, y)), list(c("a", "b"), NULL))
  yl <- matrix(1:6 + 0, 3, dimnames = list(NULL, c("u", "v")))
  expect_identical(dimnames(euc_dist(yl, x)), list(NULL, c("a", "b")))
  expect_identical(dimnames(euc_dist(unname(x), y)), list(NULL, NULL))
})

test_that("euc_dist(x, x) is symmetric with a zero diagonal for finite rows", {
  set.seed(1)
  x <- rbind(matrix(rnorm(40), 20), c(Inf, 1), c(NA, 1))
  res <- euc_dist(x, x)
  expect_identical(res, t(res))
  expect_identical(diag(res), c(rep(0, 20), NaN, NA))
})

test_that("data frames of numeric or logical columns are accepted", {
  df <- data.frame(a = c(1, 4), b = c(TRUE, FALSE), row.names = c("r1", "r2"))
  m <- cbind(a = c(1, 4), b = c(1, 0))
  rownames(m) <- c("r1", "r2")
  expect_identical(euc_dist(df, df), euc_dist(m, m))
  expect_error(euc_dist(data.frame(a = "x"), m), class = "nivalto_error_columns")
  expect_error(dot_call("_nivalto_euc_dist", data.frame(a = "x"), m), "type=list", fixed = TRUE)
})

test_that("the blocked kernel matches the plain definition bit for bit", {
  set.seed(42)
  # tiles of 16 rows and 2 columns, their tails, and panels of x (p = 100
  # splits 700 rows into three); rows of x, rows of y, columns
  shapes <- list(
    single = c(1, 1, 1), tile_short = c(63, 5, 2), tiles_full = c(64, 7, 3),
    tile_over = c(65, 3, 1), tiles_wide = c(130, 9, 12), one_y_row = c(200, 1, 40),
    three_panels = c(700, 3, 100)
  )
  for (name in names(shapes)) {
    shape <- shapes[[name]]
    x <- special_matrix(shape[1], shape[3])
    y <- special_matrix(shape[2], shape[3])
    expect_identical(euc_dist(x, y), ref_euc_dist(x, y), label = name)
    expect_identical(euc_dist(y, x), ref_euc_dist(y, x), label = paste(name, "swapped"))
  }
})
