#' The released records closest to original ones
#'
#' Lists the `n` riskiest released rows of a [dcr()] report, those with the
#' smallest distance to closest record (DCR), with the original rows they sit
#' closest to: the records a reviewer should look at.
#'
#' Rows are ordered by DCR, ties by their position in `released`; rows
#' without a distance are left out. [dcr()] lists the first 200 of them when
#' it runs, so that a review that holds no data (`keep_data = FALSE`, the
#' default) still answers for `n` up to 200 with indices, identities and
#' distances. More rows, or the values themselves (`values = TRUE`), need the
#' data: kept by `dcr(keep_data = TRUE)`, or given here as `original` and
#' `released`, which must be the data reviewed (their SHA-256 is checked
#' against the review's `inputs`); without them the error has class
#' `"nivalto_error_no_data"`.
#'
#' The distances are recomputed from the data pair by pair on the selected
#' rows, and the smallest is identical to the DCR that [dcr()] reported. For
#' Gower the pairs are summed in R in the routine's order, on blocks of
#' original rows that the routine has first shown to hold the closest
#' records, so that `n = 1000` against 100 000 original rows takes seconds.
#'
#' For each listed row, `k` counts the original rows that share every
#' compared value with the closest one (of tied closest rows, the first of
#' those equal to the released row on the most columns, `matched_index`):
#' `k = 1` means a unique original record was matched, the worst case for an
#' exact match. `differing` names the compared columns on which the released
#' row and that closest original row hold different values (beyond the
#' report's tolerance, on the scale compared), and `missing_one_side` those
#' where one of them has a value and the other none.
#'
#' @param report An object returned by [dcr()] (or read back with
#'   [readRDS()]).
#' @param n Number of released rows to list.
#' @param values `TRUE` to add, for every compared column, the released row's
#'   value and its matched original row's side by side (columns
#'   `"<column> (released)"` and `"<column> (original)"`). They are values of
#'   the original: leave them out of what you share.
#' @param original,released The data reviewed, when the review holds none
#'   and they are needed (see above).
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
#'   - `differing`: the compared columns on which the row holds another value
#'     than that closest original row, and `missing_one_side` those where one
#'     of the two is missing and the other not, each comma-separated (`""`
#'     for none);
#'   - `matched_index`: the row number of the tied closest original row that
#'     `k`, `differing` and `missing_one_side` are about;
#'   - with `values = TRUE`, the values side by side.
#' @seealso [close_match_columns()] for the share of close matches equal on
#'   each column.
#' @examples
#' original <- mtcars[1:20, ]
#' released <- rbind(mtcars[3:4, ], mtcars[21:32, ] * 1.01)
#' res <- dcr(original, released, mtcars[21:32, ], metric = "euclidean")
#' closest_records(res, n = 3)
#' # the values need the data
#' closest_records(res, n = 3, values = TRUE, original = original, released = released)
#' @export
closest_records <- function(report, n = 20, values = FALSE, original = NULL, released = NULL) {
  check_report(report)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    abort_input("'n' must be one positive number.", "nivalto_error_input")
  }
  if (!isTRUE(values) && !isFALSE(values)) {
    abort_input("'values' must be TRUE or FALSE.", "nivalto_error_input")
  }
  ranked <- ranked_rows(report)
  selected <- ranked[seq_len(min(n, length(ranked)))]
  stored <- report$records
  if (!values && !is.null(stored) && all(selected %in% stored$table$released_index)) {
    out <- stored$table[seq_along(selected), , drop = FALSE]
    rownames(out) <- NULL
    return(out)
  }
  data <- review_data(report, original, released, entry_name("closest_records"))
  out <- records_table(report, data, selected)$table
  if (values) out <- cbind(out, side_by_side(report, data, out))
  out
}

#' Which columns the close matches copy
#'
#' For the released rows of a [dcr()] report that are close matches (exact
#' matches, and rows at or below the holdout's quantile `threshold`), the
#' share of them whose value in each compared column equals that of their
#' closest original row. A column equal in nearly every close match is one
#' the release carries over from the original records; one that rarely is
#' shows how the close matches were changed. [dcr()] computes it for the
#' first 200 close matches, so that a review without data answers for
#' `max_rows` up to 200; more need the data, as for [closest_records()].
#'
#' @param report An object returned by [dcr()].
#' @param max_rows At most this many close matches are looked at, the
#'   closest first (each needs a search of the original rows).
#' @inheritParams closest_records
#' @return A data frame with one row per compared column: `column`, `rows`
#'   (the close matches looked at), `equal` (how many of them equal their
#'   closest original row on the column), `missing_one_side` (how many have
#'   a value there where that row has none, or the other way round) and
#'   `share` (`equal / rows`, `NA` without close matches).
#' @seealso [closest_records()]; [summary.nivalto_dcr()] gives this table as
#'   its element `columns`.
#' @examples
#' original <- mtcars[1:20, ]
#' released <- rbind(mtcars[3:6, ], mtcars[21:32, ])
#' released$mpg[1:2] <- released$mpg[1:2] + 1
#' res <- dcr(original, released, mtcars[21:32, ], metric = "euclidean")
#' close_match_columns(res)
#' @export
close_match_columns <- function(report, max_rows = 200L, original = NULL, released = NULL) {
  check_report(report)
  if (!is.numeric(max_rows) || length(max_rows) != 1L || is.na(max_rows) || max_rows < 1) {
    abort_input("'max_rows' must be one positive number.", "nivalto_error_input")
  }
  rows <- close_rows(report)
  rows <- rows[seq_len(min(max_rows, length(rows)))]
  stored <- report$records
  found <- if (!is.null(stored) && all(rows %in% stored$table$released_index)) {
    at <- match(rows, stored$table$released_index)
    list(equal = stored$equal[at, , drop = FALSE], missing = stored$missing[at, , drop = FALSE])
  } else {
    data <- review_data(report, original, released, entry_name("close_match_columns"))
    records_table(report, data, rows)
  }
  counts <- colSums(found$equal)
  data.frame(
    column = colnames(found$equal), rows = length(rows), equal = as.integer(counts),
    missing_one_side = as.integer(colSums(found$missing)),
    share = if (length(rows)) counts / length(rows) else NA_real_, row.names = NULL
  )
}

check_report <- function(report) {
  if (!inherits(report, "nivalto_dcr")) {
    abort_input("'report' must be the result of dcr().", "nivalto_error_input")
  }
}

# The released rows with a distance, closest first, ties in row order.
ranked_rows <- function(report) {
  distance <- unname(report$distance)
  known <- which(!is.na(distance))
  known[order(distance[known], known)]
}

# The close matches (exact, or at or below the holdout's quantile), closest
# first.
close_rows <- function(report) {
  distance <- unname(report$distance)
  close <- !is.na(distance) &
    (unname(report$exact) | (!is.na(report$threshold) & distance <= report$threshold))
  rows <- which(close)
  rows[order(distance[rows], rows)]
}

# What dcr() keeps of the closest records, so that the common uses need no
# data later: the table of closest_records() for the first `n` ranked rows
# and the first `n` close matches, with their column-by-column comparisons.
stored_records <- function(report, data, n = 200L) {
  ranked <- ranked_rows(report)
  rows <- union(ranked[seq_len(min(n, length(ranked)))], utils::head(close_rows(report), n))
  rows <- rows[order(unname(report$distance)[rows], rows)]
  records_table(report, data, rows)
}

# The data behind the closest records: kept in the review, or given and
# checked to be the data reviewed, then prepared as dcr() prepared them.
# The name of the function the user called (write_report(), say), which the
# message asks to be given the data; `default` where it is not a plain name.
entry_name <- function(default) {
  call <- entry_call()
  if (is.call(call) && is.name(call[[1L]])) as.character(call[[1L]]) else default
}

review_data <- function(report, original, released, caller) {
  if (!is.null(report$prepared)) {
    return(list(prepared = report$prepared, frames = report$data, ids = report$ids))
  }
  if (is.null(original) || is.null(released)) {
    abort(sprintf(
      paste0(
        "The review holds no data (dcr() keeps none unless keep_data = TRUE); ",
        "give the data reviewed: %s(report, ..., original = , released = )."
      ),
      caller
    ), "no_data")
  }
  given <- list(original = original, released = released)
  for (part in names(given)) {
    recorded <- report$inputs$sha256[report$inputs$data == part]
    if (length(recorded) && !identical(serialised_sha256(given[[part]]), recorded)) {
      abort(sprintf(
        paste0(
          "'%s' is not the data the review was run on (its SHA-256 differs from ",
          "the one in the review's inputs); give the same object."
        ),
        part
      ), "no_data")
    }
  }
  settings <- report$settings
  frames <- list(
    original = as_dcr_frame(original, "original"),
    released = as_dcr_frame(released, "released")
  )
  compared <- lapply(frames, function(frame) {
    cols <- lapply(settings$selection$columns, function(column) {
      compare_column(
        frame[[column]], settings$selection$kinds[[column]],
        frames$original[[column]], column
      )
    })
    names(cols) <- settings$selection$columns
    structure(cols, class = "data.frame", row.names = .set_row_names(nrow(frame)))
  })
  engine <- dcr_metric(report$metric)$engine(compared, settings$options)
  list(prepared = engine$prepared, frames = frames, ids = lapply(frames, frame_ids, settings$id))
}

# closest_records()'s table for the released rows `selected`, with the
# column-by-column comparisons behind `differing` (`equal`, `missing`:
# logical matrices, a row per selected row).
records_table <- function(report, data, selected) {
  found <- closest_matches(
    data$prepared, report$metric, report$columns, report$tolerance, selected,
    unname(report$distance[selected])
  )
  holdout <- report$holdout_distance[!is.na(report$holdout_distance)]
  percentile <- if (length(report$holdout_distance)) {
    100 * shares_at_most(holdout, found$best)
  } else {
    rep(NA_real_, length(selected))
  }
  originals <- data$ids$original
  columns <- colnames(found$equal)
  named <- function(marks) {
    vapply(seq_along(selected), function(j) toString(columns[marks[j, ]]), character(1))
  }
  out <- data.frame(
    released = unname(report$ids$released[selected]),
    released_index = selected,
    original = vapply(found$ties, function(t) toString(originals[t]), character(1)),
    matched_index = found$matched,
    dcr = found$best,
    second_distance = found$second,
    nndr = ifelse(found$second == 0, 1, found$best / found$second),
    holdout_percentile = percentile,
    columns = as.integer(found$columns),
    k = found$k,
    differing = named(!found$equal & !found$missing),
    missing_one_side = named(found$missing)
  )
  out$original_index <- found$ties
  out <- out[c(
    "released", "released_index", "original_index", "original", "dcr",
    "second_distance", "nndr", "holdout_percentile", "columns", "k", "differing",
    "missing_one_side", "matched_index"
  )]
  list(table = out, equal = found$equal, missing = found$missing)
}

# mean(x <= d) for each of `d`, as mean() gives it without a pass over `x`
# per value: the count over the length. mean() divides a long double sum,
# whose quotient rounded twice (to long double, then to double) differs from
# the quotient rounded once only when the first rounding lands on a midpoint
# of two doubles; quotients that close to one, found from the exact error of
# the division, are left to mean() itself.
shares_at_most <- function(x, d) {
  n <- length(x)
  count <- findInterval(d, sort(x))
  share <- count / n
  # share times n is p + e exactly (Dekker's product), which gives share's
  # error
  split <- function(a) {
    t <- 134217729 * a
    high <- t - (t - a)
    list(high = high, low = a - high)
  }
  p <- share * n
  a <- split(share)
  b <- split(n)
  e <- ((a$high * b$high - p) + a$high * b$low + a$low * b$high) + a$low * b$low
  error <- ((count - p) - e) / n
  exponent <- floor(log2(share))
  exponent <- exponent - (2^exponent > share) + (2^(exponent + 1) <= share)
  half <- 2^(exponent - 53)
  near <- which(count > 0 & count < n & abs(abs(error) - half) <= half / 256)
  for (i in near) share[[i]] <- mean(x <= d[[i]])
  share
}

# The values of the listed rows, released against its matched original row,
# column by column.
side_by_side <- function(report, data, table) {
  columns <- report$columns
  out <- list()
  for (column in columns) {
    released <- data$frames$released[[column]][table$released_index]
    original <- data$frames$original[[column]][table$matched_index]
    out[[paste(column, "(released)")]] <- released
    out[[paste(column, "(original)")]] <- original
  }
  as.data.frame(out, check.names = FALSE, stringsAsFactors = FALSE)
}

# The closest original rows of the released rows `selected`, with `equal`
# and `missing` (logical matrices, a row per selected row and a column per
# compared column: whether it equals the closest original row there, and
# whether one of the two is missing there and the other not), `matched` (of
# tied closest rows, the one equal on the most columns, the first of those)
# and `k` (the original rows sharing its compared values). `known`, when
# given, are their distances to the closest original row.
closest_matches <- function(prepared, metric, columns, tolerance, selected, known = NULL) {
  had_seed <- has_seed()
  on.exit(forget_new_seed(had_seed), add = TRUE)
  found <- dcr_metric(metric)$closest(prepared, selected, metric, known)
  values <- compared_values(prepared, columns, tolerance)
  columns <- names(values$original)
  m <- length(selected)
  # every tied closest row against its released row, column by column
  q <- rep(seq_len(m), lengths(found$ties))
  rows <- unlist(found$ties, use.names = FALSE)
  compare <- function(rows, q, test) {
    out <- vapply(columns, function(column) {
      test(
        values$original[[column]][rows], values$released[[column]][selected[q]],
        values$tolerance[[column]]
      )
    }, logical(length(rows)))
    matrix(out, length(rows))
  }
  equal <- compare(rows, q, same_value)
  # among tied closest rows, the first of those equal on the most values (a
  # pair at Gower distance 0 may be compared on a few columns only)
  o <- order(q, -rowSums(equal))
  best <- o[!duplicated(q[o])]
  matched <- q[best]
  empty <- matrix(FALSE, m, length(columns), dimnames = list(NULL, columns))
  found$equal <- found$missing <- empty
  found$matched <- rep(NA_integer_, m)
  found$matched[matched] <- rows[best]
  found$equal[matched, ] <- equal[best, , drop = FALSE]
  found$missing[matched, ] <- compare(rows[best], matched, function(a, b, tolerance) {
    is.na(a) != is.na(b)
  })
  found$k <- equal_rows(values$original, found$matched)
  found
}

# For each of the rows `rows` (NA: none) of a list of columns, how many rows
# equal it in every column, itself included, equal as match() has it
# (missing equals missing, NaN apart): NA for NA. Only the rows sharing its
# value in the column with the most distinct values are compared on the
# others.
equal_rows <- function(columns, rows) {
  out <- rep(NA_integer_, length(rows))
  known <- which(!is.na(rows))
  if (!length(known)) {
    return(out)
  }
  n <- length(columns[[1L]])
  probe <- seq_len(min(n, 1000L))
  distinct <- vapply(columns, function(col) length(unique(col[probe])), integer(1))
  key <- columns[[which.max(distinct)]]
  targets <- rows[known]
  # each row against every target with its value in the key column
  group <- match(key[targets], key[targets])
  members <- split(seq_along(targets), group)
  hit <- match(key, key[targets])
  candidate <- which(!is.na(hit))
  sizes <- lengths(members)[match(hit[candidate], as.integer(names(members)))]
  row <- rep(candidate, sizes)
  target <- unlist(members[match(hit[candidate], as.integer(names(members)))], use.names = FALSE)
  for (col in columns) {
    same <- same_cell(col[row], col[targets[target]])
    row <- row[same]
    target <- target[same]
  }
  out[known] <- tabulate(target, length(targets))
  out
}

# Whether two vectors hold the same value at each position as match()
# compares them: missing equals missing, NaN only NaN, -0 equals 0.
same_cell <- function(a, b) {
  missing <- is.na(a)
  (!missing & !is.na(b) & a == b) | (missing & is.na(b) & is.nan(a) == is.nan(b))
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

# Whether each row of `query` equals a row of `reference` in every column.
rows_in <- function(query, reference) {
  n <- nrow(query)
  groups <- value_groups(Map(c, unname(as.list(query)), unname(as.list(reference))))
  groups[seq_len(n)] %in% groups[-seq_len(n)]
}
