# Plain references for the Mahalanobis distances, written from their definitions:
# loops in the same order, the inverse from solve(cov), every product rounded.

ref_check_mah_shapes <- function(x, y, cov) {
  if (ncol(y) != ncol(x)) {
    stop("Matrices 'x' and 'y' must have the same number of columns.")
  }
  if (nrow(cov) != ncol(x) || ncol(cov) != ncol(x)) {
    stop(
      "The covariance matrix 'cov' must be square and match the column dimension ",
      "of 'x' and 'y'."
    )
  }
}

# d' inv d as sum_k d_k * (sum_l d_l * inv[l, k]), both sums from 0 in order.
ref_quadratic_form <- function(d, inv) {
  total <- 0
  for (k in seq_along(d)) {
    s <- 0
    for (l in seq_along(d)) s <- s + d[l] * inv[l, k]
    total <- total + d[k] * s
  }
  total
}

ref_row_difference <- function(x, i, y, j) as.numeric(x[i, ]) - as.numeric(y[j, ])

ref_mah_dist <- function(x, y, cov) {
  ref_check_mah_shapes(x, y, cov)
  nx <- nrow(x)
  ny <- nrow(y)
  p <- ncol(x)
  out <- matrix(0, nx, ny)
  if (nx == 0 || ny == 0 || p == 0) {
    return(out)
  }
  inv <- solve(cov)
  for (j in seq_len(ny)) {
    for (i in seq_len(nx)) {
      d <- ref_row_difference(x, i, y, j)
      # the difference is tested, so Inf - Inf is missing as well
      if (anyNA(d)) {
        out[i, j] <- NA_real_
        next
      }
      total <- ref_quadratic_form(d, inv)
      out[i, j] <- if (is.nan(total)) {
        if (any(is.infinite(d))) Inf else NaN
      } else if (total > 0) {
        sqrt(total)
      } else {
        0
      }
    }
  }
  dimnames(out) <- list(rownames(x), rownames(y))
  out
}

ref_mah_dist_min <- function(x, y, cov) {
  ref_check_mah_shapes(x, y, cov)
  nx <- nrow(x)
  ny <- nrow(y)
  p <- ncol(x)
  if (nx == 0) {
    return(numeric(0))
  }
  if (ny == 0 || p == 0) {
    return(rep(NA_real_, nx))
  }
  inv <- solve(cov)
  out <- numeric(nx)
  for (i in seq_len(nx)) {
    # the values are tested here, not their difference
    if (anyNA(x[i, ])) {
      out[i] <- NA_real_
      next
    }
    best <- Inf
    for (j in seq_len(ny)) {
      if (anyNA(y[j, ])) next
      q <- ref_quadratic_form(ref_row_difference(x, i, y, j), inv)
      if (isTRUE(q < best)) best <- q
    }
    out[i] <- if (best == Inf) NA_real_ else if (best > 0) sqrt(best) else 0
  }
  out
}

# Evaluates code while `fun` is bound to `solve` in the global environment.
with_global_solve <- function(fun, code) {
  local_workspace_binding("solve", fun)
  code
}
