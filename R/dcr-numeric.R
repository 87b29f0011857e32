# The numeric side of a review (Euclidean and Mahalanobis): standardised
# matrices and the covariance, estimated or given and checked.

# Numeric matrices of the compared columns, standardised by the original's
# column means and standard deviations over its finite values (an infinite
# value then stays one row's problem); for Mahalanobis with the covariance on
# the same scale, and without the columns it cannot use. `largest` is each
# column's largest absolute finite value in `original` (0 without one).
prepare_numeric <- function(compared, standardise, mahalanobis, cov) {
  columns <- names(compared$original)
  centre <- rep(0, length(columns))
  spread <- rep(1, length(columns))
  finite <- lapply(unname(as.list(compared$original)), function(v) {
    kept <- is.finite(v)
    if (all(kept)) v else v[kept]
  })
  largest <- vapply(finite, function(v) if (length(v)) max(abs(range(v))) else 0, numeric(1))
  if (standardise) {
    centre <- vapply(finite, function(v) if (length(v)) mean(v) else 0, numeric(1))
    spread <- vapply(finite, function(v) if (length(v) > 1L) stats::sd(v) else 1, numeric(1))
    spread[!is.finite(spread) | spread == 0] <- 1
  }
  matrices <- lapply(compared, function(frame) {
    if (standardise) {
      return(standardised_matrix(frame, centre, spread))
    }
    numeric_matrix(frame, nrow(frame))
  })
  names(centre) <- names(spread) <- names(largest) <- columns
  dropped <- data.frame(column = character(0), reason = character(0))
  covariance <- NULL
  if (mahalanobis) {
    if (is.null(cov)) {
      covariance <- original_covariance(matrices$original)
      unusable <- unusable_columns(covariance)
      dropped <- unusable
      if (nrow(unusable)) {
        keep <- !columns %in% unusable$column
        if (!any(keep)) {
          abort_input(sprintf(
            paste0(
              "Every compared column is constant in 'original' (%s); ",
              "the Mahalanobis distance needs a varying one."
            ),
            enumerate(columns)
          ), "nivalto_error_columns")
        }
        matrices <- lapply(matrices, function(m) m[, keep, drop = FALSE])
        covariance <- covariance[keep, keep, drop = FALSE]
      }
    } else {
      covariance <- dcr_covariance(cov, columns) / outer(spread, spread)
    }
  }
  list(
    matrices = matrices, cov = covariance, centre = centre, spread = spread,
    largest = largest, dropped = dropped
  )
}

# The matrix of a frame's double columns, each less its centre, over its
# spread: standardised column by column before the matrix is formed, in one
# pass.
standardised_matrix <- function(frame, centre, spread) {
  numeric_matrix(Map(function(v, m, s) (v - m) / s, frame, centre, spread), nrow(frame))
}

# The matrix of `n` rows of a list of double columns, as as.matrix() gives
# it for a frame of them, without its checks of every column; the stacked
# values get their dimensions in place, where matrix() would copy them.
numeric_matrix <- function(cols, n) {
  values <- unlist(cols, use.names = FALSE)
  dim(values) <- c(n, length(cols))
  dimnames(values) <- list(NULL, names(cols))
  values
}

original_covariance <- function(original) {
  usable <- stats::complete.cases(original) & rowSums(!is.finite(original)) == 0
  if (sum(usable) < 2L) {
    abort_input(
      "'original' needs two complete rows to estimate 'cov'; give 'cov'.",
      "nivalto_error_cov"
    )
  }
  stats::cov(original[usable, , drop = FALSE])
}

# Columns a covariance cannot invert over: constant ones, then those that a
# pivoted QR finds to be linear combinations of the others.
unusable_columns <- function(covariance) {
  columns <- colnames(covariance)
  constant <- diag(covariance) <= 0
  out <- data.frame(
    column = columns[constant],
    reason = rep("constant in 'original'", sum(constant))
  )
  rest <- columns[!constant]
  if (length(rest) > 1L) {
    decomposition <- qr(covariance[rest, rest, drop = FALSE], tol = 1e-9)
    if (decomposition$rank < length(rest)) {
      collinear <- rest[decomposition$pivot[-seq_len(decomposition$rank)]]
      out <- rbind(out, data.frame(
        column = collinear,
        reason = "a linear combination of other columns"
      ))
    }
  }
  out
}

# The covariance given by the user, in the order of the compared columns,
# checked before anything uses it: the routines take any matrix they can
# invert, and a matrix that is not a covariance (a negative eigenvalue, say)
# gives distances of 0 to rows that differ, which a review would count as
# copies.
dcr_covariance <- function(cov, columns) {
  # as mah_dist_min() does: numbers or logicals, in a matrix or data frame
  if (is.data.frame(cov)) cov <- as.matrix(cov)
  if (!is.numeric(cov) && !is.logical(cov)) {
    abort_input(
      sprintf("'cov' must be a numeric matrix; it is of type %s.", typeof(cov)),
      "nivalto_error_cov"
    )
  }
  cov <- as.matrix(cov)
  storage.mode(cov) <- "double"
  p <- length(columns)
  rows <- rownames(cov)
  cols <- colnames(cov)
  if (is.null(rows) != is.null(cols)) {
    abort_input(sprintf(
      paste0(
        "'cov' has %s names but no %s names; name both sides alike ",
        "(dimnames(cov) <- list(columns, columns)) or neither."
      ),
      if (is.null(rows)) "column" else "row", if (is.null(rows)) "row" else "column"
    ), "nivalto_error_cov")
  }
  reordered <- FALSE
  if (!is.null(rows)) {
    if (anyDuplicated(rows) || anyDuplicated(cols) || !setequal(rows, cols)) {
      abort_input(paste0(
        "'cov' must have the same names, each once, on its rows and its columns; ",
        "name both sides with the same columns (dimnames(cov) <- list(columns, columns))."
      ), "nivalto_error_cov")
    }
    known <- intersect(columns, rows)
    if (length(known) == 0L) {
      abort_input(sprintf(paste0(
        "'cov' has row and column names, but none is a compared ",
        "column (%s)."
      ), enumerate(columns)), "nivalto_error_cov")
    }
    if (length(known) < p) {
      abort_input(sprintf(
        "'cov' has no rows or columns for %s.",
        enumerate(setdiff(columns, known))
      ), "nivalto_error_cov")
    }
    reordered <- !identical(rows, cols)
    cov <- cov[columns, columns, drop = FALSE]
  } else {
    if (!identical(dim(cov), c(p, p))) {
      abort_input(sprintf(
        "'cov' must be a %d x %d matrix for the numeric columns compared: %s.",
        p, p, toString(columns)
      ), "nivalto_error_cov")
    }
    dimnames(cov) <- list(columns, columns)
  }
  check_covariance(cov, reordered)
  cov
}

# A covariance is finite, symmetric (to rounding) and positive definite. Its
# names in two orders are named in the message, since a matrix reordered by
# them is what fails.
check_covariance <- function(cov, reordered) {
  if (!all(is.finite(cov))) {
    abort_input(
      "'cov' has missing or infinite values; give a covariance of finite numbers.",
      "nivalto_error_cov"
    )
  }
  order_hint <- if (reordered) {
    paste0(
      " Its row and column names are in different orders, and matched to the ",
      "columns by name it is not a covariance; give both in the same order."
    )
  } else {
    ""
  }
  largest <- max(abs(cov))
  if (max(abs(cov - t(cov))) > 100 * .Machine$double.eps * largest) {
    abort_input(paste0(
      "'cov' is not symmetric, so it is not a covariance matrix; give one, ",
      "e.g. cov() of complete rows, or leave 'cov' out to estimate it from 'original'.",
      order_hint
    ), "nivalto_error_cov")
  }
  values <- eigen(cov, symmetric = TRUE, only.values = TRUE)$values
  if (values[[length(values)]] < 0) {
    abort_input(sprintf(
      paste0(
        "'cov' is not positive definite (its smallest eigenvalue is %s), so it ",
        "is not a covariance matrix and distances under it mean nothing; give ",
        "one, e.g. cov() of complete rows, or leave 'cov' out to estimate it from ",
        "'original'.%s"
      ),
      format(signif(values[[length(values)]], 3)), order_hint
    ), "nivalto_error_cov")
  }
  # as solve() decides it: a reciprocal condition number below machine precision
  if (rcond(cov) < .Machine$double.eps) {
    abort_input(sprintf(
      paste0(
        "'cov' cannot be inverted over the compared columns %s (it is ",
        "singular); leave out constant or redundant columns with ",
        "'columns =' or 'exclude ='."
      ), enumerate(colnames(cov))
    ), "nivalto_error_cov")
  }
  invisible(cov)
}
