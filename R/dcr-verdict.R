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

# One-sided score test of the closer share against its expected value. Which
# of the `pooled` original and holdout rows is an original row is what a
# release that never saw the original cannot know: given the released and
# pooled rows, the labels are a random split, and the count of released rows
# closer to the original is then the sum, over the pooled rows, of the
# released rows nearest to each times its label. Its variance under that
# split is expected * (1 - expected) * N / (N - 1) * (sum(c^2) - n^2 / N),
# with c the released rows nearest to each pooled row: released rows that
# share a nearest record move together. sum(c^2) is n plus the ordered pairs
# of released rows sharing one, counted on a sample of `sampled` rows
# (`shared_pairs`, see closer_nearest()) and scaled to the n rows.
closer_p <- function(count, n, expected, pooled, shared_pairs = 0, sampled = n) {
  if (n == 0 || is.na(expected)) {
    return(NA_real_)
  }
  together <- if (sampled > 1) shared_pairs / (sampled * (sampled - 1)) else 0
  squares <- n + n * (n - 1) * together
  # a floor for splits that the sampled pairs could not see
  spread <- max(squares - n^2 / pooled, n / 4)
  variance <- expected * (1 - expected) * pooled / max(pooled - 1, 1) * spread
  stats::pnorm((count - expected * n) / sqrt(variance), lower.tail = FALSE)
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

# The known values of distances, sorted. Values already in order are
# returned as they are: the tests of one review are handed its distances
# sorted once, and each would otherwise sort them again.
known_sorted <- function(x) {
  if (anyNA(x)) x <- x[!is.na(x)]
  if (is.unsorted(x)) sort(x) else x
}

# The known values of released and holdout distances, each sorted, and all
# of them in one sorted vector (holdout values after equal released ones, as
# merge_sorted() places them), from one stable order: cheaper than two sorts
# and a merge.
sorted_pair <- function(released, holdout) {
  if (anyNA(released)) released <- released[!is.na(released)]
  if (anyNA(holdout)) holdout <- holdout[!is.na(holdout)]
  values <- c(released, holdout)
  position <- order(values, method = "radix")
  pooled <- values[position]
  from_released <- position <= length(released)
  list(released = pooled[from_released], holdout = pooled[!from_released], pooled = pooled)
}

# The values of two sorted vectors in one sorted vector: each value of
# `b` goes after the values of `a` not above it and the values of `b` before
# it.
merge_sorted <- function(a, b) {
  if (length(b) == 0L) {
    return(a)
  }
  merged <- numeric(length(a) + length(b))
  at <- seq_along(b) + findInterval(b, a)
  merged[at] <- b
  merged[-at] <- a
  merged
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
# them, so that the threshold's own sampling error counts. A relabelling
# matters only through three numbers, each drawn from its exact law given
# the ones before, so that no relabelling is drawn place by place: the place
# of the holdout row at the quantile's lower rank (negative hypergeometric),
# the gap to the next holdout row (the first of the rest), and how many of
# the rest fall at or below the threshold (hypergeometric). `pooled` is
# merge_sorted() of the known values, when the caller has it.
quantile_share_p <- function(released, holdout, prob, permutations, seed, pooled = NULL) {
  released <- known_sorted(released)
  holdout <- known_sorted(holdout)
  n_released <- length(released)
  n_holdout <- length(holdout)
  if (n_released == 0L || n_holdout == 0L) {
    return(NA_real_)
  }
  observed <- share_difference(sorted_quantile(holdout, prob), released, holdout)
  if (is.null(pooled)) pooled <- merge_sorted(released, holdout)
  n <- length(pooled)
  index <- 1 + (n_holdout - 1) * prob
  lo <- floor(index)
  hi <- ceiling(index)
  h <- index - lo
  permuted <- with_seed(seed, {
    # P(the lo-th holdout row is among the first j places)
    reached <- function(j) stats::phyper(lo - 1, n_holdout, n_released, j, lower.tail = FALSE)
    at_lo <- lo + count_at_or_below(
      stats::runif(permutations), reached, lo, n_released + lo,
      left_open = TRUE
    )
    # a cdf that rounds below 1 at the last place cannot carry past it
    at_lo <- pmin(at_lo, n_released + lo)
    at_hi <- at_lo
    if (hi > lo) {
      # P(none of the n_holdout - lo holdout rows after at_lo is in the
      # next t places) falls with t; the gap is the first t where it is at
      # most a uniform draw
      after <- n - at_lo
      rest <- n_holdout - lo
      none_within <- function(t) stats::dhyper(0, rest, after - rest, t)
      chance <- stats::runif(permutations)
      low <- rep(1, permutations)
      high <- after - rest + 1
      while (any(low < high)) {
        middle <- (low + high) %/% 2
        passed <- none_within(middle) <= chance
        high <- ifelse(passed, middle, high)
        low <- ifelse(passed, low, middle + 1)
      }
      at_hi <- at_lo + low
    }
    a <- pooled[at_lo]
    b <- pooled[at_hi]
    threshold <- if (h == 0) a else ifelse(a == b, a, (1 - h) * a + h * b)
    below <- findInterval(threshold, pooled)
    # between the lo-th and the hi-th holdout place there is none; beyond
    # the hi-th, the holdout rows left fall at random among the places left
    below_holdout <- rep(lo, permutations)
    beyond <- which(below >= at_hi)
    below_holdout[beyond] <- hi + stats::rhyper(
      length(beyond), n_holdout - hi, n_released - (at_hi[beyond] - hi),
      below[beyond] - at_hi[beyond]
    )
    (below - below_holdout) / n_released - below_holdout / n_holdout
  })
  (1 + sum(permuted >= observed)) / (permutations + 1)
}

# For each of `u`, how many integers j in from..to have cdf(j) <= u (< u
# with `left_open`), for a non-decreasing vectorised `cdf`. It is evaluated
# only between the places where it passes the smallest and the largest of
# `u`, found by bisection: a few dozen values, not one per j.
count_at_or_below <- function(u, cdf, from, to, left_open = FALSE) {
  passes <- if (left_open) `>=` else `>`
  first_passing <- function(target) {
    low <- from
    high <- to + 1
    while (low < high) {
      middle <- (low + high) %/% 2
      if (passes(cdf(middle), target)) high <- middle else low <- middle + 1
    }
    low
  }
  start <- first_passing(min(u))
  end <- first_passing(max(u))
  window <- if (end > start) cdf(seq(start, end - 1)) else numeric(0)
  (start - from) + findInterval(u, cummax(window), left.open = left_open)
}

# Median test of the released distances against the holdout's (small is
# nearer): Fisher's exact test of the rows at or below the pooled median.
# The median is read off the sorted values as median() takes it (a partial
# sort of two sorted runs full of ties is slow); `pooled` as for
# quantile_share_p().
median_p <- function(released, holdout, pooled = NULL) {
  released <- known_sorted(released)
  holdout <- known_sorted(holdout)
  if (length(released) == 0L || length(holdout) == 0L) {
    return(NA_real_)
  }
  if (is.null(pooled)) pooled <- merge_sorted(released, holdout)
  half <- (length(pooled) + 1L) %/% 2L
  middle <- if (length(pooled) %% 2L == 1L) pooled[[half]] else mean(pooled[half + 0:1])
  fisher_p(
    findInterval(middle, released), length(released),
    findInterval(middle, holdout), length(holdout)
  )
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
    cdf <- function(j) stats::pbinom(k - 1, n, j / n, lower.tail = FALSE)
    pmin(count_at_or_below(uniform, cdf, 1L, n) + 1L, n)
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
  released <- known_sorted(released)
  holdout <- known_sorted(holdout)
  random <- known_sorted(random)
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
# Each set of distances is sorted once, and the released and holdout ones
# merged once (`pooled`, when the caller has it from sorted_pair()).
resampled_figures <- function(distance, holdout_distance, baseline, prob, permutations, seed,
                              pooled = NULL) {
  distance <- known_sorted(distance)
  if (!is.null(holdout_distance)) holdout_distance <- known_sorted(holdout_distance)
  baseline <- known_sorted(baseline)
  p <- if (!is.null(holdout_distance)) {
    if (is.null(pooled)) pooled <- merge_sorted(distance, holdout_distance)
    c(
      below = quantile_share_p(distance, holdout_distance, prob, permutations, seed, pooled),
      median = median_p(distance, holdout_distance, pooled)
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
