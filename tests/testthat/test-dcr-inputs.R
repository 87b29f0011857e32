# What dcr() makes of its inputs: the columns compared, identities, column
# kinds and encodings, infinite and all-missing values, helper columns and
# the random baseline's generator.

quiet_dcr <- function(...) suppressMessages(dcr(...))

# ---- Choosing the columns --------------------------------------------------

test_that("select_columns() picks the compared columns and gives every other one a reason", {
  frames <- list(
    original = data.frame(a = 1:2, b = c("x", "y"), id = 1:2, only = 0),
    released = data.frame(b = c("x", "z"), a = 3:4, id = 3:4, new = 1)
  )
  skipped <- function(column, reason) data.frame(column = column, reason = reason)
  cases <- list(
    `gower takes every shared column` = list(
      args = list(), columns = c("a", "b", "id"),
      kinds = c(a = "number", b = "text", id = "number"),
      skipped = skipped(c("new", "only"), c("not in 'original'", "not in 'released'"))
    ),
    `numeric metrics leave text out` = list(
      args = list(metric = "euclidean", id = "id"), columns = "a", kinds = c(a = "number"),
      skipped = skipped(
        c("new", "only", "b"),
        c("not in 'original'", "not in 'released'", "not numeric")
      )
    ),
    `columns and exclude` = list(
      args = list(columns = c("a", "b", "id"), exclude = "id"), columns = c("a", "b"),
      kinds = c(a = "number", b = "text"),
      skipped = skipped(
        c("only", "id", "new"),
        c("not in 'columns'", "in 'exclude'", "not in 'original'")
      )
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- utils::modifyList(
      list(
        frames = frames, metric = "gower", columns = NULL, exclude = NULL, id = NULL,
        ordered = "rank"
      ),
      case$args
    )
    got <- do.call(nivalto:::select_columns, args)
    expect_identical(got$columns, case$columns, info = name)
    expect_identical(got$kinds, case$kinds, info = name)
    expect_identical(got$skipped, case$skipped, info = name)
  }
})

test_that("ordered factors are ranks for Gower only, and numbers must be numbers everywhere", {
  frames <- list(
    original = data.frame(o = factor(c("lo", "hi"), c("lo", "hi"), ordered = TRUE), n = 1:2),
    released = data.frame(o = factor("hi", c("lo", "hi"), ordered = TRUE), n = 2L)
  )
  pick <- function(metric, ordered) {
    nivalto:::select_columns(frames, metric, NULL, NULL, NULL, ordered)$kinds
  }
  expect_identical(pick("gower", "rank"), c(o = "rank", n = "number"))
  expect_identical(pick("gower", "category"), c(o = "text", n = "number"))
  expect_identical(pick("euclidean", "rank"), c(n = "number"))
  frames$released$n <- "2"
  expect_error(pick("gower", "rank"), "Column 'n' is numeric in 'original' but not in 'released'.",
    fixed = TRUE, class = "nivalto_error_columns"
  )
})

test_that("an id must name every row once, in every data set", {
  original <- data.frame(who = c("a", "b", "c"), v = c(1, 2, 3))
  released <- data.frame(who = c("x", "y"), v = c(1, 5))
  cases <- list(
    `missing in original` = list(
      original = transform(original, who = c("a", NA, "c")), released = released,
      msg = "'id' column 'who' of 'original' is missing in row 2"
    ),
    `repeated in released` = list(
      original = original, released = transform(released, who = c("x", "x")),
      msg = "'id' column 'who' of 'released' repeats the value x"
    ),
    `repeated in holdout` = list(
      original = original, released = released,
      holdout = data.frame(who = c(1, 1, 2), v = 1:3),
      msg = "'id' column 'who' of 'holdout' repeats the value 1"
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(
      dcr(case$original, case$released, case$holdout, id = "who"),
      case$msg,
      fixed = TRUE, class = "nivalto_error_input", info = name
    )
  }
  expect_identical(names(dcr(original, released, id = "who")$distance), c("x", "y"))
})

test_that("column messages name what is wrong and how to fix it", {
  dated <- data.frame(day = as.Date("2024-01-01") + 0:2, n = c(1, 2, 4))
  text_dates <- transform(dated, day = format(day))
  expect_error(dcr(dated, text_dates), "is a date in 'original' but text in 'released'",
    fixed = TRUE, class = "nivalto_error_columns"
  )
  expect_error(dcr(text_dates, dated), "e.g. with as.Date()", fixed = TRUE)
  listed <- data.frame(n = 1:2)
  listed$l <- I(list(1, 2))
  expect_error(dcr(listed, listed), "Column 'l' is a list, which cannot be compared",
    fixed = TRUE, class = "nivalto_error_columns"
  )
})

test_that("text that is not valid UTF-8 or marked bytes gets a warning naming its column", {
  good <- data.frame(n = 1:2, s = c("cafe", "tea"), t = c("a", "b"))
  bytes <- good
  bytes$s <- c("caf\xe9", "tea")
  Encoding(bytes$s) <- "bytes"
  expect_warning(dcr(good, bytes), "Column 's' holds text that is not valid UTF-8",
    fixed = TRUE, class = "nivalto_warning_encoding"
  )
  latin1 <- good
  latin1$s <- iconv(c("caf\u00e9", "tea"), "UTF-8", "latin1")
  expect_warning(dcr(good, latin1), NA)
  skip_if_not(l10n_info()$`UTF-8`, "a native invalid UTF-8 string needs a UTF-8 session")
  invalid <- good
  invalid$t <- factor(c("a\xff", "b"))
  expect_warning(dcr(invalid, good), "Column 't' holds", class = "nivalto_warning_encoding")
})

# ---- Columns that hide copies ------------------------------------------------

test_that("a column that identifies or counts rows gets a warning suggesting id or exclude", {
  set.seed(7)
  base <- data.frame(x = round(stats::rnorm(12), 1), g = rep(c("a", "b", "c"), 4))
  cases <- list(
    `renumbered id` = list(
      original = cbind(base, key = 1:12), released = cbind(base, key = 101:112), column = "key"
    ),
    `names, one per row` = list(
      original = cbind(base, name = sprintf("person %02d", 1:12)),
      released = cbind(base, name = sprintf("person %02d", 13:24)), column = "name"
    ),
    `counter in released only` = list(
      original = cbind(base, n = rep(1:3, 4)), released = cbind(base, n = 0:11), column = "n"
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_warning(
      res <- dcr(case$original, case$released),
      sprintf("Column '%s' holds a different value in every row", case$column),
      fixed = TRUE, class = "nivalto_warning_identifier", info = name
    )
    expect_warning(
      res <- dcr(case$original, case$released, exclude = case$column),
      NA
    )
    # the copies the column hid are exact once it is left out
    expect_true(all(res$exact), info = name)
  }
  quiet <- list(
    measurements = data.frame(x = stats::rnorm(12), y = stats::runif(12)),
    `few rows` = data.frame(key = 1:9, t = letters[1:9]),
    `whole numbers with gaps` = data.frame(n = c(1:11, 20))
  )
  for (name in names(quiet)) {
    expect_warning(quiet_dcr(quiet[[name]], quiet[[name]]), NA, info = name)
  }
})

test_that("whole numbers unique per row and packed closer than chance are taken for an id", {
  # 100 of 300 numbered records, as a random split of a numbered file gives
  # (pbc's id); 100 distinct incomes in whole units spread over 10,000 are
  # measurements, and so are whole numbers that repeat
  set.seed(22)
  x <- round(stats::rnorm(100), 3)
  cases <- list(
    `numbered rows drawn at random` = list(column = sample(300, 100), flagged = TRUE),
    `whole numbers spread wide` = list(column = sample(20000:30000, 100), flagged = FALSE),
    `whole numbers that repeat` = list(column = c(7, 7, sample(300, 98)), flagged = FALSE)
  )
  for (name in names(cases)) {
    frame <- data.frame(x = x, n = cases[[name]]$column)
    warned <- tryCatch(
      {
        dcr(frame, frame[1:50, ])
        FALSE
      },
      nivalto_warning_identifier = function(w) TRUE
    )
    expect_identical(warned, cases[[name]]$flagged, info = name)
  }
})

test_that("a column missing in every row of a data set is left out, by name, in every metric", {
  original <- data.frame(a = c(0, 3, 10, 4), b = c(0, 4, 0, 1), e = NA_real_)
  released <- data.frame(a = c(0, 6, 2), b = c(0, 8, 1), e = c(1, NA, 2))
  holdout <- data.frame(a = c(1, 2), b = c(0, 3), e = c(2, 5))
  without <- function(frame) frame[c("a", "b")]
  for (metric in c("gower", "euclidean", "mahalanobis")) {
    expect_message(
      res <- dcr(original, released, holdout, metric = metric),
      "e (missing in every row of 'original')",
      fixed = TRUE, class = "nivalto_message_columns"
    )
    plain <- dcr(without(original), without(released), without(holdout), metric = metric)
    expect_identical(res$distance, plain$distance, label = metric)
    expect_identical(res$holdout_distance, plain$holdout_distance, label = metric)
    expect_identical(res$columns, c("a", "b"), label = metric)
  }
  expect_message(
    dcr(without(original), transform(without(released), b = NA), metric = "euclidean"),
    "b (missing in every row of 'released')",
    fixed = TRUE
  )
  expect_error(
    dcr(data.frame(a = c(NA, NA)), data.frame(a = 1:2)),
    "Every column compared is missing in every row of a data set",
    class = "nivalto_error_columns"
  )
})

# ---- Infinite values ---------------------------------------------------------

test_that("Gower: ranges over finite values, an infinity equal to itself and far from the rest", {
  original <- data.frame(a = c(0, 10, Inf), b = c("x", "y", "x"))
  released <- data.frame(a = c(5, Inf, -Inf, 10), b = c("x", "x", "x", "y"))
  res <- dcr(original, released)
  # (5, x): half the range from (0, x); (Inf, x) and (10, y) are copies; -Inf
  # is at term 1 from every row, opposite infinity included
  expect_identical(unname(res$distance), c(0.25, 0, 0.5, 0))
  expect_identical(unname(res$exact), c(FALSE, TRUE, FALSE, TRUE))
  ignore <- dcr(original, released, na = "category")
  expect_identical(ignore$distance, res$distance)
  # a missing value next to infinities: ignored, or a category of its own
  gaps <- data.frame(a = c(NA, Inf), b = c("x", "x"))
  expect_identical(unname(dcr(original, gaps)$distance), c(0, 0))
  expect_identical(unname(dcr(original, gaps, na = "category")$distance), c(0.5, 0))
  # finite data keep their figures
  finite <- data.frame(a = c(0, 10, 7), b = c("x", "y", "x"))
  expect_identical(
    unname(dcr(finite, released[1, ])$distance),
    ref_gower_dcr(finite, released[1, ])
  )
})

test_that("Euclidean and Mahalanobis: a row with an infinity has no distance, said so", {
  set.seed(2)
  original <- data.frame(a = c(stats::rnorm(6), Inf), b = stats::rnorm(7))
  released <- data.frame(a = c(0.1, Inf, NA), b = c(0.2, 0.3, 0.1))
  for (metric in c("euclidean", "mahalanobis")) {
    both <- "a compared value is missing (1 row) or infinite (1 row)"
    expect_message(
      res <- dcr(original, released, metric = metric),
      sprintf("2 of 3 released rows have no distance: %s.", both),
      fixed = TRUE, class = "nivalto_message_missing"
    )
    expect_identical(is.na(unname(res$distance)), c(FALSE, TRUE, TRUE), label = metric)
    expect_true(is.finite(res$distance[[1]]), label = metric)
    expect_identical(res$no_distance$reason, both, label = metric)
    only_infinite <- suppressMessages(dcr(original, released[1:2, ], metric = metric))
    expect_identical(
      only_infinite$no_distance$reason, "a compared value is infinite",
      label = metric
    )
  }
})

# ---- Helper columns ------------------------------------------------------------

test_that("user columns named like the review's helper columns change nothing", {
  set.seed(11)
  make <- function(n) {
    data.frame(
      a = ifelse(stats::runif(n) < 0.2, NA, round(stats::runif(n, 0, 10), 1)),
      s = sample(c("p", "q", NA), n, replace = TRUE),
      z = round(stats::runif(n), 2),
      w = sample(c("u", "v"), n, replace = TRUE)
    )
  }
  original <- make(12)
  original$z[3] <- Inf
  released <- rbind(original[1:3, ], make(5))
  holdout <- make(6)
  holdout$a[1] <- 40 # beyond the original's range
  # the sentinel, a companion of the missing values of "v" and one of the
  # infinities of "<sentinel>"
  taken <- c("v", "v<both>", "<sentinel>", "<sentinel><infinite>")
  rename <- function(frame) stats::setNames(frame, taken)
  for (na in c("ignore", "category")) {
    for (pairs in c(5e7, 0)) {
      label <- sprintf("na = %s, nivalto.dcr_pairs = %g", na, pairs)
      withr::with_options(list(nivalto.dcr_pairs = pairs), {
        plain <- dcr(original, released, holdout, na = na)
        named <- dcr(rename(original), rename(released), rename(holdout), na = na)
      })
      figures <- c("distance", "holdout_distance", "released_to_holdout", "exact", "holdout_exact")
      for (figure in figures) {
        expect_identical(named[[figure]], plain[[figure]], info = paste(label, figure))
      }
      expect_identical(
        closest_records(named, 8)[c("original_index", "dcr", "k")],
        closest_records(plain, 8)[c("original_index", "dcr", "k")],
        info = label
      )
    }
  }
})

# ---- Covariance ------------------------------------------------------------------

test_that("a singular covariance is named whatever the session's language", {
  original <- data.frame(a = c(1, 2, 3, 5), b = c(2, 1, 6, 3))
  singular <- matrix(1, 2, 2)
  for (language in c("en", "de", "fr")) {
    old <- Sys.setLanguage(language)
    expect_error(
      dcr(original, original, metric = "mahalanobis", cov = singular),
      class = "nivalto_error_cov", info = language
    )
    Sys.setLanguage(old)
  }
  # errors of another kind pass through
  expect_error(
    nivalto:::singular_as_error(stop("other trouble"), diag(2)),
    "other trouble"
  )
})

test_that("a logical covariance is taken as mah_dist_min() takes it", {
  original <- data.frame(a = c(1, 2, 3, 5), b = c(2, 1, 6, 3))
  released <- original[2:3, ] + 0.5
  logical_cov <- diag(2) == 1
  res <- dcr(original, released, metric = "mahalanobis", cov = logical_cov, standardise = FALSE)
  expect_identical(
    unname(res$distance),
    mah_dist_min(as.matrix(released), as.matrix(original), logical_cov)
  )
  expect_identical(
    res$distance,
    dcr(original, released, metric = "mahalanobis", cov = diag(2), standardise = FALSE)$distance
  )
  expect_error(
    dcr(original, released, metric = "mahalanobis", cov = matrix("1", 2, 2)),
    "'cov' must be a numeric matrix; it is of type character.",
    fixed = TRUE, class = "nivalto_error_cov"
  )
})

test_that("a cov that is not a covariance is refused before any distance, by reviews and attacks", {
  set.seed(30)
  original <- data.frame(a = rnorm(60), b = rnorm(60))
  shifted <- original + 0.5
  # the attacks' secret, beside the two known columns
  with_secret <- function(d) cbind(d, s = rep(c("x", "y"), 30))
  named <- function(m, rows, cols) `dimnames<-`(m, list(rows, cols))
  good <- cov(original)
  cases <- list(
    list(
      label = "eigenvalues 3 and -1", cov = matrix(c(1, 2, 2, 1), 2),
      msg = "not positive definite (its smallest eigenvalue is -1)"
    ),
    list(
      label = "names in two orders",
      cov = named(matrix(c(2, 0.5, 0.5, 1), 2), c("a", "b"), c("b", "a")),
      msg = "row and column names are in different orders"
    ),
    list(label = "not symmetric", cov = matrix(c(1, 0.5, 0.4, 1), 2), msg = "not symmetric"),
    list(label = "missing", cov = matrix(c(1, NA, NA, 1), 2), msg = "missing or infinite"),
    list(label = "infinite", cov = diag(c(1, Inf)), msg = "missing or infinite"),
    list(label = "singular", cov = matrix(1, 2, 2), msg = "singular"),
    list(
      label = "row names only", cov = `rownames<-`(good, c("a", "b")) |> `colnames<-`(NULL),
      msg = "has row names but no column names"
    ),
    list(
      label = "other names on each side", cov = named(good, c("a", "b"), c("a", "c")),
      msg = "the same names, each once"
    ),
    list(
      label = "a name twice", cov = named(good, c("a", "a"), c("a", "a")),
      msg = "the same names, each once"
    )
  )
  for (case in cases) {
    expect_error(
      dcr(original, shifted, metric = "mahalanobis", cov = case$cov),
      case$msg,
      fixed = TRUE, class = "nivalto_error_cov", info = case$label
    )
    expect_error(
      suppressMessages(inference_risk(with_secret(original), with_secret(shifted),
        with_secret(original + 1),
        secret = "s", metric = "mahalanobis", cov = case$cov, n_attacks = 10
      )),
      class = "nivalto_error_cov", info = case$label
    )
  }
  # a covariance, even with rounding off its symmetry or its names in one
  # other order on both sides, is taken; the shifted rows are no copies
  tiny <- good
  tiny[1, 2] <- tiny[1, 2] * (1 + 4 * .Machine$double.eps)
  for (cov in list(good, tiny, good[2:1, 2:1])) {
    res <- dcr(original, shifted, metric = "mahalanobis", cov = cov)
    expect_false(any(res$exact))
  }
})

# ---- The random baseline's generator ---------------------------------------------

test_that("the same seed gives the same baseline whatever generator the caller set", {
  original <- data.frame(a = c(0, 3, 10, 4), b = c(0, 4, 0, 1))
  released <- original[1:3, ] + 0.5
  withr::local_preserve_seed()
  set.seed(1)
  reference <- dcr(original, released, seed = 9)$baseline_distance
  kinds <- list(
    `L'Ecuyer` = list("L'Ecuyer-CMRG", "Inversion", "Rejection"),
    `Box-Muller, rounding` = list("Wichmann-Hill", "Box-Muller", "Rounding")
  )
  for (name in names(kinds)) {
    suppressWarnings(do.call(RNGkind, kinds[[name]]))
    set.seed(2)
    before <- .Random.seed
    expect_identical(dcr(original, released, seed = 9)$baseline_distance, reference, info = name)
    expect_identical(.Random.seed, before, info = name)
    expect_identical(as.list(RNGkind()), kinds[[name]], info = name)
  }
  RNGkind("default", "default", "default")
  rm(".Random.seed", envir = globalenv())
  dcr(original, released, original[4, ] + 1, seed = 9, expected = "subsample")
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})
