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
#'     (for Gower the largest among ties).
#' @examples
#' original <- mtcars[1:20, ]
#' released <- rbind(mtcars[3:4, ], mtcars[21:32, ] * 1.01)
#' res <- dcr(original, released, "euclidean", holdout = mtcars[21:32, ])
#' closest_records(res, n = 3)
#' @export
closest_records <- function(report, n = 20) {
  if (!inherits(report, "nivalto_dcr")) {
    abort_input("'report' must be the result of dcr().", "nivalto_error_input")
  }
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    abort_input("'n' must be one positive number.", "nivalto_error_input")
  }
  distance <- unname(report$distance)
  known <- which(!is.na(distance))
  ranked <- known[order(distance[known], known)]
  selected <- ranked[seq_len(min(n, length(ranked)))]
  prepared <- report$prepared
  found <- if (report$metric == "gower") {
    gower_closest(prepared, selected)
  } else {
    numeric_closest(prepared, selected, report$metric)
  }
  holdout <- report$holdout_distance[!is.na(report$holdout_distance)]
  percentile <- if (length(report$holdout_distance)) {
    vapply(found$best, function(d) 100 * mean(holdout <= d), numeric(1))
  } else {
    rep(NA_real_, length(selected))
  }
  originals <- report$ids$original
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
    columns = as.integer(found$columns)
  )
  out$original_index <- found$ties
  out[c(
    "released", "released_index", "original_index", "original", "dcr",
    "second_distance", "nndr", "holdout_percentile", "columns"
  )]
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
    pairs <- if (metric == "euclidean") {
      euc_dist(block, query)
    } else {
      mah_dist(block, query, prepared$cov)
    }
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
