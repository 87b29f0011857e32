# The privacy review of dcr(): scale of the holdout distances, headline
# figures, exact matches, missing values, columns, mistakes caught, and the
# records behind the figures (closest_records()).

metrics <- c("gower", "euclidean", "mahalanobis")

# Numbers on a small grid with a category; the holdout reaches beyond the
# original's ranges in x (to 30) and y (below 0), so that its own ranges
# differ from the original's.
scale_fixture <- function() {
  list(
    original = data.frame(x = c(0, 4, 8, 10), y = c(1, 2, 3, 5), k = c("a", "b", "a", "c")),
    holdout = data.frame(x = c(3, 30, 9), y = c(-4, 2, 4), k = c("a", "b", "c")),
    released = data.frame(x = c(0, 5, 12, 29), y = c(1, 2, 0, 2), k = c("a", "a", "c", "b"))
  )
}

# ---- Scale of the distances to the holdout --------------------------------

test_that("Gower distances to the holdout use the original's ranges", {
  f <- scale_fixture()
  res <- dcr(f$original, f$released, f$holdout)
  expect_identical(
    unname(res$released_to_holdout),
    ref_gower_dcr(f$holdout, f$released, scale = f$original)
  )
  # the holdout's own ranges would give other distances
  expect_false(isTRUE(all.equal(
    unname(res$released_to_holdout),
    ref_gower_dcr(f$holdout, f$released)
  )))
  expect_identical(unname(res$distance), ref_gower_dcr(f$original, f$released))
  # all holdout rows within the original's ranges: the routine alone
  inside <- f$holdout[c(1, 3), ]
  inside$y[1] <- 1
  res <- dcr(f$original, f$released, inside)
  expect_identical(
    unname(res$released_to_holdout),
    ref_gower_dcr(inside, f$released, scale = f$original)
  )
})

test_that("too many holdout rows beyond the original's ranges widen them, and say so", {
  f <- scale_fixture()
  old <- options(nivalto.dcr_pairs = 0)
  on.exit(options(old))
  res <- dcr(f$original, f$released, f$holdout)
  # rows 1 and 2 of the holdout lie beyond: the range of x grows to 30, of y to 9
  expect_identical(res$holdout_scale$column, c("x", "y"))
  expect_identical(res$holdout_scale$used, c(30, 9))
  scale <- rbind(f$original, f$holdout[1:2, ])
  expected <- pmin(
    ref_gower_dcr(f$holdout[3, ], f$released, scale = f$original),
    ref_gower_dcr(f$holdout[1:2, ], f$released, scale = scale)
  )
  expect_identical(unname(res$released_to_holdout), expected)
  out <- gsub("\\s+", " ", paste(capture.output(print(res)), collapse = " "))
  expect_match(
    out,
    "2 holdout rows beyond the original's ranges use wider ranges for x (30.00 instead of 10.00)",
    fixed = TRUE
  )
  options(old)
  expect_null(dcr(f$original, f$released, f$holdout)$holdout_scale)
})

test_that("Gower distances to the holdout follow the routine on random mixed frames", {
  set.seed(11)
  for (case in 1:20) {
    frames <- random_mixed_frames(12, 9, p = 4)
    original <- frames$data1
    holdout <- random_mixed_frames(7, 9, p = 4)$data1
    # the holdout takes the original's column kinds
    for (j in seq_along(original)) {
      holdout[[j]] <- if (is.numeric(original[[j]]) || is.logical(original[[j]])) {
        as.double(sample(c(-3, 0.5, 2, 9, NA), 7, TRUE))
      } else {
        sample(c("a", "b", NA), 7, TRUE)
      }
      if (is.factor(original[[j]])) original[[j]] <- as.character(original[[j]])
      if (is.logical(original[[j]])) original[[j]] <- as.double(original[[j]])
      if (is.integer(original[[j]])) original[[j]] <- as.double(original[[j]])
    }
    original <- original[vapply(original, function(x) {
      all(is.finite(x) | is.na(x)) ||
        is.character(x)
    }, logical(1))]
    if (ncol(original) < 2) next
    holdout <- holdout[names(original)]
    released <- original[sample(12, 9, TRUE), , drop = FALSE]
    res <- suppressWarnings(dcr(original, released, holdout))
    expected <- ref_gower_dcr(holdout, released, scale = original)
    no_column <- rowSums(!is.na(as.matrix(released))) == 0
    expected[no_column] <- NA
    expect_identical(unname(res$released_to_holdout), expected, info = paste("case", case))
  }
})

test_that("Euclidean distances to the holdout use the original's centre and spread", {
  f <- scale_fixture()
  res <- suppressMessages(dcr(f$original, f$released, f$holdout, metric = "euclidean"))
  standardise <- function(d) {
    m <- as.matrix(d[c("x", "y")])
    t((t(m) - colMeans(f$original[c("x", "y")])) / apply(f$original[c("x", "y")], 2, sd))
  }
  expect_identical(
    unname(res$released_to_holdout),
    euc_dist_min(standardise(f$released), standardise(f$holdout))
  )
})

# ---- Headline figures -----------------------------------------------------

test_that("headline shares, ties counted half, with Wilson intervals", {
  # one numeric column: released rows at 0 (a copy), 1.5 (halfway: a tie),
  # 2.9 (near the holdout) and 10.2; original at 0 and 10, holdout at 3
  original <- data.frame(v = c(0, 10))
  holdout <- data.frame(v = 3)
  released <- data.frame(v = c(0, 1.5, 2.9, 10.2))
  res <- dcr(original, released, holdout, metric = "euclidean", standardise = FALSE)
  expect_equal(unname(res$distance), c(0, 1.5, 2.9, 0.2))
  expect_equal(unname(res$released_to_holdout), c(3, 1.5, 0.1, 7.2))
  h <- summary(res)$headline
  expect_identical(h$figure, c(
    "closer_to_original", "below_holdout_quantile", "exact_match",
    "median_ratio_holdout", "median_ratio_random"
  ))
  closer <- h[h$figure == "closer_to_original", ]
  expect_identical(closer$estimate, 2.5 / 4)
  expect_identical(closer$baseline, 2 / 3)
  wilson <- suppressWarnings(prop.test(2.5, 4, correct = FALSE)$conf.int)
  expect_equal(c(closer$lower, closer$upper), as.numeric(wilson))
  exact <- h[h$figure == "exact_match", ]
  expect_identical(c(exact$estimate, exact$baseline), c(1 / 4, 0))
  ratio <- h[h$figure == "median_ratio_holdout", ]
  expect_identical(ratio$estimate, median(res$distance) / 3)
  # one-sided tests, Holm-adjusted over the four figures against the holdout:
  # a relabelling of the nearest records for the closer share, Fisher for
  # the exact matches and for the rows at or below the pooled median (1.5)
  raw <- c(
    res$closer$nearest$p_value,
    res$resampled$p[["below"]],
    fisher.test(matrix(c(1, 3, 0, 1), 2), alternative = "greater")$p.value,
    fisher.test(matrix(c(3, 1, 0, 1), 2), alternative = "greater")$p.value
  )
  expect_equal(h$p_value[1:4], p.adjust(raw, "holm"))
  expect_identical(h$nearer, c(FALSE, FALSE, FALSE, FALSE, NA))
  # the holdout's quantile is its single distance, 3: every released row is
  # at or below it, and so is the holdout itself
  below <- h[h$figure == "below_holdout_quantile", ]
  expect_identical(c(below$estimate, below$baseline), c(1, 1))
  expect_false(below$nearer)
  expect_identical(res$threshold, 3)
})

test_that("with expected = \"subsample\" the closer share is set against 50%", {
  f <- scale_fixture()
  # the original is the larger: three of its four rows, keeping its ranges
  res <- dcr(f$original, f$released, f$holdout, expected = "subsample", seed = 2)
  sub <- res$closer$subsample
  expect_identical(sub$data, "original")
  expect_length(sub$rows, 3L)
  expect_identical(res$closer$expected, 0.5)
  expect_identical(
    unname(res$closer$original),
    ref_gower_dcr(f$original[sub$rows, ], f$released, scale = f$original)
  )
  expect_identical(res$closer$holdout, res$released_to_holdout)
  # the reported distances stay those to the whole original
  expect_identical(res$distance, dcr(f$original, f$released, f$holdout)$distance)
  expect_identical(summary(res)$headline$baseline[[1]], 0.5)
  # the holdout is the larger
  big <- data.frame(x = 1:9, y = 9:1, k = "a")
  res <- suppressMessages(dcr(
    f$original, f$released, big,
    metric = "euclidean", expected = "subsample"
  ))
  expect_identical(res$closer$subsample$data, "holdout")
  expect_length(res$closer$subsample$rows, 4L)
  expect_identical(res$closer$original, res$distance)
  out <- gsub("\\s+", " ", paste(capture.output(print(res)), collapse = " "))
  expect_match(out, "50%, against 4 rows of the holdout drawn with seed 1", fixed = TRUE)
})

test_that("the holdout quantile is an argument and figures without holdout are missing", {
  f <- scale_fixture()
  res <- dcr(f$original, f$released, f$holdout, quantile = 0.5)
  expect_identical(res$quantile, 0.5)
  expect_identical(res$threshold, median(res$holdout_distance))
  alone <- dcr(f$original, f$released)
  h <- summary(alone)$headline
  expect_true(all(is.na(h$estimate[1:2])))
  expect_false(is.na(h$estimate[h$figure == "median_ratio_random"]))
  expect_null(alone$released_to_holdout)
})

test_that("random records are seeded and leave the caller's random numbers alone", {
  f <- scale_fixture()
  set.seed(5)
  before <- .Random.seed
  a <- dcr(f$original, f$released, seed = 3)
  expect_identical(.Random.seed, before)
  b <- dcr(f$original, f$released, seed = 3)
  c <- dcr(f$original, f$released, seed = 4)
  expect_identical(a$baseline_distance, b$baseline_distance)
  expect_false(identical(a$baseline_distance, c$baseline_distance))
  expect_length(dcr(f$original, f$released, baseline_rows = 2)$baseline_distance, 2)
  expect_length(a$baseline_distance, nrow(f$released))
})

test_that("print leads with the headline in fixed digits and one closing sentence", {
  f <- scale_fixture()
  res <- dcr(f$original, f$released, f$holdout)
  expect_snapshot(print(res))
  # without holdout only the figures against random records
  expect_snapshot(print(dcr(f$original, f$released)))
  leaky <- dcr(f$original, f$original[c(1, 1, 2, 3, 4, 4), ], f$holdout)
  out <- capture.output(print(leaky))
  expect_false(any(grepl("e[-+][0-9]", out)))
  # distances far apart in size: still plain numbers, without a dangling point
  wide <- dcr(
    data.frame(a = c(0, 1e6)), data.frame(a = c(1e-7, 123456.7)),
    metric = "euclidean",
    standardise = FALSE
  )
  table <- grep("^(released|random) ", capture.output(print(wide)), value = TRUE)
  expect_false(any(grepl("e[-+][0-9]|[0-9][.]( |$)", table)))
  expect_true(any(endsWith(table, " 123457")))
  expect_true(any(startsWith(out, "Released rows sit nearer the original than the baseline by: ")))
})

# ---- Exact matches --------------------------------------------------------

test_that("copies read back from a text file still count as exact matches", {
  set.seed(8)
  original <- data.frame(a = rnorm(30) * 1000, b = runif(30), c = rnorm(30) / 7)
  released <- rbind(original[1:5, ], original[6:10, ] + 0.5)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(released, path, row.names = FALSE)
  read_back <- utils::read.csv(path)
  expect_false(identical(unlist(read_back[1:5, ]), unlist(original[1:5, ])))
  for (metric in metrics) {
    res <- dcr(original, read_back, metric = metric)
    expect_identical(unname(res$exact), rep(c(TRUE, FALSE), each = 5), label = metric)
    strict <- dcr(original, read_back, metric = metric, tolerance = 0)
    expect_lt(sum(strict$exact), 5, label = metric)
  }
})

test_that("a Gower exact match needs a share of the columns compared", {
  original <- data.frame(a = c(1, 2, 3), b = c("x", "y", "z"), c = c(5, 6, 7), d = c("p", "q", "r"))
  # the second released row is observed in one column only
  released <- data.frame(a = c(1, NA), b = c("x", NA), c = c(5, NA), d = c("p", "q"))
  res <- dcr(original, released)
  expect_identical(unname(res$distance), c(0, 0))
  expect_identical(unname(res$exact), c(TRUE, FALSE))
  expect_identical(unname(dcr(original, released, min_columns = 0)$exact), c(TRUE, TRUE))
  # the same when the original row is the mostly missing one
  sparse <- original
  sparse[2, c("a", "b", "c")] <- NA
  res <- dcr(sparse, original[2, ])
  expect_identical(unname(res$distance), 0)
  expect_false(res$exact)
  expect_true(dcr(sparse, sparse[2, ], min_columns = 0.25)$exact)
  # with missing as a category a missing cell only matches a missing cell
  expect_true(dcr(sparse, sparse[2, ], na = "category")$exact)
  expect_false(dcr(sparse, original[2, ], na = "category")$exact)
})

test_that("a copy is exact whatever min_columns says, its missing cells included", {
  # 15 columns; the copied record has 6 of them observed
  set.seed(19)
  original <- as.data.frame(matrix(round(rnorm(40 * 15), 3), 40))
  original[1, 7:15] <- NA
  original[2, c(2, 5)] <- NA
  released <- rbind(original[1:2, ], as.data.frame(matrix(round(rnorm(3 * 15), 3), 3)))
  # a row that matches on its few observed columns only is no copy
  released[3, ] <- original[3, ]
  released[3, 4:15] <- NA
  for (metric in metrics) {
    res <- suppressMessages(dcr(original, released, metric = metric, min_columns = 0.5))
    expect_identical(unname(res$exact), c(TRUE, TRUE, metric == "gower" && FALSE, FALSE, FALSE),
      label = metric
    )
  }
  # min_columns still keeps a partial match from counting
  res <- dcr(original, released, min_columns = 0.5)
  expect_identical(unname(res$distance[3]), 0)
  expect_identical(res$exact_sparse[["released"]], 1L)
})

test_that("planted copies are exact under every metric", {
  set.seed(9)
  original <- data.frame(a = rnorm(40), b = rnorm(40), k = sample(c("u", "v"), 40, TRUE))
  released <- rbind(original[1:6, ], transform(original[7:20, ], a = a + 0.3))
  shares <- vapply(metrics, function(metric) {
    suppressMessages(summary(dcr(original, released, metric = metric))$distances$exact[[1]])
  }, numeric(1))
  expect_identical(unname(shares), rep(6 / 20, 3))
})

# ---- Missing values -------------------------------------------------------

test_that("missing values as a category: missing equals missing, differs from a value", {
  original <- data.frame(n = c(1, NA, 3, 4), k = c("a", "b", NA, "a"))
  released <- data.frame(n = c(NA, 1, NA, 2.5), k = c("b", "a", NA, NA))
  ignore <- dcr(original, released)
  category <- dcr(original, released, na = "category")
  expect_equal(
    unname(category$distance),
    ref_gower_dcr(original, released, na = "category")
  )
  # the plain reference gives 1 to a row without any usable pair; dcr() no distance
  expect_identical(
    unname(ignore$distance),
    replace(ref_gower_dcr(original, released), 3, NA_real_)
  )
  # (NA, b) is in the original: a copy only when missing is a category
  expect_identical(unname(category$distance[1]), 0)
  # (NA, NA) against (NA, b): one term of 1 out of two
  expect_identical(unname(category$distance[3]), 0.5)
  # ignoring missing values, (NA, NA) has no distance at all
  expect_identical(unname(ignore$distance[3]), NA_real_)
  expect_identical(ignore$no_distance$no_distance, 1L)
  expect_identical(category$no_distance$no_distance, 0L)
})

test_that("Euclidean and Mahalanobis say how many rows lost their distance", {
  original <- data.frame(a = c(1, 2, NA, 4, 5), b = c(2, 1, 3, 5, 4))
  released <- data.frame(a = c(1, NA, 3), b = c(2, 2, NA))
  holdout <- data.frame(a = c(NA, 2.5), b = c(1, 1))
  for (metric in c("euclidean", "mahalanobis")) {
    expect_message(
      suppressWarnings(res <- dcr(original, released, holdout, metric = metric),
        classes = "nivalto_warning_coverage"
      ),
      class = "nivalto_message_missing"
    )
    expect_identical(res$no_distance$no_distance, c(2L, 1L), label = metric)
  }
  expect_snapshot(res <- dcr(original, released, holdout, metric = "euclidean"))
  expect_silent(suppressMessages(dcr(original, released, metric = "euclidean")))
})

# ---- Columns --------------------------------------------------------------

test_that("columns, exclude and id choose what is compared, and a message says the rest", {
  original <- data.frame(
    id = c("p1", "p2", "p3"), a = c(1, 2, 3), b = c(5, 1, 0),
    k = c("x", "y", "x")
  )
  released <- data.frame(
    id = c("r1", "r2"), a = c(1, 3), b = c(5, 9), k = c("y", "x"),
    extra = 1:2
  )
  expect_snapshot(res <- dcr(original, released, metric = "euclidean", id = "id", exclude = "b"))
  expect_identical(res$columns, "a")
  expect_identical(res$distance, c(r1 = 0, r2 = 0))
  expect_identical(res$not_compared$column, c("b", "extra", "k"))
  res <- suppressMessages(dcr(original, released, columns = c("a", "k"), id = "id"))
  expect_identical(res$columns, c("a", "k"))
  expect_message(dcr(original, released, id = "id"), class = "nivalto_message_columns")
  expect_snapshot(dcr(original, released[c("id", "extra")], id = "id"), error = TRUE)
  # a released frame with fewer than half of the original's columns
  expect_snapshot(dcr(original, released[c("id", "a")], id = "id"), error = TRUE)
  expect_snapshot(dcr(original, released, columns = "zz"), error = TRUE)
})

test_that("dates, times and durations compare as seconds", {
  day <- as.Date("2024-03-01") + c(0, 10, 40)
  original <- data.frame(when = day, wait = as.difftime(c(1, 3, 5), units = "hours"))
  released <- data.frame(
    when = as.POSIXct(day[c(2, 3)] + 1, tz = "UTC"),
    wait = as.difftime(c(120, 60), units = "mins")
  )
  as_numbers <- data.frame(when = as.numeric(day) * 86400, wait = c(1, 3, 5) * 3600)
  numbers_released <- data.frame(
    when = (as.numeric(day[c(2, 3)]) + 1) * 86400,
    wait = c(2, 1) * 3600
  )
  for (metric in metrics) {
    expect_identical(dcr(original, released, metric = metric)$distance,
      dcr(as_numbers, numbers_released, metric = metric)$distance,
      label = metric
    )
  }
})

test_that("ordered factors compare by rank in Gower unless told otherwise", {
  size <- function(x) factor(x, levels = c("small", "medium", "large"), ordered = TRUE)
  original <- data.frame(s = size(c("small", "large")), k = c("a", "b"))
  released <- data.frame(s = size("medium"), k = "a")
  rank <- dcr(original, released)
  expect_identical(
    unname(rank$distance),
    ref_gower_dcr(
      data.frame(s = c(1, 3), k = c("a", "b")),
      data.frame(s = 2, k = "a")
    )
  )
  expect_identical(unname(rank$distance), 0.25)
  expect_identical(unname(dcr(original, released, ordered = "category")$distance), 0.5)
  # a released level the original does not order is an error
  expect_error(dcr(original, data.frame(s = "huge", k = "a")),
    class = "nivalto_error_columns"
  )
})

test_that("the same text in latin1 and UTF-8 is equal", {
  latin <- "caf\xe9"
  Encoding(latin) <- "latin1"
  utf8 <- enc2utf8(latin)
  expect_false(identical(charToRaw(latin), charToRaw(utf8)))
  original <- data.frame(k = c(latin, "tea"), n = c(1, 2))
  released <- data.frame(k = utf8, n = 1)
  expect_identical(unname(dcr(original, released)$distance), 0)
})

# ---- Mistakes caught ------------------------------------------------------

test_that("mistakes give errors that name the argument and the fix", {
  f <- scale_fixture()
  o <- f$original
  unnamed <- o
  names(unnamed)[2] <- NA
  empty <- o
  names(empty)[c(1, 3)] <- ""
  expect_snapshot(error = TRUE, {
    dcr(o, f$released, f$holdout, metric = f$holdout)
    dcr(unnamed, f$released)
    dcr(o, empty)
    dcr(o, f$released, metric = "mahalanobis", cov = matrix("1", 2, 2))
    dcr(
      o, f$released,
      metric = "mahalanobis",
      cov = matrix(1, 2, 2, dimnames = list(c("p", "q"), c("p", "q")))
    )
    dcr(o, f$released, metric = "mahalanobis", cov = matrix(c(1, 1, 1, 1), 2, 2))
    dcr(o, f$released, quantile = 1)
    closest_records(list())
  })
  expect_error(dcr(o, f$released, keep_data = NA), class = "nivalto_error_input")
})

test_that("the holdout is the third argument, and calls in the order before 0.4.0 still work", {
  f <- scale_fixture()
  new <- dcr(f$original, f$released, f$holdout, metric = "euclidean")
  for (old in list(
    dcr(f$original, f$released, "euclidean", holdout = f$holdout),
    dcr(f$original, f$released, "euclidean", f$holdout)
  )) {
    expect_identical(old[c("distance", "holdout_distance", "metric")], new[c(
      "distance", "holdout_distance", "metric"
    )])
    # the data are named as the caller gave them
    expect_identical(old$inputs$name, c("f$original", "f$released", "f$holdout"))
  }
  expect_identical(
    dcr(f$original, f$released, "gower")$distance,
    dcr(f$original, f$released)$distance
  )
  expect_null(dcr(f$original, f$released, "gower")$holdout_distance)
})

test_that("an infinite value stays the problem of its own row", {
  original <- data.frame(a = c(1, 2, 3, Inf), b = c(1, 3, 2, 4))
  released <- data.frame(a = c(1, 2.5), b = c(1, 3))
  for (metric in c("euclidean", "mahalanobis")) {
    res <- dcr(original, released, metric = metric)
    expect_identical(unname(res$distance[1]), 0, label = metric)
    expect_true(is.finite(res$distance[2]), label = metric)
  }
})

test_that("Mahalanobis leaves out constant and collinear columns, saying which", {
  set.seed(4)
  original <- data.frame(a = rnorm(20), b = rnorm(20), flat = 1, c = rnorm(20))
  original$sum <- original$a + 2 * original$b
  released <- original[1:5, ] + 0.1
  expect_snapshot(res <- dcr(original, released, metric = "mahalanobis"))
  expect_identical(res$columns, c("a", "b", "c"))
  expect_identical(
    res$distance,
    suppressMessages(dcr(original[c("a", "b", "c")], released, metric = "mahalanobis"))$distance
  )
})

test_that("tibbles and data.tables are accepted with their row identity", {
  skip_if_not_installed("tibble")
  f <- scale_fixture()
  base <- dcr(f$original, f$released, f$holdout)
  tib <- dcr(
    tibble::as_tibble(f$original), tibble::as_tibble(f$released), tibble::as_tibble(f$holdout)
  )
  expect_identical(tib$distance, base$distance)
  expect_identical(names(tib$distance), as.character(1:4))
  skip_if_not_installed("data.table")
  dt <- data.table::as.data.table(cbind(f$released, who = c("w", "x", "y", "z")))
  res <- dcr(cbind(f$original, who = c("o1", "o2", "o3", "o4")), dt, id = "who")
  expect_identical(names(res$distance), c("w", "x", "y", "z"))
  expect_identical(unname(res$distance), unname(base$distance))
  expect_identical(closest_records(res, 1)$original, "o1")
})

# ---- The records behind the figures --------------------------------------

test_that("closest_records lists the riskiest rows with every tied original row", {
  original <- data.frame(
    a = c(0, 5, 0, 9), b = c(0, 5, 0, 9), row.names = c("o1", "o2", "o3", "o4")
  )
  released <- data.frame(
    a = c(5, 0, 8, 5), b = c(4, 0, 8, 5), row.names = c("r1", "r2", "r3", "r4")
  )
  holdout <- data.frame(a = c(1, 6), b = c(1, 6))
  res <- dcr(original, released, holdout, metric = "euclidean", standardise = FALSE)
  top <- closest_records(res, n = 3)
  # ties in the distance (r2 and r4 at 0) keep the order of the released rows
  expect_identical(top$released, c("r2", "r4", "r1"))
  expect_identical(top$original_index, list(c(1L, 3L), 2L, 2L))
  expect_identical(top$original, c("o1, o3", "o2", "o2"))
  expect_identical(top$dcr, c(0, 0, 1))
  # two original rows tie as closest: the second distance is the same
  expect_identical(top$second_distance[1], 0)
  expect_identical(top$nndr[1], 1)
  expect_equal(top$second_distance[2:3], sqrt(c(32, 41)))
  expect_equal(top$nndr[3], 1 / sqrt(41))
  expect_identical(top$holdout_percentile, c(0, 0, 0))
  expect_identical(top$columns, c(2L, 2L, 2L))
  expect_identical(nrow(closest_records(res, n = 100)), 4L)
})

test_that("closest_records recomputes the reported distance exactly", {
  set.seed(21)
  n <- 2500
  original <- data.frame(
    a = round(rnorm(n), 2), b = sample(0:20, n, TRUE) / 4,
    k = sample(c("u", "v", "w"), n, TRUE)
  )
  original$a[sample(n, 40)] <- NA
  original$k[sample(n, 40)] <- NA
  # copies at rows 1 and 2300 (in two blocks of original rows), near copies
  original[2300, ] <- original[1, ]
  released <- rbind(original[c(1, 5, 9), ], original[sample(n, 300), ])
  released$a[4:303] <- released$a[4:303] + 0.01
  released$a[10] <- NA
  holdout <- original[sample(n, 50), ]
  holdout$b <- holdout$b + 0.1
  for (na in c("ignore", "category")) {
    for (metric in metrics) {
      if (metric != "gower" && na == "category") next
      # the holdout, original rows shifted, is not from the original's population
      res <- suppressWarnings(
        suppressMessages(dcr(
          original, released, holdout,
          metric = metric, na = na, keep_data = TRUE
        )),
        classes = "nivalto_warning_population"
      )
      top <- closest_records(res, n = 303)
      label <- paste(metric, na)
      expect_identical(top$dcr, unname(res$distance[top$released_index]), label = label)
      expect_true(all(top$second_distance >= top$dcr), label = label)
      first <- top[top$released_index == 1, ]
      expect_true(all(c(1L, 2300L) %in% first$original_index[[1]]), label = label)
    }
  }
  # the Euclidean ties and second distances against a plain search
  res <- suppressMessages(dcr(original, released, metric = "euclidean", keep_data = TRUE))
  top <- closest_records(res, n = 40)
  ref <- ref_closest(res$prepared$released[top$released_index, ], res$prepared$original)
  expect_identical(top$original_index, lapply(ref, `[[`, "ties"))
  expect_equal(top$second_distance, vapply(ref, `[[`, numeric(1), "second"))
  # the same over small blocks of original rows, the copies in different ones
  for (metric in c("euclidean", "mahalanobis")) {
    res <- suppressMessages(dcr(original, released, metric = metric, keep_data = TRUE))
    whole <- nivalto:::numeric_closest(res$prepared, 1:303, metric)
    blocks <- nivalto:::numeric_closest(res$prepared, 1:303, metric, size = 256)
    expect_identical(blocks, whole, label = metric)
    expect_true(all(c(1L, 2300L) %in% blocks$ties[[1]]), label = metric)
  }
})
