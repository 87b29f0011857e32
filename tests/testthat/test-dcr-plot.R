# plot() of a dcr() report: what is drawn (checked on the pieces computed
# for the drawing, not on pixels) and how it fails.

# Released rows at distances 0 (a copy), 5 and none; one holdout row at 1.
plot_fixture <- function(...) {
  original <- data.frame(a = c(0, 3, 10), b = c(0, 4, 0))
  released <- data.frame(a = c(0, 6, NA), b = c(0, 8, 1))
  # the note on the row without a distance, and the coverage warning it
  # brings with a holdout, are not what these tests check
  suppressMessages(suppressWarnings(
    dcr(original, released, ..., metric = "euclidean", standardise = FALSE),
    classes = "nivalto_warning_coverage"
  ))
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

test_that("the drawn pieces: sorted distances, exact and no-distance counts, the quantile", {
  res <- plot_fixture(holdout = data.frame(a = c(1, 2, 4), b = 0))
  drawn <- nivalto:::dcr_plot_data(res)
  expect_identical(names(drawn$sets), c("released", "holdout"))
  expect_identical(drawn$sets$released$distance, c(0, 5))
  expect_identical(
    drawn$sets$released[c("rows", "no_distance", "exact")],
    list(rows = 3L, no_distance = 1L, exact = 1L)
  )
  # the exact bar is over all rows, as the report counts it, not over the two
  # with a distance
  expect_identical(drawn$sets$released$exact_share, 1 / 3)
  expect_identical(drawn$sets$holdout$distance, c(1, 2, 4))
  # the holdout's 5% quantile, and the share of released rows at or below it
  expect_identical(drawn$threshold, stats::quantile(c(1, 2, 4), 0.05, names = FALSE))
  expect_identical(drawn$below, 0.5)
  expect_identical(drawn$xlim, c(0, 5))
  expect_false(drawn$log)
  expect_identical(drawn$legend, c(
    "released: 3 rows, 1 exact, 1 no distance",
    "holdout: 3 rows, 0 exact, 0 no distance",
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
    # a holdout of copies too (against the overlap warning), so that every
    # distance drawn is 0
    res <- suppressWarnings(suppressMessages(
      dcr(original, original[c(1, 1, 3), ], original[2:3, ], metric = metric)
    ))
    drawn <- nivalto:::dcr_plot_data(res)
    expect_identical(drawn$xlim, c(0, 1), label = metric)
    expect_identical(drawn$sets$released$exact, 3L, label = metric)
    expect_identical(drawn$sets$holdout$exact, 2L, label = metric)
    expect_identical(drawn$threshold, 0, label = metric)
    # a quantile at 0 is no reason for a log axis, which could not show it
    expect_false(drawn$log, label = metric)
    for (type in c("ecdf", "hist")) {
      expect_identical(with_null_device(plot(res, type = type)), res,
        label = paste(metric, type)
      )
    }
  }
})

test_that("released rows without any distance still plot next to the holdout", {
  expect_warning(
    res <- suppressMessages(dcr(
      data.frame(a = c(0, 3), b = c(0, 4)), data.frame(a = c(NA, 2), b = c(1, NA)),
      data.frame(a = 1, b = 0),
      metric = "euclidean"
    )),
    class = "nivalto_warning_coverage"
  )
  drawn <- nivalto:::dcr_plot_data(res)
  expect_identical(drawn$sets$released$no_distance, 2L)
  expect_true(is.na(drawn$below))
  for (type in c("ecdf", "hist")) {
    expect_identical(with_null_device(plot(res, type = type)), res, label = type)
  }
})

test_that("plot fails clearly when there is nothing to draw or an argument is wrong", {
  res <- plot_fixture()
  missing_only <- suppressMessages(dcr(
    data.frame(a = 1:2, b = 1:2), data.frame(a = c(NA, 1), b = c(1, NA)),
    data.frame(a = c(NA, 2), b = c(2, NA)),
    metric = "euclidean"
  ))
  # copies only, against random records that are copies too: every distance is 0
  zeros <- suppressMessages(dcr(data.frame(a = c(1, 1)), data.frame(a = 1), metric = "euclidean"))
  cases <- list(
    `no row has a distance` = list(
      args = list(missing_only), msg = "There is no distance to plot: no row has one."
    ),
    `log axis without a positive distance` = list(
      args = list(zeros, log = TRUE),
      msg = "A log axis needs a positive distance, and every distance is 0."
    ),
    `log not logical` = list(
      args = list(res, log = "x"), msg = "'log' must be TRUE, FALSE or NA."
    ),
    `unknown type` = list(
      args = list(res, type = "box"), msg = "'type' must be \"ecdf\" or \"hist\"."
    ),
    `legend not logical` = list(
      args = list(res, legend = "topleft"), msg = "'legend' must be TRUE or FALSE."
    )
  )
  for (name in names(cases)) {
    err <- expect_error(with_null_device(do.call("plot", cases[[name]]$args)),
      cases[[name]]$msg,
      fixed = TRUE, class = "nivalto_error", label = name
    )
    # the user's call, not an internal helper's
    expect_identical(err$call[[1L]], quote(plot), label = name)
  }
})

test_that("the legend shrinks to the width of a narrow plot and takes a band above the data", {
  text <- c(
    "released: 100 rows, 20 exact, 0 no distance",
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

test_that("the distance axis is logarithmic when asked, or when the quantile hugs its start", {
  # holdout rows at 0.001 to 0.003 and one far row at 10: the 5% quantile
  # sits in the first 1% of a linear axis
  near <- data.frame(a = c(0.001, 0.002, 0.003, 20), b = 0)
  spread <- data.frame(a = c(1, 2, 4), b = 0)
  cases <- list(
    `near quantile, chosen` = list(holdout = near, log = NA, expected = TRUE),
    `near quantile, linear asked` = list(holdout = near, log = FALSE, expected = FALSE),
    `spread quantile, chosen` = list(holdout = spread, log = NA, expected = FALSE),
    `spread quantile, log asked` = list(holdout = spread, log = TRUE, expected = TRUE),
    `no holdout, chosen` = list(holdout = NULL, log = NA, expected = FALSE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    res <- plot_fixture(holdout = case$holdout)
    drawn <- nivalto:::dcr_plot_data(res, case$log)
    expect_identical(drawn$log, case$expected, label = name)
    for (type in c("ecdf", "hist")) {
      expect_identical(with_null_device(plot(res, type = type, log = case$log)), res,
        label = paste(name, type)
      )
    }
  }
  drawn <- nivalto:::dcr_plot_data(plot_fixture(holdout = near))
  # from the power of ten below the smallest positive distance to the largest
  expect_identical(drawn$xlim, c(1e-3, 10))
  expect_identical(drawn$axis, log10(c(1e-3, 10)))
  # a copy at 0 is drawn at the axis's start, so the curve starts at its share
  expect_identical(nivalto:::axis_position(drawn, c(0, 0.01)), c(-3, -2))
})

test_that("without a holdout the random records are the baseline curve", {
  res <- plot_fixture()
  drawn <- nivalto:::dcr_plot_data(res)
  expect_identical(names(drawn$sets), c("released", "random"))
  expect_identical(drawn$sets$random$distance, sort(unname(res$baseline_distance)))
  expect_identical(drawn$sets$random$rows, length(res$baseline_distance))
  expect_match(drawn$legend[[2L]], "^random records: ")
  # with a holdout, the holdout is the baseline and the random records stay out
  drawn <- nivalto:::dcr_plot_data(plot_fixture(holdout = data.frame(a = 1, b = 0)))
  expect_identical(names(drawn$sets), c("released", "holdout"))
})

test_that("each exact share is labelled at its own bar, even when the shares are alike", {
  original <- data.frame(a = c(0, 3, 10), b = c(0, 4, 0))
  cases <- list(
    # 1 of 3 and 1 of 3: the labels would collide if laid out side by side
    `alike shares` = list(
      released = data.frame(a = c(0, 6, 9), b = c(0, 8, 1)),
      holdout = data.frame(a = c(3, 1, 2), b = c(4, 0, 0))
    ),
    `a full bar` = list(
      released = original[c(1, 1, 2), ],
      holdout = data.frame(a = c(1, 2, 5), b = 0)
    )
  )
  for (name in names(cases)) {
    res <- suppressWarnings(dcr(
      original, cases[[name]]$released, cases[[name]]$holdout,
      metric = "euclidean",
      standardise = FALSE
    ))
    bars <- nivalto:::dcr_plot_data(res)$bars
    expect_identical(bars$set, c("released", "holdout"), label = name)
    # left of the axis, released first, apart from each other
    expect_true(all(bars$at < 0), label = name)
    expect_gt(diff(bars$at), max(bars$width), label = name)
    # a label just above its bar's top, or just inside a bar near the top
    expect_equal(bars$label_y, bars$share + ifelse(bars$inside, -0.02, 0.02), label = name)
  }
  expect_identical(bars$label, c("100%", "0%"))
  expect_identical(bars$inside, c(TRUE, FALSE))
})

test_that("exact-share labels never round a share to 0% or 100% that is neither", {
  shares <- c(0, 0.0004, 0.004, 0.25, 0.996, 1)
  expect_identical(
    nivalto:::share_label(shares),
    c("0%", "<0.1%", "0.4%", "25%", ">99%", "100%")
  )
})
