people <- singling_population(600, 11)
original <- people[1:200, ]
holdout <- people[201:400, ]
fresh <- people[401:600, ]

quietly <- function(expr) suppressMessages(expr)

# What print() shows, as one line with single spaces.
printed <- function(x) gsub("\\s+", " ", paste(utils::capture.output(print(x)), collapse = " "))

# The univariate predicates written out by hand: each level one row alone
# holds, a unique minimum and maximum of each number, an only missing value.
ref_univariate <- function(data, na) {
  unlist(lapply(names(data), function(column) {
    x <- data[[column]]
    name <- if (make.names(column) == column) column else encodeString(column, quote = "`")
    observed <- x[!is.na(x)]
    out <- if (is.numeric(x)) {
      low <- min(observed)
      high <- max(observed)
      c(
        if (sum(observed == low) == 1) paste(name, "<=", format(low, digits = 15)),
        if (sum(observed == high) == 1) paste(name, ">=", format(high, digits = 15))
      )
    } else {
      counts <- table(as.character(observed))
      level <- names(counts)[counts == 1]
      if (is.logical(x)) {
        value <- level
      } else {
        value <- encodeString(level, quote = "\"")
      }
      if (length(level)) paste(name, "==", value)
    }
    if (na == "category" && sum(is.na(x)) == 1) out <- c(out, paste(name, "is missing"))
    out
  }))
}

test_that("univariate predicates are every value that one released row alone holds", {
  released <- rbind(fresh[1:60, ], original[1:5, ])
  released$zip[1:60] <- 120
  released$zip[c(3, 7)] <- c(NA, 101)
  for (na in c("category", "ignore")) {
    res <- quietly(singling_out_risk(original, released, holdout, n_attacks = 500, na = na))
    expected <- ref_univariate(released, na)
    expect_setequal(res$predicates$predicate, expected)
    expect_identical(res$n_attacks, length(expected))
    rows <- ref_matches(released, res$clauses, res$n_attacks)
    expect_identical(rows, as.list(res$predicates$released_index), info = na)
  }
  # more of them than n_attacks: a draw among them, without repeats
  few <- quietly(singling_out_risk(original, released, holdout, n_attacks = 3))
  expect_identical(few$n_attacks, 3L)
  expect_true(all(few$predicates$predicate %in% ref_univariate(released, "category")))
  expect_false(anyDuplicated(few$predicates$predicate) > 0L)
})

test_that("multivariate predicates isolate the released row they were built from", {
  withr::local_options(nivalto.singling_rows = 50L)
  cases <- expand.grid(n_cols = 1:4, na = c("category", "ignore"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    label <- paste("n_cols", cases$n_cols[[i]], cases$na[[i]])
    res <- quietly(singling_out_risk(original, fresh, holdout,
      mode = "multivariate", n_cols = cases$n_cols[[i]], na = cases$na[[i]],
      n_attacks = 80
    ))
    p <- res$predicates
    expect_lte(res$n_attacks, 80L)
    expect_gt(res$n_attacks, 0L)
    expect_false(anyDuplicated(p$predicate) > 0L, label = label)
    rows <- ref_matches(fresh, res$clauses, res$n_attacks)
    expect_identical(rows, as.list(p$released_index), info = label)
    # one condition per column drawn, on the source row's own value
    clauses <- res$clauses
    per <- tabulate(clauses$predicate, res$n_attacks)
    if (cases$na[[i]] == "category") {
      expect_true(all(per == cases$n_cols[[i]]), label = label)
    } else {
      expect_true(all(per >= 1L & per <= cases$n_cols[[i]]), label = label)
      expect_false("is missing" %in% clauses$operator, label = label)
    }
    source <- p$released_index[clauses$predicate]
    expected <- vapply(seq_len(nrow(clauses)), function(k) {
      column <- fresh[[clauses$column[[k]]]]
      x <- column[[source[[k]]]]
      if (is.na(x)) {
        "is missing"
      } else if (!is.numeric(column)) {
        "=="
      } else if (x > stats::median(column, na.rm = TRUE)) {
        ">="
      } else {
        "<="
      }
    }, character(1))
    expect_identical(clauses$operator, expected, info = label)
  }
})

test_that("the fast isolation test agrees with a plain count on every candidate", {
  withr::local_options(nivalto.singling_rows = 64L)
  released <- rbind(fresh, fresh[1:40, ], original[1:30, ])
  frames <- list(original = original, released = released)
  selection <- select_columns(frames, "gower", NULL, NULL, NULL, "rank")
  compared <- compare_frames(frames, selection)
  layout <- predicate_layout(compared, frames, selection)
  store <- predicate_store(compared$released, layout)
  for (width in 1:4) {
    source <- withr::with_seed(width, sample.int(nrow(released), 400, replace = TRUE))
    candidates <- withr::with_seed(width, row_predicates(store, layout, source, width, "category"))
    clauses <- predicate_clauses(candidates, layout)
    rows <- ref_matches(released, clauses, length(source))
    counts <- lengths(rows)
    expect_true(any(counts == 1L), info = width)
    expect_true(any(counts > 1L), info = width)
    expect_identical(isolates_one(store, candidates, source), counts == 1L, info = width)
    expect_identical(predicate_matches(store, candidates)$count, as.double(counts), info = width)
    # and the rows themselves of the predicates that match few
    few <- counts <= 3L
    expect_identical(
      predicate_matches(store, candidates, few = 3)$entries,
      list(owner = rep(which(few), counts[few]), row = unlist(rows[few])),
      info = width
    )
  }
})

test_that("matches in the original and the holdout are those of a brute-force count", {
  withr::local_options(nivalto.singling_rows = 50L)
  released <- rbind(original[1:100, ], fresh[1:100, ])
  for (mode in c("univariate", "multivariate")) {
    res <- quietly(singling_out_risk(original, released, holdout,
      mode = mode, n_cols = 2, n_attacks = 150
    ))
    p <- res$predicates
    for (part in c("original", "holdout")) {
      data <- if (part == "original") original else holdout
      rows <- ref_matches(data, res$clauses, res$n_attacks)
      expect_identical(p[[paste0(part, "_rows")]], as.double(lengths(rows)), info = mode)
      alone <- lengths(rows) == 1L
      expected <- rep(NA_character_, res$n_attacks)
      expected[alone] <- rownames(data)[unlist(rows[alone])]
      expect_identical(p[[paste0(part, "_match")]], expected, info = mode)
    }
    naive <- ref_matches(original, res$naive_clauses, res$n_attacks)
    expect_identical(res$naive$original_rows, as.double(lengths(naive)), info = mode)
    # equal sizes: a success is a predicate that matches exactly one row
    expect_identical(res$success$main, as.double(lengths(rows <- ref_matches(
      original, res$clauses, res$n_attacks
    )) == 1L))
    expect_identical(res$success$naive, as.double(lengths(naive) == 1L))
  }
})

test_that("main and control are measured at the smaller size, averaged over every subset", {
  # 9 original rows against 5 holdout rows: the main attack's success is
  # its share of the 126 subsets of 5 original rows where it matches one
  small <- people[1:9, c("age", "sex", "region")]
  small$age <- c(20, 20, 30, 30, 30, 40, 50, 50, 60)
  control <- people[10:14, c("age", "sex", "region")]
  subsets <- utils::combn(9, 5)
  for (swap in c(FALSE, TRUE)) {
    a <- if (swap) control else small
    b <- if (swap) small else control
    res <- quietly(singling_out_risk(a, small, b, n_attacks = 50))
    expect_identical(res$n_rows, 5L)
    larger <- if (swap) "holdout" else "original"
    rows <- ref_matches(if (swap) b else a, res$clauses, res$n_attacks)
    expected <- vapply(rows, function(r) {
      mean(apply(subsets, 2L, function(s) sum(r %in% s) == 1L))
    }, numeric(1))
    got <- if (swap) res$success$control else res$success$main
    expect_equal(got, expected, tolerance = 1e-12, info = larger)
    expect_true(any(got > 0 & got < 1), info = larger)
  }
})

test_that("a release of copies gives a high risk and a fresh release a risk that covers 0", {
  copies <- original[sample(nrow(original)), ]
  for (mode in c("univariate", "multivariate")) {
    leaky <- summary(quietly(singling_out_risk(original, copies, holdout,
      mode = mode, n_attacks = 200
    )))
    expect_identical(leaky$main_rate, 1, label = mode)
    expect_gt(leaky$lower, 0.3, label = mode)
    safe <- summary(quietly(singling_out_risk(original, fresh, holdout,
      mode = mode, n_attacks = 200
    )))
    expect_lte(safe$lower, 0, label = mode)
    expect_gte(safe$upper, 0, label = mode)
  }
})

test_that("no figure depends on the order of the released rows", {
  released <- rbind(original[1:80, ], fresh[1:120, ])
  shuffled <- released[withr::with_seed(3, sample(nrow(released))), ]
  for (mode in c("univariate", "multivariate")) {
    a <- quietly(singling_out_risk(original, released, holdout, mode = mode, n_attacks = 100))
    b <- quietly(singling_out_risk(original, shuffled, holdout, mode = mode, n_attacks = 100))
    expect_identical(summary(a), summary(b), label = mode)
    columns <- setdiff(names(a$predicates), "released_index")
    expect_identical(a$predicates[columns], b$predicates[columns], label = mode)
    expect_identical(a$naive, b$naive, label = mode)
  }
})

test_that("a seed gives the same predicates and leaves the caller's generator alone", {
  set.seed(99)
  before <- .Random.seed
  kinds <- RNGkind()
  run <- function(seed) {
    quietly(singling_out_risk(original, fresh, holdout,
      mode = "multivariate", n_attacks = 60, seed = seed
    ))
  }
  a <- run(5)
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind(), kinds)
  b <- run(5)
  a$inputs <- b$inputs <- NULL
  expect_identical(a, b)
  expect_false(identical(a$predicates$predicate, run(6)$predicates$predicate))
  # the same draws under another generator of the caller's
  withr::with_seed(1, .rng_kind = "L'Ecuyer-CMRG", {
    expect_identical(run(5)$predicates, a$predicates)
  })
})

test_that("without a holdout there is no control and no risk, and it says so", {
  expect_message(
    res <- singling_out_risk(original, fresh, n_attacks = 50),
    class = "nivalto_message_holdout"
  )
  expect_null(res$success$control)
  expect_true("control" %in% names(res$success))
  figures <- summary(res)
  expect_identical(c(figures$risk, figures$control_rate), c(NA_real_, NA_real_))
  expect_false(is.na(figures$main_rate))
  expect_true(all(is.na(res$predicates$holdout_rows)))
  expect_identical(res$n_rows, nrow(original))
  expect_match(printed(res), "no holdout, so no control and no risk", fixed = TRUE)
  expect_match(printed(res), "without a holdout there is no control attack", fixed = TRUE)
  expect_identical(res$conditions$class[[1L]], "nivalto_message_holdout")
  expect_identical(res$inputs$data, c("original", "released"))
})

test_that("a holdout that shares rows with the original is flagged", {
  expect_warning(
    quietly(singling_out_risk(original, fresh, original[sample(200), ], n_attacks = 20)),
    class = "nivalto_warning_holdout"
  )
  expect_no_warning(quietly(singling_out_risk(original, fresh, holdout, n_attacks = 20)))
})

test_that("the result records its conditions and inputs and keeps no data unless asked", {
  expect_message(
    res <- singling_out_risk(original, fresh, holdout, n_attacks = 400),
    class = "nivalto_message_attacks"
  )
  expect_identical(res$inputs$data, c("original", "released", "holdout"))
  expect_identical(res$inputs$name, c("original", "fresh", "holdout"))
  expect_identical(res$inputs$sha256[[2L]], digest::digest(fresh, algo = "sha256"))
  expect_identical(res$conditions$class, "nivalto_message_attacks")
  expect_false(any(c("original_values", "holdout_values") %in% names(res$predicates)))
  kept <- quietly(singling_out_risk(original, original, holdout,
    mode = "multivariate", n_cols = 2, n_attacks = 30, keep_data = TRUE
  ))
  p <- kept$predicates
  expect_identical(is.na(p$original_values), p$original_rows != 1)
  first <- which(p$original_rows == 1)[[1L]]
  row <- original[p$released_index[[first]], ]
  clauses <- kept$clauses[kept$clauses$predicate == first, ]
  shown <- vapply(clauses$column, function(column) {
    value <- row[[column]]
    if (is.na(value)) {
      "missing"
    } else if (is.numeric(value) || is.logical(value)) {
      format(value)
    } else {
      encodeString(as.character(value), quote = "\"")
    }
  }, character(1))
  expect_identical(p$original_values[[first]], paste(clauses$column, "=", shown, collapse = ", "))
})

test_that("rows are named by their 'id' values, which enter no predicate", {
  keyed <- function(data, prefix) transform(data, key = paste0(prefix, seq_len(nrow(data))))
  res <- quietly(singling_out_risk(keyed(original, "o"), keyed(original, "o"),
    keyed(holdout, "h"),
    id = "key", mode = "multivariate", n_attacks = 40
  ))
  expect_false("key" %in% res$clauses$column)
  expect_identical(res$predicates$released, paste0("o", res$predicates$released_index))
  matched <- res$predicates$original_match
  expect_identical(matched[!is.na(matched)], res$predicates$released[!is.na(matched)])
  expect_true(all(startsWith(stats::na.omit(res$predicates$holdout_match), "h")))
})

test_that("no predicate at all gives no attack and says so", {
  same <- original[rep(1, 30), ]
  expect_message(
    res <- singling_out_risk(original, same, holdout, mode = "multivariate", n_attacks = 20),
    "No predicate matches exactly one released row",
    class = "nivalto_message_attacks"
  )
  expect_identical(res$n_attacks, 0L)
  expect_identical(nrow(res$predicates), 0L)
  figures <- summary(res)
  expect_identical(c(figures$risk, figures$main_rate), c(NA_real_, NA_real_))
  expect_match(printed(res), "no attack could be made (no predicates)", fixed = TRUE)
})

test_that("bad arguments are refused with the package's errors", {
  cases <- list(
    list(args = list(mode = "both"), class = "nivalto_error_input"),
    list(args = list(n_cols = 0), class = "nivalto_error_input"),
    list(args = list(n_attacks = -1), class = "nivalto_error_input"),
    list(args = list(n_attacks = NA), class = "nivalto_error_input"),
    list(args = list(na = "drop"), class = "nivalto_error_input"),
    list(args = list(ordered = "level"), class = "nivalto_error_input"),
    list(args = list(confidence = 1), class = "nivalto_error_input"),
    list(args = list(seed = 1.5), class = "nivalto_error_input"),
    list(args = list(keep_data = NA), class = "nivalto_error_input"),
    list(args = list(columns = "height"), class = "nivalto_error_input"),
    list(args = list(id = "height"), class = "nivalto_error_input"),
    list(args = list(released = 1:3), class = "nivalto_error_input"),
    list(
      args = list(holdout = transform(holdout, age = as.character(age))),
      class = "nivalto_error_columns"
    )
  )
  given <- list(original = original, released = fresh, holdout = holdout)
  for (case in cases) {
    args <- utils::modifyList(given, case$args)
    expect_error(quietly(do.call(singling_out_risk, args)),
      class = case$class, info = names(case$args)
    )
  }
})

test_that("odd column names and values stay unambiguous in the predicate text", {
  odd <- data.frame(
    `my col` = c("say \"hi\"", "back\\slash", "two\nlines", "plain", "plain"),
    `if` = c(1.5, 2, 2, 3, 0.1 + 0.2),
    `tick\`name` = c("é", "b", "b", "b", "b"),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  res <- quietly(singling_out_risk(odd, odd, n_attacks = 20))
  expect_setequal(res$predicates$predicate, c(
    "`my col` == \"back\\\\slash\"", "`my col` == \"say \\\"hi\\\"\"",
    "`my col` == \"two\\nlines\"", "`if` <= 0.30000000000000004", "`if` >= 3",
    "`tick\\`name` == \"\u00e9\""
  ))
  # every value reads back as it was, to the last bit
  for (k in seq_len(nrow(res$clauses))) {
    value <- eval(parse(text = res$clauses$value[[k]]))
    expect_true(value %in% odd[[res$clauses$column[[k]]]], info = res$clauses$value[[k]])
  }
  number <- c(0.1 + 0.2, 1 / 3, 1e-300, -2.5e10, 123456789012345678)
  # R reads numbers through long doubles, which valgrind computes in 64 bits
  if (!identical(Sys.getenv("NIVALTO_VALGRIND"), "true")) {
    expect_identical(as.numeric(exact_number(number)), number)
  }
  withr::local_options(OutDec = ",")
  expect_identical(exact_number(0.5), "0.5")
})

test_that("dates, times, ranks and logicals are written as such", {
  data <- data.frame(
    day = as.Date("2024-03-01") + c(0, 5, 5, 9),
    at = as.POSIXct("2024-03-01 12:00:00", tz = "UTC") + c(0, 30, 30, 90),
    grade = factor(c("low", "mid", "mid", "high"), c("low", "mid", "high"), ordered = TRUE),
    flag = c(TRUE, FALSE, FALSE, FALSE)
  )
  res <- quietly(singling_out_risk(data, data, data, n_attacks = 20))
  expect_setequal(res$predicates$predicate, c(
    "day <= 2024-03-01", "day >= 2024-03-10", "at <= 2024-03-01 12:00:00 UTC",
    "at >= 2024-03-01 12:01:30 UTC", "grade <= \"low\"", "grade >= \"high\"",
    "flag == TRUE"
  ))
  by_level <- quietly(singling_out_risk(data, data, data, ordered = "category", n_attacks = 20))
  expect_true(all(c("grade == \"low\"", "grade == \"high\"") %in% by_level$predicates$predicate))
})

test_that("progress is reported and changes no draw", {
  skip_if_not_installed("progressr")
  withr::local_options(progressr.enable = TRUE)
  run <- function() {
    quietly(singling_out_risk(original, fresh, holdout, mode = "multivariate", n_attacks = 60))
  }
  plain <- run()
  steps <- 0
  # a handler that draws from the generator while the attack draws its rows
  watched <- withCallingHandlers(run(), progression = function(condition) {
    steps <<- steps + 1
    stats::runif(1)
  })
  expect_gt(steps, 2)
  plain$inputs <- watched$inputs <- NULL
  expect_identical(watched, plain)
})
