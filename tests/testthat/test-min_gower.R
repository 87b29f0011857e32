# Gower similarity of each row of data2 to its closest row of data1.

gower_routine <- function(data1, data2, k = 1L) {
  dot_call("_nivalto_min_gower_rcpp", data1, data2, k)
}

# Each case's frames make the routine stop with its message and condition
# class (min_gower() refuses some of them before, with messages of its own).
expect_stops <- function(cases, class) {
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_routine_error(gower_routine(case$d1, case$d2), case$msg, class, info = name)
  }
}

# min_gower() of the one-column frames in each case.
expect_similarities <- function(cases) {
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(min_gower(data.frame(x = case$d1), data.frame(x = case$d2)), case$want,
      label = name
    )
  }
}

test_that("the worked example gives 0.75", {
  data1 <- data.frame(x = c(1, 3), c = c("a", "b"))
  data2 <- data.frame(x = 2, c = "b")
  expect_identical(min_gower(data1, data2), 0.75)
})

test_that("labels are compared as text, byte for byte", {
  df <- function(...) data.frame(c = c(...))
  cases <- list(
    factor_text = list(d1 = data.frame(c = factor(c("a", "b"))), d2 = df("b", "z"), want = c(1, 0)),
    # the factor's level order plays no part, only its labels
    level_order = list(
      d1 = df("a", "b"), d2 = data.frame(c = factor("b", levels = c("b", "a"))), want = 1
    ),
    case_matters = list(d1 = df("a"), d2 = df("A"), want = 0),
    empty_label = list(d1 = df(""), d2 = df("", "x"), want = c(1, 0)),
    # the text NA is a label; a missing label leaves the column out
    text_na = list(d1 = df(NA, "NA"), d2 = df("NA"), want = 1),
    missing_in_data1 = list(d1 = df(NA_character_), d2 = df("NA"), want = 0),
    missing_in_data2 = list(d1 = df("NA"), d2 = df(NA_character_), want = 0),
    # numbers opposite text become the text as.character gives them
    numbers_as_text = list(
      d1 = df("1", "2.5"), d2 = data.frame(c = c(1, 2.50, 3L)), want = c(1, 1, 0)
    ),
    no_numeric_match = list(d1 = df("01", "1.0"), d2 = data.frame(c = 1), want = 0),
    nan_as_text = list(d1 = df("NaN"), d2 = data.frame(c = c(NaN, NA)), want = c(1, 0)),
    logical_as_text = list(d1 = df("TRUE"), d2 = data.frame(c = TRUE), want = 1),
    # the same letter in two encodings differs in its bytes
    encodings = list(
      d1 = df(enc2utf8("\u00e9")), d2 = df(iconv("\u00e9", "UTF-8", "latin1")), want = 0
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(min_gower(case$d1, case$d2), case$want, label = name)
  }
})

test_that("numeric columns are scaled by data1's range", {
  cases <- list(
    # a logical column is numeric, with values 1 and 0
    logical = list(d1 = c(TRUE, FALSE), d2 = c(TRUE, NA), want = c(1, 0)),
    logical_opposite_double = list(d1 = c(TRUE, FALSE), d2 = 0.25, want = 0.75),
    # a factor opposite numbers gives its level indices, not its labels
    factor_index = list(d1 = c(1, 3), d2 = factor("3"), want = 1),
    factor_second_level = list(d1 = c(1, 3), d2 = factor("z", levels = c("y", "z")), want = 0.5),
    integer = list(d1 = c(1L, 5L, 2L), d2 = 3, want = 0.75),
    # data2's values never widen the range; the negative best is floored
    outside_range = list(d1 = c(0, 1), d2 = c(5, 0.5), want = c(0, 0.5)),
    # zero ranges make every term 0
    constant = list(d1 = c(3, 3, 3), d2 = -100, want = 1),
    one_row = list(d1 = 2, d2 = 7, want = 1),
    # an infinite range makes finite terms 0 and infinite ones Inf / Inf, NaN
    infinite_range = list(d1 = c(0, Inf), d2 = c(5, Inf), want = c(1, 0)),
    infinite_both_ways = list(d1 = c(-Inf, Inf), d2 = 0, want = 0),
    # the range overflows to Inf
    overflowing_range = list(d1 = c(1e308, -1e308), d2 = 0, want = 1)
  )
  expect_similarities(cases)
})

test_that("a zero range still counts in the denominator", {
  data1 <- data.frame(x = c(2, 2), c = c("a", "a"))
  expect_identical(min_gower(data1, data.frame(x = 7, c = "b")), 0.5)
})

test_that("the range is taken over the non-missing values only", {
  cases <- list(
    na = list(d1 = c(NA, 0, 4), d2 = 2, want = 0.5),
    nan_and_na = list(d1 = c(NaN, 4, NA, 0), d2 = 3, want = 0.75),
    # fewer than two values left: the range is 0
    one_value = list(d1 = c(NA, 3), d2 = 100, want = 1),
    one_infinite_value = list(d1 = c(NA, Inf), d2 = 1, want = 1),
    no_value = list(d1 = c(NA_integer_, NA_integer_), d2 = 1, want = 0)
  )
  expect_similarities(cases)
})

test_that("a missing value on either side leaves the column out of the pair", {
  data1 <- data.frame(x = c(NA, 10, 0), c = c("a", "b", NA))
  cases <- list(
    label_alone = list(d2 = data.frame(x = 5, c = "a"), want = 1), # row 1 on c alone
    number_alone = list(d2 = data.frame(x = 0, c = "q"), want = 1), # row 3 on x alone
    missing_in_data2 = list(d2 = data.frame(x = NaN, c = "b"), want = 1),
    nothing_usable = list(d2 = data.frame(x = NA, c = NA), want = 0),
    both_columns = list(d2 = data.frame(x = 5, c = "q"), want = 0.5)
  )
  for (name in names(cases)) {
    expect_identical(min_gower(data1, cases[[name]]$d2), cases[[name]]$want, label = name)
  }
})

test_that("a label unseen in data1 differs from every present label", {
  data1 <- data.frame(x = c(0, 1), c = c("a", "b"))
  expect_identical(min_gower(data1, data.frame(x = c(0, 1), c = "q")), c(0.5, 0.5))
})

test_that("empty frames give empty or zero results", {
  d <- data.frame(x = c(1, 2), c = c("a", "b"))
  expect_identical(min_gower(d, d[0, ]), numeric(0))
  expect_identical(min_gower(d[0, ], d), c(0, 0))
  expect_identical(min_gower(d[, 0], d), c(0, 0))
  expect_identical(min_gower(d[, 0], d[, 0]), c(0, 0))
})

test_that("the result is a plain vector whatever the row names", {
  d <- data.frame(x = c(1, 2), row.names = c("p", "q"))
  expect_identical(min_gower(d, d), c(1, 1))
})

test_that("columns of data2 beyond data1's are never read", {
  data1 <- data.frame(x = c(1, 3), c = c("a", "b"))
  data2 <- data.frame(x = 2, c = "b")
  data2$junk <- list(sum)
  expect_identical(min_gower(data1, data2), 0.75)
  data2$short <- list(1:5)
  expect_identical(min_gower(data1, data2), 0.75)
})

test_that("frames that do not fit each other stop before any conversion", {
  frame <- function(cols, n) structure(cols, class = "data.frame", row.names = .set_row_names(n))
  good <- data.frame(x = c(1, 2), c = c("a", "b"))
  cases <- list(
    fewer_columns = list(
      d1 = good, d2 = good[, 1, drop = FALSE],
      msg = "Data frame 'data2' must have at least as many columns as 'data1'."
    ),
    short_column_in_data1 = list(
      d1 = frame(list(x = 1:3, c = c("a", "b")), 3), d2 = good,
      msg = "Every column of 'data1' must have as many elements as 'data1' has rows."
    ),
    short_column_in_data2 = list(
      d1 = frame(list(x = 1:2, c = list(1, 2)), 2), d2 = frame(list(x = 1:3, c = "a"), 3),
      msg = "Every column of 'data2' must have as many elements as 'data2' has rows."
    )
  )
  expect_stops(cases, "Rcpp::exception")
})

test_that("columns that cannot be converted stop with Rcpp's messages", {
  cases <- list(
    text_opposite_numbers = list(
      d1 = data.frame(x = 1, y = I(list(1))), d2 = data.frame(x = "a", y = I(list(1))),
      msg = "Not compatible with requested type: [type=character; target=double]."
    ),
    list_in_data1 = list(
      d1 = data.frame(x = I(list(1))), d2 = data.frame(x = 1),
      msg = "Not compatible with STRSXP: [type=list]."
    ),
    list_opposite_text = list(
      d1 = data.frame(x = "a"), d2 = data.frame(x = I(list(1))),
      msg = "Not compatible with STRSXP: [type=list]."
    ),
    list_opposite_numbers = list(
      d1 = data.frame(x = 1), d2 = data.frame(x = I(list(1))),
      msg = "Not compatible with requested type: [type=list; target=double]."
    )
  )
  expect_stops(cases, "Rcpp::not_compatible")
})

test_that("k is converted first and never changes the result", {
  data1 <- data.frame(x = c(1, 3), c = c("a", "b"))
  data2 <- data.frame(x = c(2, 0), c = c("b", "a"))
  ks <- list(
    one = 1L, zero = 0L, negative = -3L, missing = NA_integer_, double = 2.7, logical = TRUE
  )
  for (name in names(ks)) {
    expect_identical(gower_routine(data1, data2, ks[[name]]), c(0.75, 0.75), label = name)
  }
  cases <- list(
    null = list(k = NULL, msg = "Expecting a single value: [extent=0]."),
    two_values = list(k = 1:2, msg = "Expecting a single value: [extent=2]."),
    text = list(
      k = "1", msg = "Not compatible with requested type: [type=character; target=integer]."
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_routine_error(gower_routine(data1, data2, case$k), case$msg, "Rcpp::not_compatible",
      info = name
    )
    # with data1 unconvertible too, k's error is the one reported
    cond <- tryCatch(gower_routine(new.env(), data2, case$k), error = identity)
    expect_identical(conditionMessage(cond), case$msg, info = name)
  }
})

test_that("data1 and data2 go through as.data.frame", {
  m <- matrix(c(1, 3, 0, 1), 2)
  expect_identical(gower_routine(m, data.frame(V1 = 2, V2 = 1)), 0.75)
  expect_identical(gower_routine(data.frame(x = c(1, 3)), list(x = 2)), 0.5)
  cond <- tryCatch(gower_routine(new.env(), data.frame(x = 1)), error = identity)
  expect_match(conditionMessage(cond), "data.frame", fixed = TRUE)
  expect_false(inherits(cond, "C++Error"))
})

test_that("a masked as.character must return one label per row", {
  data1 <- data.frame(x = c(1, 3), f = factor(c("a", "b")))
  data2 <- data.frame(x = c(2, 0), f = factor(c("b", "a")))
  # honoured when it behaves, as the global as.character has always been
  local_workspace_binding("as.character", function(x, ...) toupper(base::as.character(x)))
  expect_identical(gower_routine(data1, data2), c(0.75, 0.75))
  masks <- list(
    null = function(x, ...) NULL,
    shorter = function(x, ...) base::as.character(x)[-1],
    longer = function(x, ...) c(base::as.character(x), "z"),
    codes = function(x, ...) as.integer(x),
    list = function(x, ...) as.list(base::as.character(x))
  )
  # checked first in full: snapshots are skipped on CRAN, and end the test there
  for (name in names(masks)) {
    local_workspace_binding("as.character", masks[[name]])
    expect_error(gower_routine(data1, data2), class = "Rcpp::exception", info = name)
  }
  for (name in names(masks)) {
    local_workspace_binding("as.character", masks[[name]])
    expect_snapshot(gower_routine(data1, data2), error = TRUE)
  }
  # data2's column is named when only its conversion goes wrong
  local_workspace_binding(
    "as.character",
    function(x, ...) if (length(x) == 3) NULL else base::as.character(x)
  )
  expect_snapshot(
    gower_routine(data.frame(f = c("a", "b")), data.frame(f = factor(c("a", "b", "c")))),
    error = TRUE
  )
})

test_that("frames that are not lists of columns stop before any column is read", {
  good <- data.frame(x = c(1, 2))
  fake <- structure(1:3, class = "data.frame")
  expect_error(gower_routine(fake, good), class = "Rcpp::exception")
  expect_error(gower_routine(good, fake), class = "Rcpp::exception")
  expect_snapshot(error = TRUE, {
    gower_routine(structure(1:3, class = "data.frame"), good)
    gower_routine(good, structure(1:3, class = "data.frame"))
  })
  local_workspace_binding("as.data.frame", function(x, ...) NULL)
  expect_error(gower_routine(good, list(x = 1)), class = "Rcpp::exception")
  expect_snapshot(gower_routine(good, list(x = 1)), error = TRUE)
  local_workspace_binding("as.data.frame", function(x, ...) list(x = 1))
  expect_snapshot(gower_routine(list(x = 1), good), error = TRUE)
})

test_that("the blocked search matches the plain definition bit for bit", {
  set.seed(7)
  # few data1 rows keep the best similarities far from 1, where every bit shows
  # rows of data1 and data2
  sizes <- list(
    single = c(1, 1), no_data1_rows = c(0, 3), no_data2_rows = c(3, 0), one_record = c(1, 60),
    three_records = c(3, 40), small = c(7, 9), medium = c(40, 30), block_short = c(255, 4),
    block_full = c(256, 3), block_over = c(257, 3), blocks = c(600, 2)
  )
  for (name in names(sizes)) {
    size <- sizes[[name]]
    for (p in c(1, 3, 6, 10)) {
      frames <- random_mixed_frames(size[1], size[2], p)
      expect_identical(
        min_gower(frames$data1, frames$data2),
        ref_min_gower(frames$data1, frames$data2),
        label = sprintf("%s with %d columns", name, p)
      )
    }
  }
})

test_that("a row that occurs in data1 scores 1", {
  expect_identical(min_gower(iris, iris[c(1, 77, 150), ]), c(1, 1, 1))
})
