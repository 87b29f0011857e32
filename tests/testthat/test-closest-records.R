# Where a copy lives: how many original records it could be (k), which
# columns it changed, and per column how often the close matches keep it.

# The record (1, 1, a) appears three times in the original, (2, 5, b) once.
# The released rows copy each, the unique one also with `y` changed.
copies_fixture <- function() {
  list(
    original = data.frame(
      x = c(1, 1, 1, 2, 8, 9), y = c(1, 1, 1, 5, 3, 7), g = c("a", "a", "a", "b", "b", "a")
    ),
    released = data.frame(x = c(1, 2, 2, 30), y = c(1, 5, 6, 40), g = c("a", "b", "b", "a"))
  )
}

test_that("closest_records gives k and the columns that differ from the closest record", {
  f <- copies_fixture()
  for (metric in c("gower", "euclidean")) {
    res <- suppressMessages(dcr(f$original, f$released, metric = metric))
    top <- closest_records(res, 3)
    label <- metric
    expect_identical(top$released_index, 1:3, label = label)
    expect_identical(top$k, c(3L, 1L, 1L), label = label)
    expect_identical(top$differing, c("", "", "y"), label = label)
    expect_identical(top$original_index[[1]], 1:3, label = label)
  }
  far <- closest_records(dcr(f$original, f$released), 4)[4, ]
  expect_identical(far$differing, "x, y")
})

test_that("a copy read back from a text file differs in no column", {
  set.seed(5)
  original <- data.frame(
    a = stats::rnorm(6) * 1e3, b = stats::runif(6), g = sample(c("u", "v"), 6, TRUE)
  )
  file <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(original[2:4, ], file, row.names = FALSE)
  released <- utils::read.csv(file)
  for (metric in c("gower", "euclidean", "mahalanobis")) {
    res <- suppressMessages(dcr(original, released, metric = metric))
    expect_identical(closest_records(res, 3)$differing, rep("", 3), label = metric)
  }
})

test_that("k counts original rows equal in every compared value, missing and infinite ones too", {
  columns <- list(
    a = c(1, 1, NA, NA, Inf, Inf, 1),
    b = c("p", "p", "q", "q", "q", "q", "q")
  )
  expect_identical(nivalto:::value_groups(columns), c(1L, 1L, 2L, 2L, 3L, 3L, 4L))
  expect_identical(
    nivalto:::rows_in(as.data.frame(columns)[c(7, 3, 1), ], data.frame(a = c(NA, 1), b = "q")),
    c(TRUE, TRUE, FALSE)
  )
  original <- as.data.frame(columns)
  res <- dcr(original, original[c(1, 3, 5, 7), ])
  expect_identical(closest_records(res, 4)$k, c(2L, 2L, 2L, 1L))
})

test_that("close_match_columns gives per column the share of close matches equal on it", {
  f <- copies_fixture()
  holdout <- data.frame(x = c(3, 7, 2.5), y = c(2, 6, 4), g = c("b", "a", "a"))
  res <- dcr(f$original, f$released, holdout)
  close <- which(res$exact | res$distance <= res$threshold)
  shares <- close_match_columns(res)
  expect_identical(shares$column, c("x", "y", "g"))
  expect_identical(shares$rows, rep(length(close), 3))
  top <- closest_records(res, length(close))
  expect_identical(
    shares$equal,
    vapply(shares$column, function(column) {
      sum(!grepl(column, top$differing))
    }, integer(1), USE.NAMES = FALSE)
  )
  expect_identical(summary(res)$columns, shares)
  expect_identical(close_match_columns(res, max_rows = 1)$rows, rep(1L, 3))
  none <- dcr(f$original, data.frame(x = 50, y = -20, g = "c"), holdout)
  expect_identical(close_match_columns(none)$share, rep(NA_real_, 3))
  expect_error(close_match_columns(res, max_rows = 0), "'max_rows' must be one positive number.")
})

test_that("a value against a missing value is reported apart from a different value", {
  original <- data.frame(x = c(1, 5, 9), y = c(2, NA, 4), g = c("a", "b", "c"))
  # the first row differs in x and has y where its closest row has none
  released <- data.frame(x = 5.5, y = 3, g = "b")
  res <- dcr(original, released)
  top <- closest_records(res, 1)
  expect_identical(top$matched_index, 2L)
  expect_identical(top$differing, "x")
  expect_identical(top$missing_one_side, "y")
})

# ---- Artefacts that can be shared ------------------------------------------

test_that("a review holds no original or holdout value unless asked, and can be saved", {
  original <- data.frame(
    name = c("Ann Original", "Bo Original", "Cy Original", "Di Original"),
    x = c(1.25, 2.5, 3.75, 5), k = c("p", "q", "p", "q")
  )
  released <- data.frame(
    name = c("R1", "R2", "R3"), x = c(1.25, 3.7, 9), k = c("p", "p", "q")
  )
  holdout <- data.frame(name = c("H1", "H2"), x = c(2, 4.2), k = c("q", "p"))
  res <- dcr(original, released, holdout, id = "name")
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(res, file, compress = FALSE)
  saved <- readBin(file, "raw", file.size(file))
  holds <- function(text) length(grepRaw(text, saved, fixed = TRUE)) > 0L
  # identities of the closest records only, no values and no other identity
  expect_false(holds("Bo Original"))
  expect_true(holds("Ann Original"))
  expect_null(res$prepared)
  reopened <- readRDS(file)
  top <- closest_records(reopened, 3)
  expect_identical(top$original, c("Ann Original", "Cy Original", "Di Original"))
  expect_identical(top$dcr, unname(res$distance)[top$released_index])
  expect_identical(summary(reopened)$columns, summary(res)$columns)
  # values, or more rows than the review listed, need the data
  expect_error(closest_records(reopened, 3, values = TRUE), class = "nivalto_error_no_data")
  expect_snapshot(closest_records(reopened, 3, values = TRUE), error = TRUE)
  expect_error(
    closest_records(reopened, 3, values = TRUE, original = original[4:1, ], released = released),
    "not the data the review was run on",
    class = "nivalto_error_no_data"
  )
  given <- closest_records(reopened, 3, values = TRUE, original = original, released = released)
  expect_identical(given[names(top)], top)
  expect_identical(given[["x (released)"]], released$x[top$released_index])
  expect_identical(given[["x (original)"]], original$x[top$matched_index])
  kept <- dcr(original, released, holdout, id = "name", keep_data = TRUE)
  expect_identical(closest_records(kept, 3, values = TRUE), given)
})
