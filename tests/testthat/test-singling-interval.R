# The singling-out risk's interval: the risk against its values over random
# re-splits of the pooled original and holdout rows (fixtures and
# ref_matches() in helper-singling.R).

people <- singling_population(600, 11)
original <- people[1:200, ]
holdout <- people[201:400, ]
fresh <- people[401:600, ]

quietly <- function(expr) suppressMessages(expr)

# Every split of the pooled rows of `a` and `b` into as many rows as each
# holds, and the main and control rates each gives the predicates (the rows
# of `clauses`): a predicate isolates a row of a side of `size` rows at
# `n` rows with the hypergeometric chance of one of its rows among `n`.
ref_all_splits <- function(a, b, clauses, k) {
  pooled <- rbind(a, b)
  n <- min(nrow(a), nrow(b))
  rows <- ref_matches(pooled, clauses, k)
  splits <- utils::combn(nrow(pooled), nrow(a))
  t(apply(splits, 2L, function(side) {
    on_a <- vapply(rows, function(r) sum(r %in% side), numeric(1))
    on_b <- lengths(rows) - on_a
    c(
      main = mean(stats::dhyper(1, on_a, nrow(a) - on_a, n)),
      control = mean(stats::dhyper(1, on_b, nrow(b) - on_b, n))
    )
  }))
}

risk_of <- function(main, control) (main - control) / (1 - control)

test_that("the re-splits are random splits of the pooled rows, every one as likely", {
  small <- people[c("age", "sex", "region")]
  small$age <- round(small$age, -1)
  cases <- list(
    list(a = small[1:6, ], b = small[7:12, ], released = small[13:22, ], label = "6 and 6"),
    # the larger side is measured at the smaller one's size
    list(a = small[1:8, ], b = small[9:13, ], released = small[14:23, ], label = "8 and 5")
  )
  for (case in cases) {
    res <- quietly(singling_out_risk(case$a, case$released, case$b,
      mode = "multivariate", n_cols = 2, n_attacks = 40, permutations = 4000
    ))
    k <- res$n_attacks
    # predicates share rows: some pooled row meets several of them
    shared <- table(unlist(ref_matches(rbind(case$a, case$b), res$clauses, k)))
    expect_gt(max(shared), 1L, label = case$label)
    exact <- ref_all_splits(case$a, case$b, res$clauses, k)
    key <- function(main, control) paste(round(main, 10), round(control, 10))
    drawn <- key(res$resplits$main, res$resplits$control)
    expect_length(drawn, 4000L)
    expect_true(all(drawn %in% key(exact[, "main"], exact[, "control"])), label = case$label)
    # each split's figures as often as all splits give them (a split of
    # each row to a side at random, independently, is far off: p < 1e-100)
    expected <- 4000 * table(key(exact[, "main"], exact[, "control"])) / nrow(exact)
    seen <- table(factor(drawn, names(expected)))
    fit <- sum((seen - expected)^2 / expected)
    expect_gt(stats::pchisq(fit, length(expected) - 1, lower.tail = FALSE), 0.001,
      label = case$label
    )
  }
})

test_that("the lower end lies above 0 exactly when few re-splits reach the risk", {
  resplits <- withr::with_seed(4, list(
    main = stats::runif(999, 0.2, 0.4), control = stats::runif(999, 0.2, 0.4)
  ))
  values <- risk_of(resplits$main, resplits$control)
  for (level in c(0.9, 0.95, 0.99)) {
    risks <- c(stats::quantile(values, c(0.5, 0.9, 0.97, 0.99, 0.999)), values[1:50])
    for (risk in risks) {
      interval <- resplit_interval(risk, resplits, level)
      p <- (1 + sum(values >= risk)) / 1000
      expect_identical(interval[["lower"]] > 0, p <= (1 - level) / 2, info = paste(level, risk))
      # and the upper end below 0 when few re-splits lie as low
      p_low <- (1 + sum(values <= risk)) / 1000
      expect_identical(interval[["upper"]] < 0, p_low <= (1 - level) / 2)
    }
  }
})

test_that("predicates that all hinge on one original row are no evidence of risk", {
  # one released row holds every column's maximum, and so does one original
  # row: each predicate isolates that original row and no holdout row
  base <- withr::with_seed(2, as.data.frame(matrix(
    sample(1:3, 8 * 60, replace = TRUE), 60, 8,
    dimnames = list(NULL, paste0("v", 1:8))
  )))
  released <- rbind(base[1:20, ], 50L)
  original <- rbind(base[21:39, ], 60L)
  holdout <- base[41:60, ]
  res <- quietly(singling_out_risk(original, released, holdout))
  expect_identical(res$n_attacks, 8L)
  expect_identical(res$success$main, rep(1, 8))
  expect_identical(res$success$control, rep(0, 8))
  figures <- summary(res)
  expect_identical(figures$risk, 1)
  # in half the splits that row is a holdout row
  expect_lte(figures$lower, 0)
  expect_lt(abs(mean(res$resplits$main == 1) - 0.5), 0.05)
  # the same predicates, each isolating an original row of its own, are
  top <- as.data.frame(matrix(50L, 8, 8) + diag(8L))
  names(top) <- names(base)
  released <- rbind(base[1:20, ], top)
  apart <- summary(quietly(singling_out_risk(rbind(base[21:31, ], top), released, holdout)))
  expect_identical(apart$risk, 1)
  expect_gt(apart$lower, 0)
})

test_that("re-splits are drawn with the seed, whatever the order of the released rows", {
  released <- rbind(original[1:80, ], fresh[1:120, ])
  shuffled <- released[withr::with_seed(8, sample(nrow(released))), ]
  run <- function(data, ...) {
    quietly(singling_out_risk(original, data, holdout,
      mode = "multivariate", n_attacks = 150, ...
    ))
  }
  a <- run(released)
  expect_identical(a$permutations, 999L)
  expect_identical(lengths(a$resplits), c(main = 999L, control = 999L))
  expect_true(all(unlist(a$resplits) >= 0 & unlist(a$resplits) <= 1))
  expect_identical(run(shuffled)$resplits, a$resplits)
  expect_false(identical(run(released, seed = 2)$resplits, a$resplits))
  # more re-splits: the same predicates and figures, another interval
  more <- run(released, permutations = 1999)
  expect_identical(more$success, a$success)
  expect_length(more$resplits$main, 1999L)
  expect_identical(summary(more)$risk, summary(a)$risk)
  # too few for the level
  expect_error(run(released, permutations = 38), "at least 39", class = "nivalto_error_input")
  expect_error(
    run(released, permutations = 198, confidence = 0.99), "at least 199",
    class = "nivalto_error_input"
  )
  expect_error(run(released, permutations = 0), class = "nivalto_error_input")
})

test_that("the re-splits hold rates only, and there are none without a holdout", {
  res <- quietly(singling_out_risk(original, fresh, holdout,
    mode = "multivariate", n_attacks = 100
  ))
  expect_named(res$resplits, c("main", "control"))
  expect_type(res$resplits$main, "double")
  expect_null(attributes(res$resplits$main))
  # no value of the original or the holdout anywhere in the result, apart
  # from those the released rows hold too
  private <- setdiff(c(original$street, holdout$street), fresh$street)
  held <- unlist(rapply(unclass(res), as.character, how = "unlist"))
  expect_false(any(vapply(private, function(value) any(grepl(value, held, fixed = TRUE)), TRUE)))
  alone <- quietly(singling_out_risk(original, fresh, n_attacks = 50))
  expect_null(alone$resplits)
  expect_null(alone$permutations)
  expect_true(is.na(summary(alone)$lower))
})

test_that("print() and summary() name the re-splits for singling out", {
  res <- quietly(singling_out_risk(original, original, holdout,
    mode = "multivariate", n_attacks = 100
  ))
  shown <- gsub("\\s+", " ", paste(utils::capture.output(print(res)), collapse = " "))
  expect_match(shown, "re-splits of the pooled original and holdout rows", fixed = TRUE)
  expect_no_match(shown, "delta method", fixed = TRUE)
  linked <- suppressWarnings(quietly(linkage_risk(
    attack_population(60), attack_population(60, 2), attack_population(60, 3),
    c("x", "y"), c("z", "w"),
    n_attacks = 30
  )))
  both <- summary(c(res, linked))
  shown <- gsub("\\s+", " ", paste(utils::capture.output(print(both)), collapse = " "))
  expect_match(shown, "delta method", fixed = TRUE)
  expect_match(shown, "re-splits", fixed = TRUE)
})
