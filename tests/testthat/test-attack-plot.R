# What a reviewer sees of attacks beyond the console: the plot of their
# figures and their Markdown in R Markdown.

pop <- attack_population(120, seed = 2)
original <- pop[1:60, ]
holdout <- pop[61:120, ]
copies <- original[sample(60), ]

test_that("plot() draws one attack, several, and attacks without a risk", {
  one <- inference_risk(original, copies, holdout, "s", n_attacks = 30)
  several <- suppressMessages(linkage_risk(original, copies, holdout, list("x", "z"), list(
    "y",
    "w"
  ),
  k = c(1, 2), n_attacks = 30
  ))
  no_risk <- suppressWarnings(inference_risk(original, transform(copies, s = NA_character_),
    holdout, "s",
    n_attacks = 30
  ))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit(unlink(path))
  for (x in list(one, several, c(one, several, no_risk), summary(several))) {
    s <- withVisible(plot(x))
    expect_false(s$visible)
    expect_s3_class(s$value, "summary.nivalto_attack")
  }
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
})

test_that("knit_print() gives a Markdown table and each attack's sentence", {
  res <- suppressWarnings(c(
    inference_risk(original, copies, holdout, "s", n_attacks = 30),
    inference_risk(original, transform(copies, s = NA_character_), holdout, "s", n_attacks = 30)
  ))
  md <- knit_print.nivalto_attacks(res)
  expect_s3_class(md, "knit_asis")
  lines <- strsplit(md, "\n", fixed = TRUE)[[1]]
  # quotes are escaped, so that no reader makes typographic ones of them
  expect_identical(sum(startsWith(lines, "| inference of \\'s\\' |")), 2L)
  expect_match(lines, "^1\\. Inference of \\\\'s\\\\': the main attack succeeds", all = FALSE)
  expect_match(lines, "^2\\. .*cannot be made", all = FALSE)
  single <- knit_print.nivalto_attack(res$attacks[[1]])
  expect_match(single, "| risk | 95% CI |", fixed = TRUE)
})

test_that("markup in column names is shown as it is", {
  odd <- original
  names(odd)[names(odd) == "x"] <- "a*b_c"
  res <- linkage_risk(odd, odd[sample(60), ], setNames(holdout, names(odd)), "a*b_c", "y",
    n_attacks = 20
  )
  md <- knit_print.nivalto_attack(res)
  expect_match(md, "a\\*b\\_c \\| y", fixed = TRUE)
})

test_that("any attack with the three success vectors is summarised, printed and drawn", {
  # an attack of another kind, without a holdout and so without a control
  other <- structure(list(
    attack = "singling_out", mode = "multivariate", columns = c("x", "y"),
    success = list(main = c(1, 0, 1, 1), control = NULL, naive = c(0, 0, 1, 0)),
    n_attacks = 4L, confidence = 0.95
  ), class = "nivalto_attack")
  s <- summary(other)
  expect_identical(s$attack, "singling_out")
  expect_identical(s$mode, "multivariate")
  expect_true(is.na(s$risk))
  expect_match(s$reason, "no holdout", fixed = TRUE)
  expect_match(attack_sentence(s), "there is no control attack", fixed = TRUE)
  shown <- capture.output(print(other))
  expect_match(shown[[1]], "singling out, multivariate attack on 2 columns", fixed = TRUE)
  both <- c(other, inference_risk(original, copies, holdout, "s", n_attacks = 30))
  expect_identical(summary(both)$attack, c("singling_out", "inference"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_s3_class(plot(both), "summary.nivalto_attack")
  expect_match(knit_print.nivalto_attacks(both), "| singling out, multivariate |", fixed = TRUE)
})
