# The screenshot of the HTML report in the README: the review of a leaky
# release of airquality (dcr() and both attacks), written by write_report()
# and shot by headless Chromium at 1,000 pixels, with the browser test's own
# tooling (tests/testthat/helper-browser.R). Run from the package root with
# nivalto installed on R_LIBS (`make report-screenshot`); the argument is
# the PNG to write.
library(nivalto)
source("tests/testthat/helper-browser.R")
png <- commandArgs(trailingOnly = TRUE)[[1L]]
missing <- chromium_missing()
if (!is.null(missing)) stop(missing, call. = FALSE)

aq <- airquality
aq$Month <- factor(month.abb[aq$Month])
set.seed(1)
rows <- sample(nrow(aq))
original <- aq[rows[1:100], ]
holdout <- aq[rows[101:153], ]
# a leaky release: original rows, half of them with a little noise
leaky <- original[sample(100, 80), ]
leaky$Temp[1:40] <- leaky$Temp[1:40] + sample(c(-1, 1), 40, replace = TRUE)

review <- suppressMessages(list(
  dcr(original, leaky, holdout = holdout),
  inference_risk(original, leaky, holdout, secret = "Ozone", n_attacks = 50),
  linkage_risk(original, leaky, holdout,
    columns_a = c("Wind", "Temp"), columns_b = c("Month", "Day"), n_attacks = 50
  )
))
report <- tempfile(fileext = ".html")
write_report(review, report, n = 5, title = "Privacy review of a release of airquality")
screenshot_report(report, png, width = 1000L, height = 1500L)
cat("wrote", png, "\n")
