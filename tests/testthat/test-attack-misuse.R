# Misuse refused or named: a holdout that holds original rows, a k too large
# for the release, attacks that do not beat chance or cannot be made, and
# the record each attack keeps (its conditions and data, and no value of
# the original or holdout unless asked).

pop <- attack_population(160, seed = 3)
original <- pop[1:80, ]
holdout <- pop[81:160, ]
fresh <- attack_population(80, seed = 8)

warnings_of <- function(expr) {
  classes <- character(0)
  withCallingHandlers(suppressMessages(expr), warning = function(w) {
    classes <<- c(classes, class(w)[[1L]])
    invokeRestart("muffleWarning")
  })
  classes
}

test_that("a holdout holding original rows is warned of; a clean split is not", {
  mixed <- rbind(original[1:40, ], holdout[1:40, ])
  cases <- list(
    list(label = "the original as holdout", holdout = original, warned = TRUE),
    list(label = "half original rows", holdout = mixed, warned = TRUE),
    list(label = "a clean split", holdout = holdout, warned = FALSE)
  )
  for (case in cases) {
    for (run in list(
      function(h) inference_risk(original, fresh, h, "s", n_attacks = 40),
      function(h) linkage_risk(original, fresh, h, c("x", "z"), c("y", "w"), n_attacks = 40)
    )) {
      warned <- "nivalto_warning_holdout" %in% warnings_of(run(case$holdout))
      expect_identical(warned, case$warned, label = case$label)
    }
  }
})

test_that("a k too large for the release is warned of", {
  for (case in list(list(k = 3, warned = FALSE), list(k = 12, warned = TRUE), list(
    k = 50,
    warned = TRUE
  ))) {
    classes <- warnings_of(linkage_risk(original, fresh, holdout, "x", "y",
      k = case$k,
      n_attacks = 20
    ))
    expect_identical("nivalto_warning_attack_k" %in% classes, case$warned, label = paste(
      "k =",
      case$k
    ))
  }
})

test_that("attacks that cannot be made say why and give no risk", {
  no_level <- transform(fresh, s = "t")
  cases <- list(
    list(
      label = "no released secret", reason = "no released row has a value of 's'",
      run = function() {
        inference_risk(original, transform(fresh, s = NA_character_), holdout, "s",
          n_attacks = 30
        )
      }
    ),
    list(
      label = "no level in common", reason = "no value of 's' in the release",
      run = function() inference_risk(original, no_level, holdout, "s", n_attacks = 30)
    ),
    list(
      label = "no known value", reason = "no target has a distance",
      run = function() {
        # the one row with a known value is no target: its secret is missing
        gappy <- function(frame) transform(frame, x = c(1, rep(NA, 79)), s = c(NA, s[-1]))
        inference_risk(gappy(original), fresh, gappy(holdout), "s",
          known = "x", metric = "euclidean", n_attacks = 30
        )
      }
    )
  )
  for (case in cases) {
    expect_warning(res <- suppressMessages(case$run()),
      class = "nivalto_warning_attack",
      label = case$label
    )
    s <- summary(res)
    expect_true(is.na(s$risk), label = case$label)
    expect_match(s$reason, case$reason, fixed = TRUE, label = case$label)
    expect_match(attack_sentence(s), "cannot be made", fixed = TRUE, label = case$label)
  }
})

test_that("a main attack that does not beat the naive one is warned of", {
  # every released secret is "p": the nearest row's guess is the naive guess
  flat <- transform(fresh, s = "p")
  classes <- warnings_of(res <- inference_risk(original, flat, holdout, "s", n_attacks = 40))
  expect_true("nivalto_warning_naive" %in% classes)
  expect_identical(res$success$main, res$success$naive)
  copies <- original[sample(80), ]
  expect_false("nivalto_warning_naive" %in% warnings_of(inference_risk(original, copies, holdout,
    "s",
    n_attacks = 40
  )))
})

test_that("every attack keeps its conditions and the identities of its data", {
  leaky <- original
  res <- suppressWarnings(suppressMessages(
    linkage_risk(original, leaky, original, "x", "y", k = 30, n_attacks = 200)
  ))
  expected <- c("nivalto_warning_holdout", "nivalto_message_attacks", "nivalto_warning_attack_k")
  expect_identical(intersect(res$conditions$class, expected), expected)
  expect_identical(unique(res$conditions$type), c("warning", "message", "warning")[1:2])
  expect_identical(res$inputs$data, c("original", "released", "holdout"))
  expect_identical(res$inputs$name, c("original", "leaky", "original"))
  expect_identical(res$inputs$sha256[[1]], digest::digest(original, algo = "sha256"))
  expect_identical(res$inputs$rows, c(80L, 80L, 80L))
})

test_that("results hold no value of the original or holdout unless asked", {
  marked <- function(frame, tag) {
    frame$s <- paste0(tag, seq_len(nrow(frame)))
    frame$x <- frame$x + 1e-7 * seq_len(nrow(frame))
    frame
  }
  o <- marked(original, "ORIGINALSECRET")
  h <- marked(holdout, "HOLDOUTSECRET")
  r <- rbind(o[1:40, ], fresh[1:40, ])
  r$s <- "released"
  text_of <- function(x) rawToChar(serialize(x, NULL, ascii = TRUE))
  for (keep in c(FALSE, TRUE)) {
    results <- suppressWarnings(suppressMessages(list(
      inference = inference_risk(o, r, h, "s", n_attacks = 40, keep_data = keep),
      linkage = linkage_risk(o, r, h, c("x", "g"), c("y", "w"), n_attacks = 40, keep_data = keep)
    )))
    inference <- text_of(results$inference)
    expect_identical(grepl("ORIGINALSECRET|HOLDOUTSECRET", inference), keep, label = paste(
      "keep",
      keep
    ))
    expect_identical(all(c("guess", "value") %in% names(results$inference$targets)), keep)
    # the original's own numbers are nowhere either
    expect_false(grepl("ORIGINALSECRET|HOLDOUTSECRET", text_of(results$linkage)))
    expect_false(any(o$x %in% unlist(results$linkage, use.names = FALSE)))
  }
})
