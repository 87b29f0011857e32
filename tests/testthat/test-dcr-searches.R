# The review's searches with fewer pairs and routine calls give what the
# plain searches give, to the bit.

test_that("nearest records found from their known distances are the blocked search's", {
  f <- search_fixture()
  for (metric in c("gower", "euclidean", "mahalanobis")) {
    engine <- review_engine(f$original, f$released, f$holdout, metric)
    to <- list(
      original = engine$to_original("released"), holdout = engine$released_to_holdout()
    )
    selected <- which(!is.na(to$original) & !is.na(to$holdout))
    for (against in c("original", "holdout")) {
      for (rows in list(NULL, sort(withr::with_seed(2, sample(700L, 350L))))) {
        known <- if (is.null(rows)) {
          to[[against]][selected]
        } else if (against == "original") {
          engine$to_original("released", rows)[selected]
        } else {
          engine$released_to_holdout(rows)[selected]
        }
        label <- paste(metric, against, length(rows))
        plain <- engine$nearest_rows(selected, against, rows)
        expect_false(anyNA(plain), label = label)
        expect_identical(engine$nearest_rows(selected, against, rows, known), plain, label = label)
      }
    }
  }
})

test_that("a holdout beyond the original's ranges on a column constant there is searched whole", {
  f <- search_fixture()
  f$original$z <- 3L
  f$holdout$z[1:2] <- c(0L, 9L)
  engine <- review_engine(f$original, f$released, f$holdout, "gower")
  known <- engine$released_to_holdout()
  selected <- which(!is.na(known))
  expect_identical(
    engine$nearest_rows(selected, "holdout", NULL, known[selected]),
    engine$nearest_rows(selected, "holdout")
  )
})

test_that("the search over runs of a block finds the blocked search's rows", {
  withr::local_seed(3)
  reference <- matrix(round(stats::rnorm(900), 1), 300)
  reference[c(10, 200, 290), ] <- reference[rep(150, 3), ]
  reference[7, 2] <- NA
  query <- rbind(reference[c(150, 150, 20), ], matrix(round(stats::rnorm(60), 1), 20))
  nearest <- function(q, r) euc_dist_min(query[q, , drop = FALSE], reference[r, , drop = FALSE])
  pairwise <- function(q, r) euc_dist(reference[r, , drop = FALSE], query[q, , drop = FALSE])
  rows <- which(stats::complete.cases(reference))
  known <- euc_dist_min(query, reference[rows, ])
  for (block in c(16L, 64L, 1000L)) {
    plain <- nivalto:::blocked_nearest(nrow(query), rows, nearest, pairwise, block)
    found <- nivalto:::known_nearest(nrow(query), rows, known, nearest, pairwise, block,
      first_at = nivalto:::run_first_at(nearest, pairwise, 4L)
    )
    expect_identical(found, plain, label = block)
  }
  # the first of the tied rows
  expect_identical(plain[1:2], c(10L, 10L))
})

test_that("the closest records narrowed by the routine are those of every pair", {
  f <- search_fixture()
  for (metric in c("gower", "euclidean", "mahalanobis")) {
    res <- suppressWarnings(suppressMessages(
      dcr(f$original, f$released, metric = metric, keep_data = TRUE)
    ))
    selected <- which(!is.na(res$distance))
    found <- if (metric == "gower") {
      nivalto:::gower_closest(res$prepared, selected, size = 64L, sub_size = 16L)
    } else {
      nivalto:::numeric_closest(res$prepared, selected, metric, size = 64L)
    }
    plain <- if (metric == "gower") {
      ref_gower_closest(res$prepared, selected)
    } else {
      ref_numeric_closest(res$prepared, selected, metric)
    }
    expect_identical(found[names(plain)], plain, label = metric)
    expect_true(any(lengths(found$ties) > 1L), label = metric)
    expect_identical(found$best, unname(res$distance[selected]), label = metric)
  }
})

test_that("the rows that share a row's categories answer for it as every row would", {
  f <- search_fixture()
  f$released <- rbind(f$released, f$original[100:160, ])
  res <- suppressWarnings(suppressMessages(
    dcr(f$original, f$released, metric = "gower", keep_data = TRUE)
  ))
  prepared <- res$prepared
  selected <- which(!is.na(res$distance))
  query <- nivalto:::frame_subset(prepared$released, selected)
  known <- unname(res$distance[selected])
  keyed <- nivalto:::gower_keyed_closest(prepared$original, query, known, prepared$coding)
  plain <- ref_gower_closest(prepared, selected)
  answered <- keyed$answered
  expect_gt(mean(answered), 0.5)
  for (part in names(plain)) {
    expect_identical(keyed[[part]][answered], plain[[part]][answered], label = part)
  }
  # the smallest distances to some rows, and the first row at a known one
  engine <- review_engine(f$original, f$released, f$holdout, "gower")
  rows <- sort(withr::with_seed(8, sample(700L, 500L)))
  routine <- engine$sample_distance("released", selected, rows)
  smallest <- nivalto:::gower_keyed_smallest(prepared$original, query, rows, prepared$coding)
  expect_gt(mean(!is.na(smallest)), 0.5)
  expect_identical(smallest[!is.na(smallest)], routine[!is.na(smallest)])
  nearest <- nivalto:::gower_keyed_nearest(prepared$original, query, rows, routine, prepared$coding)
  placed <- nearest$answered
  expect_gt(mean(placed), 0.5)
  expect_identical(nearest$row[placed], engine$nearest_rows(selected, "original", rows)[placed])
})

test_that("shares at or below a value are mean()'s, whatever the counts", {
  withr::local_seed(4)
  for (n in c(1L, 7L, 300L, 49999L, 100003L)) {
    x <- round(stats::runif(n), 3)
    d <- c(sort(x)[unique(pmax(1L, round(seq(1, n, length.out = 200))))], -1, 2, stats::runif(300))
    expect_identical(nivalto:::shares_at_most(x, d), vapply(d, function(v) mean(x <= v), 0),
      label = n
    )
  }
  expect_identical(nivalto:::shares_at_most(numeric(0), c(0, 1)), c(NaN, NaN))
})

test_that("rows equal in every value are counted as match() has them equal", {
  columns <- list(
    a = c(1, 1, NA, NA, NaN, NaN, -0, 0, Inf, 1),
    b = c("p", "p", "q", "q", "q", "q", "r", "r", NA, "p")
  )
  groups <- nivalto:::value_groups(columns)
  rows <- c(1L, 3L, 5L, 7L, 9L, NA, 2L)
  expected <- tabulate(groups)[groups[rows]]
  expect_identical(nivalto:::equal_rows(columns, rows), expected)
  expect_identical(expected, c(3L, 2L, 2L, 2L, 1L, NA, 3L))
})

test_that("the holdout's distances to the rest of the original reuse those to all of it", {
  f <- search_fixture()
  for (metric in c("gower", "euclidean")) {
    engine <- review_engine(f$original, f$released, f$holdout, metric)
    whole <- engine$to_original("holdout")
    drawn <- sort(withr::with_seed(5, sample(700L, 100L)))
    rest <- setdiff(seq_len(700L), drawn)
    rows <- sort(withr::with_seed(6, sample(700L, 100L)))
    expect_identical(
      nivalto:::rest_distance(engine, rows, drawn, rest, whole),
      engine$sample_distance("holdout", rows, rest),
      label = metric
    )
  }
})

test_that("the largest gap between distribution functions is ecdf()'s", {
  withr::local_seed(7)
  for (case in 1:30) {
    a <- round(stats::rnorm(sample(1:300, 1)), sample(0:2, 1))
    b <- round(stats::rnorm(sample(1:300, 1), 0.3), sample(0:2, 1))
    if (case == 1L) a[1:2] <- c(-0, Inf)
    expect_identical(nivalto:::ecdf_gap(a, b), ref_ks_gap(a, b), label = case)
  }
})

test_that("an input's SHA-256 is digest's, through openssl where it is installed", {
  large <- data.frame(x = seq_len(2e5) / 7, y = rep_len(c("\u00e9t\u00e9", "b", NA), 2e5))
  cases <- list(mtcars, iris, matrix(1:6, 2), NULL, list(a = 1, b = "x"), letters, large)
  for (x in cases) {
    expect_identical(nivalto:::serialised_sha256(x), digest::digest(x, algo = "sha256"))
  }
  withr::local_options(serializeVersion = 3L)
  expect_identical(nivalto:::serialised_sha256(iris), digest::digest(iris, algo = "sha256"))
})
