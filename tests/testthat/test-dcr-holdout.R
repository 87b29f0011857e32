# The ground a review stands on: a holdout that shares no records with the
# original and comes from its population, columns that can match, enough
# rows with a distance; a review that lacks it says it is invalid or
# incomplete, and why.

test_that("a holdout sharing records with the original gives a warning", {
  # continuous columns: a holdout of 20 new rows and 10 of the original's
  set.seed(14)
  population <- data.frame(a = round(rnorm(80), 3), b = round(rnorm(80), 3))
  original <- population[1:40, ]
  holdout <- rbind(population[41:60, ], original[1:10, ])
  expect_snapshot(res <- dcr(original, population[61:80, ], holdout))
  expect_identical(res$duplicates$holdout_rows, 10L)
  expect_identical(res$validity$status, "invalid")
  expect_warning(dcr(original, population[61:80, ], population[41:60, ]), NA)
})

test_that("the overlap test follows the law of a random split of identical rows", {
  # the exact law, every labelling of the pooled rows of the sets enumerated
  exact_p <- function(sizes, share, observed) {
    n <- sum(sizes)
    set <- rep(seq_along(sizes), sizes)
    labels <- as.matrix(expand.grid(rep(list(0:1), n)))
    shared <- apply(labels, 1L, function(h) {
      held <- tapply(h, set, sum)
      sum(held[held < sizes])
    })
    chance <- apply(labels, 1L, function(h) prod(share^h * (1 - share)^(1 - h)))
    sum(chance[shared >= observed])
  }
  cases <- list(
    list(label = "pairs", sizes = c(2, 2, 2), share = 0.5, observed = 2),
    list(label = "sets of several sizes", sizes = c(2, 3, 4, 2), share = 0.3, observed = 3),
    list(label = "a small holdout", sizes = c(2, 2, 5), share = 0.1, observed = 1)
  )
  for (case in cases) {
    groups <- data.frame(original = case$sizes - 1, holdout = 1)
    expect_equal(
      shared_rows_p(groups, case$share, case$observed),
      exact_p(case$sizes, case$share, case$observed),
      info = case$label
    )
  }
  # many sets: the normal approximation against the exact law
  sizes <- rep(c(2, 3, 6), c(300, 200, 300))
  groups <- data.frame(original = sizes - 1, holdout = 1)
  for (observed in c(1000, 1040, 1080)) {
    gap <- shared_rows_p(groups, 0.4, observed, exact_up_to = 0) -
      shared_rows_p(groups, 0.4, observed)
    expect_lt(abs(gap), 0.01, label = observed)
  }
  # two shared rows when the original shows no duplicate are no evidence of a
  # holdout that was not left out (the warning fired on 81 of 200 clean
  # splits of a census-like data set)
  duplicates <- list(
    rows = 0L, rate = 0, n_original = 500L, holdout_rows = 2L,
    groups = data.frame(original = c(1L, 1L), holdout = c(1L, 1L))
  )
  expect_no_warning(expect_false(warn_shared_holdout(duplicates, 500L)))
  duplicates$holdout_rows <- 12L
  duplicates$groups <- data.frame(original = rep(1L, 12), holdout = 1L)
  expect_warning(warn_shared_holdout(duplicates, 500L), class = "nivalto_warning_holdout")
})

test_that("holdout rows identical to original rows are counted under every metric", {
  # copies of original rows with a missing value (no distance under
  # Euclidean and Mahalanobis), with an infinite value, with -0 for 0, and of
  # a row the original holds twice; a near copy and a new row are not copies
  original <- data.frame(
    a = c(1, 2, NA, Inf, 0, 5, 5, 7, 3, 4), b = c(1, 3, 4, 2, 1, 6, 6, 8, 2, 9),
    t = c("x", "y", "x", "y", "x", "z", "z", "x", "y", "y")
  )
  holdout <- original[c(1, 3, 4, 5, 6, 2, 8), ]
  holdout$a[4] <- -0
  holdout$b[6] <- holdout$b[6] + 1e-9
  holdout[7, ] <- list(8, 8, "x")
  keys <- function(frame, columns) {
    do.call(paste, c(lapply(frame[columns], function(col) {
      key <- sub("^-0$", "0", as.character(col))
      key[is.na(col)] <- "NA"
      key
    }), sep = "\r"))
  }
  cases <- list(
    list(metric = "euclidean", na = "ignore"),
    list(metric = "mahalanobis", na = "ignore"),
    list(metric = "gower", na = "ignore"),
    list(metric = "gower", na = "category")
  )
  for (case in cases) {
    label <- paste(case$metric, case$na)
    res <- suppressWarnings(suppressMessages(
      dcr(original, original[1:4, ], holdout, metric = case$metric, na = case$na)
    ))
    own <- keys(original, res$columns)
    repeated <- own %in% own[duplicated(own)]
    expect_identical(
      res$duplicates,
      list(
        rows = sum(repeated), rate = mean(repeated),
        holdout_rows = sum(keys(holdout, res$columns) %in% own)
      ),
      info = label
    )
    expect_identical(res$duplicates$holdout_rows, 5L, info = label)
  }
})

test_that("natural duplicates explain a holdout's overlap and the exact matches", {
  # a third of the rows are all zero, in every data set: no copy anywhere
  set.seed(11)
  make <- function(n) {
    zero <- seq_len(n) <= n / 3
    data.frame(a = ifelse(zero, 0, rnorm(n)), b = ifelse(zero, 0, rnorm(n)))
  }
  original <- make(60)
  holdout <- make(60)
  released <- make(60)
  expect_warning(
    res <- dcr(original, released, holdout, metric = "euclidean"),
    NA
  )
  expect_identical(res$duplicates$rows, 20L)
  expect_identical(res$duplicates$rate, 1 / 3)
  expect_identical(res$duplicates$holdout_rows, 20L)
  alone <- summary(dcr(original, released, metric = "euclidean"))$headline
  exact <- alone[alone$figure == "exact_match", ]
  expect_identical(c(exact$estimate, exact$baseline), c(1 / 3, 1 / 3))
  expect_false(exact$nearer)
  # copies beyond the natural ones reach the verdict without a holdout
  leaky <- rbind(original[1:40, ], released[41:60, ])
  alone <- summary(dcr(original, leaky, metric = "euclidean"))
  expect_true(alone$headline$nearer[alone$headline$figure == "exact_match"])
  expect_match(
    paste(capture.output(print(alone)), collapse = " "), "by: exact matches.",
    fixed = TRUE
  )
})


test_that("a holdout from another subgroup is named, and the review is invalid", {
  # a population with a year and a sex; the holdout drawn from other years,
  # or from the other sex, than the original
  set.seed(16)
  n <- 900
  population <- data.frame(
    year = sample(2003:2009, n, TRUE), sex = sample(c("f", "m"), n, TRUE),
    age = round(runif(n, 18, 80)), wage = round(rlnorm(n, 4.5, 0.4), 1)
  )
  population$wage <- population$wage + 2 * (population$year - 2003)
  early <- population[population$year <= 2005, ]
  late <- population[population$year > 2005, ]
  cases <- list(
    `other years` = list(original = early[1:150, ], holdout = late[1:150, ], column = "year"),
    `the other sex` = list(
      original = population[population$sex == "f", ][1:150, ],
      holdout = population[population$sex == "m", ][1:150, ], column = "sex"
    )
  )
  released <- population[801:900, ]
  for (name in names(cases)) {
    case <- cases[[name]]
    for (metric in c("gower", "euclidean")) {
      label <- paste(name, metric)
      if (metric == "euclidean" && case$column == "sex") next
      expect_warning(
        res <- suppressMessages(dcr(case$original, released, case$holdout, metric = metric)),
        class = "nivalto_warning_population", label = label
      )
      expect_identical(res$validity$status, "invalid", label = label)
      expect_match(res$validity$reasons, sprintf("most of all in '%s'", case$column),
        fixed = TRUE, all = FALSE, label = label
      )
      sentence <- paste(capture.output(print(res)), collapse = " ")
      expect_match(sentence, "The review is invalid: The holdout does not look", fixed = TRUE)
      expect_no_match(sentence, "No figure shows", fixed = TRUE)
    }
  }
  # a holdout drawn at random from the same rows passes
  rows <- sample(800)
  expect_no_warning(res <- dcr(population[rows[1:300], ], released, population[rows[301:600], ]))
  expect_identical(res$validity, list(status = "valid", reasons = character(0)))
  expect_gt(res$population$p_value, 0.01)
})

test_that("a review on an identifier or a column that never matches is invalid, and says why", {
  set.seed(17)
  n <- 150
  population <- data.frame(
    # the rows of a numbered file, split at random (as pbc's id)
    id = sample(n), a = round(rnorm(n), 4), b = sample(c("x", "y", "z"), n, TRUE)
  )
  original <- population[1:60, ]
  holdout <- population[61:110, ]
  # a leaky release: copies of original rows under new numbers
  released <- rbind(original[1:20, ], population[111:150, ])
  released$id[1:20] <- 150 + 1:20
  expect_warning(res <- dcr(original, released, holdout), class = "nivalto_warning_identifier")
  expect_identical(res$validity$status, "invalid")
  out <- paste(capture.output(print(res)), collapse = " ")
  expect_match(out, "The review is invalid: Column 'id' holds a different value", fixed = TRUE)
  expect_no_match(out, "No figure shows", fixed = TRUE)
  # named as the id, the copies are found and the review is valid
  res <- dcr(original, released, holdout, id = "id")
  expect_identical(res$validity$status, "valid")
  expect_identical(sum(res$exact), 20L)
  # a category coded otherwise in the release never matches
  recoded <- transform(released[21:60, -1], b = toupper(b))
  expect_warning(
    res <- dcr(original[-1], recoded, holdout[-1]),
    class = "nivalto_warning_saturation"
  )
  expect_identical(res$validity$status, "invalid")
  expect_match(res$validity$reasons, "Column 'b' has no released value", fixed = TRUE)
})

test_that("without a holdout, natural duplicates in sets are no evidence of copies", {
  # 20 people, each recorded 15 times; original and release are random draws
  # of the records. Fisher's test of the released exact matches against the
  # original's own duplicate share treats the rows as independent and named
  # them in 15% of such draws
  set.seed(21)
  people <- data.frame(a = round(rnorm(20), 3), b = round(rnorm(20), 3))
  records <- people[rep(1:20, each = 15), ]
  named <- replicate(100, {
    rows <- sample(nrow(records), 100)
    res <- suppressMessages(
      dcr(records[rows[1:50], ], records[rows[51:100], ], metric = "euclidean")
    )
    h <- summary(res)$headline
    h$nearer[h$figure == "exact_match"]
  })
  expect_lte(mean(named), 0.05)
  # copies beyond the sets are found: half the release copies original
  # records seen once
  single <- data.frame(a = round(rnorm(75), 3) + 10, b = round(rnorm(75), 3))
  original <- rbind(records[1:10, ], single[1:50, ])
  leaky <- rbind(single[1:25, ], single[51:75, ])
  h <- summary(dcr(original, leaky, metric = "euclidean"))$headline
  expect_true(h$nearer[h$figure == "exact_match"])
})
