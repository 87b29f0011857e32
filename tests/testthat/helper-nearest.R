# Nearest-row distance written straight from its closed form, with no pruning:
# every complete row of y is summed over all columns in ascending order (one
# column at a time across the candidates), and the smallest finite sum wins.
ref_euc_dist_min <- function(x, y) {
  nx <- nrow(x)
  ny <- nrow(y)
  p <- ncol(x)
  out <- rep(NA_real_, nx)
  if (ny == 0 || p == 0) {
    return(out)
  }
  candidates <- y[rowSums(is.na(y)) == 0, , drop = FALSE]
  for (i in seq_len(nx)) {
    if (anyNA(x[i, ])) next
    s <- numeric(nrow(candidates))
    for (k in seq_len(p)) {
      d <- x[i, k] - candidates[, k]
      s <- s + d * d
    }
    s <- s[is.finite(s)]
    if (length(s)) out[i] <- sqrt(min(s))
  }
  out
}

# euc_dist_min() searching the rows of x a few at a time: too few rows for the
# index (taken for 16 or more searched rows and 256 or more rows of y), so every
# group is answered by the scan.
scan_euc_dist_min <- function(x, y) {
  groups <- split(seq_len(nrow(x)), ceiling(seq_len(nrow(x)) / 8))
  unlist(lapply(groups, function(i) euc_dist_min(x[i, , drop = FALSE], y)),
    use.names = FALSE
  )
}

# Clustered rows with duplicates, ties (values on a coarse grid) and near-ties
# (copies a few units in the last place away), times scale.
clustered_matrix <- function(n, p, scale = 1) {
  centres <- matrix(round(rnorm(4 * p) * 10), 4)
  m <- centres[sample(4, n, replace = TRUE), , drop = FALSE] +
    round(matrix(rnorm(n * p), n), 1)
  copies <- sample(n, n %/% 5)
  m[copies, ] <- m[sample(n, length(copies)), ]
  near <- sample(n, n %/% 5)
  m[near, ] <- m[near, ] * (1 + sample(-3:3, length(near) * p, replace = TRUE) *
    .Machine$double.eps)
  m * scale
}
