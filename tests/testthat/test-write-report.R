# write_report() and knit_print(): what a reviewer files, checked on the
# Markdown text; HTML only where pandoc is installed.

# Released rows at distances 0 (a copy), 5 and none; holdout rows at 1, 2, 4.
report_fixture <- function(...) {
  original <- data.frame(a = c(0, 3, 10), b = c(0, 4, 0))
  released <- data.frame(a = c(0, 6, NA), b = c(0, 8, 1))
  # the coverage warning of its row without a distance is not what these tests check
  suppressMessages(suppressWarnings(
    dcr(original, released, ..., metric = "euclidean", standardise = FALSE),
    classes = "nivalto_warning_coverage"
  ))
}

with_holdout <- function() report_fixture(holdout = data.frame(a = c(1, 2, 4), b = 0))

written <- function(x, ...) {
  file <- tempfile(fileext = ".md")
  on.exit(unlink(file))
  write_report(x, file, ...)
  readLines(file, encoding = "UTF-8")
}

temporary_folder <- function() {
  dir <- tempfile("report-")
  dir.create(dir)
  dir
}

# The lines under a heading, up to the next heading of that level.
section <- function(lines, heading) {
  start <- match(heading, lines)
  level <- sub(" .*", " ", heading)
  ends <- which(startsWith(lines, level))
  end <- min(c(ends[ends > start], length(lines) + 1L))
  lines[seq(start + 1L, end - 1L)]
}

test_that("the Markdown report holds every part of the review, in order", {
  res <- with_holdout()
  lines <- written(res, n = 2)
  headings <- grep("^#", lines, value = TRUE)
  expect_identical(headings, c(
    "# Distance to closest record: review of a release", "## Verdict", "## Coverage",
    "## Headline figures", "## Distances", "## Plot", "## Closest records"
  ))
  expect_identical(
    section(lines, "## Verdict")[[2L]],
    nivalto:::review_verdict(summary(res))
  )
  expect_true(all(c(
    "| released | 3 | 2 | 66.7% |", "| holdout | 3 | 3 | 100.0% |"
  ) %in% section(lines, "## Coverage")))
  # the plot lives in the file, as a PNG (its signature in base64)
  expect_match(
    section(lines, "## Plot")[[2L]],
    "^!\\[Distance to closest record\\]\\(data:image/png;base64,iVBORw0KGgo[A-Za-z0-9+/=]+\\)$"
  )
  closest <- section(lines, "## Closest records")
  # the introduction, the header, the alignment row and the two records
  expect_length(grep("^\\|", closest), 4L)
  expect_match(closest[[6L]], "^\\| 1 \\| 1 \\| 1 \\| 0 \\|")
})

test_that("a review without a holdout, or without any distance, is still written", {
  cases <- list(
    `no holdout` = list(
      report = report_fixture(),
      header = "Metric euclidean: 3 released rows against 3 original rows.",
      coverage = "| released | 3 | 2 | 66.7% |", plot = "^!\\[",
      closest = "^The 2 released rows nearest"
    ),
    `no distance` = list(
      report = suppressMessages(dcr(
        data.frame(a = 1:2, b = 1:2), data.frame(a = c(NA, 1), b = c(1, NA)),
        data.frame(a = c(NA, 2), b = c(2, NA)),
        metric = "euclidean"
      )),
      header = "Metric euclidean: 2 released rows against 2 original rows, 2 holdout rows.",
      coverage = "| released | 2 | 0 | 0.0% |",
      plot = "^No plot: There is no distance to plot: no row has one.$",
      closest = "^No released row has a distance.$"
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    lines <- written(case$report)
    expect_identical(lines[[5L]], case$header, label = name)
    expect_true(case$coverage %in% section(lines, "## Coverage"), label = name)
    expect_match(section(lines, "## Plot")[[2L]], case$plot, label = name)
    expect_match(section(lines, "## Closest records")[[2L]], case$closest, label = name)
  }
})

test_that("the file is replaced whole, and nothing is left beside it", {
  dir <- temporary_folder()
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "review.md")
  writeLines("an earlier review", file)
  expect_identical(write_report(with_holdout(), file), file)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "review.md")
  expect_identical(readLines(file, n = 1L), "# Distance to closest record: review of a release")
})

test_that("write_report fails clearly on bad arguments and leaves the file alone", {
  res <- with_holdout()
  dir <- temporary_folder()
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "review.md")
  writeLines("an earlier review", file)
  cases <- list(
    `not a report` = list(args = list(mtcars, file), msg = "'x' must be the result of dcr()."),
    `two files` = list(args = list(res, c(file, file)), msg = "'file' must be one file name."),
    `no folder` = list(
      args = list(res, file.path(dir, "none", "review.md")),
      msg = "The folder of 'file' does not exist"
    ),
    `unknown extension` = list(
      args = list(res, file.path(dir, "review.txt")),
      msg = "'file' must end in .md or .html, or 'format' be given."
    ),
    `unknown format` = list(
      args = list(res, file, format = "pdf"), msg = "'format' must be \"markdown\" or \"html\"."
    ),
    `no rows` = list(args = list(res, file, n = 0), msg = "'n' must be one positive number.")
  )
  for (name in names(cases)) {
    err <- expect_error(do.call("write_report", cases[[name]]$args), cases[[name]]$msg,
      fixed = TRUE, class = "nivalto_error", label = name
    )
    expect_identical(err$call[[1L]], quote(write_report), label = name)
  }
  expect_identical(readLines(file), "an earlier review")
})

test_that("base64 follows the standard alphabet and padding", {
  cases <- list(
    list(bytes = raw(0), expected = ""),
    list(bytes = charToRaw("M"), expected = "TQ=="),
    list(bytes = charToRaw("Ma"), expected = "TWE="),
    list(bytes = charToRaw("Man"), expected = "TWFu"),
    list(bytes = as.raw(c(0xfb, 0xff, 0xbf)), expected = "+/+/")
  )
  for (case in cases) {
    expect_identical(nivalto:::base64_encode(case$bytes), case$expected,
      label = case$expected
    )
  }
})

test_that("table cells stay text: markup is escaped, numbers are right-aligned", {
  table <- data.frame(id = c("a|b", "x_1*"), share = c("12.5%", "NA"), d = c("1e-05", "-2"))
  expect_identical(nivalto:::md_table(table), c(
    "| id | share | d |",
    "| :-- | --: | --: |",
    "| a\\|b | 12.5% | 1e-05 |",
    "| x\\_1\\* | NA | -2 |"
  ))
})

test_that("the tables use the summary's coverage and p-values when it has them", {
  s <- summary(with_holdout())
  s$coverage <- data.frame(
    rows = c(3L, 3L), with_distance = c(1L, 3L), share = c(1 / 3, 1),
    row.names = c("released", "holdout")
  )
  expect_identical(nivalto:::report_coverage_table(s)$`with a distance`, c("1", "3"))
  h <- s$headline
  h$p_value <- seq(0.01, by = 0.2, length.out = nrow(h))
  shown <- nivalto:::headline_table(h)
  expect_identical(names(shown), c("figure", "estimate", "95% CI", "baseline", "p-value", "nearer"))
  expect_identical(shown$`p-value`[[1L]], "0.01")
})

test_that("in R Markdown a report prints as the file's tables, with bold titles", {
  res <- with_holdout()
  shown <- knitr::knit_print(res)
  expect_s3_class(shown, "knit_asis")
  expect_identical(knitr::knit_print(summary(res)), shown)
  file <- written(res)
  body <- file[seq(match("## Verdict", file) - 4L, match("## Plot", file) - 1L)]
  expect_identical(
    as.character(shown),
    paste(c("", sub("^## (.*)$", "**\\1**", body)), collapse = "\n")
  )
})

test_that("HTML is one file: tables and the plot, nothing fetched", {
  skip_if_not(nivalto:::html_available(), "rmarkdown and pandoc are needed for HTML")
  dir <- temporary_folder()
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "review.html")
  write_report(with_holdout(), file)
  # the Markdown it was made from is gone
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "review.html")
  html <- paste(readLines(file), collapse = "\n")
  expect_match(html, "<table", fixed = TRUE)
  expect_match(html, "src=\"data:image/png;base64,", fixed = TRUE)
  expect_no_match(html, "<(link|script)[^>]+(href|src)=\"(https?:)?//")
})
