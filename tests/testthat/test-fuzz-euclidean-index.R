# Seeded differential fuzzing of the nearest-row search on inputs large enough
# for the kd-tree (16 or more searched rows, 256 or more rows of y): both of
# its outcomes, the tree and the scan after the trial, must give the plain
# scan's result bit for bit. About a second by default; NIVALTO_FUZZ_ITERATIONS
# sets the number of rounds of the fuzz files (this one runs 1/15 of it).

index_fuzz_rounds <- function(default) {
  n <- suppressWarnings(as.integer(Sys.getenv("NIVALTO_FUZZ_ITERATIONS")))
  if (is.na(n) || n < 1) default else max(1L, n %/% 15L)
}

# Rows of y drawn to stress the tree's splits and bounds: clustered with ties
# and near-ties, few levels per column, long tails, a handful of distinct rows
# repeated many times, or plain normal in many columns (where the scan wins).
index_fuzz_y <- function(n, p, kind) {
  switch(kind,
    clustered = clustered_matrix(n, p),
    discrete = matrix(sample(c(-1, 0, 0, 2), n * p, replace = TRUE), n),
    skewed = matrix(round(rexp(n * p)^3, 2), n),
    repeated = matrix(round(rnorm(4 * p), 1), 4)[sample(4, n, replace = TRUE), ,
      drop = FALSE
    ],
    normal = matrix(rnorm(n * p), n)
  )
}

# Rows of x: copies of rows of y, copies nudged by a few units in the last
# place or by a small step, and fresh rows.
index_fuzz_x <- function(y, n, kind) {
  p <- ncol(y)
  pick <- function(m) y[sample(nrow(y), m, replace = TRUE), , drop = FALSE]
  m <- n %/% 4
  rbind(
    pick(m),
    pick(m) * (1 + sample(-2:2, m * p, replace = TRUE) * .Machine$double.eps),
    pick(m) + sample(c(0, 0.5, -0.25), m * p, replace = TRUE),
    index_fuzz_y(n - 3 * m, p, kind) * 1.5
  )
}

# A share of missing, infinite and huge values in the given rows.
sprinkle <- function(m, rate) {
  hit <- runif(length(m)) < rate
  m[hit] <- sample(c(NA, NaN, Inf, -Inf, 1e300, -1e300), sum(hit), replace = TRUE)
  m
}

test_that("the kd-tree and the trial's fallback match the plain scan on random inputs", {
  set.seed(131)
  kinds <- c("clustered", "discrete", "skewed", "repeated", "normal")
  # huge, tiny, subnormal and overflowing scales next to the unit one
  scales <- c(1, 1, 1, 1e150, 1e-160, 1e-310, 1e154)
  for (i in seq_len(index_fuzz_rounds(40))) {
    kind <- sample(kinds, 1)
    p <- if (kind == "normal") sample(12:30, 1) else sample(1:8, 1)
    scale <- sample(scales, 1)
    y <- index_fuzz_y(sample(256:3000, 1), p, kind)
    x <- index_fuzz_x(y, sample(16:300, 1), kind)
    y <- sprinkle(y * scale, sample(c(0, 0.002, 0.02), 1))
    x <- sprinkle(x * scale, sample(c(0, 0.002, 0.02), 1))
    label <- sprintf("round %d: %s, p = %d, scale %g", i, kind, p, scale)
    expect_identical(euc_dist_min(x, y), ref_euc_dist_min(x, y), label = label)
  }
})
