# Seeded differential fuzzing of mah_dist_min() on inputs large enough for the
# pruned search (from 453 rows of x at p = 1 to 205 at p = 6): clustered rounded
# data with duplicates, sprinkled with NA, NaN and +-Inf, under covariances that
# are well or badly conditioned, and inverses that are asymmetric or not
# positive definite. The reference is the plain scan, reached 16 rows of x at a
# time (too few for pruning), which test-fuzz.R checks against the R reference.
# A few seconds by default; NIVALTO_FUZZ_ITERATIONS sets the number of inputs.

mahalanobis_fuzz_iterations <- function(default) {
  n <- suppressWarnings(as.integer(Sys.getenv("NIVALTO_FUZZ_ITERATIONS")))
  if (is.na(n) || n < 1) default else max(1L, n %/% 10L)
}

fuzz_rows <- function(n, centres, specials) {
  rows <- centres[sample(nrow(centres), n, replace = TRUE), , drop = FALSE]
  m <- round(
    rows + matrix(rnorm(length(rows), sd = sample(c(0.01, 0.3, 1), 1)), n),
    sample(0:3, 1)
  )
  hit <- runif(length(m)) < specials
  m[hit] <- sample(c(NA, NaN, Inf, -Inf), sum(hit), replace = TRUE)
  m
}

# A covariance, or the inverse that a solve of the user's own hands back.
fuzz_inverse <- function(p) {
  a <- matrix(rnorm(p * p), p)
  switch(sample(6, 1),
    list(cov = crossprod(a) + diag(p)),
    list(cov = crossprod(a) + diag(p) * 1e-6),
    list(cov = diag(p) * 10^sample(-100:100, 1)),
    list(inverse = crossprod(a) + diag(p) + (a - t(a)) * 0.5),
    list(inverse = a + t(a)),
    list(inverse = diag(sample(c(1, 1, 0, -1), p, replace = TRUE), nrow = p))
  )
}

test_that("mah_dist_min matches the plain scan where the search can prune", {
  set.seed(301)
  for (i in seq_len(mahalanobis_fuzz_iterations(25))) {
    p <- sample(1:6, 1)
    centres <- matrix(rnorm(sample(1:6, 1) * p, sd = 3), ncol = p)
    specials <- sample(c(0, 0, 0.01, 0.05), 1)
    nx <- sample(460:520, 1)
    x <- fuzz_rows(nx, centres, specials)
    y <- fuzz_rows(sample(1:150, 1), centres, specials)
    if (runif(1) < 0.3) y <- rbind(y, x[sample(nx, 10, replace = TRUE), , drop = FALSE])
    scale <- 10^sample(c(0, 0, -150, 100), 1)
    x <- x * scale
    y <- y * scale
    case <- fuzz_inverse(p)
    if (is.null(case$inverse)) {
      # solve() fails alike on both sides when the scaled covariance underflows
      cov <- case$cov * scale^2
      outcome <- function(expr) tryCatch(expr, error = function(e) "error")
      expect_identical(outcome(mah_dist_min(x, y, cov)), outcome(scan_mah_dist_min(x, y, cov)))
    } else {
      with_global_solve(function(a) case$inverse, {
        expect_identical(mah_dist_min(x, y, diag(p)), scan_mah_dist_min(x, y, diag(p)))
      })
    }
  }
})

test_that("every p from 1 to 40 matches the plain scan, pruned or sent back to the scan", {
  set.seed(302)
  for (p in 1:40) {
    # clustered data prune well; uniform data in many columns do not, and the
    # trial hands the rows it has not answered to the scan
    clusters <- if (p %% 2 == 0) sample(2:6, 1) else 200
    centres <- matrix(rnorm(clusters * p, sd = 3), ncol = p)
    specials <- if (p %% 3 == 0) 0.002 else 0
    nx <- if (p < 8) 470 else 160
    x <- fuzz_rows(nx, centres, specials)
    y <- fuzz_rows(120, centres, specials)
    # duplicates, and queries that tie with a candidate
    y <- rbind(y, y[1:5, , drop = FALSE])
    x[1:10, ] <- y[sample(nrow(y), 10), , drop = FALSE]
    a <- matrix(rnorm(p * p), p)
    cov <- crossprod(a) / p + diag(p) * 0.1
    expect_identical(mah_dist_min(x, y, cov), scan_mah_dist_min(x, y, cov), info = paste("p =", p))
  }
})
