#' Distance to closest record: a privacy review of a released data set
#'
#' For every row of a released (or synthetic) data set, finds how close the
#' nearest row of the original data lies, and sets that against a baseline:
#' rows of the same population that the release never saw (`holdout`), and
#' random records. A release that copies or barely perturbs original records
#' shows released rows closer to the original than new records are.
#'
#' @section Columns:
#' Columns are matched by name, in the order of `original`. Compared are the
#' columns of `original` (or those named in `columns`, less `exclude` and
#' `id`) that every data set given has; for `"euclidean"` and
#' `"mahalanobis"`, only the numeric ones. A message of class
#' `"nivalto_message_columns"` (silence it with [suppressMessages()]) lists
#' every column not compared and why. It is an error when `released` has
#' fewer than half of the original's columns to compare, or when a column is
#' numeric in one data set and not in another.
#'
#' Numbers and logicals are compared as numbers; `Date`, `POSIXct` and
#' `difftime` columns as numbers of seconds (so a date in one data set and a
#' time in another are still comparable). Ordered factors of `original` are
#' compared by the rank of their levels in Gower (`ordered = "rank"`, as
#' `daisy()` of the cluster package does) or as categories (`ordered = "category"`).
#' Factors and text are compared as text after translation to UTF-8, so the
#' same text in latin1 and in UTF-8 is equal.
#'
#' @section Metrics and scale:
#' Every distance, to the original and to the holdout, is on the original's
#' scale:
#' - `"gower"`: numbers scaled by the range of each column in `original`
#'   (over its observed values), categories by equality, averaged over the
#'   columns usable for a pair of rows (see [min_gower()]). The distance is
#'   one minus the Gower similarity of the closest record, between 0 and 1.
#'   Distances to the holdout use the original's ranges as well (the
#'   routine is given two extra reference rows, with the original's extremes,
#'   that can never be the closest; holdout rows beyond the original's ranges
#'   are compared in R, summed in the routine's order). When those rows are
#'   so many that the pairs would exceed `getOption("nivalto.dcr_pairs",
#'   5e7)`, they are compared by the routine on ranges widened just enough
#'   to hold them; `holdout_scale` then lists the columns, and `print()`
#'   says so.
#' - `"euclidean"` and `"mahalanobis"`: with `standardise = TRUE` each column
#'   is centred and scaled by the mean and standard deviation of the finite
#'   values of `original` (a constant column is only centred), the same for
#'   every data set. `"mahalanobis"` uses the covariance of `original` over its
#'   complete, finite rows unless `cov` is given; constant columns and
#'   columns that are linear combinations of others are then left out, with
#'   the message above. Standardising does not change the Mahalanobis
#'   distance.
#'
#' @section Missing values:
#' For `"euclidean"` and `"mahalanobis"` a row with a missing value in a
#' compared column has no distance, and original rows with one are never the
#' closest; a message of class `"nivalto_message_missing"` says how many
#' released and holdout rows lost their distance. For `"gower"` with
#' `na = "ignore"` a missing value removes its column from the pair, and a row
#' has no distance only when none of its observed columns is observed in the
#' other data set. With `na = "category"` a missing value is a value of its
#' own: missing equals missing (a term of 0) and differs from any observed
#' value (a term of 1), for categories and numbers alike; every pair is then
#' compared on all columns. (For a numeric column with missing values this is
#' done with three companion text columns, each observed for one combination
#' of missing sides, so that exactly one of the four counts in a pair; their
#' terms of 0 or 1 are summed after those of the observed numbers.)
#'
#' @section Exact matches:
#' A released row is an exact match when its distance is at most `tolerance`
#' and, for Gower, the pair was compared on at least the share `min_columns`
#' of the compared columns. The default tolerance, `1024 *
#' .Machine$double.eps` times the data's scale, counts a value written to a
#' text file with 15 significant digits and read back as a copy. The scale
#' is, over the compared columns, the largest absolute finite value of
#' `original` in the units compared: for Gower divided by the column's range
#' (the largest of these, 1 without numeric columns); for Euclidean the
#' length of the vector of these values (after standardising); for
#' Mahalanobis that length under the diagonal of the inverse covariance.
#' Shares of exact matches are over all rows; rows without a distance are
#' never exact and are counted apart.
#'
#' @section Headline figures:
#' `print()` and [summary()] lead with, for the released rows:
#' - the share closer to `original` than to `holdout`, a tie counting one
#'   half, against the share expected if released rows were as new to the
#'   original as holdout rows: |original| / (|original| + |holdout|) with
#'   `expected = "sizes"`; with `expected = "subsample"`, 50%, the closer
#'   share being then measured against as many rows of the larger of the two
#'   (drawn with seed `seed`) as the smaller has;
#' - the share at or below the holdout's `quantile` quantile of the distance
#'   (`threshold`), against the holdout's own share at or below it;
#' - the share of exact matches, against the holdout's;
#' - the median distance of the released rows over that of the holdout and
#'   over that of `baseline_rows` random records (at most as many as released
#'   rows) drawn with seed `seed` uniformly within the original's ranges of
#'   numbers and from its frequencies of categories; 1 is the baseline.
#'
#' Shares carry 95% Wilson confidence intervals over the rows they count.
#'
#' On a future plan with several workers the search runs in row chunks on the
#' workers: see [nivalto-parallel].
#'
#' @param original The original data: a data frame (a tibble or data.table
#'   too), or a matrix with column names.
#' @param released The released or synthetic data, in the same form.
#' @param metric `"gower"`, `"euclidean"` or `"mahalanobis"`.
#' @param holdout Optional rows of the original population that are not in
#'   `original`, in the same form; their distances to `original` are the
#'   baseline. A warning tells when some are identical to original rows.
#' @param standardise For `"euclidean"` and `"mahalanobis"`: `TRUE` to centre
#'   and scale the numeric columns by those of `original`, `FALSE` to compare
#'   them as they are. Gower scales by the ranges of `original` in any case.
#' @param cov For `"mahalanobis"`: the covariance matrix of the compared
#'   numeric columns, in the units of the data (before standardising). With
#'   row and column names it is matched to the columns by name.
#' @param columns,exclude Names of the columns of `original` to compare, and
#'   of columns to leave out (an identifier, say). By default every column.
#' @param id Optional name of a column that identifies the rows (left out of
#'   the comparison); its values name the distances and the rows of
#'   [closest_records()]. Without it, rows are named by their row names.
#' @param na For `"gower"`: `"ignore"` or `"category"`; see Missing values.
#' @param ordered For `"gower"`: compare ordered factors by `"rank"` or as a
#'   `"category"`.
#' @param tolerance Largest distance counted as an exact match; `NULL` for the
#'   default described under Exact matches.
#' @param min_columns For `"gower"`: the share of the compared columns a pair
#'   must be compared on to count as an exact match, so that a mostly missing
#'   row is not an exact copy of anything.
#' @param quantile Probability of the holdout quantile used as threshold.
#' @param expected `"sizes"` or `"subsample"`: how the share expected closer
#'   to the original than to the holdout is set (see Headline figures).
#' @param seed,baseline_rows Seed and largest number of the random records.
#' @return An object of class `"nivalto_dcr"`, a list with
#'   - `distance`: for each released row, the distance to its closest
#'     original row, named by the row's identity (row name or `id` value);
#'     `NA` where the row has no distance;
#'   - `holdout_distance`: the same for the holdout rows, or `NULL`;
#'   - `released_to_holdout`: for each released row, the distance to its
#'     closest holdout row (on the original's scale), or `NULL`;
#'   - `similarity`, `holdout_similarity`: for `"gower"`, one minus the
#'     distances, otherwise `NULL`;
#'   - `exact`, `holdout_exact`: logical, per released (holdout) row, whether
#'     it is an exact match (`FALSE` without a distance);
#'   - `quantile` and `threshold`: the probability and the holdout's quantile
#'     of the distance (`NA` without holdout);
#'   - `baseline_distance`: distances of the random records, with `seed`;
#'   - `closer`: the two distances compared for the share closer to the
#'     original (`original`, `holdout`), the share `expected`, the `method`
#'     and, with a subsample, which data set it was drawn from and its rows
#'     (`subsample`); `NULL` without holdout. `expected_closer` repeats the
#'     expected share;
#'   - `no_distance`: a data frame with, per data set, the rows, the rows
#'     without a distance and why;
#'   - `holdout_scale`: `NULL` when every distance is on the original's
#'     scale, otherwise a data frame of the Gower columns whose range was
#'     widened for the distances to some holdout rows (`column`, `original`
#'     and `used` range, `rows` of the holdout concerned);
#'   - `metric`, `columns` (compared), `not_compared` (a data frame of column
#'     and reason), `standardise`, `na`, `tolerance`, `min_columns`,
#'     `n_original`, `n_holdout`, `ids` (a list of the row identities of each
#'     data set) and `prepared` (the data as passed to the routines, used by
#'     [closest_records()]).
#'
#'   It has methods for `print()`, [summary()] and [plot()].
#' @seealso [closest_records()] for the rows behind the figures,
#'   [summary.nivalto_dcr()], [plot.nivalto_dcr()].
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
#' closest_records(res, n = 5)
#' plot(res)
#' dcr(original, released, "euclidean", holdout = holdout)
#' @export
dcr <- function(original, released, metric = c("gower", "euclidean", "mahalanobis"),
                holdout = NULL, standardise = TRUE, cov = NULL, columns = NULL,
                exclude = NULL, id = NULL, na = c("ignore", "category"),
                ordered = c("rank", "category"), tolerance = NULL, min_columns = 0.5,
                quantile = 0.05, expected = c("sizes", "subsample"), seed = 1L,
                baseline_rows = 10000L) {
  if (is.data.frame(metric) || is.matrix(metric)) {
    abort_input(paste0(
      "'metric' is a data set. A holdout is given by name: ",
      "dcr(original, released, holdout = ...)."
    ), "nivalto_error_input")
  }
  metric <- choose(metric, "metric", c("gower", "euclidean", "mahalanobis"))
  na <- choose(na, "na", c("ignore", "category"))
  ordered <- choose(ordered, "ordered", c("rank", "category"))
  expected <- choose(expected, "expected", c("sizes", "subsample"))
  if (!isTRUE(standardise) && !isFALSE(standardise)) {
    abort_input("'standardise' must be TRUE or FALSE.", "nivalto_error_input")
  }
  check_share(quantile, "quantile", open = TRUE)
  check_share(min_columns, "min_columns", open = FALSE)
  if (!is.null(tolerance) && !(is.numeric(tolerance) && length(tolerance) == 1L &&
    !is.na(tolerance) && tolerance >= 0)) {
    abort_input("'tolerance' must be NULL or one number at least 0.", "nivalto_error_input")
  }
  if (!is.numeric(baseline_rows) || length(baseline_rows) != 1L || is.na(baseline_rows) ||
    baseline_rows < 1) {
    abort_input("'baseline_rows' must be one positive number.", "nivalto_error_input")
  }
  frames <- list(
    original = as_dcr_frame(original, "original"),
    released = as_dcr_frame(released, "released")
  )
  if (!is.null(holdout)) frames$holdout <- as_dcr_frame(holdout, "holdout")
  ids <- lapply(frames, frame_ids, id)

  selection <- select_columns(frames, metric, columns, exclude, id, ordered)
  compared <- compare_frames(frames, selection)
  engine <- if (metric == "gower") {
    gower_engine(compared, na)
  } else {
    numeric_engine(compared, metric, standardise, cov)
  }
  not_compared <- rbind(selection$skipped, engine$dropped)
  if (nrow(not_compared)) {
    inform(
      sprintf(
        "Columns not compared: %s.",
        enumerate(sprintf("%s (%s)", not_compared$column, not_compared$reason))
      ),
      "nivalto_message_columns"
    )
  }
  if (!is.null(frames$holdout)) warn_shared_holdout(compared)

  distance <- engine$to_original("released")
  holdout_distance <- if (!is.null(frames$holdout)) engine$to_original("holdout")
  released_to_holdout <- if (!is.null(frames$holdout)) engine$released_to_holdout()
  holdout_scale <- attr(released_to_holdout, "widened")
  attr(released_to_holdout, "widened") <- NULL
  closer <- if (!is.null(frames$holdout)) {
    closer_distances(
      engine, expected, distance, released_to_holdout,
      nrow(frames$original), nrow(frames$holdout), seed
    )
  }
  baseline <- engine$baseline(min(nrow(frames$released), baseline_rows), seed)
  if (metric != "gower") {
    inform_missing(distance, holdout_distance)
  }

  if (is.null(tolerance)) tolerance <- 1024 * .Machine$double.eps * engine$scale
  exact <- engine$exact(distance, "released", tolerance, min_columns)
  holdout_exact <- if (!is.null(frames$holdout)) {
    engine$exact(holdout_distance, "holdout", tolerance, min_columns)
  }
  threshold <- if (is.null(holdout_distance) || all(is.na(holdout_distance))) {
    NA_real_
  } else {
    stats::quantile(holdout_distance, quantile, na.rm = TRUE, names = FALSE)
  }
  named <- function(value, part) if (!is.null(value)) stats::setNames(value, ids[[part]])
  gower <- metric == "gower"
  structure(list(
    distance = named(distance, "released"),
    holdout_distance = named(holdout_distance, "holdout"),
    released_to_holdout = named(released_to_holdout, "released"),
    similarity = if (gower) named(1 - distance, "released"),
    holdout_similarity = if (gower && !is.null(holdout_distance)) {
      named(1 - holdout_distance, "holdout")
    },
    exact = named(exact, "released"),
    holdout_exact = named(holdout_exact, "holdout"),
    quantile = quantile,
    threshold = threshold,
    baseline_distance = baseline,
    seed = seed,
    holdout_scale = holdout_scale,
    closer = if (!is.null(closer)) {
      replace(
        closer, c("original", "holdout"),
        list(named(closer$original, "released"), named(closer$holdout, "released"))
      )
    },
    expected_closer = if (!is.null(closer)) closer$expected else NA_real_,
    no_distance = no_distance_table(distance, holdout_distance, engine$why_missing),
    metric = metric,
    columns = engine$columns,
    not_compared = not_compared,
    standardise = !gower && standardise,
    na = if (gower) na,
    tolerance = tolerance,
    min_columns = if (gower) min_columns,
    n_original = nrow(frames$original),
    n_holdout = if (!is.null(frames$holdout)) nrow(frames$holdout) else 0L,
    ids = ids,
    prepared = engine$prepared
  ), class = "nivalto_dcr")
}

choose <- function(value, arg, choices) {
  if (!is.character(value) || length(value) < 1L || !all(value %in% choices) ||
    (length(value) > 1L && !identical(value, choices))) {
    abort_input(sprintf(
      "'%s' must be one of %s.", arg,
      paste0("\"", choices, "\"", collapse = ", ")
    ), "nivalto_error_input")
  }
  value[[1L]]
}

check_share <- function(value, arg, open) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    if (open) value > 0 && value < 1 else value >= 0 && value <= 1
  if (!ok) {
    abort_input(
      sprintf(
        "'%s' must be one number %s.", arg,
        if (open) "between 0 and 1 (both excluded)" else "from 0 to 1"
      ),
      "nivalto_error_input"
    )
  }
}

# The two distances compared for "closer to original than to holdout", with
# the share expected of new records: from the sizes, or 1/2 after drawing
# from the larger of original and holdout as many rows as the smaller has.
closer_distances <- function(engine, expected, distance, released_to_holdout, n_original,
                             n_holdout, seed) {
  if (expected == "sizes" || n_original == n_holdout) {
    return(list(
      original = distance, holdout = released_to_holdout,
      expected = if (expected == "sizes") n_original / (n_original + n_holdout) else 0.5,
      method = expected, subsample = NULL
    ))
  }
  smaller <- min(n_original, n_holdout)
  rows <- sort(with_seed(seed, sample.int(max(n_original, n_holdout), smaller)))
  if (n_original > n_holdout) {
    distance <- engine$to_original("released", rows)
  } else {
    released_to_holdout <- engine$released_to_holdout(rows)
  }
  list(
    original = distance, holdout = released_to_holdout, expected = 0.5,
    method = expected,
    subsample = list(
      data = if (n_original > n_holdout) "original" else "holdout",
      rows = rows
    )
  )
}

warn_shared_holdout <- function(compared) {
  shared <- sum(row_keys(compared$holdout) %in% row_keys(compared$original))
  if (shared) {
    warn(
      sprintf(paste0(
        "%d of the %d holdout rows are identical to rows of 'original' ",
        "on the compared columns; a holdout should hold records left ",
        "out of 'original'."
      ), shared, nrow(compared$holdout)),
      "nivalto_warning_holdout"
    )
  }
}

inform_missing <- function(distance, holdout_distance) {
  lost <- sum(is.na(distance))
  lost_holdout <- sum(is.na(holdout_distance))
  if (lost + lost_holdout == 0L) {
    return(invisible())
  }
  holdout_part <- if (!is.null(holdout_distance)) {
    sprintf(" and %d of %d holdout rows", lost_holdout, length(holdout_distance))
  } else {
    ""
  }
  inform(
    sprintf(paste0(
      "%d of %d released rows%s have no distance: a compared value ",
      "is missing. metric = \"gower\" compares such rows on their ",
      "observed columns."
    ), lost, length(distance), holdout_part),
    "nivalto_message_missing"
  )
}

no_distance_table <- function(distance, holdout_distance, why) {
  parts <- Filter(Negate(is.null), list(released = distance, holdout = holdout_distance))
  out <- data.frame(
    data = names(parts),
    rows = lengths(parts),
    no_distance = vapply(parts, function(d) sum(is.na(d)), integer(1)),
    reason = why
  )
  out$reason[out$no_distance == 0L] <- ""
  rownames(out) <- NULL
  out
}

# The routines' side of dcr() for Gower: frames, distances, exact matches.
gower_engine <- function(compared, na) {
  coding <- gower_coding(compared, na)
  reference <- gower_frame(compared$original, coding, "reference")
  queries <- lapply(compared, gower_frame, coding = coding, role = "query")
  observed_somewhere <- vapply(reference, function(col) !all(is.na(col)), logical(1))
  # A row has no distance when none of its observed columns is observed in
  # the reference; with missing as a category this never happens.
  usable <- function(query, reference_observed) {
    if (na == "category") {
      return(rep(TRUE, nrow(query)))
    }
    observed <- !is.na(as.matrix(query[names(reference_observed)[reference_observed]]))
    rowSums(observed) > 0
  }
  nearest <- function(reference, query, reference_observed) {
    distance <- 1 - min_gower(reference, query)
    distance[!usable(query, reference_observed)] <- NA_real_
    distance
  }
  full_holdout_reference <- if (!is.null(compared$holdout)) {
    gower_frame(compared$holdout, coding, "reference")
  }
  scale <- vapply(coding$numeric, function(column) {
    values <- abs(compared$original[[column]])
    values <- values[is.finite(values)]
    range <- coding$ranges[[column]]
    if (length(values) && is.finite(range) && range > 0) max(values) / range else 1
  }, numeric(1))
  p <- length(compared$original)
  reference_complete <- !anyNA(reference)
  reference_keys <- row_keys(reference)
  list(
    columns = names(compared$original),
    dropped = NULL,
    scale = max(c(1, scale)),
    why_missing = "no column observed in both",
    prepared = list(
      coding = coding, original = reference, released = queries$released,
      holdout = queries$holdout
    ),
    to_original = function(part, rows = NULL) {
      if (is.null(rows)) {
        return(nearest(reference, queries[[part]], observed_somewhere))
      }
      # a subsample keeps the original's ranges through the extreme rows
      sample <- reference[rows, , drop = FALSE]
      nearest(
        gower_reference(sample, coding), gower_query(queries[[part]]),
        vapply(sample, function(col) !all(is.na(col)), logical(1))
      )
    },
    released_to_holdout = function(rows = NULL) {
      holdout_reference <- full_holdout_reference
      holdout <- compared$holdout
      if (!is.null(rows)) {
        holdout_reference <- holdout_reference[rows, , drop = FALSE]
        holdout <- holdout[rows, , drop = FALSE]
      }
      observed <- vapply(holdout_reference, function(col) !all(is.na(col)), logical(1))
      # Holdout rows within the original's ranges go to the routine with the
      # original's ranges; the few beyond them are summed pair by pair in R,
      # with the query and reference roles swapped (the terms are symmetric).
      beyond <- outside_original_range(holdout_reference, coding)
      distance <- rep(Inf, nrow(queries$released))
      inside <- which(!beyond)
      if (length(inside)) {
        distance <- 1 - min_gower(
          gower_reference(holdout_reference[inside, , drop = FALSE], coding),
          gower_query(queries$released)
        )
      }
      widened <- NULL
      pairs_in_r <- sum(beyond) * as.double(nrow(queries$released))
      if (any(beyond) && pairs_in_r <= getOption("nivalto.dcr_pairs", 5e7)) {
        released_reference <- gower_frame(compared$released, coding, "reference")
        holdout_query <- gower_frame(holdout, coding, "query")
        for (i in which(beyond)) {
          pairs <- gower_row_distances(released_reference, holdout_query, i, coding)$distance
          distance <- pmin(distance, pairs, na.rm = TRUE)
        }
      } else if (any(beyond)) {
        # Too many pairs for R: these rows go to the routine on ranges
        # widened just enough to hold them, which the report then names.
        wide <- gower_reference(holdout_reference[beyond, , drop = FALSE], coding)
        distance <- pmin(distance, 1 - min_gower(wide, gower_query(queries$released)))
        ranges <- vapply(
          coding$numeric, function(column) gower_range(wide[[column]]),
          numeric(1)
        )
        changed <- !mapply(identical, ranges, coding$ranges)
        widened <- data.frame(
          column = coding$numeric[changed], original = coding$ranges[changed],
          used = ranges[changed], rows = sum(beyond), row.names = NULL
        )
      }
      distance[!usable(queries$released, observed) | is.infinite(distance)] <- NA_real_
      attr(distance, "widened") <- widened
      distance
    },
    baseline = function(n, seed) {
      random <- gower_frame(random_frame(compared$original, n, seed), coding, "query")
      nearest(reference, random, observed_somewhere)
    },
    exact = function(distance, part, tolerance, min_columns) {
      query <- queries[[part]]
      candidate <- !is.na(distance) & distance <= tolerance
      if (na == "category") {
        return(candidate)
      }
      needed <- min_columns * p
      observed <- rowSums(!is.na(as.matrix(query[names(compared$original)])))
      candidate <- candidate & observed >= needed
      if (reference_complete) {
        return(candidate)
      }
      # Against an original with missing values a pair may be compared on
      # fewer columns than the row has: a copy with the same missing cells
      # settles it, the rest are checked pair by pair.
      keys <- row_keys(query[names(reference)])
      check <- which(candidate & !keys %in% reference_keys)
      if (length(check) == 0L) {
        return(candidate)
      }
      rows <- query[check, , drop = FALSE]
      searched <- gower_blocks(reference, rows, coding)
      for (i in seq_along(check)) {
        found <- FALSE
        for (b in which(searched$best[i, ] <= tolerance)) {
          pairs <- gower_row_distances(
            reference[searched$blocks[[b]], , drop = FALSE],
            rows, i, coding
          )
          close <- !is.na(pairs$distance) & pairs$distance <= tolerance
          found <- found || any(pairs$count[close] >= needed)
        }
        candidate[[check[[i]]]] <- found
      }
      candidate
    }
  )
}

# The routines' side of dcr() for Euclidean and Mahalanobis distances.
numeric_engine <- function(compared, metric, standardise, cov) {
  mahalanobis <- metric == "mahalanobis"
  prepared <- prepare_numeric(compared, standardise, mahalanobis, cov)
  matrices <- prepared$matrices
  columns <- colnames(matrices$original)
  nearest <- function(x, y) {
    if (!mahalanobis) {
      return(euc_dist_min(x, y))
    }
    singular_as_error(mah_dist_min(x, y, prepared$cov), columns)
  }
  magnitude <- vapply(columns, function(column) {
    values <- abs(compared$original[[column]])
    values <- values[is.finite(values)]
    if (length(values)) max(values) / prepared$spread[[column]] else 0
  }, numeric(1))
  weight <- if (mahalanobis) {
    tryCatch(pmax(diag(solve(prepared$cov)), 0), error = function(e) rep(1, length(columns)))
  } else {
    rep(1, length(columns))
  }
  list(
    columns = columns,
    dropped = prepared$dropped,
    scale = sqrt(sum(magnitude^2 * weight)),
    why_missing = "a compared value is missing",
    prepared = list(
      original = matrices$original, released = matrices$released,
      holdout = matrices$holdout, cov = prepared$cov,
      centre = prepared$centre, spread = prepared$spread
    ),
    to_original = function(part, rows = NULL) {
      if (is.null(rows)) rows <- seq_len(nrow(matrices$original))
      nearest(matrices[[part]], matrices$original[rows, , drop = FALSE])
    },
    released_to_holdout = function(rows = NULL) {
      if (is.null(rows)) rows <- seq_len(nrow(matrices$holdout))
      nearest(matrices$released, matrices$holdout[rows, , drop = FALSE])
    },
    baseline = function(n, seed) {
      random <- as.matrix(random_frame(compared$original, n, seed))
      random <- t((t(random) - prepared$centre) / prepared$spread)[, columns, drop = FALSE]
      nearest(random, matrices$original)
    },
    exact = function(distance, part, tolerance, min_columns) {
      !is.na(distance) & distance <= tolerance
    }
  )
}

# R's solve() fails on a singular covariance with Lapack's terse message.
singular_as_error <- function(expr, columns) {
  tryCatch(expr, error = function(e) {
    if (!grepl("singular", conditionMessage(e), fixed = TRUE)) stop(e)
    abort_input(
      sprintf(paste0(
        "'cov' cannot be inverted over the compared columns %s (it is ",
        "singular); leave out constant or redundant columns with ",
        "'columns =' or 'exclude ='."
      ), enumerate(columns)),
      "nivalto_error_cov"
    )
  })
}

#' Summary of the distance to closest record
#'
#' `summary()` gives the headline figures of a [dcr()] report and the
#' quantiles of the distances, as data frames with stable column names for a
#' reviewer's own report. `print()` shows both, with a fixed number of digits,
#' and ends with one sentence naming the figures by which the released rows
#' sit nearer the original than their baseline; it makes no pass or fail
#' claim, which such figures cannot support.
#'
#' A share counts as nearer than its baseline when the lower end of its 95%
#' Wilson confidence interval lies above the baseline; a median ratio when it
#' is below 1.
#'
#' @param object,x An object returned by [dcr()].
#' @param probs Probabilities of the quantiles reported.
#' @param ... Unused.
#' @return `summary()`: a list of class `"summary.nivalto_dcr"` with
#'   - `headline`: a data frame with one row per figure (`figure`:
#'     `"closer_to_original"`, `"below_holdout_quantile"`, `"exact_match"`,
#'     `"median_ratio_holdout"`, `"median_ratio_random"`) and the columns
#'     `label`, `estimate`, `lower`, `upper` (the 95% confidence interval of a
#'     share, `NA` for a ratio), `baseline`, `rows` (rows counted) and
#'     `nearer` (whether the figure is nearer the original than its
#'     baseline); figures that need a holdout are `NA` without one;
#'   - `distances`: a data frame with one row per data set (`released`,
#'     `holdout`, `random`) and the columns `data`, `rows`, `no_distance`,
#'     `exact` (share of exact matches over all rows) and one per quantile of
#'     the distances, named as by [stats::quantile()].
#'
#'   `print()` returns its argument invisibly.
#' @examples
#' original <- mtcars[1:20, ]
#' released <- mtcars[c(1:5, 21:32), ]
#' res <- dcr(original, released, holdout = mtcars[21:32, ])
#' summary(res)$headline
#' summary(res, probs = c(0.05, 0.5))$distances
#' @name summary.nivalto_dcr
#' @export
summary.nivalto_dcr <- function(object, probs = c(0, 0.01, 0.05, 0.25, 0.5, 0.75, 1),
                                ...) {
  parts <- list(
    released = list(object$distance, object$exact),
    holdout = list(object$holdout_distance, object$holdout_exact),
    random = list(
      object$baseline_distance,
      object$baseline_distance <= object$tolerance
    )
  )
  parts <- Filter(function(part) !is.null(part[[1L]]), parts)
  distances <- do.call(rbind, lapply(names(parts), function(name) {
    distance_figures(name, parts[[name]][[1L]], parts[[name]][[2L]], probs)
  }))
  rownames(distances) <- distances$data
  structure(list(headline = dcr_headline(object), distances = distances),
    about = object[c(
      "metric", "columns", "not_compared", "standardise", "na",
      "n_original", "n_holdout", "quantile", "threshold",
      "seed", "no_distance", "expected_closer", "closer",
      "holdout_scale"
    )],
    class = "summary.nivalto_dcr"
  )
}

distance_figures <- function(name, distance, exact, probs) {
  known <- distance[!is.na(distance)]
  quantiles <- if (length(known)) {
    stats::quantile(known, probs, names = TRUE)
  } else {
    stats::setNames(rep(NA_real_, length(probs)), paste0(format(100 * probs, trim = TRUE), "%"))
  }
  cbind(
    data.frame(
      data = name, rows = length(distance),
      no_distance = length(distance) - length(known),
      exact = mean(!is.na(exact) & exact)
    ),
    as.data.frame(as.list(quantiles), check.names = FALSE)
  )
}

# Wilson score interval of a share of `n` rows (95%).
wilson <- function(count, n) {
  if (n == 0) {
    return(c(NA_real_, NA_real_))
  }
  z <- stats::qnorm(0.975)
  share <- count / n
  centre <- (share + z^2 / (2 * n)) / (1 + z^2 / n)
  half <- z * sqrt(share * (1 - share) / n + z^2 / (4 * n^2)) / (1 + z^2 / n)
  c(max(0, centre - half), min(1, centre + half))
}

dcr_headline <- function(x) {
  d <- x$distance
  known <- !is.na(d)
  holdout <- !is.null(x$holdout_distance)
  share_row <- function(figure, label, count, n, baseline) {
    interval <- wilson(count, n)
    estimate <- if (n > 0) count / n else NA_real_
    data.frame(
      figure = figure, label = label, estimate = estimate, lower = interval[[1L]],
      upper = interval[[2L]], baseline = baseline, rows = n,
      nearer = !is.na(interval[[1L]]) && !is.na(baseline) && interval[[1L]] > baseline
    )
  }
  ratio_row <- function(figure, label, other) {
    ratio <- if (!is.null(other) && !all(is.na(other)) && any(known)) {
      stats::median(d, na.rm = TRUE) / stats::median(other, na.rm = TRUE)
    } else {
      NA_real_
    }
    data.frame(
      figure = figure, label = label, estimate = ratio, lower = NA_real_,
      upper = NA_real_, baseline = 1, rows = sum(known),
      nearer = !is.na(ratio) && ratio < 1
    )
  }
  closer <- if (holdout) {
    o <- x$closer$original
    r <- x$closer$holdout
    both <- !is.na(o) & !is.na(r)
    share_row(
      "closer_to_original", "closer to original than to holdout",
      sum(o[both] < r[both]) + sum(o[both] == r[both]) / 2, sum(both),
      x$closer$expected
    )
  } else {
    share_row("closer_to_original", "closer to original than to holdout", 0, 0, NA_real_)
  }
  below <- if (holdout && !is.na(x$threshold)) {
    h <- x$holdout_distance[!is.na(x$holdout_distance)]
    share_row(
      "below_holdout_quantile",
      sprintf("at or below holdout's %s%% quantile", format(100 * x$quantile)),
      sum(d[known] <= x$threshold), sum(known), mean(h <= x$threshold)
    )
  } else {
    share_row(
      "below_holdout_quantile",
      sprintf("at or below holdout's %s%% quantile", format(100 * x$quantile)),
      0, 0, NA_real_
    )
  }
  exact <- share_row(
    "exact_match", "exact matches", sum(x$exact), length(d),
    if (holdout) mean(x$holdout_exact) else NA_real_
  )
  out <- rbind(
    closer, below, exact,
    ratio_row("median_ratio_holdout", "median DCR / holdout's", x$holdout_distance),
    ratio_row(
      "median_ratio_random", "median DCR / random records'",
      x$baseline_distance
    )
  )
  rownames(out) <- NULL
  out
}

# Fixed notation with `digits` significant digits, never scientific.
fixed <- function(x, digits = 4) {
  shown <- sub("\\.$", "", formatC(x, digits = digits, format = "fg", flag = "#"))
  ifelse(is.na(x), "NA", shown)
}

percent <- function(x) ifelse(is.na(x), "NA", sprintf("%.1f%%", 100 * x))

#' @rdname summary.nivalto_dcr
#' @export
print.summary.nivalto_dcr <- function(x, ...) {
  about <- attr(x, "about")
  every <- if (about$n_holdout) {
    "every distance, to the original and to the holdout,"
  } else {
    "every distance"
  }
  scale <- if (about$metric == "gower") {
    paste(every, "scaled by the ranges of 'original'")
  } else if (about$standardise) {
    paste0(
      every, " on the original's centre, spread",
      if (about$metric == "mahalanobis") " and covariance", " (standardised)"
    )
  } else {
    paste(every, "in the units of the data")
  }
  holdout_rows <- if (about$n_holdout) {
    sprintf(", %d holdout row%s", about$n_holdout, if (about$n_holdout == 1L) "" else "s")
  } else {
    ""
  }
  cat(sprintf(
    "Distance to closest record: %s, %d original rows%s, %d columns\n",
    about$metric, about$n_original, holdout_rows, length(about$columns)
  ))
  cat(strwrap(toString(about$columns), prefix = "  ", initial = "  "),
    sep = "\n"
  )
  widened <- about$holdout_scale
  if (!is.null(widened) && nrow(widened)) {
    scale <- paste0(scale, sprintf(
      paste0(
        ", except that the distances to %d holdout rows beyond the original's ranges ",
        "use wider ranges for %s"
      ), widened$rows[[1L]],
      enumerate(sprintf(
        "%s (%s instead of %s)", widened$column, fixed(widened$used),
        fixed(widened$original)
      ))
    ))
  }
  cat(strwrap(paste0(scale, if (identical(about$na, "category")) {
    "; a missing value is a category of its own"
  }, "."), prefix = "  ", initial = "  "), sep = "\n")
  cat("\n")
  h <- x$headline
  if (!about$n_holdout) {
    h <- h[!h$figure %in% c(
      "closer_to_original", "below_holdout_quantile",
      "median_ratio_holdout"
    ), , drop = FALSE]
  }
  is_share <- !startsWith(h$figure, "median")
  shown <- data.frame(
    figure = h$label,
    estimate = ifelse(is_share, percent(h$estimate), fixed(h$estimate, 3)),
    `95% CI` = ifelse(is_share & !is.na(h$lower),
      sprintf("%s to %s", percent(h$lower), percent(h$upper)), ""
    ),
    baseline = ifelse(is_share, percent(h$baseline), fixed(h$baseline, 3)),
    check.names = FALSE
  )
  names(shown)[1L] <- ""
  print.data.frame(shown, row.names = FALSE, right = FALSE)
  baselines <- if (about$n_holdout) {
    sub <- about$closer$subsample
    closer <- if (is.null(sub)) {
      if (about$closer$method == "sizes") {
        sprintf(
          "the share expected from the sizes, |original| / (|original| + |holdout|) = %s",
          percent(about$expected_closer)
        )
      } else {
        "50%, original and holdout being of equal size"
      }
    } else {
      sprintf(
        "50%%, against %d rows of the %s drawn with seed %s to match the %s's size",
        length(sub$rows), sub$data, format(about$seed),
        setdiff(c("original", "holdout"), sub$data)
      )
    }
    sprintf(
      paste0(
        "Baselines: closer, %s; at or below, the holdout's own share (quantile %s); exact, ",
        "the holdout's share; ratios, 1 (random records drawn with seed %s)."
      ),
      closer, fixed(about$threshold), format(about$seed)
    )
  } else {
    sprintf(paste0(
      "Without a holdout only the random records (drawn with seed %s) give ",
      "a baseline; their ratio is 1."
    ), format(about$seed))
  }
  cat(strwrap(baselines, prefix = "  ", initial = "  "), sep = "\n")
  lost <- about$no_distance[about$no_distance$no_distance > 0, , drop = FALSE]
  if (nrow(lost)) {
    cat(strwrap(
      sprintf("Rows without a distance: %s.", enumerate(sprintf(
        "%d of %d %s (%s)", lost$no_distance, lost$rows, lost$data, lost$reason
      ))),
      prefix = "  ", initial = "  "
    ), sep = "\n")
  }
  if (nrow(about$not_compared)) {
    cat(strwrap(
      sprintf("Not compared: %s.", enumerate(sprintf(
        "%s (%s)", about$not_compared$column, about$not_compared$reason
      ))),
      prefix = "  ", initial = "  "
    ), sep = "\n")
  }
  cat("", strwrap(closing_sentence(h)), sep = "\n")
  cat("\nDistances (exact: share of exact matches over all rows):\n")
  d <- x$distances
  table <- data.frame(
    rows = d$rows, no_distance = d$no_distance, exact = percent(d$exact),
    row.names = d$data
  )
  for (column in names(d)[-(1:4)]) table[[column]] <- fixed(d[[column]])
  print.data.frame(table, right = TRUE)
  invisible(x)
}

closing_sentence <- function(h) {
  judged <- !is.na(h$nearer)
  comparable <- h[judged & !is.na(h$estimate) & !is.na(h$baseline), , drop = FALSE]
  if (nrow(comparable) == 0L) {
    return("No figure has a baseline to compare with.")
  }
  nearer <- comparable$label[comparable$nearer]
  if (length(nearer) == 0L) {
    return("No figure shows the released rows nearer the original than its baseline.")
  }
  sprintf(
    "Released rows sit nearer the original than the baseline by: %s.",
    enumerate(nearer)
  )
}

#' @rdname summary.nivalto_dcr
#' @export
print.nivalto_dcr <- function(x, ...) {
  print(summary(x))
  invisible(x)
}
