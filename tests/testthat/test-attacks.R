# Small populations: mixed columns with ties (rounded numbers, few
# categories), a precise number `z` that tells rows apart, and a secret `s`
# that is independent of the rest.
attack_population <- function(n, seed = 1) {
  set.seed(seed)
  out <- data.frame(
    x = round(stats::rnorm(n), 1),
    y = sample(1:6, n, replace = TRUE),
    g = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
    h = sample(c("u", "v"), n, replace = TRUE),
    w = round(stats::runif(n, 10, 20)),
    z = round(stats::rnorm(n), 3),
    s = sample(c("p", "q", "r"), n, replace = TRUE)
  )
  out
}

# Plain Gower distances of every released row (matrix rows) to every target
# (columns) on the ranges of `original`, from the scalar reference.
ref_gower_pairs <- function(released, targets, original) {
  d <- vapply(seq_len(nrow(released)), function(j) {
    ref_gower_dcr(released[j, , drop = FALSE], targets, scale = original)
  }, numeric(nrow(targets)))
  t(matrix(d, nrow = nrow(targets)))
}

# The rows of each column of `d` at or below its k-th smallest distance, by
# distance, then position.
ref_closest_rows <- function(d, k = 1) {
  lapply(seq_len(ncol(d)), function(i) {
    column <- d[, i]
    column[is.na(column)] <- Inf
    limit <- sort(column)[[k]]
    rows <- which(column <= limit)
    rows[order(column[rows], rows)]
  })
}

pop <- attack_population(120)
original <- pop[1:60, ]
holdout <- pop[61:120, ]
fresh <- attack_population(60, seed = 2)
known <- c("x", "y", "g", "h", "w", "z")

# the searches run on blocks of 7 released rows, so that a search spans many
local_small_blocks <- function(envir = parent.frame()) {
  old <- options(nivalto.attack_rows = 7L)
  do.call(on.exit, list(substitute(options(old), list(old = old)), add = TRUE), envir = envir)
}

quietly <- function(expr) suppressMessages(expr)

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

test_that("the k closest rows of the linkage attack are a plain search's first k", {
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
        expected <- lapply(ref_closest_rows(d, k), function(r) r[seq_len(k)])
        expect_identical(rows[[paste0("closest_", set, "_index")]], expected,
          info = sprintf("k = %d, %s, columns %s", k, attack, set)
        )
      }
      expect_identical(
        rows$success,
        mapply(
          function(a, b) length(intersect(a, b)) > 0,
          rows$closest_a_index, rows$closest_b_index
        ),
        info = attack
      )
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
    expect_identical(rows$distance, apply(d, 2, min), info = metric)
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
    res <- inference_risk(original, released, holdout, "w",
      known = c("x", "y", "g", "h", "z"), tolerance = tolerance, n_attacks = 40
    )
    res$success$main
  }
  # every main target has its own row, 4% off, among the closest
  expect_gt(mean(guessed(0.05)), 0.9)
  expect_false(any(guessed(0.01)))
})

test_that("ties between closest rows: the most frequent secret, then the first", {
  original <- data.frame(k = c("a", "a", "b"), s = c("p", "q", "r"))
  holdout <- data.frame(k = c("a", "b", "c"), s = c("p", "q", "r"))
  cases <- list(
    list(label = "majority", released = data.frame(k = "a", s = c("q", "p", "p")), guess = "p"),
    list(label = "first", released = data.frame(k = "a", s = c("q", "p")), guess = "q"),
    list(label = "missing passed over", released = data.frame(k = "a", s = c(NA, "p")), guess = "p")
  )
  for (case in cases) {
    res <- inference_risk(original, case$released, holdout, "s", n_attacks = 3)
    main <- res$targets[res$targets$attack == "main", ]
    expect_identical(main$guess[main$target_index < 3], c(case$guess, case$guess),
      info = case$label
    )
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
    res <- inference_risk(original, fresh, holdout[1:15, ], "s"),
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
    res <- inference_risk(gappy, fresh, holdout, "s",
      known = "x", metric = "euclidean", n_attacks = 20
    ),
    class = "nivalto_message_missing"
  )
  main <- res$targets[res$targets$attack == "main" & res$targets$target != 1, ]
  expect_false(any(main$success))
  expect_true(all(is.na(main$guess)))
})

test_that("print() shows the figures and one sentence", {
  copies <- original[sample(nrow(original)), ]
  expect_snapshot({
    inference_risk(original, copies, holdout, "s", known = c("x", "z"), n_attacks = 40)
    linkage_risk(original, fresh, holdout, c("x", "g", "h"), c("y", "w"), k = 2, n_attacks = 40)
  })
})
