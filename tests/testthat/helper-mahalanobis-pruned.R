# References for the pruned Mahalanobis nearest-row search.

# The plain scan, reached one row of x at a time: a single row is too few for
# the pruned search, which pays only from some hundreds of rows (fewer as p
# grows).
scan_mah_dist_min <- function(x, y, cov) {
  vapply(seq_len(nrow(x)), function(i) mah_dist_min(x[i, , drop = FALSE], y, cov), numeric(1))
}

# ref_mah_dist_min() with `inverse` in place of solve(cov).
ref_with_inverse <- function(x, y, inverse) {
  ref <- ref_mah_dist_min
  environment(ref) <- list2env(list(solve = function(a) inverse),
                               parent = environment(ref_mah_dist_min))
  ref(x, y, diag(ncol(x)))
}
