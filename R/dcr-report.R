#' Summary of the distance to closest record
#'
#' `summary()` gives the headline figures of a [dcr()] report, the rows that
#' got a distance and the quantiles of the distances, as data frames with
#' stable column names for a reviewer's own report. `print()` shows them, with
#' a fixed number of digits, and ends with one sentence naming the figures by
#' which the released rows sit nearer the original than their baseline; it
#' makes no pass or fail claim, which such figures cannot support.
#'
#' @section Verdict:
#' Every figure that the sentence can name has a one-sided test of "nearer
#' than the baseline" that accounts for the sampling error of both samples
#' compared:
#' - closer to original than to holdout: a permutation test of the original
#'   and holdout labels over the released rows' nearest records. A release
#'   that never saw the original cannot know which pooled rows are original
#'   ones, and a released row is closer to the original exactly when its
#'   nearest pooled row is one; released rows that share a nearest record
#'   (near-collinear columns under Mahalanobis give a few records many of
#'   them) move together, and relabelling the records (`permutations` times,
#'   with `seed`) counts that. It is made on at most 2000 released rows
#'   drawn with `seed` (all of them up to that many), the share itself on
#'   all;
#' - at or below the holdout's quantile: a permutation test that relabels
#'   the pooled released and holdout distances (`permutations` times, drawn
#'   with `seed`) and recomputes the threshold from each relabelled holdout,
#'   so that the threshold's own sampling error counts;
#' - median ratio to the holdout: Mood's median test, Fisher's exact test of
#'   the released and holdout rows at or below the pooled median;
#' - exact matches: Fisher's exact test against the holdout's exact matches
#'   or, without a holdout, a test against the data's own duplicates: were
#'   the released rows new records like the original's, each row of a set
#'   of identical original and released rows would be a released one with
#'   the same chance, so that natural duplicates such as all-zero rows (or
#'   a person recorded twice) do not look like copies. The baseline shown is
#'   the share of original rows identical to another.
#'
#' The p-values are adjusted by Holm's method over the figures tested, and a
#' figure is nearer when its adjusted p-value is at most `level`: a release
#' of new records of the same population is called nearer by any figure in
#' at most a share `level` of reviews. The median ratio to random records is
#' descriptive (new real records are nearer the original than uniform
#' random ones) and never enters the verdict.
#'
#' Shares of counted rows carry 95% Wilson intervals (0 of n has the lower
#' bound 0); the share at or below the holdout's quantile and the median
#' ratios carry 95% percentile bootstrap intervals that resample both
#' samples (seeded with `seed`).
#'
#' A review that is not valid (an identifier or a column that never
#' matches, a holdout that shares records with the original or comes from
#' another population, fewer than 90% of the released rows with a distance:
#' see the Validity section of [dcr()]) is said to be invalid or incomplete,
#' with the reasons, and never that no figure shows the released rows
#' nearer.
#'
#' @param object,x An object returned by [dcr()].
#' @param probs Probabilities of the quantiles reported.
#' @param level Family-wise level of the verdict; by default that given to
#'   [dcr()].
#' @param ... Unused.
#' @return `summary()`: a list of class `"summary.nivalto_dcr"` with
#'   - `headline`: a data frame with one row per figure (`figure`:
#'     `"closer_to_original"`, `"below_holdout_quantile"`, `"exact_match"`,
#'     `"median_ratio_holdout"`, `"median_ratio_random"`) and the columns
#'     `label`, `estimate`, `lower`, `upper` (the 95% interval), `baseline`,
#'     `rows` (rows counted), `nearer` (whether the figure is nearer the
#'     original than its baseline at `level`; `NA` for a figure not tested)
#'     and `p_value` (Holm-adjusted); figures that need a holdout are `NA`
#'     without one;
#'   - `coverage`: a data frame with one row per compared data set
#'     (`released`, `holdout`) and the columns `data`, `rows`, `with_distance`
#'     and `share` (of rows with a distance);
#'   - `distances`: a data frame with one row per data set (`released`,
#'     `holdout`, `random`) and the columns `data`, `rows`, `no_distance`,
#'     `exact` (share of exact matches over all rows) and one per quantile of
#'     the distances, named as by [stats::quantile()];
#'   - `columns`: [close_match_columns()];
#'   - `validity`: the review's `status` and `reasons` (see [dcr()]).
#'
#'   `print()` returns its argument invisibly.
#' @examples
#' original <- mtcars[1:20, ]
#' released <- mtcars[c(1:5, 21:32), ]
#' res <- dcr(original, released, mtcars[21:32, ])
#' summary(res)$headline
#' summary(res)$coverage
#' summary(res, probs = c(0.05, 0.5))$distances
#' @name summary.nivalto_dcr
#' @export
summary.nivalto_dcr <- function(object, probs = c(0, 0.01, 0.05, 0.25, 0.5, 0.75, 1),
                                level = object$level, ...) {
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
  structure(
    list(
      headline = judge_figures(dcr_headline(object), level),
      coverage = coverage_table(object),
      distances = distances,
      columns = close_match_columns(object),
      validity = review_status(object)
    ),
    about = c(object[c(
      "metric", "columns", "not_compared", "standardise", "na",
      "n_original", "n_holdout", "quantile", "threshold",
      "seed", "no_distance", "expected_closer", "closer",
      "holdout_scale", "exact_sparse", "min_columns", "duplicates"
    )], list(level = level)),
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

dcr_headline <- function(x) {
  figures <- headline_figures
  figures$label <- ifelse(
    figures$figure == "below_holdout_quantile",
    sprintf(figures$label, format(100 * x$quantile)), figures$label
  )
  holdout <- !is.null(x$holdout_distance)
  resampled <- x$resampled
  values <- list(
    closer_to_original = if (holdout) closer_figure(x),
    below_holdout_quantile = if (holdout && !is.na(x$threshold)) below_figure(x),
    exact_match = exact_figure(x),
    median_ratio_holdout = if (holdout) {
      ratio_figure(
        x$distance, x$holdout_distance, resampled$intervals$median_holdout,
        resampled$p[["median"]]
      )
    },
    median_ratio_random = ratio_figure(
      x$distance, x$baseline_distance, resampled$intervals$median_random, NA_real_
    )
  )
  rows <- lapply(figures$figure, function(figure) {
    value <- values[[figure]]
    if (is.null(value)) {
      value <- list(
        estimate = NA_real_, lower = NA_real_, upper = NA_real_, baseline = NA_real_,
        rows = 0L, p_value = NA_real_
      )
    }
    data.frame(
      figure = figure, estimate = value$estimate, lower = value$lower, upper = value$upper,
      baseline = value$baseline, rows = value$rows, nearer = NA, p_value = value$p_value
    )
  })
  out <- do.call(rbind, rows)
  out <- cbind(out["figure"], label = figures$label, out[-1L])
  rownames(out) <- NULL
  out
}

closer_figure <- function(x) {
  o <- x$closer$original
  r <- x$closer$holdout
  both <- !is.na(o) & !is.na(r)
  count <- sum(o[both] < r[both]) + sum(o[both] == r[both]) / 2
  # the rows compared: the whole original and holdout, or two subsamples of
  # the smaller one's size
  pooled <- if (is.null(x$closer$subsample)) {
    x$n_original + x$n_holdout
  } else {
    2 * length(x$closer$subsample$rows)
  }
  # the permutation over the nearest records made by dcr(); reviews made
  # before it have the score test
  p <- x$closer$nearest$p_value
  if (is.null(p)) p <- closer_p(count, sum(both), x$closer$expected, pooled)
  share_figure(count, sum(both), x$closer$expected, p)
}

below_figure <- function(x) {
  d <- x$distance[!is.na(x$distance)]
  h <- x$holdout_distance[!is.na(x$holdout_distance)]
  interval <- x$resampled$intervals$below
  list(
    estimate = if (length(d)) mean(d <= x$threshold) else NA_real_,
    lower = interval[[1L]], upper = interval[[2L]], baseline = mean(h <= x$threshold),
    rows = length(d), p_value = x$resampled$p[["below"]]
  )
}

# Exact matches against the holdout's share or, without a holdout, against
# the share of original rows identical to another original row.
exact_figure <- function(x) {
  count <- sum(x$exact)
  n <- length(x$exact)
  if (!is.null(x$holdout_exact)) {
    other <- sum(x$holdout_exact)
    n_other <- length(x$holdout_exact)
  } else {
    other <- x$duplicates$rows
    n_other <- x$n_original
    # the test over the sets of identical rows made by dcr(); reviews made
    # before it have Fisher's
    released_p <- x$duplicates$released_p
    if (!is.null(released_p)) {
      return(share_figure(count, n, other / n_other, released_p))
    }
  }
  share_figure(count, n, other / n_other, fisher_p(count, n, other, n_other))
}

share_figure <- function(count, n, baseline, p_value) {
  interval <- wilson(count, n)
  list(
    estimate = if (n > 0) count / n else NA_real_, lower = interval[[1L]],
    upper = interval[[2L]], baseline = baseline, rows = n, p_value = p_value
  )
}

ratio_figure <- function(distance, other, interval, p_value) {
  known <- !is.na(distance)
  ratio <- if (!is.null(other) && !all(is.na(other)) && any(known)) {
    stats::median(distance, na.rm = TRUE) / stats::median(other, na.rm = TRUE)
  } else {
    NA_real_
  }
  list(
    estimate = ratio, lower = interval[[1L]], upper = interval[[2L]], baseline = 1,
    rows = sum(known), p_value = p_value
  )
}

# Rows with a distance, per compared data set.
coverage_table <- function(x) {
  parts <- Filter(Negate(is.null), list(released = x$distance, holdout = x$holdout_distance))
  with_distance <- vapply(parts, function(d) sum(!is.na(d)), integer(1))
  out <- data.frame(
    data = names(parts), rows = lengths(parts), with_distance = with_distance,
    share = with_distance / lengths(parts)
  )
  rownames(out) <- out$data
  out
}

# Fixed notation with `digits` significant digits, never scientific.
format_fixed <- function(x, digits = 4) {
  shown <- sub("\\.$", "", formatC(x, digits = digits, format = "fg", flag = "#"))
  ifelse(is.na(x), "NA", shown)
}

format_percent <- function(x) ifelse(is.na(x), "NA", sprintf("%.1f%%", 100 * x))

format_p <- function(p) {
  shown <- sprintf("%.3f", p)
  shown[!is.na(p) & p < 0.001] <- "<0.001"
  shown[is.na(p)] <- ""
  shown
}

# "low-high", both in the figure's own format; empty without an interval.
format_interval <- function(lower, upper, is_share) {
  shown <- sprintf("%s-%s", format_fixed(lower, 3), format_fixed(upper, 3))
  shown[is_share] <- sprintf(
    "%.1f-%s", 100 * lower[is_share], format_percent(upper[is_share])
  )
  shown[is.na(lower)] <- ""
  shown
}

#' @rdname summary.nivalto_dcr
#' @export
print.summary.nivalto_dcr <- function(x, ...) {
  local_decimal_point()
  about <- attr(x, "about")
  print_review_header(about, x$coverage)
  h <- x$headline
  if (!about$n_holdout) {
    h <- h[!h$figure %in% headline_figures$figure[headline_figures$needs_holdout], , drop = FALSE]
  }
  print_headline(h)
  print_wrapped(baselines_text(about))
  print_notes(about)
  cat("", strwrap(closing_sentence(h, x$coverage, about$level, x$validity)), sep = "\n")
  print_distances(x$distances)
  invisible(x)
}

print_wrapped <- function(text) {
  cat(strwrap(text, prefix = "  ", initial = "  "), sep = "\n")
}

print_review_header <- function(about, coverage) {
  holdout_rows <- if (about$n_holdout) {
    sprintf(", %d holdout row%s", about$n_holdout, if (about$n_holdout == 1L) "" else "s")
  } else {
    ""
  }
  cat(sprintf(
    "Distance to closest record: %s, %d original rows%s, %d columns\n",
    about$metric, about$n_original, holdout_rows, length(about$columns)
  ))
  print_wrapped(toString(about$columns))
  print_wrapped(paste0(scale_text(about), "."))
  print_wrapped(sprintf(
    "With a distance: %s.",
    enumerate(sprintf(
      "%s of %d %s rows", format_percent(coverage$share), coverage$rows, coverage$data
    ))
  ))
  cat("\n")
}

scale_text <- function(about) {
  every <- if (about$n_holdout) {
    "every distance, to the original and to the holdout,"
  } else {
    "every distance"
  }
  scale <- paste(every, dcr_metric(about$metric)$scale(about$standardise))
  widened <- about$holdout_scale
  if (!is.null(widened) && nrow(widened)) {
    scale <- paste0(scale, sprintf(
      paste0(
        ", except that the distances to %d holdout rows beyond the original's ranges ",
        "use wider ranges for %s"
      ), widened$rows[[1L]],
      enumerate(sprintf(
        "%s (%s instead of %s)", widened$column, format_fixed(widened$used),
        format_fixed(widened$original)
      ))
    ))
  }
  if (identical(about$na, "category")) {
    scale <- paste0(scale, "; a missing value is a category of its own")
  }
  scale
}

print_headline <- function(h) {
  is_share <- headline_figures$kind[match(h$figure, headline_figures$figure)] == "share"
  shown <- data.frame(
    figure = h$label,
    estimate = ifelse(is_share, format_percent(h$estimate), format_fixed(h$estimate, 3)),
    `95% CI` = format_interval(h$lower, h$upper, is_share),
    baseline = ifelse(is_share, format_percent(h$baseline), format_fixed(h$baseline, 3)),
    p = format_p(h$p_value),
    nearer = c("no", "yes", "")[ifelse(is.na(h$nearer), 3L, h$nearer + 1L)],
    check.names = FALSE
  )
  names(shown)[1L] <- ""
  print.data.frame(shown, row.names = FALSE, right = FALSE)
}

baselines_text <- function(about) {
  if (!about$n_holdout) {
    return(sprintf(
      paste0(
        "Baselines: exact, the share of original rows identical to another original ",
        "row; random records (drawn with seed %s), descriptive only. p: one-sided, ",
        "Holm-adjusted; nearer at p <= %s."
      ),
      format(about$seed), format(about$level)
    ))
  }
  sub <- about$closer$subsample
  closer <- if (is.null(sub)) {
    if (about$closer$method == "sizes") {
      sprintf(
        "the share expected from the sizes, |original| / (|original| + |holdout|) = %s",
        format_percent(about$expected_closer)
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
      "the holdout's share; ratios, 1 (random records drawn with seed %s, descriptive ",
      "only). p: one-sided, Holm-adjusted; nearer at p <= %s."
    ),
    closer, format_fixed(about$threshold), format(about$seed), format(about$level)
  )
}

print_notes <- function(about) {
  lost <- about$no_distance[about$no_distance$no_distance > 0, , drop = FALSE]
  if (nrow(lost)) {
    print_wrapped(sprintf("Rows without a distance: %s.", enumerate(sprintf(
      "%d of %d %s (%s)", lost$no_distance, lost$rows, lost$data, lost$reason
    ))))
  }
  for (note in review_notes(about)) print_wrapped(note)
  if (nrow(about$not_compared)) {
    print_wrapped(sprintf("Not compared: %s.", enumerate(sprintf(
      "%s (%s)", about$not_compared$column, about$not_compared$reason
    ))))
  }
}

print_distances <- function(d) {
  cat("\nDistances (exact: share of exact matches over all rows):\n")
  table <- data.frame(
    rows = d$rows, no_distance = d$no_distance, exact = format_percent(d$exact),
    row.names = d$data
  )
  for (column in names(d)[-(1:4)]) table[[column]] <- format_fixed(d[[column]])
  print.data.frame(table, right = TRUE)
}

# The closing sentence follows the `nearer` column; a review that is not
# valid (see review_validity()) is never an all-clear, and says why.
closing_sentence <- function(h, coverage, level, validity = NULL) {
  if (is.null(validity)) validity <- review_validity(NULL, NULL, coverage)
  judged <- h[!is.na(h$nearer), , drop = FALSE]
  nearer <- judged$label[judged$nearer]
  verdict <- if (length(nearer)) {
    sprintf(
      "Released rows sit nearer the original than the baseline by: %s.",
      enumerate(nearer)
    )
  } else if (validity$status != "valid") {
    NULL
  } else if (nrow(judged) == 0L) {
    "No figure has a baseline to compare with."
  } else {
    sprintf(
      "No figure shows the released rows nearer the original than its baseline (at level %s).",
      format(level)
    )
  }
  ground <- if (validity$status != "valid") {
    sprintf("The review is %s: %s", validity$status, paste(validity$reasons, collapse = " "))
  }
  paste(c(verdict, ground), collapse = " ")
}

# The validity of a review; reviews made before it was recorded are judged
# on their coverage alone.
review_status <- function(x) {
  if (!is.null(x$validity)) x$validity else review_validity(NULL, x$distance)
}

#' @rdname summary.nivalto_dcr
#' @export
print.nivalto_dcr <- function(x, ...) {
  local_decimal_point()
  print(summary(x))
  invisible(x)
}
