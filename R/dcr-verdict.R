# The verdict of dcr(): the headline figures, their tests and intervals.
#
# Every figure the closing sentence can name has a one-sided test of "the
# released rows sit nearer the original than the baseline" whose p-value
# accounts for the sampling error of both samples; the sentence names a
# figure when its Holm-adjusted p-value is at most `level`. Released and
# holdout rows that are both fresh records of the population are
# exchangeable given the original, so their distances to it can be permuted
# between them: the permutation tests are exact up to Monte Carlo error.

# The headline figures, in the order reported. `kind` is how a figure is
# shown (a share or a ratio), `needs_holdout` whether it exists without a
# holdout, and `test` how its p-value is found: "score" (closer_p()),
# "permutation" (quantile_share_p()), "fisher" (fisher_p() against the
# holdout's or the original's own duplicate share), "median" (median_p()),
# "none" for a descriptive figure that the verdict never names.
headline_figures <- data.frame(
  figure = c(
    "closer_to_original", "below_holdout_quantile", "exact_match",
    "median_ratio_holdout", "median_ratio_random"
  ),
  label = c(
    "closer to original than to holdout", "at or below holdout's %s%% quantile",
    "exact matches", "median DCR / holdout's", "median DCR / random records'"
  ),
  kind = c("share", "share", "share", "ratio", "ratio"),
  needs_holdout = c(TRUE, TRUE, FALSE, TRUE, FALSE),
  test = c("score", "permutation", "fisher", "median", "none"),
  stringsAsFactors = FALSE
)

# Share of released rows that must have a distance for an all-clear.
complete_share <- 0.9

# Coverage of released and holdout rows that differ by more than this
# compare different sub-populations.
coverage_gap <- 0.05

# One-sided score test of the closer share against its expected value.
# Besides the released rows' own binomial variance, the split of the pooled
# original and holdout rows varies: each of the `pooled` rows is nearest to a
# share of the population that differs from row to row, and every released
# row falling there shares that row's side. That adds about
# expected * (1 - expected) * c / pooled, with c near 1.1 on real data; c = 2
# errs towards no verdict.
closer_p <- function(count, n, expected, pooled) {
  if (n == 0 || is.na(expected)) {
    return(NA_real_)
  }
  spread <- sqrt(expected * (1 - expected) * (1 / n + 2 / pooled))
  stats::pnorm((count / n - expected) / spread, lower.tail = FALSE)
}

# One-sided Fisher exact test of `count` of `n` against `other` of
# `n_other`: P(at least `count` of the pooled successes fall among the `n`).
# No success at all gives 1.
fisher_p <- function(count, n, other, n_other) {
  if (n == 0 || n_other == 0) {
    return(NA_real_)
  }
  stats::phyper(count - 1, count + other, n + n_other - count - other, n, lower.tail = FALSE)
}

# Wilson score interval of a share of `n` rows (95%); none and all have the
# bounds 0 and 1 exactly.
wilson <- function(count, n) {
  if (n == 0) {
    return(c(NA_real_, NA_real_))
  }
  z <- stats::qnorm(0.975)
  share <- count / n
  centre <- (share + z^2 / (2 * n)) / (1 + z^2 / n)
  half <- z * sqrt(share * (1 - share) / n + z^2 / (4 * n^2)) / (1 + z^2 / n)
  c(
    if (count == 0) 0 else max(0, centre - half),
    if (count == n) 1 else min(1, centre + half)
  )
}

# Quantile of sorted values as stats::quantile()'s default (type 7).
sorted_quantile <- function(sorted, prob) {
  index <- 1 + (length(sorted) - 1) * prob
  lo <- floor(index)
  hi <- ceiling(index)
  h <- index - lo
  if (h == 0 || sorted[[hi]] == sorted[[lo]]) {
    return(sorted[[lo]])
  }
  (1 - h) * sorted[[lo]] + h * sorted[[hi]]
}

# Released share at or below a threshold less the holdout's own share.
share_difference <- function(threshold, released, holdout) {
  findInterval(threshold, released) / length(released) -
    findInterval(threshold, holdout) / length(holdout)
}

# Permutation p-value of the released share at or below the holdout's
# quantile, against the holdout's own share (large is nearer). Each of the
# `permutations` relabellings (drawn with `seed`) places the holdout rows at
# random among the sorted pooled distances and recomputes the threshold from
# them, so that the threshold's own sampling error counts. The relabellings
# are walked together along the sorted values, each place drawn holdout with
# the chance left (remaining holdout rows over remaining places), and only
# as far as the last threshold reaches: one vector step per place, not one
# R call per relabelling.
quantile_share_p <- function(released, holdout, prob, permutations, seed) {
  released <- sort(released[!is.na(released)])
  holdout <- sort(holdout[!is.na(holdout)])
  n_released <- length(released)
  n_holdout <- length(holdout)
  if (n_released == 0L || n_holdout == 0L) {
    return(NA_real_)
  }
  observed <- share_difference(sorted_quantile(holdout, prob), released, holdout)
  pooled <- sort(c(released, holdout))
  n <- length(pooled)
  index <- 1 + (n_holdout - 1) * prob
  lo <- floor(index)
  hi <- ceiling(index)
  h <- index - lo
  remaining <- rep(n_holdout, permutations)
  count <- integer(permutations)
  at_lo <- integer(permutations)
  below <- rep(NA_integer_, permutations)
  below_holdout <- rep(NA_integer_, permutations)
  with_seed(seed, {
    for (place in seq_len(n)) {
      is_holdout <- stats::runif(permutations) * (n - place + 1) < remaining
      remaining <- remaining - is_holdout
      count <- count + is_holdout
      at_lo[is_holdout & count == lo] <- place
      found <- is_holdout & count == hi
      if (any(found)) {
        a <- pooled[at_lo[found]]
        b <- pooled[[place]]
        threshold <- if (h == 0) a else ifelse(a == b, a, (1 - h) * a + h * b)
        below[found] <- findInterval(threshold, pooled)
        # between the lo-th and the hi-th holdout place there is none
        before <- found & below < place
        below_holdout[before] <- lo
      }
      due <- is.na(below_holdout) & !is.na(below) & below == place
      below_holdout[due] <- count[due]
      if (!anyNA(below_holdout)) break
    }
  })
  permuted <- (below - below_holdout) / n_released - below_holdout / n_holdout
  (1 + sum(permuted >= observed)) / (permutations + 1)
}

# Median test of the released distances against the holdout's (small is
# nearer): Fisher's exact test of the rows at or below the pooled median.
median_p <- function(released, holdout) {
  released <- released[!is.na(released)]
  holdout <- holdout[!is.na(holdout)]
  if (length(released) == 0L || length(holdout) == 0L) {
    return(NA_real_)
  }
  middle <- stats::median(c(released, holdout))
  fisher_p(sum(released <= middle), length(released), sum(holdout <= middle), length(holdout))
}

# Draws of the bootstrap quantile of sorted values: the rank of a resample's
# k-th smallest value J has P(J <= j) = P(binomial(n, j / n) >= k), so a
# resample need not be drawn. Both ranks of a type-7 quantile follow one
# uniform draw.
bootstrap_quantile <- function(sorted, prob, uniform) {
  n <- length(sorted)
  index <- 1 + (n - 1) * prob
  lo <- floor(index)
  h <- index - lo
  rank <- function(k) {
    cdf <- stats::pbinom(k - 1, n, seq_len(n) / n, lower.tail = FALSE)
    pmin(findInterval(uniform, cdf) + 1L, n)
  }
  value <- sorted[rank(lo)]
  if (h > 0) value <- (1 - h) * value + h * sorted[rank(min(lo + 1, n))]
  value
}

# Percentile bootstrap intervals (95%), resampling both samples: of the
# ratio of medians, and of the released share at or below the holdout's
# quantile (the released count is then binomial at the released rows'
# empirical share below the resampled threshold).
bootstrap_intervals <- function(released, holdout, random, prob, draws, seed) {
  released <- sort(released[!is.na(released)])
  holdout <- sort(holdout[!is.na(holdout)])
  random <- sort(random[!is.na(random)])
  interval <- function(v) {
    if (all(is.na(v))) {
      return(c(NA_real_, NA_real_))
    }
    unname(stats::quantile(v, c(0.025, 0.975), na.rm = TRUE))
  }
  none <- c(NA_real_, NA_real_)
  if (length(released) == 0L) {
    return(list(below = none, median_holdout = none, median_random = none))
  }
  with_seed(seed, {
    median_released <- bootstrap_quantile(released, 0.5, stats::runif(draws))
    ratio_to <- function(other) {
      if (length(other) == 0L) {
        return(none)
      }
      interval(median_released / bootstrap_quantile(other, 0.5, stats::runif(draws)))
    }
    below <- if (length(holdout)) {
      threshold <- bootstrap_quantile(holdout, prob, stats::runif(draws))
      share <- findInterval(threshold, released) / length(released)
      interval(stats::rbinom(draws, length(released), share) / length(released))
    } else {
      none
    }
    list(below = below, median_holdout = ratio_to(holdout), median_random = ratio_to(random))
  })
}

# The resampled parts of the verdict, computed once by dcr(): the p-values
# of the figures against the holdout's distances, and bootstrap intervals.
resampled_figures <- function(distance, holdout_distance, baseline, prob, permutations, seed) {
  p <- if (!is.null(holdout_distance)) {
    c(
      below = quantile_share_p(distance, holdout_distance, prob, permutations, seed),
      median = median_p(distance, holdout_distance)
    )
  } else {
    c(below = NA_real_, median = NA_real_)
  }
  list(
    p = p,
    intervals = bootstrap_intervals(
      distance, holdout_distance, baseline, prob, permutations, seed
    )
  )
}

# Holm's adjustment over the figures tested, and the verdict at `level`.
judge_figures <- function(headline, level) {
  tested <- !is.na(headline$p_value)
  headline$p_value[tested] <- stats::p.adjust(headline$p_value[tested], "holm")
  headline$nearer <- ifelse(tested, headline$p_value <= level, NA)
  headline
}
