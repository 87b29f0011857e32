# The kd-tree behind euc_dist_min() on inputs built to stress its splits,
# bounds and fallbacks; each must give the plain scan's result bit for bit.
# Every case has more than 64 searched rows and 256 rows of y, so the tree is
# built, answers a trial of 64 rows and then searches the rest or hands them
# to the scan.

index_cases <- list(
  "one row of y repeated, cells of identical rows kept once" = function() {
    y <- rbind(
      matrix(c(1, 2, 3), 3000, 3, byrow = TRUE), c(1, 2, 3 + 2^-40), c(0, 0, 0),
      matrix(c(5, 5, 5), 40, 3, byrow = TRUE)
    )
    x <- rbind(matrix(c(1, 2, 3), 30, 3, byrow = TRUE), matrix(runif(150), 50), c(0, 0, 2^-1074))
    list(x = x, y = y[sample(nrow(y)), ])
  },
  "a few distinct rows each repeated hundreds of times" = function() {
    distinct <- matrix(round(rnorm(6 * 4), 1), 6)
    y <- distinct[sample(6, 2000, replace = TRUE), ]
    x <- rbind(distinct, distinct * (1 + 2^-52), matrix(round(rnorm(400), 1), 100))
    list(x = x, y = y)
  },
  "binary and three-level columns, ties on every split plane" = function() {
    y <- matrix(sample(0:1, 3000 * 6, replace = TRUE), 3000)
    y[, 5] <- sample(c(-1, 0, 1), 3000, replace = TRUE)
    x <- rbind(matrix(sample(0:1, 100 * 6, replace = TRUE), 100), matrix(0.5, 20, 6))
    list(x = x + 0, y = y + 0)
  },
  "queries halfway between grid points, equal distances across cells" = function() {
    g <- as.matrix(expand.grid(0:15, 0:15, 0:3)) + 0
    list(x = g[sample(nrow(g), 200), ] + 0.5, y = g)
  },
  "exponentially spread column, where midpoint splits peel off one row" = function() {
    y <- cbind(2^(0:999), rep(c(0, 1), 500), 0)
    x <- cbind(2^(seq(0.5, 999, length.out = 150)), 0.5, 0)
    list(x = x, y = rbind(y, y[1:300, ]))
  },
  "long-tailed columns with a cloud of outliers" = function() {
    y <- matrix(round(rexp(3000 * 5)^4, 3), ncol = 5)
    y[sample(length(y), 30)] <- 1e12
    x <- rbind(matrix(round(rexp(200 * 5)^4, 3), ncol = 5), y[1:20, ] + 1e-3)
    list(x = x, y = y)
  },
  "squares close to overflow, with some sums overflowing" = function() {
    y <- matrix(rnorm(2000 * 3), ncol = 3) * 4e153
    x <- rbind(matrix(rnorm(100 * 3), ncol = 3) * 4e153, matrix(c(1e154, -1e154, 0), 10, 3))
    list(x = x, y = y)
  },
  "distances whose squares are subnormal or underflow" = function() {
    y <- clustered_matrix(1500, 3, 1e-160)
    y2 <- clustered_matrix(1500, 3, 1e-310)
    list(
      x = rbind(clustered_matrix(100, 3, 1e-160), clustered_matrix(100, 3, 1e-310)),
      y = rbind(y, y2)
    )
  },
  "infinities and missing values on both sides" = function() {
    y <- clustered_matrix(2000, 4)
    x <- rbind(y[1:100, ], clustered_matrix(100, 4))
    y[sample(length(y), 300)] <- sample(c(NA, NaN, Inf, -Inf), 300, replace = TRUE)
    x[sample(length(x), 60)] <- sample(c(NA, NaN, Inf, -Inf), 60, replace = TRUE)
    list(x = x, y = y)
  },
  "every row of y incomplete but one" = function() {
    y <- matrix(c(NA, 1, 1), 1000, 3, byrow = TRUE)
    y[700, ] <- c(3, 1, 1)
    list(x = matrix(rnorm(300), 100), y = y)
  },
  # Leaves hold any number of points, so the last group of four candidates
  # may run into the next column or leaf. With columns on disjoint ranges,
  # such a mixed point would lie far closer to these queries than any row.
  "columns on disjoint ranges, leaves of every size" = function() {
    y <- cbind(runif(1001), 100 + runif(1001))
    x <- rbind(cbind(100 + runif(60), 100 + runif(60)), cbind(runif(30), runif(30)), c(0.5, 100.5))
    list(x = x, y = y)
  },
  "one column, lognormal, with repeated and tied values" = function() {
    y <- matrix(round(exp(rnorm(1500, sd = 3)), 2))
    x <- rbind(y[1:40, , drop = FALSE] + 0.005, matrix(round(exp(rnorm(80, sd = 3)), 3)))
    list(x = x, y = y)
  },
  "two columns, one a power of an exponential, on a coarse grid" = function() {
    y <- cbind(round(rexp(2500)^6, 1), round(runif(2500), 1))
    y <- rbind(y, y[sample(2500, 500), ])
    list(x = cbind(round(rexp(150)^6, 1), round(runif(150), 1) + 0.05), y = y)
  },
  "three columns, one heavy-tailed, two of integers" = function() {
    y <- cbind(round(rcauchy(2000), 2), sample(0:3, 2000, TRUE), sample(0:9, 2000, TRUE))
    x <- cbind(c(round(rcauchy(100), 2), y[1:20, 1]), sample(0:3, 120, TRUE) + 0.5, 4.5)
    list(x = x, y = y + 0)
  },
  "four columns, one very skewed, duplicated rows and near-ties" = function() {
    y <- cbind(exp(rexp(3000) * 4), round(matrix(rnorm(3000 * 3), 3000), 1))
    y[sample(3000, 600), ] <- y[sample(3000, 600), ]
    near <- y[sample(3000, 100), ] * (1 + sample(-2:2, 400, TRUE) * .Machine$double.eps)
    list(x = rbind(near, y[1:50, ] + 0.05), y = y[c(seq_len(3000), 1:37), ])
  },
  # An exact twin ends a search at once, in the home leaf or a far cell; the
  # rows just off the twins, searched next to them, need the full search.
  # Repeated queries take the answer of an equal one searched just before,
  # which rows equal in all but the last column must not.
  "skewed counts, queries alternating between twins and rows just off them" = function() {
    y <- cbind(rpois(3000, rexp(3000) * 3), rpois(3000, 1), rpois(3000, rexp(3000) * 20)) + 0
    twins <- y[sample(3000, 100), ]
    off <- twins
    off[, 1] <- off[, 1] + 0.5
    last_off <- twins
    last_off[, 3] <- last_off[, 3] + 0.25
    x <- rbind(twins, off)[rep(c(0, 100), 100) + rep(1:100, each = 2), ]
    list(x = rbind(x, twins, last_off, off, twins), y = y)
  },
  "normal data in many columns, where the trial hands over to the scan" = function() {
    list(x = matrix(rnorm(300 * 24), 300), y = matrix(rnorm(2000 * 24), 2000))
  }
)

test_that("the index matches the plain scan on inputs that stress it", {
  set.seed(141)
  for (name in names(index_cases)) {
    m <- index_cases[[name]]()
    expect_identical(euc_dist_min(m$x, m$y), ref_euc_dist_min(m$x, m$y), label = name)
    # and with the roles swapped (a tree over x where it has 256 rows or more)
    expect_identical(euc_dist_min(m$y[seq_len(min(300, nrow(m$y))), , drop = FALSE], m$x),
      ref_euc_dist_min(m$y[seq_len(min(300, nrow(m$y))), , drop = FALSE], m$x),
      label = paste(name, "(swapped)")
    )
  }
})

test_that("the index returns exactly 0 for every row that also appears in y", {
  set.seed(142)
  y <- clustered_matrix(3000, 5)
  rows <- sample(3000, 500)
  expect_identical(euc_dist_min(y[rows, ], y), rep(0, 500))
})
