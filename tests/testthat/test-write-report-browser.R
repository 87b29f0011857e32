# The HTML report as a browser shows it: headless Chromium loads it at 1,000
# pixels, within a page of the test's own that measures it (see
# helper-browser.R). Skipped, with the reason, where no browser can run.

test_that("in a browser the report loads, fits 1,000 pixels and runs nothing", {
  missing <- chromium_missing()
  if (!is.null(missing)) skip(missing)
  skip_if(nzchar(Sys.getenv("NIVALTO_VALGRIND")), "the browser is not run under valgrind")
  dir <- withr::local_tempdir("browser-")
  report <- file.path(dir, "review.html")
  review <- marked_up_review()
  attack <- suppressMessages(inference_risk(
    data.frame(a = rep(1:10, 3), s = rep(c("p", "q"), 15)),
    data.frame(a = rep(1:10, 3), s = rep(c("p", "q"), 15)),
    data.frame(a = rep(11:20, 3), s = rep(c("p", "q"), 15)),
    secret = "s", n_attacks = 20
  ))
  write_report(list(review, attack), report,
    n = length(planted_ids), values = TRUE,
    title = "<script>top.PWNED=1</script> ~~review~~"
  )
  literals <- shown_literally(c(planted_ids, planted_columns, planted_levels))
  got <- measure_report(report, c("<script>top.PWNED=1</script> ~~review~~", literals))
  expect_identical(
    utils::URLdecode(got[["title"]]), "<script>top.PWNED=1</script> ~~review~~"
  )
  width <- as.numeric(got[["client_width"]])
  expect_lte(width, 1000)
  expect_lte(as.numeric(got[["scroll_width"]]), width)
  expect_gt(as.numeric(got[["tables"]]), 10)
  expect_lte(as.numeric(got[["table_right"]]), width)
  expect_identical(got[["table_overflow"]], "0")
  # the style sheet applied (its hash is in the policy): cells wrap
  expect_identical(got[["wrap"]], "anywhere")
  expect_identical(
    got[c("scripts", "markup", "handlers", "ran", "override")],
    c(scripts = "0", markup = "0", handlers = "0", ran = "no", override = "no")
  )
  seen <- got[startsWith(names(got), "literal")]
  expect_identical(
    unname(seen), rep("yes", length(literals) + 1L),
    info = paste(c("title", literals)[seen != "yes"], collapse = " ")
  )
})
