# The figures summary() gives: the rates, the risk's interval (the delta
# method on per-target successes), the reasons for no risk and the words
# that read them.

# An attack result made of given per-target successes.
fake_attack <- function(main, control, naive = rep(0.1, length(main)), confidence = 0.95) {
  structure(list(
    attack = "inference", secret = "s", columns = c("x", "y"), metric = "gower",
    success = list(main = main, control = control, naive = naive),
    n_attacks = length(main), confidence = confidence, reason = NA_character_
  ), class = "nivalto_attack")
}

without_control <- function(x) {
  x$success$control <- NULL
  x
}

with_reason <- function(x, reason) {
  x$reason <- reason
  x
}

# The delta-method interval as the help page defines it, written plainly.
ref_delta <- function(main, control, level = 0.95) {
  spread <- function(x) {
    y <- c(x, 0, 1)
    sum((y - mean(y))^2) / length(y)^2
  }
  m <- mean(main)
  c <- mean(control)
  risk <- (m - c) / (1 - c)
  se <- sqrt(spread(main) / (1 - c)^2 + (1 - m)^2 * spread(control) / (1 - c)^4)
  z <- stats::qnorm(1 - (1 - level) / 2)
  c(risk = risk, lower = risk - z * se, upper = min(1, risk + z * se))
}

test_that("the risk's interval is the delta method's on the per-target successes", {
  set.seed(3)
  cases <- list(
    binary = list(main = rbinom(200, 1, 0.4) + 0, control = rbinom(200, 1, 0.2) + 0),
    fractional = list(main = runif(150), control = runif(150) / 2),
    small = list(main = c(1, 0, 1), control = c(0, 0, 1)),
    level_90 = list(main = rbinom(50, 1, 0.5) + 0, control = rbinom(50, 1, 0.5) + 0, level = 0.9)
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    level <- if (is.null(case$level)) 0.95 else case$level
    s <- summary(fake_attack(case$main, case$control, confidence = level))
    expect_equal(unlist(s[c("risk", "lower", "upper")]), ref_delta(case$main, case$control, level),
      tolerance = 1e-12, ignore_attr = TRUE, label = label
    )
  }
})

test_that("ties counted as chances narrow the interval; rates of 0 or 1 keep a spread", {
  binary <- summary(fake_attack(rep(c(1, 0), 50), rep(0, 100)))
  halves <- summary(fake_attack(rep(0.5, 100), rep(0, 100)))
  expect_identical(binary$risk, halves$risk)
  expect_lt(halves$upper - halves$lower, binary$upper - binary$lower)
  for (n in c(1L, 10L)) {
    none <- summary(fake_attack(rep(0, n), rep(0, n), naive = rep(0.5, n)))
    expect_identical(none$risk, 0)
    expect_lt(none$lower, 0, label = sprintf("n = %d, lower", n))
    expect_gt(none$upper, 0, label = sprintf("n = %d, upper", n))
    all <- summary(fake_attack(rep(1, n), rep(0, n)))
    expect_identical(all$upper, 1)
    expect_lt(all$lower, 1, label = sprintf("n = %d, all succeed", n))
  }
})

test_that("equal rates raise a false alarm at about the level's one-sided share", {
  set.seed(11)
  alarms <- vapply(seq_len(1000), function(i) {
    s <- summary(fake_attack(rbinom(300, 1, 0.3) + 0, rbinom(300, 1, 0.3) + 0))
    s$lower > 0
  }, logical(1))
  # 2.5% expected; the combined bounds of the earlier interval gave ~0%
  expect_gt(mean(alarms), 0.01)
  expect_lt(mean(alarms), 0.045)
})

test_that("attacks without a risk give NA with the reason", {
  cases <- list(
    list(
      label = "no control", attack = without_control(fake_attack(c(1, 0), c(0, 0))),
      reason = "no holdout"
    ),
    list(
      label = "control always right", attack = fake_attack(c(1, 0), c(1, 1)),
      reason = "every target"
    ),
    list(
      label = "nothing guessed", attack = fake_attack(c(0, 0), c(0, 0), naive = c(0, 0)),
      reason = "nothing could be guessed"
    ),
    list(
      label = "a reason of the attack",
      attack = with_reason(fake_attack(c(0, 0), c(0, 0)), "no released row has a value of 's'"),
      reason = "no released row"
    )
  )
  for (case in cases) {
    s <- summary(case$attack)
    expect_identical(c(s$risk, s$lower, s$upper), rep(NA_real_, 3), label = case$label)
    expect_match(s$reason, case$reason, fixed = TRUE, label = case$label)
    expect_match(attack_sentence(s), "gives no risk|no risk", label = case$label)
  }
  s <- summary(fake_attack(c(1, 0), c(0, 0)))
  expect_true(is.na(s$reason))
})

test_that("the sentence never reads an interval that covers 0 as safety", {
  cases <- list(
    list(
      main = rep(c(1, 0), c(19, 21)), control = rep(c(1, 0), c(10, 30)),
      reading = "lies above 0"
    ),
    # a 20% leak seen with few attacks: no evidence, never safety
    list(
      main = rep(c(1, 0), c(3, 7)), control = rep(c(1, 0), c(2, 8)),
      reading = "no evidence of risk at 10 attacks"
    ),
    list(main = rep(c(1, 0), c(2, 38)), control = rep(c(1, 0), c(20, 20)), reading = "lies below 0")
  )
  for (case in cases) {
    sentence <- attack_sentence(summary(fake_attack(case$main, case$control)))
    expect_match(sentence, case$reading, fixed = TRUE)
    expect_false(grepl("do not tell|is safe[^:]", sentence))
  }
  covering <- attack_sentence(summary(fake_attack(rep(c(1, 0), c(3, 7)), rep(c(1, 0), c(2, 8)))))
  expect_match(covering, "does not show that the release is safe", fixed = TRUE)
  # a main attack at the naive rate is said to say little
  weak <- attack_sentence(summary(fake_attack(rep(c(1, 0), 20), rep(c(1, 0), 20), naive = rep(
    0.6,
    40
  ))))
  expect_match(weak, "does not beat the naive one", fixed = TRUE)
})

test_that("summaries carry what tells attacks apart, and bind into one table", {
  original <- mtcars[1:20, ]
  holdout <- mtcars[21:32, ]
  bound <- suppressWarnings(rbind(
    summary(inference_risk(original, original, holdout, "cyl", n_attacks = 12)),
    summary(inference_risk(original, original, holdout, "gear",
      known = c("mpg", "wt"),
      n_attacks = 12
    )),
    summary(linkage_risk(original, original, holdout, c("mpg", "wt"), c("qsec", "hp"),
      n_attacks = 12
    )),
    summary(linkage_risk(original, original, holdout, c("mpg", "wt"), c("qsec", "hp"),
      k = 2, metric = "euclidean", n_attacks = 12
    ))
  ))
  expect_s3_class(bound, "summary.nivalto_attack")
  expect_identical(bound$attack, rep(c("inference", "linkage"), each = 2))
  expect_identical(bound$secret, c("cyl", "gear", NA, NA))
  expect_identical(bound$k, c(NA, NA, 1L, 2L))
  expect_identical(bound$metric, c("gower", "gower", "gower", "euclidean"))
  expect_identical(bound$columns[2:3], c("mpg, wt", "mpg, wt | hp, qsec"))
  expect_identical(anyDuplicated(bound[c("attack", "secret", "columns", "k", "metric")]), 0L)
  shown <- capture.output(print(bound))
  expect_true(any(grepl("linkage, k = 2: mpg, wt | hp, qsec", shown, fixed = TRUE)))
  expect_length(grep("^[1-4]\\. ", shown), 4L)
})

test_that("no figure depends on the order of the released rows", {
  pop <- attack_population(240, seed = 5)
  original <- pop[1:80, ]
  holdout <- pop[81:160, ]
  # coarse columns, so that many released rows tie; half of them copies
  released <- rbind(original[1:40, ], pop[161:200, ])
  permuted <- released[sample(nrow(released)), ]
  runs <- list(
    inference = function(r, metric) {
      inference_risk(original, r, holdout, "s",
        known = c("y", "w"), metric = metric,
        n_attacks = 60
      )
    },
    linkage_k1 = function(r, metric) {
      linkage_risk(original, r, holdout, c("y", "g"), c("w", "h"), metric = metric, n_attacks = 60)
    },
    linkage_k3 = function(r, metric) {
      linkage_risk(original, r, holdout, c("y", "g"), c("w", "h"),
        k = 3, metric = metric,
        n_attacks = 60
      )
    }
  )
  for (label in names(runs)) {
    for (metric in c("gower", "euclidean")) {
      run <- function(r) suppressWarnings(suppressMessages(runs[[label]](r, metric)))
      a <- run(released)
      b <- run(permuted)
      expect_identical(summary(a), summary(b), label = paste(label, metric))
      expect_identical(a$success, b$success, label = paste(label, metric))
    }
  }
})

test_that("a release of copies: the linkage risk follows the share the pieces single out", {
  pop <- attack_population(200, seed = 7)
  original <- pop[1:100, ]
  holdout <- pop[101:200, ]
  copies <- original[sample(100), ]
  # fine columns on one side, coarse ones on the other
  res <- linkage_risk(original, copies, holdout, c("x", "z"), c("h", "y"), n_attacks = 100)
  s <- summary(res)
  expect_lt(s$identified, 0.5)
  # a target singled out on both sides is linked for sure, the others by
  # chance among their tied rows
  main <- res$targets[res$targets$attack == "main", ]
  expect_true(all(main$success[res$identified] == 1))
  expect_true(all(main$success[!res$identified] < 1))
  expect_gte(s$main_rate, s$identified)
  expect_lt(s$main_rate, s$identified + (1 - s$identified) / 2)
})
