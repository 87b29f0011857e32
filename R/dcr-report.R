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
  columns <- close_match_columns(object)
  structure(list(headline = dcr_headline(object), distances = distances, columns = columns),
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
  scale <- paste(every, dcr_metric(about$metric)$scale(about$standardise))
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
