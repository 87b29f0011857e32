#' Distance to closest record
#'
#' For every row of a released (or synthetic) data set, finds how close the
#' nearest row of the original data lies. With a holdout sample (rows of the
#' original population kept out of `original`), the same is measured for the
#' holdout rows: genuinely new records, the baseline against which released
#' rows that sit closer to the original than new records do stand out.
#'
#' Columns are matched by name; only the columns that all the data sets given
#' share are compared, in the order of `original`, and a shared column must be
#' numeric (numeric or logical) in all of them or in none.
#'
#' - `"gower"` compares the shared columns as they are, numbers scaled by the
#'   range of each column in `original` and categories (factors, text) by
#'   equality, averaged over the columns usable for a pair of rows (see
#'   [min_gower()]). The distance reported is one minus the Gower similarity
#'   of the closest record, between 0 and 1; the similarity is kept as well.
#' - `"euclidean"` and `"mahalanobis"` compare the shared numeric columns.
#'   With `standardise = TRUE` each column is centred and scaled by the mean
#'   and standard deviation of `original` (a constant column is only
#'   centred), and the same centre and scale are applied to `released` and
#'   `holdout`. `"mahalanobis"` uses the covariance of `original` (over its
#'   complete rows) unless `cov` is given; standardising does not change the
#'   Mahalanobis distance, since `cov` is rescaled alike. A row with a missing
#'   value in a compared column has a missing distance, and original rows with
#'   one are never the closest (see [euc_dist_min()], [mah_dist_min()]).
#'
#' An exact match is a row at distance 0: some original row agrees with it on
#' every compared column (for Gower, on every column usable for the pair).
#'
#' On a future plan with several workers the search runs in row chunks on the
#' workers: see [nivalto-parallel].
#'
#' @param original The original data: a data frame, or a matrix with column
#'   names.
#' @param released The released or synthetic data, in the same form.
#' @param metric `"gower"`, `"euclidean"` or `"mahalanobis"`.
#' @param holdout Optional rows of the original population that are not in
#'   `original`, in the same form; their distances to `original` are the
#'   baseline.
#' @param standardise For `"euclidean"` and `"mahalanobis"`: `TRUE` to centre
#'   and scale the numeric columns by those of `original`, `FALSE` to compare
#'   them as they are. Gower scales by the ranges of `original` in any case.
#' @param cov For `"mahalanobis"`: the covariance matrix of the compared
#'   numeric columns, in the units of the data (before standardising). Its
#'   rows and columns are matched by name when it has names.
#' @return An object of class `"nivalto_dcr"`, a list with
#'   - `distance`: for each row of `released`, the distance to its closest row
#'     of `original`, named by the row names of `released`;
#'   - `holdout_distance`: the same for the rows of `holdout`, or `NULL`;
#'   - `similarity`, `holdout_similarity`: for `"gower"`, the Gower
#'     similarities (one minus the distances), otherwise `NULL`;
#'   - `metric`, `columns` (the columns compared), `standardise` (whether the
#'     columns were standardised) and `n_original` (rows of `original`).
#'
#'   It has methods for `print()`, `summary()` (rows, missing distances,
#'   share of exact matches and quantiles, for the released rows and for the
#'   holdout) and `plot()` (the distributions of the distances).
#' @seealso [summary.nivalto_dcr()], [plot.nivalto_dcr()].
#' @examples
#' aq <- airquality
#' aq$Month <- factor(month.abb[aq$Month])
#' set.seed(1)
#' rows <- sample(nrow(aq))
#' original <- aq[rows[1:100], ]
#' holdout <- aq[rows[101:153], ]
#' # a released version: a resample of the original with a little noise
#' released <- original[sample(100, 80, replace = TRUE), ]
#' released$Temp <- released$Temp + sample(c(-1, 0, 0, 1), 80, replace = TRUE)
#'
#' res <- dcr(original, released, holdout = holdout)
#' res
#' plot(res)
#' dcr(original, released, "euclidean", holdout = holdout)
#' @export
dcr <- function(original, released, metric = c("gower", "euclidean", "mahalanobis"),
                holdout = NULL, standardise = TRUE, cov = NULL) {
  metric <- tryCatch(match.arg(metric), error = function(e) {
    stop("'metric' must be one of \"gower\", \"euclidean\", \"mahalanobis\".",
         call. = FALSE)
  })
  frames <- list(original = as_dcr_frame(original, "original"),
                 released = as_dcr_frame(released, "released"))
  if (!is.null(holdout)) frames$holdout <- as_dcr_frame(holdout, "holdout")
  if (!isTRUE(standardise) && !isFALSE(standardise)) {
    stop("'standardise' must be TRUE or FALSE.", call. = FALSE)
  }
  columns <- shared_columns(frames, numeric_only = metric != "gower")
  gower <- metric == "gower"
  prepared <- if (gower) {
    lapply(frames, function(frame) frame[columns])
  } else {
    prepare_numeric(frames, columns, standardise, metric == "mahalanobis", cov)
  }
  # for Gower the routine gives the similarity of the closest record
  nearest <- switch(metric,
    gower = function(rows) min_gower(prepared$original, rows),
    euclidean = function(rows) euc_dist_min(rows, prepared$original),
    mahalanobis = function(rows) mah_dist_min(rows, prepared$original, attr(prepared, "cov"))
  )
  closest <- function(part) {
    if (is.null(frames[[part]])) return(NULL)
    stats::setNames(nearest(prepared[[part]]), rownames(frames[[part]]))
  }
  released_value <- closest("released")
  holdout_value <- closest("holdout")
  to_distance <- function(value) if (gower && !is.null(value)) 1 - value else value
  structure(list(
    distance = to_distance(released_value),
    holdout_distance = to_distance(holdout_value),
    similarity = if (gower) released_value,
    holdout_similarity = if (gower) holdout_value,
    metric = metric,
    columns = columns,
    standardise = !gower && standardise,
    n_original = nrow(frames$original)
  ), class = "nivalto_dcr")
}

# A data set given to dcr() as a data frame with rows and unique column names.
as_dcr_frame <- function(x, arg) {
  if (is.matrix(x)) x <- as.data.frame(x, stringsAsFactors = FALSE)
  if (!is.data.frame(x)) {
    stop(sprintf("'%s' must be a data frame or a matrix.", arg), call. = FALSE)
  }
  if (nrow(x) == 0L) stop(sprintf("'%s' has no rows.", arg), call. = FALSE)
  if (anyDuplicated(names(x))) {
    stop(sprintf("'%s' has duplicated column names.", arg), call. = FALSE)
  }
  x
}

# The columns all frames share, in the order of the original; a shared column
# must be a number column in every frame or in none.
shared_columns <- function(frames, numeric_only) {
  columns <- Reduce(intersect, lapply(frames, names))
  if (length(columns) == 0L) {
    stop(sprintf("%s have no columns in common (columns are matched by name).",
                 quoted_names(frames)), call. = FALSE)
  }
  for (column in columns) {
    is_number <- vapply(frames, function(frame) is_number_column(frame[[column]]),
                        logical(1))
    if (!all(is_number == is_number[[1L]])) {
      stop(sprintf("Column '%s' is numeric in %s but not in %s.", column,
                   quoted_names(frames[is_number]), quoted_names(frames[!is_number])),
           call. = FALSE)
    }
  }
  if (numeric_only) {
    columns <- columns[vapply(frames$original[columns], is_number_column, logical(1))]
    if (length(columns) == 0L) {
      stop(sprintf("%s have no numeric columns in common.", quoted_names(frames)),
           call. = FALSE)
    }
  }
  columns
}

quoted_names <- function(frames) {
  paste0("'", names(frames), "'", collapse = " and ")
}

# Numeric matrices of the shared columns, standardised by the original's
# column means and standard deviations; for Mahalanobis with the covariance,
# on the same scale, attached.
prepare_numeric <- function(frames, columns, standardise, mahalanobis, cov) {
  matrices <- lapply(frames, function(frame) as.matrix(frame[columns]) + 0)
  original <- matrices$original
  spread <- rep(1, length(columns))
  if (standardise) {
    centre <- colMeans(original, na.rm = TRUE)
    spread <- apply(original, 2L, stats::sd, na.rm = TRUE)
    spread[!is.finite(spread) | spread == 0] <- 1
    matrices <- lapply(matrices, function(m) t((t(m) - centre) / spread))
  }
  if (mahalanobis) {
    attr(matrices, "cov") <- if (is.null(cov)) {
      original_covariance(matrices$original)
    } else {
      dcr_covariance(cov, columns) / outer(spread, spread)
    }
  }
  matrices
}

original_covariance <- function(original) {
  if (sum(stats::complete.cases(original)) < 2L) {
    stop("'original' needs two complete rows to estimate 'cov'; give 'cov'.",
         call. = FALSE)
  }
  stats::cov(original, use = "complete.obs")
}

# The covariance given by the user, in the order of the compared columns.
dcr_covariance <- function(cov, columns) {
  cov <- as.matrix(cov)
  p <- length(columns)
  if (!is.null(rownames(cov)) && !is.null(colnames(cov)) &&
      all(columns %in% rownames(cov)) && all(columns %in% colnames(cov))) {
    return(cov[columns, columns, drop = FALSE])
  }
  if (!identical(dim(cov), c(p, p))) {
    stop(sprintf("'cov' must be a %d x %d matrix for the numeric columns compared: %s.",
                 p, p, paste(columns, collapse = ", ")), call. = FALSE)
  }
  cov
}

#' Summary of the distance to closest record
#'
#' `summary()` gives, for the released rows and for the holdout rows (the
#' baseline), the number of rows, the number of missing distances, the share
#' of exact matches (rows at distance 0, among those with a distance) and
#' quantiles of the distances. `print()` shows that summary.
#'
#' @param object,x An object returned by [dcr()].
#' @param probs Probabilities of the quantiles reported.
#' @param ... Passed on to [print.data.frame()] by `print()`; unused by
#'   `summary()`.
#' @return `summary()`: a data frame of class `"summary.nivalto_dcr"` with
#'   one row per data set (`released`, `holdout`) and the columns `rows`,
#'   `missing`, `exact` and one per quantile. `print()` returns its argument
#'   invisibly.
#' @seealso [plot.nivalto_dcr()].
#' @examples
#' original <- mtcars[1:20, ]
#' released <- mtcars[c(1:5, 21:32), ]
#' res <- dcr(original, released)
#' summary(res)
#' summary(res, probs = c(0.05, 0.5))$exact
#' @name summary.nivalto_dcr
#' @export
summary.nivalto_dcr <- function(object, probs = c(0, 0.01, 0.05, 0.25, 0.5, 0.75, 1),
                                ...) {
  figures <- lapply(dcr_distances(object), distance_figures, probs = probs)
  table <- as.data.frame(do.call(rbind, figures))
  attr(table, "about") <- object[c("metric", "columns", "standardise", "n_original")]
  class(table) <- c("summary.nivalto_dcr", "data.frame")
  table
}

# Distances of the released rows and, when there is one, of the holdout.
dcr_distances <- function(x) {
  Filter(Negate(is.null), list(released = x$distance, holdout = x$holdout_distance))
}

distance_figures <- function(distance, probs) {
  known <- distance[!is.na(distance)]
  c(rows = length(distance),
    missing = length(distance) - length(known),
    exact = if (length(known)) mean(known == 0) else NA_real_,
    stats::quantile(known, probs, names = TRUE))
}

#' @rdname summary.nivalto_dcr
#' @export
print.summary.nivalto_dcr <- function(x, ...) {
  about <- attr(x, "about")
  scaled <- if (about$standardise) ", standardised" else ""
  cat(sprintf("Distance to closest record: %s, %d original rows, %d columns%s\n",
              about$metric, about$n_original, length(about$columns), scaled))
  cat(strwrap(paste(about$columns, collapse = ", "), prefix = "  ", initial = "  "),
      sep = "\n")
  cat("exact: share of rows at distance 0; quantiles of the distances\n\n")
  print.data.frame(x, ...)
  invisible(x)
}

#' @rdname summary.nivalto_dcr
#' @export
print.nivalto_dcr <- function(x, ...) {
  print(summary(x), digits = 3, ...)
  invisible(x)
}
