# write_report() and knit_print(): what a reviewer files and signs, checked
# on the Markdown and HTML text; the browser's view is in
# test-write-report-browser.R, the file names in test-write-report-shell.R.

# Released rows at distances 0 (a copy), 5 and none; holdout rows at 1, 2, 4.
report_fixture <- function(...) {
  original <- data.frame(a = c(0, 3, 10), b = c(0, 4, 0))
  released <- data.frame(a = c(0, 6, NA), b = c(0, 8, 1))
  # the coverage warning of its row without a distance is not what these tests check
  suppressMessages(suppressWarnings(
    dcr(original, released, ..., metric = "euclidean", standardise = FALSE, keep_data = TRUE),
    classes = "nivalto_warning_coverage"
  ))
}

with_holdout <- function() report_fixture(holdout = data.frame(a = c(1, 2, 4), b = 0))

# An attack on a release that copies the original, whose values (10.25 and
# up) appear nowhere but in the data.
attack_fixture <- function(kind = c("inference", "linkage")) {
  make <- function(rows) {
    data.frame(a = 10.25 + rows, b = rows %% 4, s = c("p", "q", "r")[rows %% 3 + 1L])
  }
  original <- make(1:24)
  holdout <- make(25:48)
  suppressMessages(switch(match.arg(kind),
    inference = inference_risk(original, original, holdout, secret = "s", n_attacks = 12),
    linkage = linkage_risk(original, original, holdout,
      columns_a = "a", columns_b = c("b", "s"), n_attacks = 12
    )
  ))
}

written <- function(x, ..., format = "md") {
  file <- tempfile(fileext = paste0(".", format))
  on.exit(unlink(file))
  write_report(x, file, ...)
  readLines(file, encoding = "UTF-8")
}

temporary_folder <- function() {
  dir <- tempfile("report-")
  dir.create(dir)
  dir
}

# The lines under a heading, up to the next heading of that level or above.
section <- function(lines, heading) {
  start <- match(heading, lines)
  if (is.na(start)) stop("no heading ", heading)
  level <- nchar(sub(" .*", "", heading))
  ends <- grep(sprintf("^#{1,%d} ", level), lines)
  end <- min(c(ends[ends > start], length(lines) + 1L))
  lines[seq(start + 1L, end - 1L)]
}

dcr_headings <- c(
  "### Coverage", "### Headline figures", "### Reading the figures", "### Distances",
  "### Plot", "### Closest records", "### Columns the close matches copy",
  "### Parameters", "### Data", "### Warnings and messages"
)
attack_headings <- c(
  "### Figures", "### Plot", "### Parameters", "### Data", "### Warnings and messages"
)

test_that("the report holds every part of the review, in order, and a blank decision", {
  res <- with_holdout()
  cases <- list(
    # the fixture's row without a distance makes the review incomplete
    `dcr alone` = list(x = res, headings = c(
      "# Privacy review of a released data set", "## Validity", "## Verdict",
      "## Distance to closest record", dcr_headings, "## Decision"
    )),
    `dcr and two attacks` = list(
      x = list(res, attack_fixture("inference"), attack_fixture("linkage")),
      headings = c(
        "# Privacy review of a released data set", "## Validity", "## Verdict",
        "## Distance to closest record", dcr_headings,
        "## Inference attack on \\'s\\'", attack_headings,
        "## Linkage attack, 1 closest row on each side", attack_headings, "## Decision"
      )
    ),
    `an attack alone` = list(x = attack_fixture("linkage"), headings = c(
      "# Privacy review of a released data set", "## Verdict",
      "## Linkage attack, 1 closest row on each side", attack_headings, "## Decision"
    ))
  )
  for (name in names(cases)) {
    lines <- written(cases[[name]]$x, n = 2)
    expect_identical(grep("^#", lines, value = TRUE), cases[[name]]$headings, label = name)
    expect_identical(section(lines, "## Decision")[-(1:3)], c(
      "| field | entry |", "| :-- | :-- |", "| Reviewer |  |", "| Date |  |",
      "| Decision |  |", "| Reasons |  |", ""
    ), label = name)
  }
})

test_that("the verdict names the dcr() verdict and each attack's reading", {
  res <- with_holdout()
  attack <- attack_fixture("inference")
  verdict <- section(written(list(res, attack)), "## Verdict")
  expect_true(
    paste0("**", nivalto:::md_escape(nivalto:::review_verdict(summary(res))), "**") %in% verdict
  )
  reading <- nivalto:::attack_sentence(summary(attack))
  expect_true(
    paste0("**Inference attack on \\'s\\'**: ", nivalto:::md_escape(reading)) %in% verdict
  )
})

test_that("an attack's figures come with their intervals, several rows told apart", {
  attack <- attack_fixture("inference")
  one <- summary(attack)
  table <- nivalto:::attack_figures_table(one)
  expect_identical(names(table), c("figure", "estimate", "95% CI", "attacks"))
  expect_identical(table$figure, c("risk", "main attack", "control attack", "naive attack"))
  expect_identical(table$estimate[[2L]], sprintf("%.1f%%", 100 * one$main_rate))
  expect_identical(table$`95% CI`[[1L]], sprintf("%.3f to %.3f", one$lower, one$upper))
  # two secrets in one result: each row's figures labelled by the secret
  two <- rbind(one, one)
  two$secret <- c("s", "t")
  labelled <- nivalto:::attack_figures_table(two)
  expect_identical(labelled$attack, rep(c("secret s", "secret t"), each = 4L))
  expect_identical(labelled[5:8, -1L], table, ignore_attr = TRUE)
})

test_that("the figures, the plot and the closest records of dcr() are in the report", {
  lines <- written(with_holdout(), n = 2)
  expect_true(all(c(
    "| released | 3 | 2 | 66.7% |", "| holdout | 3 | 3 | 100.0% |"
  ) %in% section(lines, "### Coverage")))
  # the plot lives in the file, as a PNG (its signature in base64)
  expect_match(
    section(lines, "### Plot")[[2L]],
    "^!\\[[^]]+\\]\\(data:image/png;base64,iVBORw0KGgo[A-Za-z0-9+/=]+\\)$"
  )
  closest <- section(lines, "### Closest records")
  table <- grep("^\\|", closest, value = TRUE)
  # the header, the alignment row and the two records: row 1 is a copy of original row 1
  expect_length(table, 4L)
  expect_match(table[[3L]], "^\\| 1 \\| 1 \\| 1 \\| 1 \\| 0 \\|")
  readings <- section(lines, "### Reading the figures")
  expect_true(any(startsWith(readings, "**exact matches**: the share of released rows")))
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
    expect_identical(section(lines, "## Verdict")[[2L]], case$header, label = name)
    expect_true(case$coverage %in% section(lines, "### Coverage"), label = name)
    expect_match(section(lines, "### Plot")[[2L]], case$plot, label = name)
    expect_match(section(lines, "### Closest records")[[2L]], case$closest, label = name)
  }
})

test_that("an invalid or incomplete review says so above the verdict", {
  res <- with_holdout()
  cases <- list(
    invalid = list(
      validity = list(status = "invalid", reasons = c("Column 'id' identifies the rows.", "x")),
      alert = c(
        "> **Distance to closest record: the review is invalid.**", ">",
        "> - Column \\'id\\' identifies the rows.", "> - x"
      )
    ),
    incomplete = list(
      validity = list(status = "incomplete", reasons = character()),
      alert = c(
        "> **Distance to closest record: the review is incomplete.**", ">",
        "> - No reason was given."
      )
    ),
    valid = list(validity = list(status = "valid", reasons = character()), alert = NULL),
    absent = list(validity = NULL, alert = NULL)
  )
  for (name in names(cases)) {
    res$validity <- cases[[name]]$validity
    lines <- written(res)
    headings <- grep("^## ", lines, value = TRUE)
    if (is.null(cases[[name]]$alert)) {
      expect_false("## Validity" %in% headings, label = name)
      next
    }
    expect_identical(headings[1:2], c("## Validity", "## Verdict"), label = name)
    expect_identical(section(lines, "## Validity")[-1L], c(cases[[name]]$alert, ""), label = name)
    knitted <- strsplit(as.character(knitr::knit_print(res)), "\n", fixed = TRUE)[[1L]]
    expect_identical(knitted[2:3], c("**Validity**", ""), label = name)
  }
})

test_that("parameters, data and conditions of every part are reported", {
  # `id` holds a different text in every row (a warning), `z` is left out (a message)
  make <- function(rows, ids) {
    data.frame(a = rows %% 7, b = rows %% 3, id = ids, z = rows)
  }
  original <- make(1:12, paste0("o", 1:12))
  released <- make(5:16, paste0("r", 1:12))
  holdout <- make(21:32, paste0("h", 1:12))
  # what dcr() will record of its run: every message and warning, and its data
  res <- suppressMessages(suppressWarnings(
    nivalto:::record_conditions(
      dcr(original, released, holdout = holdout, exclude = "z", seed = 7)
    ),
    classes = "nivalto_warning_identifier"
  ))
  res$inputs <- nivalto:::input_table(
    list(original = original, released = released, holdout = holdout),
    c(original = "original", released = "released", holdout = "holdout")
  )
  attack <- attack_fixture("linkage")
  lines <- written(list(res, attack))
  dcr_part <- section(lines, "## Distance to closest record")
  parameters <- section(dcr_part, "### Parameters")
  expect_true(all(c(
    "| metric | gower |", "| na | ignore |", "| min\\_columns | 0.5 |", "| quantile | 0.05 |",
    "| level | 0.05 |", "| permutations | 999 |", "| seed | 7 |", "| expected | sizes |"
  ) %in% parameters))
  expect_true(any(startsWith(parameters, "| tolerance | ")))
  data <- section(dcr_part, "### Data")
  expect_true(all(c(
    sprintf("| original | original | 12 | 4 | %s |", digest::digest(original, algo = "sha256")),
    sprintf("| holdout | holdout | 12 | 4 | %s |", digest::digest(holdout, algo = "sha256")),
    "**Compared**: a, b, id", "| z | in \\'exclude\\' |"
  ) %in% data))
  conditions <- section(dcr_part, "### Warnings and messages")
  expect_identical(conditions[[2L]], "| type | class | message |")
  expect_true(any(startsWith(
    conditions, "| warning | nivalto\\_warning\\_identifier | Column \\'id\\' holds a different"
  )))
  expect_true(
    "| message | nivalto\\_message\\_columns | Columns not compared: z (in \\'exclude\\'). |" %in%
      conditions
  )
  attack_part <- section(lines, "## Linkage attack, 1 closest row on each side")
  # the attack's parameters, its single-valued fields, and no set of columns
  expect_identical(section(attack_part, "### Parameters")[-(1:3)], c(
    "| attack | linkage |", "| metric | gower |", "| k | 1 |", "| n\\_attacks | 12 |",
    "| confidence | 0.95 |", "| seed | 1 |", "| released rows | 24 |",
    "| keep\\_data | FALSE |", ""
  ))
  expect_true(all(c("**Columns A**: a", "**Columns B**: b, s") %in%
    section(attack_part, "### Data")))
  expect_identical(
    section(attack_part, "### Warnings and messages")[[2L]],
    "No warning or message was raised while it ran."
  )
})

test_that("the report holds no value of the data unless asked, and then says so", {
  original <- data.frame(a = c(101.5, 203.25, 305.125), b = c("p1", "q2", "r3"))
  released <- data.frame(a = c(101.5, 203.5, 999.75), b = c("p1", "q2", "s4"))
  res <- dcr(original, released, holdout = data.frame(a = c(150.5, 250.5), b = c("t5", "u6")))
  data_values <- c("101.5", "203.25", "305.125", "203.5", "999.75", "p1", "q2", "r3", "s4")
  for (format in c("md", "html")) {
    # the plots' bytes aside, which may spell anything
    text <- gsub(
      "base64,[A-Za-z0-9+/=]+", "", paste(written(res, format = format), collapse = "\n")
    )
    expect_false(any(vapply(data_values, grepl, logical(1), text, fixed = TRUE)), label = format)
  }
  # a review that keeps no data shows values of the data it is given
  lines <- written(res, values = TRUE, original = original, released = released)
  expect_identical(
    lines[grep("^> \\*\\*", lines)[[1L]]],
    "> **This report shows values of the data (values = TRUE).**"
  )
  expect_lt(grep("^> \\*\\*", lines)[[1L]], match("## Verdict", lines))
  values <- section(lines, "### Values of the closest records")
  expect_true(all(c(
    "| released | original | column | released value | original value | equal |",
    "| 1 | 1 | a | 101.5 | 101.5 | yes |", "| 1 | 1 | b | p1 | p1 | yes |",
    "| 2 | 2 | a | 203.5 | 203.25 | no |", "| 2 | 2 | b | q2 | q2 | yes |"
  ) %in% values))
})

test_that("values are shown in the data's units under standardised metrics", {
  original <- data.frame(a = c(10, 20, 30, 40), b = c(1, 5, 2, 8))
  released <- data.frame(a = c(20, 41), b = c(5, 8))
  for (metric in c("euclidean", "mahalanobis")) {
    res <- suppressMessages(dcr(original, released, metric, holdout = original + 1))
    shown <- nivalto:::closest_values(res, closest_records(res, 2), original, released)
    expect_identical(shown$`released value`, c("20", "5", "41", "8"), label = metric)
    expect_identical(shown$`original value`, c("20", "5", "40", "8"), label = metric)
    expect_identical(shown$equal, c("yes", "yes", "no", "yes"), label = metric)
  }
})

test_that("the file is replaced whole, and nothing is left beside it", {
  dir <- temporary_folder()
  on.exit(unlink(dir, recursive = TRUE))
  for (name in c("review.md", "review.html")) {
    file <- file.path(dir, name)
    writeLines("an earlier review", file)
    expect_identical(write_report(with_holdout(), file), file)
    expect_false(identical(readLines(file, n = 1L), "an earlier review"), label = name)
  }
  expect_identical(
    sort(list.files(dir, all.files = TRUE, no.. = TRUE)), c("review.html", "review.md")
  )
  expect_identical(
    readLines(file.path(dir, "review.md"), n = 1L), "# Privacy review of a released data set"
  )
})

test_that("write_report fails clearly on bad arguments and leaves the file alone", {
  res <- with_holdout()
  dir <- temporary_folder()
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "review.md")
  writeLines("an earlier review", file)
  # a folder where the report should go: the move fails, the folder stays
  taken <- file.path(dir, "taken.html")
  dir.create(taken)
  not_results <- paste(
    "'x' must be a result of dcr(), inference_risk(), linkage_risk() or",
    "singling_out_risk(), or a list of them."
  )
  cases <- list(
    `not a review` = list(args = list(mtcars, file), msg = not_results),
    `a list with other things` = list(args = list(list(res, mtcars), file), msg = not_results),
    `an empty list` = list(args = list(list(), file), msg = not_results),
    `two dcr results` = list(
      args = list(list(res, res), file), msg = "'x' holds more than one result of dcr()."
    ),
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
    `no rows` = list(args = list(res, file, n = 0), msg = "'n' must be one positive number."),
    `values not logical` = list(
      args = list(res, file, values = "yes"), msg = "'values' must be TRUE or FALSE."
    ),
    `values without dcr` = list(
      args = list(attack_fixture(), file, values = TRUE),
      msg = "'values = TRUE' shows the closest records of a dcr() result, which 'x' has not."
    ),
    `values without data` = list(
      args = list(replace(res, c("prepared", "data"), list(NULL)), file, values = TRUE),
      msg = "The review holds no data", class = "nivalto_error_no_data"
    ),
    `a folder in the way` = list(
      args = list(res, taken), msg = "Could not write", class = "nivalto_error_file"
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    err <- expect_error(do.call("write_report", case$args), case$msg,
      fixed = TRUE, class = if (is.null(case$class)) "nivalto_error_input" else case$class,
      label = name
    )
    expect_identical(err$call[[1L]], quote(write_report), label = name)
  }
  expect_identical(readLines(file), "an earlier review")
  expect_identical(list.files(taken, all.files = TRUE, no.. = TRUE), character())
  expect_identical(
    sort(list.files(dir, all.files = TRUE, no.. = TRUE)), c("review.md", "taken.html")
  )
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

test_that("text that either Markdown reader would take for markup is escaped", {
  # each written text, then as escaped
  cases <- matrix(ncol = 2L, byrow = TRUE, c(
    "~~A~~1", "\\~\\~A\\~\\~1",
    "^B^2", "\\^B\\^2",
    "@ref7", "\\@ref7",
    "a--b5", "a\\-\\-b5",
    "a-b", "a-b",
    "x...6", "x\\.\\.\\.6",
    "x.6", "x.6",
    "*x*", "\\*x\\*",
    "<b>", "\\<b\\>",
    "&amp;", "\\&amp;",
    "$x$", "\\$x\\$",
    ":smile:", "\\:smile:",
    "ratio: 1", "ratio: 1",
    "www.x.org", "www\\.x.org",
    "'a' \"b\"", "\\'a\\' \\\"b\\\"",
    "[l](u)", "\\[l\\](u)",
    "#1 {.x}", "\\#1 \\{.x\\}",
    "two\nlines  ", "two lines",
    "a\\b", "a\\\\b",
    "\u202eabc", "\\<U+202E\\>abc"
  ))
  expect_identical(nivalto:::md_escape(cases[, 1L]), cases[, 2L])
  paragraphs <- c("- item" = "\\- item", "1. item" = "1\\. item", "  + x" = "\\+ x")
  expect_identical(nivalto:::md_paragraph(names(paragraphs)), unname(paragraphs))
})

test_that("hidden characters and bytes that are not UTF-8 are written out", {
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  bytes <- "caf\xe9"
  Encoding(bytes) <- "bytes"
  cases <- list(
    list(text = "a\u202eb", shown = "a<U+202E>b"),
    list(text = "a\u200bb\u2066c", shown = "a<U+200B>b<U+2066>c"),
    list(text = "bell\a", shown = "bell<U+0007>"),
    list(text = "tab\tand\r\nbreak", shown = "tab and break"),
    list(text = latin1, shown = "caf\u00e9"),
    list(text = bytes, shown = "caf<e9>"),
    list(text = NA_character_, shown = "NA")
  )
  for (case in cases) {
    expect_identical(nivalto:::visible_text(case$text), case$shown, label = case$shown)
  }
})

test_that("ids, column names and levels read as written in pandoc's and GitHub's Markdown", {
  skip_if_not(nzchar(Sys.which("pandoc")), "pandoc is needed to read the Markdown")
  skip_if_not_installed("processx")
  file <- tempfile(fileext = ".md")
  on.exit(unlink(file))
  write_report(marked_up_review(), file, n = length(planted_ids), values = TRUE)
  literals <- shown_literally(c(planted_ids, planted_columns, planted_levels))
  for (reader in c("markdown", "gfm")) {
    html <- processx::run("pandoc", c("-f", reader, "-t", "html", "--wrap=none", file),
      env = c("current", LD_PRELOAD = "")
    )$stdout
    expect_no_match(html, "<(a|b|del|s|sub|sup|script|span|code|em)[ >]", label = reader)
    expect_no_match(html, "[\u2013\u2014\u2018\u2019\u201c\u201d\u2026\u202e]", label = reader)
    text <- gsub("<[^>]*>", "", html)
    entities <- c("&lt;" = "<", "&gt;" = ">", "&quot;" = "\"", "&#39;" = "'", "&amp;" = "&")
    for (entity in names(entities)) text <- gsub(entity, entities[[entity]], text, fixed = TRUE)
    found <- vapply(literals, grepl, logical(1), text, fixed = TRUE)
    expect_true(all(found), label = paste(reader, toString(literals[!found])))
  }
})

test_that("HTML is one escaped page: no converter, no script, a policy that forbids them", {
  dir <- temporary_folder()
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "review.html")
  write_report(marked_up_review(), file, n = length(planted_ids), values = TRUE)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "review.html")
  html <- readLines(file, encoding = "UTF-8")
  page <- paste(html, collapse = "\n")
  expect_match(page, "<table>", fixed = TRUE)
  expect_match(page, "src=\"data:image/png;base64,", fixed = TRUE)
  # text in the page is escaped, so that every < opens a tag of the package's
  expect_false(grepl("<(script|link|iframe|object|a|b)[ >]", page))
  expect_false(grepl("<[^>]*\\son[a-z]+=", page))
  expect_match(page, "&lt;script&gt;top.PWNED=1&lt;/script&gt;", fixed = TRUE)
  expect_match(page, "&amp;amp;", fixed = TRUE)
  expect_match(page, "&lt;U+202E&gt;abc", fixed = TRUE)
  # the policy names the style sheet by the hash of its text
  style <- sub("^<style>(.*)</style>$", "\\1", paste(
    html[seq(grep("^<style>", html), grep("</style>$", html))],
    collapse = "\n"
  ))
  hex <- digest::digest(style, algo = "sha256", serialize = FALSE)
  hash <- nivalto:::base64_encode(as.raw(strtoi(substring(hex, 1:32 * 2 - 1, 1:32 * 2), 16L)))
  policy <- regmatches(page, regexpr("Content-Security-Policy\" content=\"[^\"]+", page))
  expect_match(policy, paste0("style-src 'sha256-", hash, "'"), fixed = TRUE)
  expect_match(policy, "script-src 'none'", fixed = TRUE)
  expect_match(policy, "default-src 'none'", fixed = TRUE)
})

test_that("in R Markdown a report prints as the file's figures, with bold titles", {
  res <- with_holdout()
  shown <- knitr::knit_print(res)
  expect_s3_class(shown, "knit_asis")
  expect_identical(knitr::knit_print(summary(res)), shown)
  file <- written(res)
  parts <- c(
    "## Validity", "## Verdict", "### Coverage", "### Headline figures", "### Distances"
  )
  body <- unlist(lapply(parts, function(heading) {
    c(sub("^#+ (.*)$", "**\\1**", heading), section(file, heading))
  }))
  # less the paragraphs that explain a table, which the document around it does
  readings <- c(
    grep("^Only rows with a distance enter the figures", body),
    grep("^Quantiles of each row", body)
  )
  expect_length(readings, 2L)
  body <- body[-c(readings, readings + 1L)]
  expect_identical(as.character(shown), paste(c("", body), collapse = "\n"))
})
