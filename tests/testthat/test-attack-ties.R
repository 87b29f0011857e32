# Ties counted fairly: each success is the exact chance over the attacker's
# random choices among tied rows, checked against plain enumeration.

# Every way to take the k closest rows: the rows below the k-th distance
# and each choice of the rest among the rows tied at it.
ref_choices <- function(rows, d, k) {
  if (length(rows) <= k) {
    return(list(rows))
  }
  kth <- sort(d)[[k]]
  sure <- rows[d < kth]
  tied <- rows[d == kth]
  take <- k - length(sure)
  if (length(tied) == take) {
    return(list(c(sure, tied)))
  }
  lapply(utils::combn(length(tied), take, simplify = FALSE), function(i) c(sure, tied[i]))
}

# The chance that the two choices share a row, every pair of choices equally
# likely.
ref_link_chance <- function(a, b) {
  mean(vapply(a, function(x) {
    mean(vapply(b, function(y) length(intersect(x, y)) > 0, logical(1)))
  }, numeric(1)))
}

test_that("linkage successes are the exact chance over the tied rows", {
  local_small_blocks()
  pop <- attack_population(90, seed = 4)
  original <- pop[1:30, ]
  holdout <- pop[31:60, ]
  # coarse columns, and rows copied twice, so that ties are frequent
  released <- rbind(original[1:12, ], original[1:6, ], pop[61:80, ])
  sets <- list(a = c("y", "h"), b = c("g", "w"))
  for (k in c(1, 2, 4)) {
    res <- linkage_risk(original, released, holdout, sets$a, sets$b, k = k, n_attacks = 30)
    for (attack in c("main", "control")) {
      rows <- res$targets[res$targets$attack == attack, ]
      source <- if (attack == "main") original else holdout
      choices <- lapply(sets, function(columns) {
        d <- ref_gower_pairs(
          released[columns], source[rows$target_index, columns],
          original[columns]
        )
        lapply(seq_len(ncol(d)), function(i) ref_choices(seq_len(nrow(d)), d[, i], k))
      })
      expected <- mapply(ref_link_chance, choices$a, choices$b)
      expect_equal(rows$success, expected, tolerance = 1e-12, info = sprintf(
        "k = %d, %s", k,
        attack
      ))
    }
  }
})

test_that("the naive linkage chance is the exact chance that random sets share a row", {
  for (case in list(c(n = 6, k = 2), c(n = 7, k = 3), c(n = 5, k = 3), c(n = 9, k = 1))) {
    sets <- utils::combn(case[["n"]], case[["k"]], simplify = FALSE)
    expected <- ref_link_chance(sets, sets)
    expect_equal(naive_link_chance(case[["k"]], case[["n"]]), expected, tolerance = 1e-12)
  }
})

test_that("the naive inference chance is the share of released secrets that are right", {
  set.seed(9)
  original <- data.frame(x = runif(40), s = sample(c(100, 105, 95, 0, 94.9999, 105.0001), 40, TRUE))
  holdout <- data.frame(x = runif(40), s = sample(c(100, 105, 0, 3), 40, TRUE))
  # values at the tolerance's very edge (105 and 95 around 100), 0, a missing one
  released <- data.frame(x = runif(30), s = c(
    rep(c(100, 105, 95, 0, 105.0000001), 5), 94.99999,
    NA, 1e-300, -0, 3
  ))
  categories <- transform(original, s = as.character(round(s)))
  for (case in list(
    list(
      label = "numbers", original = original, released = released, holdout = holdout,
      tolerance = 0.05
    ),
    list(
      label = "no tolerance", original = original, released = released, holdout = holdout,
      tolerance = 0
    ),
    list(
      label = "categories", original = categories, tolerance = 0.05,
      released = transform(released, s = as.character(round(s))),
      holdout = transform(holdout, s = as.character(round(s)))
    )
  )) {
    res <- suppressWarnings(inference_risk(case$original, case$released, case$holdout, "s",
      tolerance = case$tolerance, n_attacks = 40, keep_data = TRUE
    ))
    observed <- case$released$s[!is.na(case$released$s)]
    values <- res$targets$value[res$targets$attack == "main"]
    expected <- vapply(values, function(v) {
      if (is.character(v)) {
        mean(observed == v)
      } else {
        mean(abs(observed - v) <= case$tolerance * abs(v))
      }
    }, numeric(1), USE.NAMES = FALSE)
    expect_identical(res$success$naive, expected, info = case$label)
  }
})
