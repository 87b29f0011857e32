# The exported functions refuse input the routines cannot use with a message
# that names the argument, the column and the fix, as a classed condition.

m <- matrix(as.numeric(1:6), 3)
when <- as.Date("2024-03-01") + 0:2
no_row_names <- structure(list(a = 1:3), class = "data.frame")
not_a_list <- structure(1:3, class = "data.frame")
short_column <- structure(list(a = 1:3, b = 1:2), class = "data.frame", row.names = 1:3)
list_column <- data.frame(a = 1:3, l = I(list(1, 2:3, "z")))

test_that("distances name a data frame column that is not numeric", {
  expect_snapshot(error = TRUE, euc_dist(data.frame(a = 1:3, when = when), m))
  expect_snapshot(error = TRUE, euc_dist(m, data.frame(a = 1:3, g = c("u", "v", "w"))))
  expect_snapshot(error = TRUE, euc_dist(list_column, m))
  expect_snapshot(error = TRUE, euc_dist_min(data.frame(a = 1:3, f = factor(1:3)), m))
  expect_snapshot(error = TRUE, mah_dist(m, data.frame(a = 1:3, at = as.POSIXct(when)), diag(2)))
  expect_snapshot(error = TRUE, mah_dist_min(m, m, data.frame(a = c(1, 0), b = c("0", "1"))))
})

test_that("min_gower names a list column and a data frame that is not one", {
  gower_frame <- data.frame(a = 1:3, l = c(1, 2, 3))
  expect_snapshot(error = TRUE, min_gower(list_column, gower_frame))
  expect_snapshot(error = TRUE, min_gower(gower_frame, list_column))
  expect_snapshot(error = TRUE, min_gower(no_row_names, data.frame(a = 1)))
  expect_snapshot(error = TRUE, min_gower(data.frame(a = 1), not_a_list))
  expect_snapshot(error = TRUE, min_gower(data.frame(a = 1, b = 2), short_column))
})

test_that("each refusal is a classed error naming the argument and the call", {
  cases <- list(
    date_x = list(quote(euc_dist(data.frame(when), m[, 1, drop = FALSE])), "'x'", "columns"),
    character_y = list(quote(euc_dist_min(m, data.frame(a = 1, b = "2"))), "'y'", "columns"),
    list_cov = list(
      quote(mah_dist(m, m, data.frame(a = 1:2, b = I(list(1, 2))))), "'cov'", "columns"
    ),
    fake_x = list(quote(euc_dist(no_row_names, m)), "'x'", "data_frame"),
    fake_data1 = list(quote(min_gower(no_row_names, data.frame(a = 1))), "'data1'", "data_frame"),
    fake_data2 = list(quote(min_gower(data.frame(a = 1), not_a_list)), "'data2'", "data_frame"),
    short_data2 = list(
      quote(min_gower(data.frame(a = 1, b = 1), short_column)), "'data2'", "data_frame"
    ),
    list_data2 = list(quote(min_gower(data.frame(a = 1, l = 1), list_column)), "'data2'", "columns")
  )
  for (label in names(cases)) {
    cond <- tryCatch(eval(cases[[label]][[1]]), error = identity)
    expect_identical(
      class(cond),
      c(paste0("nivalto_error_", cases[[label]][[3]]), "nivalto_error", "error", "condition"),
      label = label
    )
    expect_true(grepl(cases[[label]][[2]], conditionMessage(cond), fixed = TRUE), label = label)
    expect_identical(conditionCall(cond)[[1]], cases[[label]][[1]][[1]], label = label)
  }
})

test_that("columns that are only compared, not extra ones, are checked", {
  # data2's columns beyond data1's are ignored, whatever they hold
  expect_identical(min_gower(data.frame(a = 1:2), cbind(data.frame(a = 1), l = I(list(1)))), 1)
  # a plain data frame without names is fine; messages number its columns
  unnamed <- data.frame(1:3, "a")
  names(unnamed) <- NULL
  expect_error(euc_dist(unnamed, m), "Column 2 of 'x'", fixed = TRUE)
})

test_that("dcr() and the distance functions share one class for bad input", {
  frame <- data.frame(a = c(1, 2))
  cases <- list(
    dcr_not_a_frame = function() dcr(1:3, frame),
    dcr_no_rows = function() dcr(frame, frame[0, , drop = FALSE]),
    dcr_character_cov = function() dcr(frame, frame, metric = "mahalanobis", cov = "1"),
    euc_dist_list_column = function() euc_dist(data.frame(a = I(list(1, 2))), frame)
  )
  for (name in names(cases)) {
    expect_error(cases[[name]](), class = "nivalto_error", info = name)
  }
})
