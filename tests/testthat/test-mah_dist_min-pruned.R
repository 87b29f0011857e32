# mah_dist_min() on inputs with enough rows (480 and more) for the pruned
# search over whitened rows, on fixtures built to trip its bounds and each of
# its fallbacks. Every result must be identical() to the plain scan, and a
# spread of rows to the R reference as well.

# Rows of `centres` repeated with small rounded noise: clusters, ties on the
# grid of the rounding, and exact duplicates.
clustered <- function(n, centres, noise = 0.05, digits = 2) {
  rows <- centres[sample(nrow(centres), n, replace = TRUE), , drop = FALSE]
  round(rows + matrix(rnorm(length(rows), sd = noise), n), digits)
}

correlated_cov <- function(p, rho = 0.6) rho^abs(outer(seq_len(p), seq_len(p), "-"))

# Compares with the references under `cov`, or with `inverse` as the value of
# solve. Both sides fail alike when solve() does (a covariance too small to
# invert).
expect_pruned_match <- function(x, y, cov, label, inverse = NULL) {
  outcome <- function(expr) tryCatch(expr, error = function(e) "error")
  rows <- unique(round(seq(1, nrow(x), length.out = 12)))
  if (is.null(inverse)) {
    got <- outcome(mah_dist_min(x, y, cov))
    expect_identical(got, outcome(scan_mah_dist_min(x, y, cov)), label = label)
    ref <- outcome(ref_mah_dist_min(x[rows, , drop = FALSE], y, cov))
  } else {
    with_global_solve(function(a) inverse, {
      got <- mah_dist_min(x, y, diag(ncol(x)))
      expect_identical(got, scan_mah_dist_min(x, y, diag(ncol(x))), label = label)
    })
    ref <- ref_with_inverse(x[rows, , drop = FALSE], y, inverse)
  }
  expect_identical(if (identical(got, "error")) got else got[rows], ref, label = label)
}

test_that("clustered data with ties and duplicates match the references", {
  set.seed(201)
  centres <- matrix(rnorm(5 * 4, sd = 3), 5)
  y <- clustered(150, centres)
  x <- rbind(clustered(400, centres), y[1:50, ], y[1:30, ] + 0.01)
  cases <- list(
    list(cov = correlated_cov(4), label = "correlated"),
    list(cov = diag(c(1, 4, 9, 16)), label = "diagonal"),
    list(cov = diag(4), label = "identity"),
    # every row of y twice: duplicates are indexed once
    list(cov = correlated_cov(4), y = rbind(y, y), label = "duplicated rows"),
    list(cov = correlated_cov(4), y = y[rep(1:3, 200), ], label = "three rows, many times"),
    # repeats far apart in y, and zeros of either sign (equal values, other bits)
    list(cov = correlated_cov(4), y = y[sample(rep(1:150, 3)), ], label = "shuffled repeats"),
    list(
      cov = correlated_cov(4), y = rbind(y, y * 0, -(y * 0), cbind(-(y[, 1:2] * 0), y[, 3:4])),
      label = "signed zeros"
    )
  )
  for (case in cases) {
    expect_pruned_match(x, if (is.null(case$y)) y else case$y, case$cov, case$label)
  }
})

test_that("a grid gives many candidates at the same distance", {
  grid <- as.matrix(expand.grid(0:7, 0:7, 0:1)) + 0
  x <- as.matrix(expand.grid(seq(0.5, 6.5, by = 0.25), 0:7, c(0, 0.5, 1))) + 0
  for (cov in list(diag(3), diag(c(1, 1, 4)), correlated_cov(3, 0.3))) {
    expect_pruned_match(x, grid, cov, "grid")
  }
})

test_that("an inverse that is not positive definite gives the same results", {
  set.seed(202)
  y <- matrix(rnorm(100 * 3), 100)
  x <- matrix(rnorm(480 * 3), 480)
  cases <- list(
    list(inverse = diag(c(2, 1, -0.5)), label = "indefinite"),
    list(inverse = diag(c(1, 1, 0)), label = "singular"),
    list(inverse = -diag(3), label = "negative definite"),
    # the symmetric part is positive definite, the matrix is not symmetric
    list(
      inverse = matrix(c(2, 3, 0, -3, 2, 1, 0, -1, 2), 3),
      label = "asymmetric, positive symmetric part"
    ),
    list(
      inverse = matrix(c(1, 5, 0, -1, 1, 0, 0, 0, 1), 3),
      label = "asymmetric, indefinite symmetric part"
    ),
    list(
      inverse = matrix(c(1, 0.5, 0.5, 1, 0, 0, 0, 0, 1), 3),
      label = "positive diagonal, indefinite"
    ),
    list(
      inverse = matrix(c(1, 0.999999, 0, 0.999999, 1, 0, 0, 0, 1), 3),
      label = "barely positive definite"
    ),
    list(inverse = diag(c(1, 1, NaN)), label = "NaN entry"),
    list(inverse = diag(c(1, 1, Inf)), label = "infinite entry")
  )
  # rows with infinite values too: unless the diagonal is positive they may win
  x_inf <- rbind(x, c(Inf, 0, 0), c(0, 0, -Inf))
  y_inf <- rbind(y, c(0, 0, Inf), c(1, -Inf, 1))
  for (case in cases) {
    expect_pruned_match(x, y, label = case$label, inverse = case$inverse)
    expect_pruned_match(x_inf, y_inf,
      label = paste(case$label, "with Inf"),
      inverse = case$inverse
    )
  }
})

test_that("near-singular covariances match the references", {
  set.seed(203)
  base <- matrix(rnorm(600 * 3), 600)
  for (eps in c(1e-3, 1e-5, 1e-6, 1e-7)) {
    # the third column is almost a copy of the first
    m <- cbind(base[, 1:2], base[, 1] + eps * base[, 3])
    s <- crossprod(m) / 600
    expect_pruned_match(m[1:480, ], m[481:600, ], s, paste("eps", eps))
    expect_pruned_match(m[1:480, ] + 1e-3, m[401:600, ], s, paste("eps", eps, "near copies"))
  }
})

test_that("missing values and infinities in either matrix match the references", {
  set.seed(204)
  y <- matrix(round(rnorm(100 * 3), 1), 100)
  x <- matrix(round(rnorm(480 * 3), 1), 480)
  y[3, 2] <- NA
  y[7, 1] <- NaN
  y[9, 3] <- Inf
  y[11, 1] <- -Inf
  y[12, ] <- c(Inf, -Inf, NA)
  x[2, 1] <- NA
  x[4, 3] <- NaN
  x[6, 2] <- Inf
  x[8, ] <- -Inf
  # the nearest row of some queries is one that is left out
  x[10, ] <- y[3, ]
  x[10, 2] <- 0
  x[12, ] <- c(Inf, 0, 0)
  y[13, ] <- c(Inf, 0, 0)
  x[seq(20, 480, by = 20), ] <- y[9, ]
  cov <- correlated_cov(3, 0.4)
  expect_pruned_match(x, y, cov, "mixed")
  cases <- list(
    list(y = matrix(c(NA, 1, 1), 100, 3, byrow = TRUE), label = "no complete row of y"),
    list(y = matrix(c(Inf, 1, 1), 100, 3, byrow = TRUE), label = "no finite row of y"),
    list(x = matrix(c(1, -Inf, 1), 480, 3, byrow = TRUE), label = "no finite row of x")
  )
  for (case in cases) {
    expect_pruned_match(
      if (is.null(case$x)) x else case$x, if (is.null(case$y)) y else case$y,
      cov, case$label
    )
  }
})

test_that("huge, tiny and offset scales match the references", {
  set.seed(205)
  x <- matrix(rnorm(480 * 3), 480)
  y <- matrix(rnorm(100 * 3), 100)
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

test_that("one column and many columns match the references", {
  set.seed(206)
  one <- matrix(round(rnorm(600), 1), 600)
  expect_pruned_match(
    one[1:480, , drop = FALSE], one[481:600, , drop = FALSE], matrix(2),
    "p = 1"
  )
  wide <- matrix(rnorm(120 * 12), 120)
  s <- crossprod(matrix(rnorm(30 * 12), 30)) / 30
  expect_pruned_match(wide, wide[c(1:100, 1:5), ] + 0.001, s, "p = 12")
})

test_that("a column of geometric values, which makes a deep tree, matches the references", {
  # each cut at the middle of the range splits off only the largest value
  y <- matrix(2^(seq(-100, 100, length.out = 300)), ncol = 1)
  x <- matrix(c(2^seq(-100, 100, length.out = 478), 0, -1), ncol = 1)
  expect_pruned_match(x, y, matrix(1), "geometric, p = 1")
  expect_pruned_match(
    cbind(x, rev(x)), cbind(y, rev(y)), matrix(c(1, 0.2, 0.2, 1), 2),
    "geometric, p = 2"
  )
})

test_that("leaves of either size keep one of each repeated row and every near repeat", {
  set.seed(209)
  # p = 12 is the widest data with the larger leaves, p = 13 the narrowest
  # with the smaller; a run of copies and of rows one ulp apart is longer than
  # either leaf, and some whiten alike while their bits differ
  cases <- list(
    list(p = 2, copies = 40, label = "p = 2, copies beyond a leaf"),
    list(p = 5, copies = 17, label = "p = 5, one copy more than a leaf"),
    list(p = 12, copies = 20, label = "p = 12, larger leaves"),
    list(p = 13, copies = 20, label = "p = 13, smaller leaves")
  )
  for (case in cases) {
    p <- case$p
    centres <- matrix(rnorm(4 * p, sd = 3), ncol = p)
    base <- clustered(120, centres)
    one <- base[1, ]
    near <- t(vapply(seq_len(case$copies), function(i) {
      one * (1 + (i %% 3) * .Machine$double.eps)
    }, numeric(p)))
    y <- rbind(base, near, matrix(one, case$copies, p, byrow = TRUE))
    x <- rbind(clustered(440, centres), near[1:20 %% case$copies + 1, ], base[1:20, ])
    expect_pruned_match(x, y, correlated_cov(p), case$label)
  }
})

test_that("cells cut through runs of equal values match the references, either side of p = 8", {
  set.seed(210)
  # Up to p = 8 the build swaps rows without branching, from p = 9 it swaps
  # only misplaced rows. A column of few levels puts many rows exactly at a
  # cut, copies of a row fill whole cells, and leaves of 1 to 3 rows beyond a
  # group of four leave lanes that repeat the leaf's last row.
  levels_column <- function(n) sample(c(-1, 0, 0, 1), n, replace = TRUE)
  cases <- list(
    list(p = 3, label = "p = 3"),
    list(p = 8, label = "p = 8, last to swap without branching"),
    list(p = 9, label = "p = 9, first to swap misplaced rows")
  )
  for (case in cases) {
    p <- case$p
    centres <- matrix(rnorm(3 * p, sd = 2), ncol = p)
    y <- clustered(180, centres, digits = 1)
    y[, 1] <- levels_column(nrow(y))
    y <- rbind(y, y[rep(1:2, c(21, 5)), ])
    x <- rbind(clustered(460, centres, digits = 1), y[1:20, ])
    x[1:460, 1] <- levels_column(460)
    expect_pruned_match(x, y, correlated_cov(p, 0.3), case$label)
    expect_pruned_match(x, y, diag(p), paste(case$label, "identity"))
  }
})

test_that("repeated rows of x take the answer of their first copy, also when the scan takes over", {
  set.seed(211)
  # The repeats are far apart in x and mixed with rows that are not searched
  # (a missing value, an infinity); zeros of either sign are other bits, so
  # such rows are searched apart and must still agree. At p = 2, against 60
  # rows of y without structure, the trial finds the scan cheaper and hands
  # it the rows it has not answered, so the trial's answers must reach their
  # repeats there too.
  with_specials <- function(x) {
    x[c(3, 17), 1] <- NA
    x[c(5, 29), 2] <- Inf
    x
  }
  cases <- list(
    list(p = 3, structured = TRUE, label = "p = 3, clustered"),
    list(p = 6, structured = TRUE, label = "p = 6, clustered"),
    list(p = 2, structured = FALSE, label = "p = 2, no structure: the scan takes over")
  )
  for (case in cases) {
    p <- case$p
    if (case$structured) {
      centres <- matrix(rnorm(4 * p, sd = 3), ncol = p)
      y <- clustered(200, centres)
      distinct <- clustered(160, centres)
    } else {
      y <- matrix(rnorm(60 * p), ncol = p)
      distinct <- matrix(rnorm(160 * p), ncol = p)
    }
    distinct[1, ] <- 0
    x <- distinct[sample(rep(seq_len(nrow(distinct)), 3)), , drop = FALSE]
    x <- with_specials(rbind(x, -distinct[1, , drop = FALSE] * 0))
    expect_pruned_match(x, y, correlated_cov(p, 0.4), case$label)
  }
})
