# bit64's integer64 values are doubles whose bits hold 64-bit integers; every
# function compares them as the numbers they hold. Read as doubles they were
# nonsense: euc_dist() gave NA for -4, min_gower() took -5 for missing, dcr()
# compared such a column as text under Gower and dropped it under Euclidean.

test_that("integer64 values are read as the whole numbers they hold", {
  values <- c(
    0, 1, -1, -4, 5, -5, 2^31 - 1, 2^31, -2^31, -2^31 - 1, 2^32 - 1, 2^32, -2^32,
    123456789012345, 2^53, -2^53, NA
  )
  expect_warning(got <- integer64_as_double(as_integer64(values), "'x'"), NA)
  expect_identical(got, values)
  # the NA is integer64's own, not a double's
  expect_false(anyNA(unclass(as_integer64(NA))))
  # as a matrix, with its labels
  m <- matrix(c(1, -4, 2^40, NA), 2, dimnames = list(c("a", "b"), NULL))
  wide <- as_integer64(m)
  dimnames(wide) <- dimnames(m)
  expect_identical(integer64_as_double(wide, "'x'"), m)
})

test_that("values that no double holds are rounded to the nearest, with a warning", {
  cases <- list(
    # (high, low) halves, the nearest double, and whether it is exact
    above_2_53 = list(2^21, 1, 2^53, FALSE),
    even_above_2_53 = list(2^21, 2, 2^53 + 2, TRUE),
    largest = list(2^31 - 1, 2^32 - 1, 2^63, FALSE),
    smallest_but_na = list(-2^31, 1, -2^63, FALSE),
    below_minus_2_53 = list(-2^21 - 1, 2^32 - 1, -2^53, FALSE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- integer64_of_halves(case[[1]], case[[2]])
    if (case[[4]]) {
      expect_warning(got <- integer64_as_double(x, "'x'"), NA)
    } else {
      expect_warning(got <- integer64_as_double(x, "'x'"), class = "nivalto_warning_precision")
    }
    expect_identical(got, case[[3]], label = name)
  }
  x <- integer64_of_halves(c(2^21, 0, 2^31 - 1), c(1, 7, 1))
  dim(x) <- c(3L, 1L)
  expect_warning(
    euc_dist_min(x, matrix(0)),
    paste(
      "'x' holds 2 integer64 values that no double holds exactly (64-bit integers",
      "beyond 2^53 in magnitude); they are compared as the nearest doubles."
    ),
    fixed = TRUE, class = "nivalto_warning_precision"
  )
})

test_that("integer64 matrices and columns give the distances of their numbers", {
  x <- matrix(c(1, 2, 3, -4), 2)
  y <- matrix(c(1, 2, 3, 4), 2)
  x64 <- as_integer64(x)
  y64 <- as_integer64(y)
  expect_equal(unname(euc_dist(x64, y64)), matrix(c(0, sqrt(50), sqrt(2), 8), 2))
  expect_identical(euc_dist(x64, y64), euc_dist(x, y))
  expect_identical(euc_dist_min(x64, y64), euc_dist_min(x, y))
  cov <- matrix(c(2, 1, 1, 3), 2)
  expect_identical(mah_dist(x64, y64, as_integer64(cov)), mah_dist(x, y, cov))
  expect_identical(mah_dist_min(x64, y64, as_integer64(cov)), mah_dist_min(x, y, cov))
  # a data frame's integer64 column is one of numbers
  frame <- data.frame(a = c(7, -4, NA), b = c(0.5, 1, 2))
  frame64 <- frame
  frame64$a <- as_integer64(frame$a)
  expect_identical(euc_dist(frame64, y), euc_dist(frame, y))
  expect_identical(mah_dist_min(y, frame64, cov), mah_dist_min(y, frame, cov))
})

test_that("min_gower() compares integer64 columns as numbers, or as text opposite text", {
  data1 <- data.frame(a = c(1, -5, 3), f = c("u", "v", "w"))
  data2 <- data.frame(a = c(-5, 3), f = c("v", "q"))
  wide1 <- data1
  wide1$a <- as_integer64(data1$a)
  wide2 <- data2
  wide2$a <- as_integer64(data2$a)
  expect_identical(min_gower(wide1, wide2), c(1, 0.5))
  expect_identical(min_gower(wide1, data2), min_gower(data1, data2))
  expect_identical(min_gower(data1, wide2), min_gower(data1, data2))
  # opposite labels, the numbers are written as labels are
  labels <- data.frame(id = c("5", "-5", "12345678901"))
  ids <- data.frame(row = 1:3)
  ids$id <- as_integer64(c(-5, 12345678901, 6))
  ids$row <- NULL
  expect_identical(min_gower(labels, ids), c(1, 1, 0))
  # a matrix of them
  expect_identical(min_gower(as_integer64(matrix(1:4, 2)), data.frame(V1 = 2, V2 = 3)), 0.5)
})

test_that("dcr() compares an integer64 column as numbers, under every metric", {
  original <- data.frame(n = c(1, 5, 9, 12, 30), g = c("a", "b", "a", "b", "a"))
  released <- data.frame(n = c(6, 29), g = c("b", "a"))
  wide_original <- original
  wide_original$n <- as_integer64(original$n)
  wide_released <- released
  wide_released$n <- as_integer64(released$n)
  for (metric in c("gower", "euclidean")) {
    expect_identical(
      suppressMessages(dcr(wide_original, wide_released, metric))$distance,
      suppressMessages(dcr(original, released, metric))$distance,
      label = metric
    )
  }
})

test_that("the decoding agrees with bit64's own", {
  skip_if_not_installed("bit64")
  set.seed(64)
  text <- c(
    sprintf("%.0f", round(runif(200, -2^53, 2^53))), "9223372036854775807",
    "-9223372036854775807", "9007199254740993", "-9007199254740993", NA
  )
  x <- bit64::as.integer64(text)
  expect_identical(
    suppressWarnings(integer64_as_double(x, "'x'")),
    suppressWarnings(bit64::as.double.integer64(x))
  )
  # the random ones lie within 2^53 of 0
  expect_identical(integer64_as_text(x[1:200], "'x'"), as.character(x[1:200]))
})
