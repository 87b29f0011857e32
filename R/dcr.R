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
#' A column missing in every row of a data set is left out under every
#' metric, with that reason in the message. Two warnings point at columns
#' that would mislead the review: one of class `"nivalto_warning_identifier"`
#' names a column that, in `original` or `released` (of at least 10 rows),
#' holds a different text in every row or whole numbers that count the rows
#' (1 apart), as row identities do, since copies that differ only there
#' would not count as exact (give it as `id` or in `exclude`); one of class
#' `"nivalto_warning_encoding"` names text columns that are not valid UTF-8
#' or are marked `"bytes"`. An `id` column must name each row of every data
#' set once: missing or repeated values are an error.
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
#' @section Infinite values:
#' Ranges, centres and spreads are taken over the finite values. For
#' `"gower"` an infinity equals the same infinity (a term of 0) and is at a
#' term of 1 from anything else, the opposite infinity included. For
#' `"euclidean"` and `"mahalanobis"` a row with an infinite value in a
#' compared column has no distance (the reason given is "infinite"), and
#' original rows with one are never the closest.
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
#' never exact and are counted apart, and so are the rows at a distance
#' within `tolerance` that `min_columns` keeps from counting as exact
#' (`exact_sparse`).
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
#' Each figure that the verdict can name is tested against its baseline, at
#' the family-wise `level`, and carries a 95% interval: see the Verdict
#' section of [summary.nivalto_dcr()].
#'
#' @section Duplicates and coverage:
#' The share of original rows identical to another original row on the
#' compared columns (`duplicates`) is the data's own duplicate rate: rows of
#' all zeros, say, are natural duplicates. The warning of class
#' `"nivalto_warning_holdout"` about holdout rows identical to original rows
#' is given only when they are more than that rate explains (more than the
#' 99.9% quantile of a binomial count at that rate). A warning of class
#' `"nivalto_warning_coverage"` tells when the shares of released and of
#' holdout rows with a distance differ by more than 5 points: the figures
#' then compare different sub-populations.
#'
#' On a future plan with several workers the searches (of the released, the
#' holdout and the random rows in the original, and of the released rows in
#' the holdout) run at once: each worker gets one future with its share of
#' the rows of every search and each data set searched in once, and builds
#' its index over the original once. Meanwhile the duplicate checks are made
#' in the calling process. The result is the same as on one thread. See
#' [nivalto-parallel] for what is sent to the workers.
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
#'   row and column names (the same on both sides, in the same order) it is
#'   matched to the columns by name. It must be finite, symmetric and
#'   positive definite: anything else is an error of class
#'   `"nivalto_error_cov"`, since distances under it would mean nothing.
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
#' @param seed,baseline_rows Seed and largest number of the random records;
#'   `seed` also seeds the permutations and bootstrap draws of the verdict.
#'   They are drawn with R's default generator kinds whatever [RNGkind()]
#'   the caller set, and the caller's generator state is left as it was (a
#'   session without `.Random.seed` has none afterwards).
#' @param level Family-wise level at which the verdict names a figure (see
#'   [summary.nivalto_dcr()]).
#' @param permutations Number of permutations (and bootstrap draws) behind
#'   the p-values and intervals of the figures compared with the holdout.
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
#'   - `exact_sparse`: per data set (`released`, `holdout`), the rows within
#'     `tolerance` of an original row that are not exact matches because
#'     of `min_columns`;
#'   - `duplicates`: the original rows identical to another original row
#'     (`rows`) and their share (`rate`), and the holdout rows identical to
#'     an original row (`holdout_rows`);
#'   - `resampled`: the permutation p-values (`p`) and bootstrap intervals
#'     (`intervals`) behind the verdict; `level` and `permutations`;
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
                baseline_rows = 10000L, level = 0.05, permutations = 999L) {
  had_seed <- has_seed()
  on.exit(forget_new_seed(had_seed), add = TRUE)
  if (is.data.frame(metric) || is.matrix(metric)) {
    abort_input(paste0(
      "'metric' is a data set. A holdout is given by name: ",
      "dcr(original, released, holdout = ...)."
    ), "nivalto_error_input")
  }
  metric <- match_choice(metric, "metric", c("gower", "euclidean", "mahalanobis"))
  na <- match_choice(na, "na", c("ignore", "category"))
  ordered <- match_choice(ordered, "ordered", c("rank", "category"))
  expected <- match_choice(expected, "expected", c("sizes", "subsample"))
  if (!isTRUE(standardise) && !isFALSE(standardise)) {
    abort_input("'standardise' must be TRUE or FALSE.", "nivalto_error_input")
  }
  check_share(quantile, "quantile", open = TRUE)
  check_share(min_columns, "min_columns", open = FALSE)
  check_share(level, "level", open = TRUE)
  permutations <- check_count(permutations, "permutations")
  check_seed(seed)
  if (!is.null(tolerance) && !(is.numeric(tolerance) && length(tolerance) == 1L &&
    !is.na(tolerance) && tolerance >= 0)) {
    abort_input("'tolerance' must be NULL or one number at least 0.", "nivalto_error_input")
  }
  check_count(baseline_rows, "baseline_rows")
  frames <- list(
    original = as_dcr_frame(original, "original"),
    released = as_dcr_frame(released, "released")
  )
  if (!is.null(holdout)) frames$holdout <- as_dcr_frame(holdout, "holdout")
  ids <- lapply(frames, frame_ids, id)

  selection <- select_columns(frames, metric, columns, exclude, id, ordered)
  compared <- compare_frames(frames, selection)
  engine <- dcr_metric(metric)$engine(
    compared,
    list(na = na, standardise = standardise, cov = cov)
  )
  not_compared <- rbind(selection$skipped, engine$dropped)
  inform_columns(not_compared)

  random <- engine$random_rows(min(nrow(frames$released), baseline_rows), seed)
  # on a plan with workers the searches run at once, on all of them
  batch <- launch_searches(function() engine$searches(random, !is.null(frames$holdout)))
  # while the workers search: the duplicate rows' codes, over the whole holdout
  codes <- NULL
  if (!is.null(batch)) {
    engine$ahead()
    codes <- row_codes(compared[intersect(c("original", "holdout"), names(compared))])
  }
  distance <- engine$to_original("released", found = batch_result(batch, "released"))
  holdout_distance <- if (!is.null(frames$holdout)) {
    engine$to_original("holdout", found = batch_result(batch, "holdout"))
  }
  duplicates <- duplicate_rows(compared, holdout_distance, codes)
  if (!is.null(frames$holdout)) warn_shared_holdout(duplicates, nrow(frames$holdout))
  released_to_holdout <- if (!is.null(frames$holdout)) {
    engine$released_to_holdout(found = batch_result(batch, "released_to_holdout"))
  }
  holdout_scale <- attr(released_to_holdout, "widened")
  attr(released_to_holdout, "widened") <- NULL
  closer <- if (!is.null(frames$holdout)) {
    closer_distances(
      engine, expected, distance, released_to_holdout,
      nrow(frames$original), nrow(frames$holdout), seed
    )
  }
  baseline <- engine$baseline(random, batch_result(batch, "baseline"))
  if (dcr_metric(metric)$numeric_only) {
    inform_missing(distance, holdout_distance, engine$why_missing)
  }

  if (is.null(tolerance)) tolerance <- 1024 * .Machine$double.eps * engine$scale
  exact <- engine$exact(distance, "released", tolerance, min_columns)
  holdout_exact <- if (!is.null(frames$holdout)) {
    engine$exact(holdout_distance, "holdout", tolerance, min_columns)
  }
  warn_coverage(distance, holdout_distance)
  within <- function(d, counted) sum(!is.na(d) & d <= tolerance & !counted)
  exact_sparse <- c(
    released = within(distance, exact),
    holdout = if (!is.null(frames$holdout)) within(holdout_distance, holdout_exact)
  )
  # sorted once, for the threshold and the verdict's tests
  sorted <- if (!is.null(holdout_distance)) sorted_pair(distance, holdout_distance)
  holdout_known <- sorted$holdout
  threshold <- if (length(holdout_known) == 0L) {
    NA_real_
  } else {
    stats::quantile(holdout_known, quantile, names = FALSE)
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
    exact_sparse = exact_sparse,
    duplicates = duplicates[c("rows", "rate", "holdout_rows")],
    resampled = resampled_figures(
      if (is.null(sorted)) distance else sorted$released, holdout_known, baseline,
      quantile, permutations, seed, sorted$pooled
    ),
    level = level,
    permutations = permutations,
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

# Original rows identical to another original row, and holdout rows
# identical to an original row, on the compared columns. A holdout row
# identical to an original row is at distance 0 from it, or has no distance
# (for a missing or infinite value), so only such holdout rows are coded.
# `codes`, when given, are the row_codes() of the original and the whole
# holdout: a holdout row's code is an original row's code exactly when the
# rows are identical, whatever the other holdout rows coded with it.
duplicate_rows <- function(compared, holdout_distance = NULL, codes = NULL) {
  if (!is.null(compared$holdout)) {
    candidate <- is.na(holdout_distance) | holdout_distance == 0
  }
  if (is.null(codes)) {
    frames <- compared["original"]
    if (!is.null(compared$holdout)) frames$holdout <- compared$holdout[candidate, , drop = FALSE]
    codes <- row_codes(frames)
  } else if (!is.null(compared$holdout)) {
    codes$holdout <- codes$holdout[candidate]
  }
  # an original row's code is the position of the first original row like it
  original <- codes$original
  repeated <- tabulate(original, length(original))[original] > 1L
  list(
    rows = sum(repeated), rate = mean(repeated),
    holdout_rows = if (!is.null(codes$holdout)) sum(codes$holdout %in% original)
  )
}

# A holdout row is identical to an original row about as often as an
# original row is to another one; only more than that points to a holdout
# that was not left out.
warn_shared_holdout <- function(duplicates, n_holdout) {
  shared <- duplicates$holdout_rows
  if (shared > stats::qbinom(0.999, n_holdout, duplicates$rate)) {
    warn(
      sprintf(paste0(
        "%d of the %d holdout rows are identical to rows of 'original' ",
        "on the compared columns, more than the original's own duplicate ",
        "rate (%s of its rows are identical to another) explains; a holdout ",
        "should hold records left out of 'original'."
      ), shared, n_holdout, format_percent(duplicates$rate)),
      "nivalto_warning_holdout"
    )
  }
}

# Released and holdout figures over rows of different coverage compare
# different sub-populations.
warn_coverage <- function(distance, holdout_distance) {
  if (is.null(holdout_distance)) {
    return(invisible())
  }
  released <- mean(!is.na(distance))
  holdout <- mean(!is.na(holdout_distance))
  if (abs(released - holdout) > coverage_gap) {
    warn(
      sprintf(paste0(
        "%s of the released rows but %s of the holdout rows have a distance: ",
        "the figures compare different sub-populations."
      ), format_percent(released), format_percent(holdout)),
      "nivalto_warning_coverage"
    )
  }
}

inform_missing <- function(distance, holdout_distance, why) {
  lost <- sum(is.na(distance))
  lost_holdout <- sum(is.na(holdout_distance))
  lost_in <- c(released = lost, holdout = lost_holdout)[names(why)]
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
      "%d of %d released rows%s have no distance: %s. ",
      "metric = \"gower\" compares such rows on their observed columns."
    ), lost, length(distance), holdout_part, enumerate(unique(why[lost_in > 0]))),
    "nivalto_message_missing"
  )
}

no_distance_table <- function(distance, holdout_distance, why) {
  parts <- Filter(Negate(is.null), list(released = distance, holdout = holdout_distance))
  out <- data.frame(
    data = names(parts),
    rows = lengths(parts),
    no_distance = vapply(parts, function(d) sum(is.na(d)), integer(1)),
    reason = unname(why[names(parts)])
  )
  out$reason[out$no_distance == 0L] <- ""
  rownames(out) <- NULL
  out
}
