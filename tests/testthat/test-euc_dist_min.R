# Distance from each row of x to its nearest row of y.

test_that("(0, 0) is at distance 5 from its nearest row", {
  y <- rbind(c(3, 4), c(6, 8), c(NA, 0))
  expect_identical(euc_dist_min(matrix(c(0, 0), 1), y), 5)
})

test_that("missing values give NA in x and are skipped in y", {
  y <- rbind(c(0, 0), c(1, NaN), c(NA, 1), c(3, 4))
  x <- rbind(c(1, 0), c(NA, 0), c(0, NaN), c(1, 1), c(3, 4))
  expect_identical(euc_dist_min(x, y), c(1, NA, NA, sqrt(2), 0))
  expect_identical(euc_dist_min(x, y[2:3, ]), rep(NA_real_, 5))
  # enough rows on both sides for the index, none of y complete
  big_x <- matrix(1, 40, 2)
  expect_identical(
    euc_dist_min(big_x, matrix(c(NA, 1), 300, 2, byrow = TRUE)),
    rep(NA_real_, 40)
  )
  expect_identical(
    euc_dist_min(big_x, matrix(c(Inf, 1), 300, 2, byrow = TRUE)),
    rep(NA_real_, 40)
  )
})

test_that("no candidate at a finite distance gives NA, never Inf or NaN", {
  cases <- list(
    infinite_x = list(x = c(Inf, 0), y = rbind(c(1, 0)), out = NA_real_),
    infinite_both = list(x = c(Inf, 0), y = rbind(c(Inf, 0), c(2, 0)), out = NA_real_),
    infinite_columns = list(x = c(Inf, 0), y = rbind(c(Inf, 0), c(Inf, 3)), out = NA_real_),
    overflow = list(x = c(1e200, 0), y = rbind(c(-1e200, 0)), out = NA_real_),
    minus_infinity = list(x = c(-Inf, 0), y = rbind(c(-Inf, 1), c(0, 0)), out = NA_real_),
    finite_after_infinite = list(
      x = c(5, 0), y = rbind(c(Inf, 0), c(-Inf, 0), c(2, 4)), out = 5
    ),
    largest_square = list(x = c(1e154, 0), y = rbind(c(0, 0)), out = sqrt(1e154 * 1e154))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(euc_dist_min(matrix(case$x, 1), case$y), case$out, label = name)
  }
})

test_that("every finite row is at distance 0 from itself", {
  set.seed(3)
  x <- rbind(matrix(rnorm(60), 20), c(Inf, 0, 0), c(NA, 0, 0), c(NaN, 1, 1))
  expect_identical(euc_dist_min(x, x), c(rep(0, 20), NA, NA, NA))
})

test_that("the result carries no names", {
  x <- matrix(1:4 + 0, 2, dimnames = list(c("a", "b"), c("u", "v")))
  expect_null(attributes(euc_dist_min(x, x)))
})

test_that("data frames and integer matrices are accepted", {
  df <- data.frame(a = c(1L, 4L), b = c(TRUE, FALSE))
  m <- cbind(c(1, 4), c(1, 0))
  expect_identical(euc_dist_min(df, df[2:1, ]), euc_dist_min(m, m[2:1, ]))
  expect_identical(
    dot_call("_nivalto_euc_dist_min", matrix(1:4, 2), matrix(0L, 1, 2)),
    sqrt(c(10, 20))
  )
})

test_that("the search equals the unpruned scan on special values and ties", {
  set.seed(11)
  # rows of x, rows of y, columns
  shapes <- list(
    single = c(1, 1, 1), p2 = c(7, 30, 2), p3 = c(40, 65, 3), p6 = c(33, 129, 6),
    p17 = c(20, 70, 17)
  )
  for (name in names(shapes)) {
    shape <- shapes[[name]]
    # coarse values make ties and duplicated rows common
    x <- special_matrix(shape[1], shape[3], rate = 0.04)
    y <- special_matrix(shape[2], shape[3], rate = 0.04)
    y <- rbind(y, y[sample(nrow(y), 5, replace = TRUE), , drop = FALSE])
    expect_identical(euc_dist_min(x, y), ref_euc_dist_min(x, y), label = name)
    expect_identical(euc_dist_min(y, x), ref_euc_dist_min(y, x), label = paste(name, "swapped"))
  }
})

test_that("the scan agrees across several blocks of candidates and short tiles", {
  set.seed(12)
  # rows of x, rows of y, columns
  shapes <- list(wide = c(30, 701, 50), many_candidates = c(9, 6003, 3))
  for (name in names(shapes)) {
    shape <- shapes[[name]]
    x <- special_matrix(shape[1], shape[3], rate = 0.002)
    y <- special_matrix(shape[2], shape[3], rate = 0.002)
    expect_identical(euc_dist_min(x, y), ref_euc_dist_min(x, y), label = name)
  }
})

test_that("the index and the scan agree with the unpruned scan", {
  set.seed(21)
  cases <- list(
    p1 = list(p = 1, scale = 1), p2 = list(p = 2, scale = 1), p3 = list(p = 3, scale = 1),
    p5 = list(p = 5, scale = 1), p8 = list(p = 8, scale = 1),
    p3_huge = list(p = 3, scale = 1e150), p4_tiny = list(p = 4, scale = 1e-160),
    p2_near_overflow = list(p = 2, scale = 1e300)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    y <- clustered_matrix(600, case$p, case$scale)
    x <- rbind(
      y[sample(600, 100), , drop = FALSE], clustered_matrix(150, case$p, case$scale),
      clustered_matrix(50, case$p, case$scale) * 3
    )
    # a few special values on both sides, and rows of y far from the rest
    y[sample(length(y), 20)] <- sample(c(NA, NaN, Inf, -Inf, 1e300), 20, replace = TRUE)
    x[sample(length(x), 20)] <- sample(c(NA, NaN, Inf, -Inf, 1e300), 20, replace = TRUE)
    expected <- ref_euc_dist_min(x, y)
    expect_identical(euc_dist_min(x, y), expected, label = name)
    expect_identical(scan_euc_dist_min(x, y), expected, label = paste(name, "by the scan"))
  }
})

test_that("the index finds a nearest row just below a near-tie in another cell", {
  set.seed(22)
  # each row of x has a row of y at distance 1/2 along one axis and another one
  # a few units in the last place farther along another axis; other rows of x
  # are at least 2 away
  p <- 3
  x <- matrix(round(runif(300 * p) * 40) * 2, ncol = p)
  axis <- function() diag(p)[sample(p, nrow(x), replace = TRUE), , drop = FALSE]
  y <- rbind(x + axis() / 2, x - axis() / 2 * (1 + 2^-45), x + 9)
  y <- y[sample(nrow(y)), ]
  expect_identical(euc_dist_min(x, y), rep(0.5, nrow(x)))
  expect_identical(euc_dist_min(x, y), ref_euc_dist_min(x, y))
})

test_that("the index copes with many identical rows of y", {
  y <- rbind(matrix(1, 500, 3), c(1, 1, 1 + 2^-40), c(0, 0, 0))
  x <- rbind(matrix(c(1, 1, 2), 20, 3, byrow = TRUE), c(0, 0, 2^-1074))
  expect_identical(euc_dist_min(x, y), ref_euc_dist_min(x, y))
})
