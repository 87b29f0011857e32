# Nearest-row distance written straight from its closed form, with no pruning:
# every complete row of y is summed over all columns in ascending order (one
# column at a time across the candidates), and the smallest finite sum wins.
ref_euc_dist_min <- function(x, y) {
  nx <- nrow(x); ny <- nrow(y); p <- ncol(x)
  out <- rep(NA_real_, nx)
  if (ny == 0 || p == 0) return(out)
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
