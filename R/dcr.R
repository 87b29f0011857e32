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
#' metric, with that reason in the message. Warnings point at columns that
#' would mislead the review: one of class `"nivalto_warning_identifier"`
#' names a column that holds row identities, since copies that differ only
#' there would not count as exact (give it as `id` or in `exclude`), and one
#' of class `"nivalto_warning_saturation"` a column that can never match
#' (both make the review invalid: see Validity); one of class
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
#' @section Validity:
#' Some mistakes leave every figure meaningless, and the review says so in
#' `validity` (`status` and `reasons`), in [summary()] and in the closing
#' sentence of `print()`, which is then never an all-clear. The review is
#' `"invalid"` when one of these warnings was raised:
#' - `"nivalto_warning_identifier"`: a column that, in `original` or
#'   `released` (of at least 10 rows), holds a different text in every row,
#'   the whole numbers of a row count, or whole numbers different in every
#'   row and packed closer than chance allows (n of them within a span below
#'   n^2 / 20, as the ids of a random split of numbered rows are);
#' - `"nivalto_warning_saturation"`: a column none of whose released values
#'   (at least 10) the original has (text), or lies within the original's
#'   range (numbers): every released row differs there from every original
#'   row, so no copy could count as one;
#' - `"nivalto_warning_holdout"`: more holdout rows identical to original
#'   rows than the data's own duplicates explain. The share of original rows
#'   identical to another original row (`duplicates`) is the data's own
#'   duplicate rate: rows of all zeros, say, are natural duplicates. Were
#'   original and holdout a random split, each row of a set of identical
#'   rows would be a holdout row with the same chance, whatever the others
#'   are; the warning is given when the holdout rows with an identical
#'   original row are more than that explains at level 0.01;
#' - `"nivalto_warning_population"`: a holdout that does not come from the
#'   original's population (another subgroup, other years, say). At most
#'   1000 original rows drawn with `seed` and as many holdout rows are
#'   searched among the other original rows; were the holdout drawn like
#'   the original, both sets of distances would be samples of one law, and a
#'   two-sided rank-sum test at level 0.01 says when they are not. The
#'   warning names the columns whose values differ most between holdout and
#'   original; `population` holds the test.
#'
#' It is `"incomplete"` when fewer than 90% of the released rows have a
#' distance, or with a warning of class `"nivalto_warning_coverage"`: the
#' shares of released and of holdout rows with a distance differ by more than
#' 5 points, so the figures compare different sub-populations. `reasons` are
#' the messages.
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
#'   baseline. Warnings tell when more of them are identical to original rows
#'   than chance explains, or when they do not look drawn from the
#'   original's population (see Validity). Calls in the order before 0.4.0,
#'   `dcr(original, released, "euclidean", holdout)`, still work: a metric's
#'   name given third is taken as `metric`.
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
#' @param keep_data `TRUE` to keep the data in the result (`prepared`,
#'   `data` and every row's identity in `ids`), so that [closest_records()]
#'   can list any number of rows and their values without being given the
#'   data. By default the result, and a file saved from it with [saveRDS()],
#'   holds no value of the original or the holdout: only distances, row
#'   identities (of the released and holdout rows, and of the original rows
#'   among the closest records) and what the report shows.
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
#'     (`subsample`), and `nearest`: the test over the released rows' nearest
#'     records (`rows` looked at, `shared_pairs` of them sharing a nearest
#'     record, the `largest` number sharing one, `p_value`); `NULL` without
#'     holdout. `expected_closer` repeats the
#'     expected share;
#'   - `no_distance`: a data frame with, per data set, the rows, the rows
#'     without a distance and why;
#'   - `exact_sparse`: per data set (`released`, `holdout`), the rows within
#'     `tolerance` of an original row that are not exact matches because
#'     of `min_columns`;
#'   - `duplicates`: the original rows identical to another original row
#'     (`rows`) and their share (`rate`), the holdout rows identical to an
#'     original row (`holdout_rows`) and, without a holdout, the p-value of
#'     the released rows' exact matches (`released_p`, see
#'     [summary.nivalto_dcr()]);
#'   - `resampled`: the permutation p-values (`p`) and bootstrap intervals
#'     (`intervals`) behind the verdict; `level` and `permutations`;
#'   - `holdout_scale`: `NULL` when every distance is on the original's
#'     scale, otherwise a data frame of the Gower columns whose range was
#'     widened for the distances to some holdout rows (`column`, `original`
#'     and `used` range, `rows` of the holdout concerned);
#'   - `metric`, `columns` (compared), `not_compared` (a data frame of column
#'     and reason), `standardise`, `na`, `tolerance`, `min_columns`,
#'     `n_original`, `n_holdout`, and `ids` (a list of the row identities of
#'     the released and holdout rows, and with `keep_data = TRUE` of the
#'     original rows);
#'   - `parameters`: every argument as used (`metric`, `columns`, `exclude`,
#'     `id`, `standardise`, `cov_given`, `na`, `ordered`, `tolerance`,
#'     `min_columns`, `quantile`, `expected`, `seed`, `baseline_rows`,
#'     `level`, `permutations`, `keep_data`);
#'   - `validity`: `status` (`"valid"`, `"invalid"` or `"incomplete"`) and
#'     `reasons` (see Validity); `population`: the holdout's population test
#'     (`rows` drawn, `p_value`, the two medians and the `columns` that
#'     differ most), or `NULL`;
#'   - `records`: the closest records of the first 200 released rows and
#'     close matches, for [closest_records()] and [close_match_columns()];
#'   - `conditions`: every warning and message raised while the review ran
#'     (`type`, `class`, `message`); `inputs`: per data set given, its
#'     `name` as the caller wrote it, `rows`, `columns` and the `sha256` of
#'     the object as serialised;
#'   - `settings`: how the columns were compared, to prepare the data again;
#'   - with `keep_data = TRUE`, `prepared` (the data as passed to the
#'     routines) and `data` (the data sets as data frames).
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
#' res <- dcr(original, released, holdout)
#' res
#' res$validity
#' closest_records(res, n = 5)
#' plot(res)
#' dcr(original, released, holdout, metric = "euclidean")
#' @export
dcr <- function(original, released, holdout = NULL,
                metric = c("gower", "euclidean", "mahalanobis"), columns = NULL,
                exclude = NULL, id = NULL, standardise = TRUE, cov = NULL,
                na = c("ignore", "category"), ordered = c("rank", "category"),
                tolerance = NULL, min_columns = 0.5, quantile = 0.05,
                expected = c("sizes", "subsample"), seed = 1L, baseline_rows = 10000L,
                level = 0.05, permutations = 999L, keep_data = FALSE) {
  call <- match.call()
  # calls in the order before 0.4.0, dcr(original, released, metric, holdout)
  if (is.character(holdout)) {
    given <- call$metric
    if (missing(metric)) {
      metric <- holdout
      holdout <- NULL
    } else if (is.data.frame(metric) || is.matrix(metric)) {
      swapped <- metric
      metric <- holdout
      holdout <- swapped
    }
    call$metric <- call$holdout
    call$holdout <- given
  }
  if (is.data.frame(metric) || is.matrix(metric)) {
    abort_input(paste0(
      "'metric' is a data set. The holdout is the third argument: ",
      "dcr(original, released, holdout, metric = ...)."
    ), "nivalto_error_input")
  }
  if (!isTRUE(keep_data) && !isFALSE(keep_data)) {
    abort_input("'keep_data' must be TRUE or FALSE.", "nivalto_error_input")
  }
  labels <- argument_labels(call, c("original", "released", "holdout"))
  review <- record_conditions(run_review(
    original, released, holdout, metric, columns, exclude, id, standardise, cov, na,
    ordered, tolerance, min_columns, quantile, expected, seed, baseline_rows, level,
    permutations, keep_data
  ))
  review$inputs <- input_table(
    list(original = original, released = released, holdout = holdout), labels
  )
  review$validity <- review_validity(review$conditions, review$distance)
  review
}

# The review itself, for dcr(), which records what it raised.
run_review <- function(original, released, holdout, metric, columns, exclude, id, standardise,
                       cov, na, ordered, tolerance, min_columns, quantile, expected, seed,
                       baseline_rows, level, permutations, keep_data) {
  had_seed <- has_seed()
  on.exit(forget_new_seed(had_seed), add = TRUE)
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
  seed <- check_seed(seed)
  if (!is.null(tolerance) && !(is.numeric(tolerance) && length(tolerance) == 1L &&
    !is.na(tolerance) && tolerance >= 0)) {
    abort_input("'tolerance' must be NULL or one number at least 0.", "nivalto_error_input")
  }
  baseline_rows <- check_count(baseline_rows, "baseline_rows")
  frames <- list(
    original = as_dcr_frame(original, "original"),
    released = as_dcr_frame(released, "released")
  )
  if (!is.null(holdout)) frames$holdout <- as_dcr_frame(holdout, "holdout")
  has_holdout <- !is.null(frames$holdout)
  ids <- lapply(frames, frame_ids, id)

  selection <- select_columns(frames, metric, columns, exclude, id, ordered)
  compared <- compare_frames(frames, selection)
  warn_saturated_columns(compared, attr(compared, "identifiers"))
  options <- list(na = na, standardise = standardise, cov = cov)
  engine <- dcr_metric(metric)$engine(compared, options)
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
  duplicates <- duplicate_rows(compared, codes = codes)
  if (has_holdout) warn_shared_holdout(duplicates, nrow(frames$holdout))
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
  population <- if (has_holdout) {
    holdout_population(
      engine, compared, nrow(frames$original), nrow(frames$holdout), seed, holdout_distance
    )
  }
  warn_population(population)
  if (has_holdout) {
    pooled <- if (is.null(closer$subsample)) {
      nrow(frames$original) + nrow(frames$holdout)
    } else {
      2L * length(closer$subsample$rows)
    }
    closer$nearest <- closer_nearest(engine, closer, pooled, permutations, seed)
  }

  if (is.null(tolerance)) tolerance <- 1024 * .Machine$double.eps * engine$scale
  exact <- engine$exact(distance, "released", tolerance, min_columns)
  holdout_exact <- if (!is.null(frames$holdout)) {
    engine$exact(holdout_distance, "holdout", tolerance, min_columns)
  }
  if (!has_holdout) duplicates$released_p <- released_copies_p(compared, engine$columns, exact)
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
  review <- structure(list(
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
    duplicates = duplicates[
      intersect(c("rows", "rate", "holdout_rows", "released_p"), names(duplicates))
    ],
    population = population,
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
    parameters = list(
      metric = metric, columns = columns, exclude = exclude, id = id,
      standardise = standardise, cov_given = !is.null(cov), na = na, ordered = ordered,
      tolerance = tolerance, min_columns = min_columns, quantile = quantile,
      expected = expected, seed = seed, baseline_rows = baseline_rows, level = level,
      permutations = permutations, keep_data = keep_data
    ),
    settings = list(
      selection = selection[c("columns", "kinds")], options = options, id = id
    ),
    ids = ids[c("released", "holdout")[c(TRUE, has_holdout)]]
  ), class = "nivalto_dcr")
  data <- list(prepared = engine$prepared, frames = frames, ids = ids)
  review$records <- stored_records(review, data)
  if (keep_data) {
    review$prepared <- engine$prepared
    review$data <- frames
    review$ids <- ids
  }
  review
}
