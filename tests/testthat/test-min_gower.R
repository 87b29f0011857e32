# Gower similarity of each row of data2 to its closest row of data1.

gower_routine <- function(data1, data2, k = 1L) {
  dot_call("_nivalto_min_gower_rcpp", data1, data2, k)
}

# Each case's frames make the routine stop with its message and condition
# class (min_gower() refuses some of them before, with messages of its own).
expect_stops <- function(cases, class) {
  for (case in cases) {
    cond <- tryCatch(gower_routine(case$d1, case$d2), error = identity)
    expect_identical(conditionMessage(cond), case$msg)
    expect_identical(class(cond)[1], class)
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
    list(d1 = data.frame(c = factor(c("a", "b"))), d2 = df("b", "z"), want = c(1, 0)),
    # the factor's level order plays no part, only its labels
    list(d1 = df("a", "b"), d2 = data.frame(c = factor("b", levels = c("b", "a"))), want = 1),
    list(d1 = df("a"), d2 = df("A"), want = 0),
    list(d1 = df(""), d2 = df("", "x"), want = c(1, 0)),
    # the text NA is a label; a missing label leaves the column out
    list(d1 = df(NA, "NA"), d2 = df("NA"), want = 1),
    list(d1 = df(NA_character_), d2 = df("NA"), want = 0),
    list(d1 = df("NA"), d2 = df(NA_character_), want = 0),
    # numbers opposite text become the text as.character gives them
    list(d1 = df("1", "2.5"), d2 = data.frame(c = c(1, 2.50, 3L)), want = c(1, 1, 0)),
    list(d1 = df("01", "1.0"), d2 = data.frame(c = 1), want = 0),
    list(d1 = df("NaN"), d2 = data.frame(c = c(NaN, NA)), want = c(1, 0)),
    list(d1 = df("TRUE"), d2 = data.frame(c = TRUE), want = 1),
    # the same letter in two encodings differs in its bytes
    list(d1 = df(enc2utf8("\u00e9")), d2 = df(iconv("\u00e9", "UTF-8", "latin1")), want = 0)
  )
  for (case in cases) {
    expect_identical(min_gower(case$d1, case$d2), case$want)
  }
})

test_that("numeric columns are scaled by data1's range", {
  cases <- list(
    # a logical column is numeric, with values 1 and 0
    list(d1 = c(TRUE, FALSE), d2 = c(TRUE, NA), want = c(1, 0)),
    list(d1 = c(TRUE, FALSE), d2 = 0.25, want = 0.75),
    # a factor opposite numbers gives its level indices, not its labels
    list(d1 = c(1, 3), d2 = factor("3"), want = 1),
    list(d1 = c(1, 3), d2 = factor("z", levels = c("y", "z")), want = 0.5),
    list(d1 = c(1L, 5L, 2L), d2 = 3, want = 0.75),
    # data2's values never widen the range; the negative best is floored
    list(d1 = c(0, 1), d2 = c(5, 0.5), want = c(0, 0.5)),
    # zero ranges make every term 0
    list(d1 = c(3, 3, 3), d2 = -100, want = 1),
    list(d1 = 2, d2 = 7, want = 1),
    # an infinite range makes finite terms 0 and infinite ones Inf / Inf, NaN
    list(d1 = c(0, Inf), d2 = c(5, Inf), want = c(1, 0)),
    list(d1 = c(-Inf, Inf), d2 = 0, want = 0),
    # the range overflows to Inf
    list(d1 = c(1e308, -1e308), d2 = 0, want = 1)
  )
  for (case in cases) {
    expect_identical(min_gower(data.frame(x = case$d1), data.frame(x = case$d2)), case$want)
  }
})

test_that("a zero range still counts in the denominator", {
  data1 <- data.frame(x = c(2, 2), c = c("a", "a"))
  expect_identical(min_gower(data1, data.frame(x = 7, c = "b")), 0.5)
})

test_that("the range is taken over the non-missing values only", {
  cases <- list(
    list(d1 = c(NA, 0, 4), d2 = 2, want = 0.5),
    list(d1 = c(NaN, 4, NA, 0), d2 = 3, want = 0.75),
    # fewer than two values left: the range is 0
    list(d1 = c(NA, 3), d2 = 100, want = 1),
    list(d1 = c(NA, Inf), d2 = 1, want = 1),
    list(d1 = c(NA_integer_, NA_integer_), d2 = 1, want = 0)
  )
  for (case in cases) {
    expect_identical(min_gower(data.frame(x = case$d1), data.frame(x = case$d2)), case$want)
  }
})

test_that("a missing value on either side leaves the column out of the pair", {
  data1 <- data.frame(x = c(NA, 10, 0), c = c("a", "b", NA))
  cases <- list(
    list(d2 = data.frame(x = 5, c = "a"), want = 1), # row 1 on c alone
    list(d2 = data.frame(x = 0, c = "q"), want = 1), # row 3 on x alone
    list(d2 = data.frame(x = NaN, c = "b"), want = 1), # x missing in data2
    list(d2 = data.frame(x = NA, c = NA), want = 0), # nothing usable
    list(d2 = data.frame(x = 5, c = "q"), want = 0.5)
  )
  for (case in cases) {
    expect_identical(min_gower(data1, case$d2), case$want)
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
    list(
      d1 = good, d2 = good[, 1, drop = FALSE],
      msg = "Data frame 'data2' must have at least as many columns as 'data1'."
    ),
    list(
      d1 = frame(list(x = 1:3, c = c("a", "b")), 3), d2 = good,
      msg = "Every column of 'data1' must have as many elements as 'data1' has rows."
    ),
    list(
      d1 = frame(list(x = 1:2, c = list(1, 2)), 2), d2 = frame(list(x = 1:3, c = "a"), 3),
      msg = "Every column of 'data2' must have as many elements as 'data2' has rows."
    )
  )
  expect_stops(cases, "Rcpp::exception")
})

test_that("columns that cannot be converted stop with Rcpp's messages", {
  cases <- list(
    list(
      d1 = data.frame(x = 1, y = I(list(1))), d2 = data.frame(x = "a", y = I(list(1))),
      msg = "Not compatible with requested type: [type=character; target=double]."
    ),
    list(
      d1 = data.frame(x = I(list(1))), d2 = data.frame(x = 1),
      msg = "Not compatible with STRSXP: [type=list]."
    ),
    list(
      d1 = data.frame(x = "a"), d2 = data.frame(x = I(list(1))),
      msg = "Not compatible with STRSXP: [type=list]."
    ),
    list(
      d1 = data.frame(x = 1), d2 = data.frame(x = I(list(1))),
      msg = "Not compatible with requested type: [type=list; target=double]."
    )
  )
  expect_stops(cases, "Rcpp::not_compatible")
})

test_that("k is converted first and never changes the result", {
  data1 <- data.frame(x = c(1, 3), c = c("a", "b"))
  data2 <- data.frame(x = c(2, 0), c = c("b", "a"))
  for (k in list(1L, 0L, -3L, NA_integer_, 2.7, TRUE)) {
    expect_identical(gower_routine(data1, data2, k), c(0.75, 0.75))
  }
  cases <- list(
    list(k = NULL, msg = "Expecting a single value: [extent=0]."),
    list(k = 1:2, msg = "Expecting a single value: [extent=2]."),
    list(k = "1", msg = "Not compatible with requested type: [type=character; target=integer].")
  )
  for (case in cases) {
    cond <- tryCatch(gower_routine(data1, data2, case$k), error = identity)
    expect_identical(conditionMessage(cond), case$msg)
    expect_identical(class(cond), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    # with data1 unconvertible too, k's error is the one reported
    cond <- tryCatch(gower_routine(new.env(), data2, case$k), error = identity)
    expect_identical(conditionMessage(cond), case$msg)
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
  mask_in_workspace("as.character", function(x, ...) toupper(base::as.character(x)))
  on.exit(rm("as.character", envir = globalenv()))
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
    mask_in_workspace("as.character", masks[[name]])
    expect_error(gower_routine(data1, data2), class = "Rcpp::exception")
  }
  for (name in names(masks)) {
    mask_in_workspace("as.character", masks[[name]])
    expect_snapshot(gower_routine(data1, data2), error = TRUE)
  }
  # data2's column is named when only its conversion goes wrong
  mask_in_workspace(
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
  mask_in_workspace("as.data.frame", function(x, ...) NULL)
  on.exit(rm("as.data.frame", envir = globalenv()))
  expect_error(gower_routine(good, list(x = 1)), class = "Rcpp::exception")
  expect_snapshot(gower_routine(good, list(x = 1)), error = TRUE)
  mask_in_workspace("as.data.frame", function(x, ...) list(x = 1))
  expect_snapshot(gower_routine(list(x = 1), good), error = TRUE)
})

test_that("the routine is registered with three arguments", {
  routine <- getDLLRegisteredRoutines("nivalto")$.Call[["_nivalto_min_gower_rcpp"]]
  expect_identical(routine$numParameters, 3L)
  expect_error(dot_call("_nivalto_min_gower_rcpp", data.frame(), data.frame()), "arguments")
})

test_that("the blocked search matches the plain definition bit for bit", {
  set.seed(7)
  # few data1 rows keep the best similarities far from 1, where every bit shows
  sizes <- list(
    c(1, 1), c(0, 3), c(3, 0), c(1, 60), c(3, 40), c(7, 9), c(40, 30),
    c(255, 4), c(256, 3), c(257, 3), c(600, 2)
  )
  for (size in sizes) {
    for (p in c(1, 3, 6, 10)) {
      frames <- random_mixed_frames(size[1], size[2], p)
      expect_identical(
        min_gower(frames$data1, frames$data2),
        ref_min_gower(frames$data1, frames$data2)
      )
    }
  }
})

test_that("a row that occurs in data1 scores 1", {
  expect_identical(min_gower(iris, iris[c(1, 77, 150), ]), c(1, 1, 1))
})
