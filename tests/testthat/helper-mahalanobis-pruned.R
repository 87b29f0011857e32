# References for the pruned Mahalanobis nearest-row search.

# The plain scan, reached 16 rows of x at a time: too few for the pruned
# search, which pays only from some hundreds of rows at small p (and from 19
# at p = 50).
scan_mah_dist_min <- function(x, y, cov) {
  chunks <- split(seq_len(nrow(x)), ceiling(seq_len(nrow(x)) / 16))
  unlist(lapply(chunks, function(i) mah_dist_min(x[i, , drop = FALSE], y, cov)),
    use.names = FALSE
  )
}

# ref_mah_dist_min() with `inverse` in place of solve(cov).
ref_with_inverse <- function(x, y, inverse) {
  ref <- ref_mah_dist_min
  environment(ref) <- list2env(list(solve = function(a) inverse),
    parent = environment(ref_mah_dist_min)
  )
  ref(x, y, diag(ncol(x)))
}
