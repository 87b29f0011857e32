# min_gower() compares dates, date-times and durations as numbers in
# seconds, as dcr() does: it once compared the numbers they are stored as,
# so that 1 day and 24 hours differed, and a Date and a POSIXct of the same
# day too. Numbers under other classes are compared only with their like.

# A data frame of the columns given, whatever their class.
columns <- function(...) {
  cols <- list(...)
  structure(cols, class = "data.frame", row.names = .set_row_names(length(cols[[1L]])))
}

test_that("dates, times and durations are compared as seconds", {
  day <- as.Date("2024-03-01")
  midnight <- as.POSIXct("2024-03-01", tz = "UTC")
  cases <- list(
    # the same lengths of time in other units
    days_hours = list(
      as.difftime(1:3, units = "days"), as.difftime(c(24, 48), units = "hours"), c(1, 1)
    ),
    mins_secs = list(
      as.difftime(c(1, 5), units = "mins"), as.difftime(c(60, 180), units = "secs"), c(1, 0.5)
    ),
    # a Date is its midnight UTC
    date_midnight = list(day + 0:2, midnight, 1),
    date_datetime = list(day + 0:2, midnight + 86400 * c(1, 0.5), c(1, 0.75)),
    datetime_date = list(midnight + 3600 * c(0, 12, 36), day + 1, 1 - 43200 / 129600),
    # an instant whatever its time zone
    zones = list(midnight + 3600 * 0:4, as.POSIXct("2024-03-01 03:00", tz = "Etc/GMT-2"), 1),
    dates = list(day + c(0, 10, 40), day + c(10, 25), c(1, 0.625))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(min_gower(columns(t = case[[1]]), columns(t = case[[2]])), case[[3]],
      label = name
    )
  }
  # a POSIXlt column too, though it is a list of fields
  data1 <- data.frame(n = 1:3)
  data1$t <- as.POSIXlt(midnight + 3600 * 0:2)
  expect_identical(min_gower(data1, columns(n = 2L, t = midnight + 3600)), 1)
})

test_that("a pair that would compare numbers of different units is refused", {
  day <- as.Date("2024-03-01")
  cases <- list(
    date_number = list(day, 19783, "dates and times are compared with dates and times"),
    date_text = list(day, "2024-03-01", "convert it with as.Date() or as.POSIXct()"),
    date_duration = list(day, as.difftime(1, units = "days"), "with dates and times"),
    duration_number = list(as.difftime(2, units = "hours"), 2, "convert it with as.difftime()"),
    number_date = list(5, day, "numbers are compared with plain numbers"),
    number_duration = list(5L, as.difftime(5, units = "mins"), "in the unit of the column"),
    number_classed = list(5, structure(5, class = "measured"), "convert it with as.numeric()"),
    classed_number = list(structure(5, class = "measured"), 5, "the same class and attributes"),
    classed_other = list(
      structure(5, class = "measured", unit = "m"),
      structure(5, class = "measured", unit = "km"), "a measured with other attributes"
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(min_gower(columns(a = case[[1]]), columns(a = case[[2]])), case[[3]],
      fixed = TRUE, class = "nivalto_error_columns", info = name
    )
  }
  expect_snapshot(error = TRUE, {
    min_gower(columns(day = day), columns(day = "2024-03-01"))
    min_gower(columns(n = 1:3), columns(n = as.difftime(1, units = "days")))
    min_gower(columns(u = structure(1, class = "measured")), columns(u = 1))
  })
  # opposite a data set that is not a data frame no pair can be checked
  expect_error(min_gower(columns(d = day), matrix(1)), "give 'data2' as a data frame",
    fixed = TRUE, class = "nivalto_error_columns"
  )
})

test_that("numbers under one class, and columns marked with I(), are compared as numbers", {
  plain <- min_gower(columns(a = c(1, 4, 9)), columns(a = c(3, 8)))
  labelled <- function(v) structure(v, class = "haven_labelled", labels = c(low = 1))
  expect_identical(
    min_gower(columns(a = labelled(c(1, 4, 9))), columns(a = labelled(c(3, 8)))), plain
  )
  expect_identical(min_gower(columns(a = I(c(1, 4, 9))), columns(a = c(3, 8))), plain)
  # text and factors opposite any column are compared as labels, as before
  day <- columns(d = as.Date("2024-03-01"))
  expect_identical(min_gower(columns(d = c("2024-03-01", "x")), day), 1)
  times <- data.frame(n = 1:2)
  times$d <- as.POSIXlt(c("2024-03-01 10:00", "2024-03-02 10:00"), tz = "UTC")
  expect_identical(min_gower(columns(d = "2024-03-02 10:00:00"), times[2]), c(0, 1))
})

test_that("plain columns reach the routine as they are", {
  data1 <- data.frame(
    x = c(1, 3, NA), n = c(2L, 7L, 4L), l = c(TRUE, FALSE, NA), f = c("a", "b", "a")
  )
  data2 <- data.frame(x = c(2, 0), n = c(7L, 1L), l = c(NA, TRUE), f = factor(c("b", "z")))
  expect_identical(gower_input(data1, data2, NULL), list(data1, data2))
  expect_identical(min_gower(data1, data2), dot_call("_nivalto_min_gower_rcpp", data1, data2, 1L))
})
