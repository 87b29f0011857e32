# mah_dist_min() on inputs with enough pairs (2048 or more) for the pruned
# search over whitened rows, on fixtures built to trip its bounds and each of
# its fallbacks. Every result must be identical() to the plain reference.

# Rows of `centres` repeated with small rounded noise: clusters, ties on the
# grid of the rounding, and exact duplicates.
clustered <- function(n, centres, noise = 0.05, digits = 2) {
  rows <- centres[sample(nrow(centres), n, replace = TRUE), , drop = FALSE]
  round(rows + matrix(rnorm(length(rows), sd = noise), n), digits)
}

correlated_cov <- function(p, rho = 0.6) rho^abs(outer(seq_len(p), seq_len(p), "-"))

# ref_mah_dist_min() with `inverse` in place of solve(cov).
ref_with_inverse <- function(x, y, inverse) {
  ref <- ref_mah_dist_min
  environment(ref) <- list2env(list(solve = function(a) inverse),
                               parent = environment(ref_mah_dist_min))
  ref(x, y, diag(ncol(x)))
}

# Both sides fail alike when solve() does (a covariance too small to invert).
expect_pruned_match <- function(x, y, cov, label) {
  outcome <- function(expr) tryCatch(expr, error = function(e) "error")
  expect_identical(outcome(mah_dist_min(x, y, cov)), outcome(ref_mah_dist_min(x, y, cov)),
                   label = label)
}

test_that("clustered data with ties and duplicates match the reference", {
  set.seed(201)
  centres <- matrix(rnorm(5 * 4, sd = 3), 5)
  y <- clustered(70, centres)
  x <- rbind(clustered(40, centres), y[1:10, ], y[1:5, ] + 0.01)
  cases <- list(
    list(cov = correlated_cov(4), label = "correlated"),
    list(cov = diag(c(1, 4, 9, 16)), label = "diagonal"),
    list(cov = diag(4), label = "identity"),
    # every row of y twice: duplicates are indexed once
    list(cov = correlated_cov(4), y = rbind(y, y), label = "duplicated rows")
  )
  for (case in cases) {
    expect_pruned_match(x, if (is.null(case$y)) y else case$y, case$cov, case$label)
  }
})

test_that("a grid gives many candidates at the same distance", {
  grid <- as.matrix(expand.grid(0:7, 0:7, 0:1)) + 0
  x <- as.matrix(expand.grid(seq(0.5, 6.5, by = 1), 0:3, 0.5)) + 0
  for (cov in list(diag(3), diag(c(1, 1, 4)), correlated_cov(3, 0.3))) {
    expect_pruned_match(x, grid, cov, "grid")
  }
})

test_that("an inverse that is not positive definite gives the same results", {
  set.seed(202)
  y <- matrix(rnorm(60 * 3), 60)
  x <- matrix(rnorm(50 * 3), 50)
  indefinite <- matrix(c(2, 0, 0, 0, 1, 0, 0, 0, -0.5), 3)
  cases <- list(
    list(solve = function(a) indefinite, label = "indefinite"),
    list(solve = function(a) diag(c(1, 1, 0)), label = "singular"),
    list(solve = function(a) -diag(3), label = "negative definite"),
    # the symmetric part is positive definite, the matrix is not symmetric
    list(solve = function(a) matrix(c(2, 3, 0, -3, 2, 1, 0, -1, 2), 3),
         label = "asymmetric, positive symmetric part"),
    list(solve = function(a) matrix(c(1, 5, 0, -1, 1, 0, 0, 0, 1), 3),
         label = "asymmetric, indefinite symmetric part"),
    list(solve = function(a) matrix(c(1, 0.5, 0.5, 1, 0, 0, 0, 0, 1), 3),
         label = "asymmetric, positive diagonal, indefinite"),
    list(solve = function(a) diag(c(1, 1, NaN)), label = "NaN entry"),
    list(solve = function(a) diag(c(1, 1, Inf)), label = "infinite entry")
  )
  x_inf <- rbind(x, c(Inf, 0, 0), c(0, 0, -Inf))
  y_inf <- rbind(y, c(0, 0, Inf), c(1, -Inf, 1))
  for (case in cases) {
    inverse <- case$solve(diag(3))
    with_global_solve(case$solve, {
      expect_identical(mah_dist_min(x, y, diag(3)), ref_with_inverse(x, y, inverse),
                       label = case$label)
      # rows with infinite values too: unless the diagonal is positive they may win
      expect_identical(mah_dist_min(x_inf, y_inf, diag(3)),
                       ref_with_inverse(x_inf, y_inf, inverse), label = case$label)
    })
  }
})

test_that("near-singular covariances match the reference", {
  set.seed(203)
  base <- matrix(rnorm(100 * 3), 100)
  for (eps in c(1e-3, 1e-5, 1e-6, 1e-7)) {
    # the third column is almost a copy of the first
    m <- cbind(base[, 1:2], base[, 1] + eps * base[, 3])
    s <- crossprod(m) / 100
    expect_pruned_match(m[1:50, ], m[51:100, ], s, paste("eps", eps))
    expect_pruned_match(m[1:50, ] + 1e-3, m, s, paste("eps", eps, "near copies"))
  }
})

test_that("missing values and infinities in either matrix match the reference", {
  set.seed(204)
  y <- matrix(round(rnorm(70 * 3), 1), 70)
  x <- matrix(round(rnorm(45 * 3), 1), 45)
  y[3, 2] <- NA; y[7, 1] <- NaN; y[9, 3] <- Inf; y[11, 1] <- -Inf
  y[12, ] <- c(Inf, -Inf, NA)
  x[2, 1] <- NA; x[4, 3] <- NaN; x[6, 2] <- Inf; x[8, ] <- -Inf
  # the nearest row of some queries is one that is left out
  x[10, ] <- y[3, ]; x[10, 2] <- 0
  x[12, ] <- c(Inf, 0, 0)
  y[13, ] <- c(Inf, 0, 0)
  cov <- correlated_cov(3, 0.4)
  expect_pruned_match(x, y, cov, "mixed")
  cases <- list(
    list(y = matrix(c(NA, 1, 1), 70, 3, byrow = TRUE), label = "no complete row of y"),
    list(y = matrix(c(Inf, 1, 1), 70, 3, byrow = TRUE), label = "no finite row of y"),
    list(x = matrix(c(1, -Inf, 1), 45, 3, byrow = TRUE), label = "no finite row of x")
  )
  for (case in cases) {
    expect_pruned_match(if (is.null(case$x)) x else case$x, if (is.null(case$y)) y else case$y,
                        cov, case$label)
  }
})

test_that("huge, tiny and offset scales match the reference", {
  set.seed(205)
  x <- matrix(rnorm(50 * 3), 50)
  y <- matrix(rnorm(60 * 3), 60)
  y[1:5, ] <- x[1:5, ]
  cov <- correlated_cov(3, 0.5)
  cases <- list(
    list(scale = 1e150, label = "1e150"),
    list(scale = 1e200, label = "1e200, forms overflow"),
    list(scale = 1e160, label = "1e160"),
    list(scale = 1e-150, label = "1e-150, forms underflow"),
    list(scale = 1e-160, label = "1e-160, subnormal forms"),
    list(scale = 1e-300, label = "1e-300"),
    list(scale = 1, offset = 1e9, label = "offset 1e9"),
    list(scale = 1, offset = 1e15, label = "offset 1e15")
  )
  for (case in cases) {
    offset <- if (is.null(case$offset)) 0 else case$offset
    a <- x * case$scale + offset
    b <- y * case$scale + offset
    expect_pruned_match(a, b, cov, paste(case$label, "unit cov"))
    expect_pruned_match(a, b, cov * case$scale^2, paste(case$label, "scaled cov"))
  }
})

test_that("one column and many columns match the reference", {
  set.seed(206)
  one <- matrix(round(rnorm(100), 1), 100)
  expect_pruned_match(one[1:40, , drop = FALSE], one[41:100, , drop = FALSE], matrix(2), "p = 1")
  wide <- matrix(rnorm(50 * 12), 50)
  s <- crossprod(matrix(rnorm(30 * 12), 30)) / 30
  expect_pruned_match(wide, wide[c(1:45, 1:5) , ] + 0.001, s, "p = 12")
})

test_that("a column of geometric values, which makes a deep tree, matches the reference", {
  # each cut at the middle of the range splits off only the largest value
  y <- matrix(2^(seq(-100, 100, length.out = 300)), ncol = 1)
  x <- matrix(c(2^seq(-90, 90, by = 2), 0, -1), ncol = 1)
  expect_pruned_match(x, y, matrix(1), "geometric, p = 1")
  y2 <- cbind(y, rev(y))
  expect_pruned_match(cbind(x, x), y2, matrix(c(1, 0.2, 0.2, 1), 2), "geometric, p = 2")
})
