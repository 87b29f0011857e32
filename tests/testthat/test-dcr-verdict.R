# The verdict of a review: tests of the headline figures, their intervals,
# the family-wise level, coverage, and the closing sentence.

test_that("one-sided tests of a share agree with their definitions", {
  # the closer share: a normal score test whose variance is that of a random
  # split of the pooled rows, released rows with a shared nearest record
  # moving together (sum of squares: n plus the pairs sharing, scaled up
  # from the sampled rows)
  cases <- list(
    list(
      label = "no shared record", count = 1100, n = 2000, expected = 0.5, pooled = 4000,
      pairs = 0, sampled = 2000, squares = 2000
    ),
    list(
      label = "at expected", count = 1000, n = 2000, expected = 0.5, pooled = 4000,
      pairs = 500, sampled = 2000, squares = 2500
    ),
    list(
      label = "pairs from a sample", count = 5500, n = 10000, expected = 0.4,
      pooled = 30000, pairs = 40, sampled = 2000, squares = 10000 + 9999e4 * 40 / (2000 * 1999)
    ),
    list(
      label = "a half from ties", count = 8.5, n = 12, expected = 0.4, pooled = 30,
      pairs = 6, sampled = 12, squares = 18
    )
  )
  for (case in cases) {
    variance <- case$expected * (1 - case$expected) * case$pooled / (case$pooled - 1) *
      (case$squares - case$n^2 / case$pooled)
    z <- (case$count - case$expected * case$n) / sqrt(variance)
    expect_equal(
      closer_p(case$count, case$n, case$expected, case$pooled, case$pairs, case$sampled),
      1 - pnorm(z),
      info = case$label
    )
  }
  # released rows sharing nearest records spread the count: the same share
  # is then no evidence
  expect_lt(closer_p(1100, 2000, 0.5, 4000), 1e-6)
  expect_gt(closer_p(1100, 2000, 0.5, 4000, shared_pairs = 2000 * 400), 0.05)
  cases <- list(
    list(label = "no match anywhere", a = 0, n = 20, b = 0, m = 30),
    list(label = "released only", a = 3, n = 20, b = 0, m = 30),
    list(label = "both", a = 5, n = 20, b = 2, m = 30),
    list(label = "baseline above", a = 1, n = 20, b = 9, m = 30)
  )
  for (case in cases) {
    expect_equal(
      fisher_p(case$a, case$n, case$b, case$m),
      fisher.test(
        matrix(c(case$a, case$n - case$a, case$b, case$m - case$b), 2),
        alternative = "greater"
      )$p.value,
      info = case$label
    )
  }
})

test_that("no bound crosses an impossible value", {
  for (n in c(1, 5, 17, 1000, 4999)) {
    expect_identical(wilson(0, n)[[1L]], 0, info = sprintf("0 of %d", n))
    expect_identical(wilson(n, n)[[2L]], 1, info = sprintf("%d of %d", n, n))
  }
  # no exact match of 5 against a holdout without one is not nearer
  res <- dcr(mtcars[1:16, ], mtcars[17:21, ], mtcars[22:32, ])
  exact <- summary(res)$headline
  exact <- exact[exact$figure == "exact_match", ]
  expect_identical(c(exact$estimate, exact$lower, exact$baseline), c(0, 0, 0))
  expect_false(exact$nearer)
})

test_that("the quantile share's test counts the threshold's own sampling error", {
  # the released rows are the holdout's distances themselves: never nearer
  holdout <- seq(0.01, 1, by = 0.01)
  p <- quantile_share_p(holdout, holdout, 0.05, 199, 1)
  expect_gt(p, 0.5)
  # a tenth of the released rows at 0: nearer, at the smallest p-value
  released <- c(rep(0, 30), holdout[31:100])
  expect_lt(quantile_share_p(released, holdout, 0.05, 199, 1), 0.01)
  # seeded: the same seed, the same p-value; missing distances do not count
  expect_identical(
    quantile_share_p(c(released, NA), holdout, 0.2, 99, 3),
    quantile_share_p(released, holdout, 0.2, 99, 3)
  )
})

test_that("the quantile share's p-value is the exact one of a relabelling", {
  # 21 holdout rows put the 5% quantile at the second smallest holdout
  # distance; the released rows below it then number X, the released rows
  # before the second holdout row in the pooled order, whose law under
  # relabelling is P(X = x) = (x + 1) C(n - x - 2, 19) / C(n, 21)
  holdout <- 1:21
  released <- c(0.1, 0.2, 0.3, 0.4, 1.5, seq(2.5, 30, length.out = 15))
  n <- 41
  x <- 5:20
  exact <- sum((x + 1) * choose(n - x - 2, 19)) / choose(n, 21)
  draws <- 1999
  p <- quantile_share_p(released, holdout, 0.05, draws, 1)
  expect_lt(abs(p - exact), 4 * sqrt(exact * (1 - exact) / draws))
})

test_that("the quantile share's p-value has the law of a relabelling, with ties", {
  # the exact p-value, every relabelling of the pooled distances enumerated
  exact_p <- function(released, holdout, prob) {
    pooled <- c(released, holdout)
    statistic <- function(h, r) {
      share_difference(sorted_quantile(sort(h), prob), sort(r), sort(h))
    }
    observed <- statistic(holdout, released)
    sets <- utils::combn(length(pooled), length(holdout))
    permuted <- apply(sets, 2L, function(s) statistic(pooled[s], pooled[-s]))
    mean(permuted >= observed - 1e-12)
  }
  cases <- list(
    list(
      label = "between two holdout ranks", prob = 0.3,
      r = c(0, 0, 0.5, 1, 2), h = c(0.2, 0.5, 1, 1.5, 3)
    ),
    list(
      label = "ties at the threshold", prob = 0.3,
      r = c(0, 0, 0, 1, 1, 2), h = c(0, 1, 1, 2, 2)
    ),
    list(
      label = "the median", prob = 0.5,
      r = c(0.1, 0.4, 0.45, 2), h = c(0.3, 0.5, 0.6, 0.9, 1.2, 5)
    ),
    list(label = "all equal but two", r = c(1, 1, 1, 1), h = c(1, 1, 1, 2, 2), prob = 0.4),
    list(
      label = "a high quantile", prob = 0.9,
      r = c(0.2, 0.3, 0.3, 0.9, 1.4, 2), h = c(0.1, 0.3, 0.8, 1.1)
    )
  )
  draws <- 3999
  for (case in cases) {
    exact <- exact_p(case$r, case$h, case$prob)
    p <- quantile_share_p(case$r, case$h, case$prob, draws, 1)
    expect_lt(abs(p - exact), 4 * sqrt(exact * (1 - exact) / draws) + 1 / draws, label = case$label)
  }
})

test_that("counting a cdf at or below draws looks only where the draws fall", {
  # the count over every j, as a reference
  full <- function(u, cdf, from, to, left_open) {
    values <- cdf(from:to)
    vapply(u, function(x) sum(if (left_open) values < x else values <= x), numeric(1))
  }
  steps <- function(j) c(0, 0.1, 0.1, 0.1, 0.4, 0.4, 0.9, 1, 1, 1)[j]
  binomial <- function(j) pbinom(9, 200, j / 200, lower.tail = FALSE)
  cases <- list(
    list(label = "draws on flat steps", cdf = steps, from = 1, to = 10, u = c(0.1, 0.4, 0.05, 0.9)),
    list(label = "draws below all but 0", cdf = steps, from = 2, to = 10, u = c(0.01, 0.02)),
    list(label = "one draw", cdf = binomial, from = 1, to = 200, u = 0.5),
    list(label = "draws far apart", cdf = binomial, from = 1, to = 200, u = c(1e-9, 0.3, 1 - 1e-9))
  )
  for (case in cases) {
    for (left_open in c(FALSE, TRUE)) {
      expect_identical(
        count_at_or_below(case$u, case$cdf, case$from, case$to, left_open = left_open),
        full(case$u, case$cdf, case$from, case$to, left_open),
        info = sprintf("%s, left open %s", case$label, left_open)
      )
    }
  }
})

test_that("the verdict follows Holm's adjustment at the chosen level", {
  h <- data.frame(
    figure = c("a", "b", "c", "d", "e"),
    p_value = c(0.001, 0.01, 0.02, 0.5, NA), nearer = NA
  )
  judged <- judge_figures(h, 0.05)
  expect_identical(judged$p_value[1:4], p.adjust(h$p_value[1:4], "holm"))
  expect_identical(judged$nearer, c(TRUE, TRUE, TRUE, FALSE, NA))
  expect_identical(judge_figures(h, 0.035)$nearer, c(TRUE, TRUE, FALSE, FALSE, NA))
  # summary() takes the level of dcr() unless given its own
  f <- list(original = mtcars[1:10, ], released = mtcars[11:20, ], holdout = mtcars[21:30, ])
  res <- dcr(f$original, f$released, f$holdout, level = 0.2)
  expect_identical(attr(summary(res), "about")$level, 0.2)
  expect_identical(attr(summary(res, level = 0.01), "about")$level, 0.01)
  expect_error(dcr(f$original, f$released, level = 1), class = "nivalto_error")
  expect_error(dcr(f$original, f$released, permutations = 0), class = "nivalto_error")
})

test_that("the random-records ratio is descriptive, with an interval", {
  h <- summary(dcr(mtcars[1:10, ], mtcars[11:20, ], mtcars[21:30, ]))$headline
  random <- h[h$figure == "median_ratio_random", ]
  expect_identical(random$nearer, NA)
  expect_true(is.na(random$p_value))
  expect_lte(random$lower, random$upper)
})

test_that("leaky releases are named under every metric", {
  set.seed(4)
  d <- data.frame(a = rnorm(600), b = rnorm(600), c = runif(600))
  original <- d[1:200, ]
  holdout <- d[201:400, ]
  released <- rbind(original[1:20, ], d[421:600, ])
  for (metric in c("gower", "euclidean", "mahalanobis")) {
    h <- summary(dcr(original, released, holdout, metric = metric))$headline
    expect_true(h$nearer[h$figure == "exact_match"], info = metric)
  }
})

# ---- Coverage -------------------------------------------------------------

test_that("coverage is reported, and a gap between the data sets is a warning", {
  original <- data.frame(a = c(1, 2, 3, 4, 5, 6), b = c(2, 1, 4, 3, 6, 5))
  released <- data.frame(a = c(1, 2, NA, NA, NA, 6), b = c(2, 1, 4, 3, 6, 5))
  holdout <- data.frame(a = c(1.5, 2.5, 3.5, 4.5), b = c(1, 2, 3, 4))
  expect_warning(
    res <- suppressMessages(dcr(original, released, holdout, metric = "euclidean")),
    class = "nivalto_warning_coverage"
  )
  coverage <- summary(res)$coverage
  expect_identical(coverage$data, c("released", "holdout"))
  expect_identical(coverage$rows, c(6L, 4L))
  expect_identical(coverage$with_distance, c(3L, 4L))
  expect_identical(coverage$share, c(0.5, 1))
  out <- paste(capture.output(print(res)), collapse = " ")
  expect_match(out, "With a distance: 50.0% of 6 released rows and 100.0% of 4", fixed = TRUE)
})

test_that("a review that gave too few released rows a distance is never an all-clear", {
  original <- data.frame(a = c(1, 2, 3, 4, 5), b = c(5, 3, 4, 1, 2))
  released <- data.frame(a = c(1.5, NA, NA, NA, NA), b = c(4, 3, 2, 1, 0))
  res <- suppressWarnings(suppressMessages(dcr(original, released, metric = "euclidean")))
  sentence <- closing_sentence(summary(res)$headline, summary(res)$coverage, 0.05)
  expect_match(sentence, "The review is incomplete: Only 20.0% of the released rows", fixed = TRUE)
  expect_no_match(sentence, "No figure shows", fixed = TRUE)
  # with a figure named, the sentence names it and still says so
  h <- data.frame(label = c("exact matches", "x"), nearer = c(TRUE, NA))
  sentence <- closing_sentence(h, summary(res)$coverage, 0.05)
  expect_match(sentence, "^Released rows sit nearer the original than the baseline by: exact")
  expect_match(sentence, "The review is incomplete", fixed = TRUE)
})

test_that("rows at distance 0 that min_columns keeps from being exact are counted", {
  original <- data.frame(x = c(1, 2, 3), y = c(1, 2, 3), z = c("a", "b", "c"))
  # the first row equals an original row on its one observed column
  released <- data.frame(x = c(1, 2.5), y = c(NA, 2), z = c(NA, "b"))
  res <- dcr(original, released, data.frame(x = 1.5, y = 1.5, z = "a"))
  expect_identical(unname(res$distance[[1L]]), 0)
  expect_false(res$exact[[1L]])
  expect_identical(res$exact_sparse[["released"]], 1L)
  out <- paste(capture.output(print(res)), collapse = " ")
  expect_match(out, "Not counted as exact: 1 released rows at distance 0", fixed = TRUE)
})

# ---- Identical rows without text keys -------------------------------------

test_that("row codes are equal exactly for rows equal in every column", {
  # the per-row text key that the codes replace, as a reference
  keys <- function(frame) {
    do.call(paste, c(lapply(frame, function(col) {
      key <- sub("^-0$", "0", as.character(col))
      key[is.na(col)] <- "\001NA"
      key[is.nan(col)] <- "NaN"
      key
    }), sep = "\r"))
  }
  cases <- list(
    `missing, NaN and signed zero` = list(
      original = data.frame(n = c(1, NA, NaN, 0, 2, 2), t = c("x", "x", "x", "y", NA, NA)),
      holdout = data.frame(n = c(1, NA, NaN, -0, 2, 3), t = c("x", "x", "x", "y", NA, NA))
    ),
    # rows alone after the first column keep their codes while the groups
    # left split on the next ones
    `groups that split column by column` = list(
      original = data.frame(
        a = c(1, 2, 2, 3, 3, 3, 5), t = c("a", "a", "a", "b", "b", "c", "a"),
        b = c(0, 0, 1, NA, NA, NA, 2)
      ),
      holdout = data.frame(
        a = c(2, 3, 1, 4, 3), t = c("a", "b", "a", "a", "b"), b = c(1, NA, 0, 0, 9)
      )
    ),
    `every row alone after one column` = list(
      original = data.frame(a = c(1, 2), t = c("a", "a")),
      holdout = data.frame(a = c(3, 4, 5), t = c("a", "a", "a"))
    )
  )
  for (name in names(cases)) {
    frames <- cases[[name]]
    codes <- unlist(row_codes(frames), use.names = FALSE)
    key <- c(keys(frames$original), keys(frames$holdout))
    expect_identical(outer(codes, codes, `==`), outer(key, key, `==`), info = name)
  }
  codes <- row_codes(cases[[1L]])
  expect_identical(duplicated(codes$original), c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE))
})

test_that("one order gives each set of distances sorted and both merged", {
  cases <- list(
    `ties across the sets` = list(r = c(3, 1, 2, 2, 0), h = c(2, 0, 5, 1)),
    `missing values` = list(r = c(NA, 4, 1, NaN), h = c(1, NA, 0)),
    `a set without known values` = list(r = c(2, 1), h = c(NA_real_, NA_real_))
  )
  for (name in names(cases)) {
    r <- known_sorted(cases[[name]]$r)
    h <- known_sorted(cases[[name]]$h)
    expect_identical(
      sorted_pair(cases[[name]]$r, cases[[name]]$h),
      list(released = r, holdout = h, pooled = merge_sorted(r, h)),
      info = name
    )
  }
})

test_that("a group and a value are paired exactly however the pairs are held", {
  # a bound on the pairs small enough for the groups to be renumbered, then
  # for the pairs to be held as doubles
  set.seed(3)
  group <- sample(c(2L, 3L, 4L, 40L), 60, replace = TRUE)
  values <- sample(c(1.5, NA, NaN, -0, 0, 7), 60, replace = TRUE)
  first <- match(values, values)
  key <- paste(group, first)
  for (largest in c(.Machine$integer.max, 30, 5)) {
    expect_identical(first_of_pairs(group, first, 40L, largest), match(key, key), info = largest)
  }
})

test_that("released rows that share their nearest records are no evidence of nearness", {
  # a release that never saw the original: 40 near copies each of five new
  # records; original and holdout are a random split, and which side the
  # five records' nearest rows fall on is chance
  set.seed(18)
  population <- data.frame(a = rnorm(700), b = rnorm(700))
  original <- population[1:300, ]
  holdout <- population[301:600, ]
  centres <- population[601:605, ]
  released <- centres[rep(1:5, each = 40), ] + rnorm(400, sd = 1e-4)
  res <- dcr(original, released, holdout, metric = "euclidean")
  expect_identical(res$closer$nearest$rows, 200L)
  expect_gte(res$closer$nearest$largest, 30L)
  # the score test of independent rows would call a share of 0.8 nearer
  h <- summary(res)$headline
  closer <- h[h$figure == "closer_to_original", ]
  expect_lt(closer_p(closer$estimate * 200, 200, 0.5, 600), 0.01)
  expect_gt(res$closer$nearest$p_value, 0.05)
  expect_false(closer$nearer)
  # copies of original rows are still nearer
  leaky <- rbind(original[1:100, ] + 0.01, population[601:700, ])
  h <- summary(dcr(original, leaky, holdout, metric = "euclidean"))$headline
  expect_true(h$nearer[h$figure == "closer_to_original"])
})
