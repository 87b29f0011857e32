# plot() of a dcr() report: what is drawn (checked on the pieces computed
# for the drawing, not on pixels) and how it fails.

# Released rows at distances 0 (a copy), 5 and missing; one holdout row at 1.
plot_fixture <- function(...) {
  original <- data.frame(a = c(0, 3, 10), b = c(0, 4, 0))
  released <- data.frame(a = c(0, 6, NA), b = c(0, 8, 1))
  # the note on the row without a distance is not what these tests check
  suppressMessages(dcr(original, released, "euclidean", standardise = FALSE, ...))
}

with_null_device <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  code
}

test_that("plot returns the report invisibly for every type, with and without holdout", {
  reports <- list(
    holdout = plot_fixture(holdout = data.frame(a = 1, b = 0)),
    alone = plot_fixture()
  )
  for (name in names(reports)) {
    for (type in c("ecdf", "hist")) {
      shown <- with_null_device(withVisible(plot(reports[[name]], type = type)))
      label <- paste(name, type)
      expect_false(shown$visible, label = label)
      expect_identical(shown$value, reports[[name]], label = label)
    }
  }
})

test_that("the drawn pieces: sorted distances, exact and missing counts, the quantile", {
  res <- plot_fixture(holdout = data.frame(a = c(1, 2, 4), b = 0))
  drawn <- nivalto:::dcr_plot_data(res)
  expect_identical(names(drawn$sets), c("released", "holdout"))
  expect_identical(drawn$sets$released$distance, c(0, 5))
  expect_identical(
    drawn$sets$released[c("rows", "missing", "exact")],
    list(rows = 3L, missing = 1L, exact = 1L)
  )
  # the exact bar is over all rows, as the report counts it, not over the two
  # with a distance
  expect_identical(drawn$sets$released$exact_share, 1 / 3)
  expect_identical(drawn$sets$holdout$distance, c(1, 2, 4))
  # the holdout's 5% quantile, and the share of released rows at or below it
  expect_identical(drawn$threshold, stats::quantile(c(1, 2, 4), 0.05, names = FALSE))
  expect_identical(drawn$below, 0.5)
  expect_identical(drawn$xlim, c(0, 5))
  expect_identical(drawn$legend, c(
    "released: 3 rows, 1 exact, 1 missing",
    "holdout: 3 rows, 0 exact, 0 missing",
    "holdout 5% quantile 1.1: 50% of released at or below"
  ))
})

test_that("figures the report carries win over the ones the plot would compute", {
  res <- plot_fixture(holdout = data.frame(a = c(1, 2, 4), b = 0))
  # a tolerance that counts the row at 5 as a copy, and another quantile
  res$exact <- c(TRUE, TRUE, NA)
  res$quantile <- 0.5
  res$threshold <- c(`50%` = 5)
  drawn <- nivalto:::dcr_plot_data(res)
  expect_identical(drawn$sets$released$exact, 2L)
  expect_identical(drawn$quantile, 0.5)
  expect_identical(drawn$threshold, 5)
  # the row at exactly the threshold counts as below it
  expect_identical(drawn$below, 1)
})

test_that("a release of copies keeps a unit axis and shows every row as exact", {
  original <- data.frame(a = c(1, 2, 4), g = c("u", "v", "u"))
  for (metric in c("gower", "euclidean")) {
    res <- suppressMessages(dcr(original, original[c(1, 1, 3), ], metric))
    drawn <- nivalto:::dcr_plot_data(res)
    expect_identical(drawn$xlim, c(0, 1), label = metric)
    expect_identical(drawn$sets$released$exact, 3L, label = metric)
    expect_null(drawn$sets$holdout, label = metric)
    expect_true(is.na(drawn$threshold), label = metric)
    for (type in c("ecdf", "hist")) {
      expect_identical(with_null_device(plot(res, type = type)), res,
        label = paste(metric, type)
      )
    }
  }
})

test_that("released rows without any distance still plot next to the holdout", {
  res <- suppressMessages(dcr(data.frame(a = c(0, 3), b = c(0, 4)),
    data.frame(a = c(NA, 2), b = c(1, NA)), "euclidean",
    holdout = data.frame(a = 1, b = 0)
  ))
  drawn <- nivalto:::dcr_plot_data(res)
  expect_identical(drawn$sets$released$missing, 2L)
  expect_true(is.na(drawn$below))
  for (type in c("ecdf", "hist")) {
    expect_identical(with_null_device(plot(res, type = type)), res, label = type)
  }
})

test_that("plot fails clearly when there is nothing to draw or an argument is wrong", {
  res <- plot_fixture()
  missing_only <- suppressMessages(
    dcr(data.frame(a = 1:2, b = 1:2), data.frame(a = c(NA, 1), b = c(1, NA)), "euclidean")
  )
  cases <- list(
    `every distance missing` = list(
      args = list(missing_only), msg = "There is no distance to plot: every one is missing."
    ),
    `unknown type` = list(
      args = list(res, type = "box"), msg = "'type' must be \"ecdf\" or \"hist\"."
    ),
    `legend not logical` = list(
      args = list(res, legend = "topleft"), msg = "'legend' must be TRUE or FALSE."
    )
  )
  for (name in names(cases)) {
    expect_error(with_null_device(do.call(plot, cases[[name]]$args)), cases[[name]]$msg,
      fixed = TRUE, label = name
    )
  }
})

test_that("the legend shrinks to the width of a narrow plot and takes a band above the data", {
  text <- c(
    "released: 100 rows, 20 exact, 0 missing",
    "holdout 5% quantile 0.0317: 91% of released at or below"
  )
  fit_on <- function(width) {
    grDevices::pdf(NULL, width = width, height = 4)
    on.exit(grDevices::dev.off())
    nivalto:::legend_fit(text)
  }
  wide <- fit_on(12)
  narrow <- fit_on(3)
  expect_identical(wide$cex, 0.9)
  expect_lt(narrow$cex, wide$cex)
  expect_gt(wide$share, 0)
  expect_lte(narrow$share, wide$share)
})
