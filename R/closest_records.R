#' The released records closest to original ones
#'
#' Lists the `n` riskiest released rows of a [dcr()] report, those with the
#' smallest distance to closest record (DCR), with the original rows they sit
#' closest to: the records a reviewer should look at.
#'
#' Rows are ordered by DCR, ties by their position in `released`; rows
#' without a distance are left out. The distances are recomputed from the
#' data stored in the report, pair by pair on the selected rows, and the
#' smallest is identical to the DCR that [dcr()] reported. For Gower the
#' pairs are summed in R in the routine's order, on blocks of original rows
#' that the routine has first shown to hold the closest records, so that
#' `n = 1000` against 100 000 original rows takes seconds.
#'
#' For each listed row, `k` counts the original rows that share every
#' compared value with the closest one (of tied closest rows, the first of
#' those equal to the released row on the most columns): `k = 1` means a
#' unique original record was matched, the worst case for an exact match.
#' `differing` names the compared columns on which the released row and that
#' closest original row differ (beyond the report's tolerance, on the scale
#' compared).
#'
#' @param report An object returned by [dcr()].
#' @param n Number of released rows to list.
#' @return A data frame with one row per listed released row and the columns
#'   - `released`: its identity (row name or `id` value) and
#'     `released_index`, its row number in `released`;
#'   - `original_index`: a list of the row numbers of every original row at
#'     that smallest distance (all ties), and `original`: their identities,
#'     comma-separated;
#'   - `dcr`: the distance to the closest original row;
#'   - `second_distance`: the distance to the second-closest original row
#'     (equal to `dcr` when several original rows tie as closest);
#'   - `nndr`: the nearest-neighbour distance ratio, `dcr / second_distance`
#'     (1 when both are 0): near 0, the row is much closer to one original
#'     record than to any other;
#'   - `holdout_percentile`: the percentage of holdout rows whose DCR is at
#'     most this one (`NA` without holdout);
#'   - `columns`: the number of columns the closest pair was compared on
#'     (for Gower the largest among ties);
#'   - `k`: the number of original rows with the same compared values as the
#'     closest one (see above), itself included;
#'   - `differing`: the compared columns on which the row differs from that
#'     closest original row, comma-separated (`""` for none).
#' @seealso [close_match_columns()] for the share of close matches equal on
#'   each column.
#' @examples
#' original <- mtcars[1:20, ]
#' released <- rbind(mtcars[3:4, ], mtcars[21:32, ] * 1.01)
#' res <- dcr(original, released, "euclidean", holdout = mtcars[21:32, ])
#' closest_records(res, n = 3)
#' @export
closest_records <- function(report, n = 20) {
  check_report(report)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    abort_input("'n' must be one positive number.", "nivalto_error_input")
  }
  distance <- unname(report$distance)
  known <- which(!is.na(distance))
  ranked <- known[order(distance[known], known)]
  selected <- ranked[seq_len(min(n, length(ranked)))]
  found <- closest_matches(report, selected)
  holdout <- report$holdout_distance[!is.na(report$holdout_distance)]
  percentile <- if (length(report$holdout_distance)) {
    vapply(found$best, function(d) 100 * mean(holdout <= d), numeric(1))
  } else {
    rep(NA_real_, length(selected))
  }
  originals <- report$ids$original
  columns <- colnames(found$equal)
  out <- data.frame(
    released = report$ids$released[selected],
    released_index = selected,
    original = vapply(
      found$ties, function(t) toString(originals[t]),
      character(1)
    ),
    dcr = found$best,
    second_distance = found$second,
    nndr = ifelse(found$second == 0, 1, found$best / found$second),
    holdout_percentile = percentile,
    columns = as.integer(found$columns),
    k = found$k,
    differing = vapply(seq_along(selected), function(j) {
      toString(columns[!found$equal[j, ]])
    }, character(1))
  )
  out$original_index <- found$ties
  out[c(
    "released", "released_index", "original_index", "original", "dcr",
    "second_distance", "nndr", "holdout_percentile", "columns", "k", "differing"
  )]
}

#' Which columns the close matches copy
#'
#' For the released rows of a [dcr()] report that are close matches (exact
#' matches, and rows at or below the holdout's quantile `threshold`), the
#' share of them whose value in each compared column equals that of their
#' closest original row. A column equal in nearly every close match is one
#' the release carries over from the original records; one that rarely is
#' shows how the close matches were changed.
#'
#' @param report An object returned by [dcr()].
#' @param max_rows At most this many close matches are looked at, the
#'   closest first (each needs a search of the original rows).
#' @return A data frame with one row per compared column: `column`, `rows`
#'   (the close matches looked at), `equal` (how many of them equal their
#'   closest original row on the column) and `share` (`equal / rows`, `NA`
#'   without close matches).
#' @seealso [closest_records()]; [summary.nivalto_dcr()] gives this table as
#'   its element `columns`.
#' @examples
#' original <- mtcars[1:20, ]
#' released <- rbind(mtcars[3:6, ], mtcars[21:32, ])
#' released$mpg[1:2] <- released$mpg[1:2] + 1
#' res <- dcr(original, released, "euclidean", holdout = mtcars[21:32, ])
#' close_match_columns(res)
#' @export
close_match_columns <- function(report, max_rows = 200L) {
  check_report(report)
  if (!is.numeric(max_rows) || length(max_rows) != 1L || is.na(max_rows) || max_rows < 1) {
    abort_input("'max_rows' must be one positive number.", "nivalto_error_input")
  }
  distance <- unname(report$distance)
  close <- !is.na(distance) &
    (unname(report$exact) | (!is.na(report$threshold) & distance <= report$threshold))
  rows <- which(close)
  rows <- rows[order(distance[rows], rows)][seq_len(min(max_rows, length(rows)))]
  equal <- closest_matches(report, rows)$equal
  counts <- colSums(equal)
  data.frame(
    column = colnames(equal), rows = length(rows), equal = as.integer(counts),
    share = if (length(rows)) counts / length(rows) else NA_real_, row.names = NULL
  )
}

check_report <- function(report) {
  if (!inherits(report, "nivalto_dcr")) {
    abort_input("'report' must be the result of dcr().", "nivalto_error_input")
  }
}

# The closest original rows of the released rows `selected`, with `equal`
# (a logical matrix, a row per selected row and a column per compared
# column: whether it equals the closest original row there) and `k` (the
# original rows sharing the closest one's compared values). Of tied closest
# rows, the one equal on the most columns (the first of those) counts.
closest_matches <- function(report, selected) {
  had_seed <- has_seed()
  on.exit(forget_new_seed(had_seed), add = TRUE)
  prepared <- report$prepared
  found <- dcr_metric(report$metric)$closest(prepared, selected, report$metric)
  values <- compared_values(prepared, report$columns, report$tolerance)
  columns <- names(values$original)
  # among tied closest rows, the one equal on the most values (a pair at
  # Gower distance 0 may be compared on a few columns only)
  equal_to <- function(j, rows) {
    vapply(columns, function(column) {
      same_value(
        values$original[[column]][rows], values$released[[column]][[selected[[j]]]],
        values$tolerance[[column]]
      )
    }, logical(length(rows)))
  }
  found$equal <- matrix(FALSE, length(selected), length(columns), dimnames = list(NULL, columns))
  matched <- rep(NA_integer_, length(selected))
  for (j in seq_along(selected)) {
    ties <- found$ties[[j]]
    if (length(ties) == 0L) next
    equal <- matrix(equal_to(j, ties), length(ties))
    best <- which.max(rowSums(equal))
    matched[[j]] <- ties[[best]]
    found$equal[j, ] <- equal[best, ]
  }
  groups <- value_groups(values$original)
  found$k <- tabulate(groups, max(groups))[groups[matched]]
  found
}

# Equal values: both missing, both the same infinity, or numbers at most
# `tolerance` apart (text equal).
same_value <- function(a, b, tolerance) {
  both_missing <- is.na(a) & is.na(b)
  if (is.numeric(a)) {
    close <- (a == b) | (is.finite(a) & is.finite(b) & abs(a - b) <= tolerance)
  } else {
    close <- a == b
  }
  both_missing | (!is.na(close) & close)
}

# The compared values of the original and released rows, a list of columns
# each, in the order of the report's columns, and per column the largest
# difference counted as equal: the tolerance on the compared scale (for
# Gower times the column's range).
compared_values <- function(prepared, columns, tolerance) {
  if (!is.null(prepared$coding)) {
    coding <- prepared$coding
    columns <- intersect(columns, c(coding$numeric, coding$text))
    values <- lapply(prepared[c("original", "released")], gower_values, coding = coding)
    values <- lapply(values, `[`, columns)
    range <- coding$ranges[columns]
    allowed <- ifelse(is.na(range), 0, tolerance * range)
  } else {
    columns <- colnames(prepared$original)
    values <- lapply(prepared[c("original", "released")], function(m) {
      stats::setNames(lapply(seq_along(columns), function(j) m[, j]), columns)
    })
    allowed <- rep(tolerance, length(columns))
  }
  list(
    original = values$original, released = values$released,
    tolerance = stats::setNames(allowed, columns)
  )
}

# A group number per row, the same for rows equal in every column (missing
# equals missing), built column by column: no text key per row.
value_groups <- function(columns) {
  n <- length(columns[[1L]])
  groups <- rep(1, n)
  for (col in columns) {
    code <- match(col, unique(col))
    combined <- groups * (n + 1) + code
    groups <- match(combined, unique(combined))
  }
  as.integer(groups)
}

# Smallest and second smallest distance and the closest rows, kept over
# blocks of original rows.
closest_state <- function(n) {
  list(best = rep(Inf, n), second = rep(Inf, n), ties = replicate(n, integer(0), FALSE))
}

merge_block <- function(state, j, values, rows) {
  low <- min(values)
  at <- which(values == low)
  block_second <- if (length(at) > 1L) low else suppressWarnings(min(values[-at]))
  if (low < state$best[[j]]) {
    state$second[[j]] <- min(block_second, state$best[[j]])
    state$best[[j]] <- low
    state$ties[[j]] <- rows[at]
  } else if (low == state$best[[j]]) {
    state$second[[j]] <- low
    state$ties[[j]] <- c(state$ties[[j]], rows[at])
  } else {
    state$second[[j]] <- min(state$second[[j]], low)
  }
  state
}

numeric_closest <- function(prepared, selected, metric,
                            size = max(256L, floor(4e6 / max(1L, length(selected))))) {
  query <- prepared$released[selected, , drop = FALSE]
  reference <- prepared$original
  state <- closest_state(length(selected))
  for (start in seq(1L, nrow(reference), by = size)) {
    rows <- start:min(nrow(reference), start + size - 1L)
    block <- reference[rows, , drop = FALSE]
    pairs <- dcr_metric(metric)$pairwise(block, query, prepared$cov)
    # original rows with a missing value are never the closest
    pairs[is.na(pairs)] <- Inf
    for (j in seq_along(selected)) state <- merge_block(state, j, pairs[, j], rows)
  }
  state$columns <- rep(ncol(reference), length(selected))
  state
}

gower_closest <- function(prepared, selected) {
  coding <- prepared$coding
  reference <- prepared$original
  query <- prepared$released[selected, , drop = FALSE]
  searched <- gower_blocks(reference, query, coding)
  blocks <- searched$blocks
  block_best <- searched$best
  out <- list(
    best = numeric(length(selected)), second = numeric(length(selected)),
    ties = vector("list", length(selected)), columns = numeric(length(selected))
  )
  for (j in seq_along(selected)) {
    best <- min(block_best[j, ])
    explore <- which(block_best[j, ] == best)
    values <- numeric(0)
    counts <- numeric(0)
    rows <- integer(0)
    for (b in explore) {
      pairs <- gower_row_distances(reference[blocks[[b]], , drop = FALSE], query, j, coding)
      usable <- !is.na(pairs$distance)
      values <- c(values, pairs$distance[usable])
      counts <- c(counts, pairs$count[usable])
      rows <- c(rows, blocks[[b]][usable])
    }
    at <- which(values == best)
    rest <- c(if (length(at)) values[-at] else values, block_best[j, -explore])
    out$best[[j]] <- best
    out$ties[[j]] <- rows[at]
    out$second[[j]] <- if (length(at) > 1L) best else suppressWarnings(min(rest))
    out$columns[[j]] <- if (length(at)) max(counts[at]) else NA_real_
  }
  out
}

# Whether each row of `query` equals a row of `reference` in every column.
rows_in <- function(query, reference) {
  n <- nrow(query)
  groups <- value_groups(Map(c, unname(as.list(query)), unname(as.list(reference))))
  groups[seq_len(n)] %in% groups[-seq_len(n)]
}
