# Inputs whose pair or cell counts pass 2^31: 64-bit positions end to end.
# Run with NIVALTO_LARGE_TESTS=true; the pairwise case also needs ~18 GB free.

skip_unless_large <- function(bytes = 0) {
  skip_if_not(
    identical(Sys.getenv("NIVALTO_LARGE_TESTS"), "true"),
    "set NIVALTO_LARGE_TESTS=true to run"
  )
  if (bytes > 0) {
    info <- tryCatch(readLines("/proc/meminfo"), error = function(e) character())
    avail <- as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^MemAvailable", info, value = TRUE)))
    skip_if(length(avail) == 0 || avail * 1024 < bytes, "not enough memory")
  }
}

test_that("euc_dist_min handles more than 2^31 row pairs", {
  skip_unless_large()
  set.seed(7)
  n <- 50000 # 2.5e9 pairs
  x <- matrix(runif(n * 2), n)
  y <- matrix(runif(n * 2), n)
  res <- euc_dist_min(x, y)
  expect_length(res, n)
  rows <- c(1, 2, n %/% 2, n - 1, n)
  expect_identical(res[rows], ref_euc_dist_min(x[rows, , drop = FALSE], y))
})

test_that("euc_dist fills a matrix of more than 2^31 cells", {
  n <- 46341 # n squared exceeds the largest 32-bit integer
  skip_unless_large(bytes = 8 * n^2 + 2e9)
  x <- matrix(seq_len(n) + 0, n)
  res <- euc_dist(x, x[n:1, , drop = FALSE])
  expect_identical(dim(res), c(46341L, 46341L))
  # cell (i, j) is |i - (n + 1 - j)|; look at the corners and the far end
  cells <- rbind(c(1, 1), c(n, 1), c(1, n), c(n, n), c(n - 1, n), c(12345, 40000))
  expect_identical(res[cells], abs(cells[, 1] - (n + 1 - cells[, 2])) + 0)
})
