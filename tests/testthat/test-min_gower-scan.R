# The plain scan rules most pairs out by a lower bound of their sum (products
# by reciprocals rounded down, mismatches added at once and widened, counts
# from presence bits) and sums only the others. Its inputs here are small
# enough that min_gower() scans: fewer than 32 rows of data1 or fewer than 8
# of data2. Each fixture is built so that a bound that is too high, a count
# that is off or a skipped group, remainder or block would change a result.

# Two rows of data1 whose similarities to the query x = 0 differ in the last
# bit: |x| / 5 is 0x1.6dff5f8f33334p+1 / 5 for the first and the next double
# below it for the second, and the second's term times the rounded 1 / 5
# rounds up to the first's term. A bound taken with the rounded reciprocal
# would so rule the second row out after the first. Their label is missing,
# so they count one column; the rows setting the range (-4 and 1) mismatch
# their label and score at most 0.4. Both orders of the rows' values are
# searched first (the scan and the index order rows differently).
ulp_apart <- function(padding = 0) {
  a <- -2.859355873987079 # 0x1.6dff5f8f33334p+1, negated
  b <- -2.8593558739870786 # the next double towards zero
  stopifnot(1 - abs(b) / 5 > 1 - abs(a) / 5, 1 - abs(b) * (1 / 5) == 1 - abs(a) / 5)
  data1 <- data.frame(
    x = c(-4, 1, a, b, rep(1, padding)),
    label = c("u", "u", NA, NA, rep("u", padding)), stringsAsFactors = FALSE
  )
  list(data1 = data1, data2 = data.frame(x = 0, label = "v"), best = 1 - abs(b) / 5)
}

test_that("a winner one bit above the best is never ruled out", {
  cases <- list(
    "four rows, scanned" = list(frame = ulp_apart(), queries = 1),
    "padded to 34 rows, eight queries" = list(frame = ulp_apart(30), queries = 8)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    data2 <- case$frame$data2[rep(1, case$queries), , drop = FALSE]
    expect_identical(
      min_gower(case$frame$data1, data2), rep(case$frame$best, case$queries),
      info = name
    )
  }
})

# Every pattern of missing cells over four columns (two numeric, two
# categorical) on both sides, three rows of data1 per pattern, the values
# from small pools so that ties and exact matches occur.
every_missing_pattern <- function() {
  patterns <- as.matrix(expand.grid(rep(list(c(FALSE, TRUE)), 4)))
  make <- function(rows) {
    frame <- data.frame(
      x = sample(c(0, 0.5, 1, 3), nrow(rows), TRUE),
      y = sample(c(-2, 0, 7), nrow(rows), TRUE),
      c = sample(c("a", "b"), nrow(rows), TRUE),
      d = sample(c("p", "q", "r"), nrow(rows), TRUE), stringsAsFactors = FALSE
    )
    for (j in 1:4) frame[[j]][rows[, j]] <- NA
    frame
  }
  list(data1 = make(patterns[rep(1:16, 3), ]), data2 = make(patterns))
}

test_that("the scan matches the plain definition bit for bit", {
  set.seed(23)
  # n1, n2, columns and shares of missing cells; each shape puts rows of
  # data1 in a place of the scan's layout
  shapes <- list(
    "one group short" = list(15, 7, 5, c(0, 0.2)),
    "one group" = list(16, 7, 5, c(0.2, 1 / 3)),
    "one row past a group" = list(17, 7, 6, 1 / 3),
    "a row short of two groups" = list(31, 7, 4, c(0, 1 / 3, 0.5)),
    "70 columns, two words of presence bits" = list(20, 4, 70, c(0, 1 / 3)),
    "past one block of rows" = list(530, 3, 3, c(0, 0.2)),
    "past one batch of queries" = list(3, 4100, 2, c(0, 1 / 3))
  )
  for (name in names(shapes)) {
    shape <- shapes[[name]]
    frames <- random_mixed_frames(shape[[1]], shape[[2]], shape[[3]], missing = shape[[4]])
    expect_identical(
      min_gower(frames$data1, frames$data2), ref_min_gower(frames$data1, frames$data2),
      info = name
    )
  }
  frames <- every_missing_pattern()
  # at most 7 queries a call, so that the search scans
  for (queries in list(1:7, 8:14, 15:16)) {
    data2 <- frames$data2[queries, ]
    expect_identical(
      min_gower(frames$data1, data2), ref_min_gower(frames$data1, data2),
      info = sprintf("every missing pattern, queries %d to %d", queries[1], max(queries))
    )
  }
})

test_that("queries that meet a similarity of 1 and queries that do not agree with the definition", {
  # duplicates of data1's rows among the queries, after rows that come
  # close, so that the search stops early for some queries only
  data1 <- data.frame(x = c(0.1, 0.2, 0.3, NA), c = c("a", "b", NA, "a"))
  data2 <- data.frame(x = c(0.2, 0.25, NA, 0.3), c = c("b", "b", "a", "a"))
  expect_identical(min_gower(data1, data2), ref_min_gower(data1, data2))
  expect_identical(min_gower(data1, data2)[c(1, 3)], c(1, 1))
})
