# The engines' steps on three-row fixtures: Gower frames, nearest distances,
# distances to the holdout and exact matches; the table of metrics.

# Three original rows, on a range of 10 for `x`; `k` is a category.
engine_fixture <- function() {
  list(
    original = data.frame(x = c(0, 5, 10), k = c("a", "b", "a")),
    released = data.frame(x = c(0, 7, NA), k = c("a", "a", NA)),
    holdout = data.frame(x = c(1, 30, 6), k = c("b", "a", "b"))
  )
}

gower_parts <- function(f, na = "ignore") {
  coding <- nivalto:::gower_coding(f, na)
  list(
    coding = coding,
    reference = nivalto:::gower_frame(f$original, coding, "reference"),
    released = nivalto:::gower_frame(f$released, coding, "query")
  )
}

test_that("a Gower row without an observed column has no distance unless missing is a category", {
  f <- engine_fixture()
  parts <- gower_parts(f)
  observed <- nivalto:::observed_columns(parts$reference)
  expect_identical(nivalto:::gower_usable(parts$released, observed, "ignore"), c(TRUE, TRUE, FALSE))
  expect_identical(nivalto:::gower_usable(parts$released, observed, "category"), rep(TRUE, 3))
  # (7, a): 2/10 from (5, b) with k differing gives 0.6; 3/10 from (10, a), 0.15
  expect_identical(
    nivalto:::gower_nearest(parts$reference, parts$released, observed, "ignore"),
    c(ref_gower_dcr(f$original, f$released[1:2, ]), NA)
  )
  only_k <- observed
  only_k[["x"]] <- FALSE
  expect_identical(
    nivalto:::gower_usable(parts$released["k"], only_k, "ignore"),
    c(TRUE, TRUE, FALSE)
  )
})

test_that("Gower distances to the holdout keep the original's ranges, in the routine or in R", {
  f <- engine_fixture()
  parts <- gower_parts(f)
  expected <- ref_gower_dcr(f$holdout, f$released[1:2, ], scale = f$original)
  for (pairs in c(5e7, 0)) {
    got <- withr::with_options(
      list(nivalto.dcr_pairs = pairs),
      nivalto:::gower_to_holdout(
        f$released, parts$released,
        nivalto:::gower_holdout_search(f$holdout, parts$released, parts$coding), parts$coding
      )
    )
    label <- sprintf("nivalto.dcr_pairs = %g", pairs)
    if (pairs > 0) {
      expect_identical(got[1:2], expected, label = label)
      expect_null(attr(got, "widened"), label = label)
    } else {
      # the holdout's 30 widens the range from 10 to 30 for its own pairs
      expect_identical(attr(got, "widened")$used, 30, label = label)
    }
    expect_true(is.na(got[[3]]), label = label)
  }
})

test_that("a Gower exact match needs the share of the columns, also against missing cells", {
  f <- list(
    original = data.frame(x = c(0, 5, NA), k = c("a", "b", "c")),
    released = data.frame(x = c(0, NA, 9), k = c("a", "c", "c"))
  )
  parts <- gower_parts(f)
  search <- list(
    reference = parts$reference, complete = FALSE, p = 2L,
    observed = nivalto:::observed_per_row(f$original)
  )
  # (NA, c) is a copy of the third row, its missing cell included: exact
  # whatever min_columns says; (9, c) is at distance 0 from (NA, c) too,
  # compared on k only, so only a share of the columns makes it exact
  distance <- c(0, 0, 0)
  observed <- nivalto:::observed_per_row(f$released)
  expect_identical(observed, c(2L, 1L, 2L))
  exact <- function(min_columns) {
    nivalto:::gower_exact(distance, parts$released, observed, search, parts$coding, 0, min_columns)
  }
  expect_identical(exact(1), c(TRUE, TRUE, FALSE))
  expect_identical(exact(0.5), c(TRUE, TRUE, TRUE))
})

test_that("every numeric metric's nearest distance is the smallest of its pairwise ones", {
  set.seed(3)
  x <- matrix(stats::rnorm(6), 3)
  y <- matrix(stats::rnorm(8), 4)
  cov <- crossprod(matrix(stats::rnorm(8), 4)) / 3
  for (metric in names(nivalto:::dcr_metrics)) {
    entry <- nivalto:::dcr_metric(metric)
    if (!entry$numeric_only) next
    expect_identical(
      entry$nearest(x, y, cov),
      apply(entry$pairwise(y, x, cov), 2, min),
      label = metric
    )
  }
})

test_that("the reason a numeric row lost its distance says missing, infinite or both", {
  cases <- list(
    `missing only` = list(m = rbind(c(1, NA), c(1, 2)), why = "a compared value is missing"),
    `infinite only` = list(m = rbind(c(1, Inf), c(1, 2)), why = "a compared value is infinite"),
    both = list(
      m = rbind(c(NA, 1), c(-Inf, 2), c(1, Inf)),
      why = "a compared value is missing (1 row) or infinite (2 rows)"
    ),
    # rows whose sum is not finite, yet for other reasons than it looks
    `finite values whose sum overflows` = list(
      m = rbind(c(1e308, 1e308), c(NA, 1)), why = "a compared value is missing"
    ),
    `infinities that cancel` = list(
      m = rbind(c(Inf, -Inf), c(1, 2)), why = "a compared value is infinite"
    ),
    `missing and infinite in one row` = list(
      m = rbind(c(NA, Inf), c(1, 2)),
      why = "a compared value is missing (1 row) or infinite (1 row)"
    )
  )
  for (name in names(cases)) {
    why <- nivalto:::missing_reason(nivalto:::row_flags(cases[[name]]$m))
    expect_identical(why, cases[[name]]$why, info = name)
  }
})
