pop <- attack_population(120)
original <- pop[1:60, ]
holdout <- pop[61:120, ]
fresh <- attack_population(60, seed = 2)
known <- c("x", "y", "g", "h", "w", "z")

# the attacks on a secret independent of the rest warn that they do not beat
# the naive one, as they should; these tests are about other things
quietly <- function(expr) suppressWarnings(suppressMessages(expr))

test_that("closest released rows and distances are those of a plain search", {
  local_small_blocks()
  # released rows beyond the original's ranges, missing values and ties
  released <- rbind(original[c(5:30, 5:9), ], fresh[1:20, ])
  released$x[c(3, 40)] <- c(4.5, -6)
  released$w[12] <- NA
  released$g[7] <- NA
  constant <- transform(original, w = 15)
  cases <- list(
    list(label = "copies and fresh rows", original = original, released = released),
    list(
      label = "only rows beyond the ranges", original = original,
      released = transform(fresh, x = x * 3)
    ),
    # a range of 0 in the original makes every term of the column 0
    list(label = "a column constant in the original", original = constant, released = released)
  )
  for (case in cases) {
    res <- quietly(inference_risk(case$original, case$released, holdout, "s", n_attacks = 12))
    for (attack in c("main", "control")) {
      rows <- res$targets[res$targets$attack == attack, ]
      source <- if (attack == "main") case$original else holdout
      d <- ref_gower_pairs(
        case$released[known], source[rows$target_index, known],
        case$original[known]
      )
      label <- paste(case$label, attack)
      expect_identical(rows$closest_index, ref_closest_rows(d), info = label)
      expect_identical(rows$distance, apply(d, 2, min), info = label)
    }
  }
})

test_that("distances to a release within the original's ranges are the routine's", {
  local_small_blocks()
  released <- original[c(60:1, 1:10), ]
  res <- inference_risk(original, released, holdout, "s", n_attacks = 30)
  main <- res$targets[res$targets$attack == "main", ]
  expect_identical(
    main$distance,
    1 - min_gower(released[known], original[main$target_index, known])
  )
  # the original row itself and its second copy are both closest
  expect_true(all(lengths(main$closest_index) >= 1L))
  expect_true(all(main$distance == 0))
})

test_that("the closest rows of the linkage attack are a plain search's, ties included", {
  local_small_blocks()
  released <- rbind(original[1:40, ], fresh[1:30, ])
  for (k in c(1, 3)) {
    res <- quietly(linkage_risk(original, released, holdout,
      columns_a = c("x", "g"), columns_b = c("y", "h", "w"), k = k, n_attacks = 12
    ))
    for (attack in c("main", "control")) {
      rows <- res$targets[res$targets$attack == attack, ]
      source <- if (attack == "main") original else holdout
      for (set in c("a", "b")) {
        columns <- if (set == "a") c("x", "g") else c("y", "h", "w")
        d <- ref_gower_pairs(
          released[columns], source[rows$target_index, columns],
          original[columns]
        )
        expect_identical(rows[[paste0("closest_", set, "_index")]], ref_closest_rows(d, k),
          info = sprintf("k = %d, %s, columns %s", k, attack, set)
        )
      }
    }
  }
})

test_that("Euclidean and Mahalanobis searches use the routines' distances", {
  local_small_blocks()
  released <- rbind(original[1:30, ], fresh[1:30, ])
  numbers <- c("x", "y", "w", "z")
  centre <- colMeans(original[numbers])
  spread <- apply(original[numbers], 2, stats::sd)
  scaled <- function(frame) t((t(as.matrix(frame[numbers])) - centre) / spread)
  for (metric in c("euclidean", "mahalanobis")) {
    res <- quietly(inference_risk(original, released, holdout, "s",
      metric = metric, n_attacks = 20
    ))
    rows <- res$targets[res$targets$attack == "control", ]
    query <- scaled(holdout[rows$target_index, ])
    d <- if (metric == "euclidean") {
      euc_dist(scaled(released), query)
    } else {
      mah_dist(scaled(released), query, stats::cov(scaled(original)))
    }
    dimnames(d) <- NULL
    expect_identical(rows$closest_index, ref_closest_rows(d), info = metric)
    # under valgrind R's long double sums (colMeans) and the routines'
    # vector kernels round some last bits otherwise
    if (!identical(Sys.getenv("NIVALTO_VALGRIND"), "true")) {
      expect_identical(rows$distance, apply(d, 2, min), info = metric)
    }
  }
})

test_that("a copy of the original shows a high risk and fresh rows a risk that covers 0", {
  copies <- original[sample(nrow(original)), ]
  cases <- list(
    list(label = "inference, copies", high = TRUE, run = function(r) {
      inference_risk(original, r, holdout, "s", known = c("x", "z"), n_attacks = 60)
    }, released = copies),
    list(label = "inference, fresh", high = FALSE, run = function(r) {
      inference_risk(original, r, holdout, "s", known = c("x", "z"), n_attacks = 60)
    }, released = fresh),
    list(label = "linkage, copies", high = TRUE, run = function(r) {
      linkage_risk(original, r, holdout, c("x", "g", "z"), c("y", "h", "w"), n_attacks = 60)
    }, released = copies),
    list(label = "linkage, fresh", high = FALSE, run = function(r) {
      linkage_risk(original, r, holdout, c("x", "g", "z"), c("y", "h", "w"), n_attacks = 60)
    }, released = fresh)
  )
  for (case in cases) {
    figures <- summary(quietly(case$run(case$released)))
    if (case$high) {
      expect_gt(figures$lower, 0.5, label = case$label)
    } else {
      expect_lte(figures$lower, 0, label = case$label)
      expect_gte(figures$upper, 0, label = case$label)
    }
  }
})

test_that("a numeric secret is guessed within the relative tolerance", {
  released <- original
  released$w <- released$w * 1.04
  guessed <- function(tolerance) {
    res <- quietly(inference_risk(original, released, holdout, "w",
      known = c("x", "y", "g", "h", "z"), tolerance = tolerance, n_attacks = 40
    ))
    res$success$main
  }
  # every main target has its own row, 4% off, among the closest
  expect_gt(mean(guessed(0.05)), 0.9)
  expect_true(all(guessed(0.01) == 0))
})

test_that("tied closest rows count as the chance that a random one is right", {
  original <- data.frame(k = c("a", "a", "b"), s = c("p", "q", "r"))
  holdout <- data.frame(k = c("a", "b", "c"), s = c("p", "q", "r"))
  cases <- list(
    list(label = "two of three", secrets = c("q", "p", "p"), success = c(2, 1) / 3, guess = "p"),
    list(label = "one of two", secrets = c("q", "p"), success = c(1, 1) / 2, guess = "p"),
    list(
      label = "missing passed over", secrets = c(NA_character_, "p"), success = c(1, 0),
      guess = "p"
    ),
    list(
      label = "all missing", secrets = c(NA_character_, NA_character_), success = c(0, 0),
      guess = NA_character_
    )
  )
  for (case in cases) {
    released <- data.frame(k = "a", s = case$secrets)
    res <- suppressWarnings(
      inference_risk(original, released, holdout, "s", n_attacks = 3, keep_data = TRUE)
    )
    main <- res$targets[res$targets$attack == "main", ]
    first_two <- main[order(main$target_index), ][1:2, ]
    # targets 1 and 2 hold p and q
    expect_identical(first_two$success, case$success, info = case$label)
    expect_identical(first_two$guess, rep(case$guess, 2), info = case$label)
  }
})

test_that("results are the same on every plan and chunking, and with the same seed", {
  released <- rbind(original[1:20, ], fresh[1:20, ])
  run <- function() {
    list(
      quietly(inference_risk(original, released, holdout, "s", n_attacks = 10)),
      quietly(linkage_risk(original, released, holdout, c("x", "g"), c("y", "w"),
        k = 2, n_attacks = 10
      ))
    )
  }
  sequential <- run()
  expect_identical(run(), sequential)
  local({
    local_chunk_work(1e-9)
    expect_identical(run(), sequential, info = "chunked")
  })
  local({
    local_two_workers()
    expect_identical(run(), sequential, info = "two workers")
  })
  other <- quietly(inference_risk(original, released, holdout, "s", n_attacks = 10, seed = 2))
  expect_false(identical(other$targets$target_index, sequential[[1]]$targets$target_index))
})

test_that("the caller's random numbers are left as they were", {
  set.seed(42)
  expected <- stats::runif(3)
  set.seed(42)
  quietly(inference_risk(original, fresh, holdout, "s", n_attacks = 10))
  quietly(linkage_risk(original, fresh, holdout, "x", "y", n_attacks = 10))
  expect_identical(stats::runif(3), expected)
})

test_that("n_attacks is capped at the rows that can be targets, with a message", {
  expect_message(
    res <- suppressWarnings(inference_risk(original, fresh, holdout[1:15, ], "s")),
    class = "nivalto_message_attacks"
  )
  expect_identical(res$n_attacks, 15L)
  expect_identical(lengths(res$success), c(main = 15L, control = 15L, naive = 15L))
  expect_identical(summary(res)$n_attacks, 15L)
})

test_that("bad arguments are refused with a clear error", {
  no_secret <- holdout[names(holdout) != "s"]
  cases <- list(
    list(
      label = "secret missing from holdout", pattern = "'holdout' has not",
      call = quote(inference_risk(original, fresh, no_secret, "s"))
    ),
    list(
      label = "secret numeric in one data set only", pattern = "'s' is numeric in 'released'",
      call = quote(inference_risk(original, transform(fresh, s = 1), holdout, "s"))
    ),
    list(
      label = "secret among known", pattern = "among the 'known'",
      call = quote(inference_risk(original, fresh, holdout, "s", known = c("x", "s")))
    ),
    list(
      label = "unknown known column", pattern = "'known' names columns",
      call = quote(inference_risk(original, fresh, holdout, "s", known = "nope"))
    ),
    list(
      label = "no holdout", pattern = "'holdout' is needed",
      call = quote(inference_risk(original, fresh, NULL, "s"))
    ),
    list(
      label = "holdout omitted", pattern = "'holdout' is missing",
      call = quote(inference_risk(original, fresh, secret = "s"))
    ),
    list(
      label = "holdout omitted, linkage", pattern = "'holdout' is missing",
      call = quote(linkage_risk(original, fresh, columns_a = "x", columns_b = "y"))
    ),
    list(
      label = "a secret twice", pattern = "several distinct names",
      call = quote(inference_risk(original, fresh, holdout, c("s", "s")))
    ),
    list(
      label = "bad keep_data", pattern = "'keep_data' must be TRUE or FALSE",
      call = quote(inference_risk(original, fresh, holdout, "s", keep_data = NA))
    ),
    list(
      label = "lists of sets of two lengths", pattern = "two lists of sets of one length",
      call = quote(linkage_risk(original, fresh, holdout, list("x", "g"), list("y")))
    ),
    list(
      label = "a pair that is no pair", pattern = "lists of two sets",
      call = quote(linkage_risk(original, fresh, holdout, list(list("x", "y", "g"))))
    ),
    list(
      label = "overlap in the second split", pattern = "\\(split 2\\) must not overlap",
      call = quote(linkage_risk(original, fresh, holdout, list("x", "g"), list("y", "g")))
    ),
    list(
      label = "overlapping sets", pattern = "must not overlap",
      call = quote(linkage_risk(original, fresh, holdout, c("x", "y"), c("y", "g")))
    ),
    list(
      label = "empty set", pattern = "'columns_b' must be",
      call = quote(linkage_risk(original, fresh, holdout, "x", character(0)))
    ),
    list(
      label = "bad k", pattern = "'k' must be",
      call = quote(linkage_risk(original, fresh, holdout, "x", "y", k = 0))
    ),
    list(
      label = "bad n_attacks", pattern = "'n_attacks' must be",
      call = quote(inference_risk(original, fresh, holdout, "s", n_attacks = NA))
    ),
    list(
      label = "bad confidence", pattern = "'confidence' must be",
      call = quote(inference_risk(original, fresh, holdout, "s", confidence = 1))
    ),
    list(
      label = "a column numeric in one data set only", pattern = "numeric in",
      call = quote(linkage_risk(original, transform(fresh, x = as.character(x)), holdout, "x", "y"))
    )
  )
  for (case in cases) {
    expect_error(eval(case$call), case$pattern, class = "nivalto_error", info = case$label)
  }
})

test_that("targets without a distance fail their attack, with a message", {
  # one value kept, as a column missing in every row is left out
  gappy <- original
  gappy$x[-1] <- NA
  expect_message(
    res <- suppressWarnings(inference_risk(gappy, fresh, holdout, "s",
      known = "x", metric = "euclidean", n_attacks = 20
    )),
    class = "nivalto_message_missing"
  )
  main <- res$targets[res$targets$attack == "main" & res$targets$target != 1, ]
  expect_true(all(main$success == 0))
  expect_true(all(main$candidates == 0L))
})

test_that("print() shows the figures and one sentence", {
  copies <- original[sample(nrow(original)), ]
  expect_snapshot({
    inference_risk(original, copies, holdout, "s", known = c("x", "z"), n_attacks = 40)
    linkage_risk(original, fresh, holdout, c("x", "g", "h"), c("y", "w"), k = 2, n_attacks = 40)
    # several attacks: one line each, then one sentence each
    inference_risk(original, copies, holdout, c("s", "g"), known = c("x", "z"), n_attacks = 40)
  })
})
