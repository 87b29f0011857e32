# The indexed search skips candidates that cannot beat the best found so far.
# These fixtures are large enough to take that path (and, for the last ones,
# the scan it falls back to) and are built so that a skip or a changed sum
# would show: duplicates and ties at the best, counts that differ between
# pairs, degenerate ranges, negative similarities, rows with nothing usable.

frame <- function(...) data.frame(..., stringsAsFactors = FALSE)

# v with a share of its elements replaced by NA.
with_missing <- function(v, share) {
  v[runif(length(v)) < share] <- NA
  v
}

pruning_cases <- list(
  "exact duplicates and ties at the best" = function() {
    base <- frame(x = c(0.5, 2, 7), y = c(1L, 1L, 3L), c = c("a", "b", "a"))
    data1 <- base[sample(rep(1:3, 40)), ]
    data2 <- rbind(base, frame(
      x = c(0.5, 2.1, 6, 7), y = c(3L, 1L, 1L, 3L),
      c = c("a", "a", "b", "z")
    ), base)
    list(data1, data2)
  },
  "missing values on either side, so that counts differ" = function() {
    n1 <- 150
    n2 <- 30
    make <- function(n, share) {
      frame(
        x = with_missing(round(rnorm(n), 1), share),
        y = with_missing(sample(0:4, n, TRUE), share),
        z = with_missing(runif(n), share),
        c = with_missing(sample(letters[1:3], n, TRUE), share),
        d = with_missing(sample(c("u", "v"), n, TRUE), share)
      )
    }
    list(make(n1, 0.3), make(n2, 0.3))
  },
  "zero, infinite and missing ranges" = function() {
    n1 <- 60
    n2 <- 12
    data1 <- frame(
      const = rep(3, n1), inf = c(Inf, runif(n1 - 1)), both = rep(Inf, n1),
      x = round(runif(n1), 2), c = sample(c("a", "b"), n1, TRUE)
    )
    data2 <- frame(
      const = c(-100, rep(3, n2 - 1)), inf = c(Inf, -Inf, runif(n2 - 2)),
      both = c(Inf, 0, NA, rep(1, n2 - 3)), x = c(Inf, NA, runif(n2 - 2)),
      c = sample(c("a", "b"), n2, TRUE)
    )
    list(data1, data2)
  },
  "values outside data1's range give negative similarities" = function() {
    n1 <- 50
    data1 <- frame(x = runif(n1), y = runif(n1), c = sample(c("a", "b"), n1, TRUE))
    data2 <- frame(
      x = c(5, 10, 1.5, 0.5, -3, 2, 40, 0.2, 1, 3),
      y = c(5, 0.5, 1.2, 0.5, 0.5, -1, 2, 0.9, 9, 1),
      c = c("a", "z", "b", "a", "b", "a", "z", "b", "a", "a")
    )
    list(data1, data2)
  },
  "rows with no usable column" = function() {
    n1 <- 40
    data1 <- frame(
      x = c(rep(NA, 10), runif(n1 - 10)),
      c = c(rep(NA, 10), sample(c("a", "b"), n1 - 10, TRUE))
    )
    data2 <- frame(x = c(NA, NA, 0.5, NA, runif(6)), c = c(NA, "a", NA, "q", rep("b", 6)))
    list(data1, data2)
  },
  "category columns only" = function() {
    make <- function(n, labels) {
      frame(
        c = with_missing(sample(labels, n, TRUE), 0.1),
        d = with_missing(sample(c("u", "v", "w"), n, TRUE), 0.1),
        e = sample(c("p", "q"), n, TRUE)
      )
    }
    list(make(100, letters[1:4]), make(20, letters[2:6]))
  },
  "numeric columns only, with many ties" = function() {
    make <- function(n) {
      frame(
        x = sample(0:3, n, TRUE), y = sample(c(0, 0.5, 1), n, TRUE),
        z = round(rnorm(n), 1)
      )
    }
    list(make(120), make(25))
  },
  "a wide category column, missing in some queries" = function() {
    n1 <- 200
    n2 <- 20
    data1 <- frame(
      x = runif(n1), c = with_missing(sample(sprintf("l%02d", 1:50), n1, TRUE), 0.05),
      d = sample(c("a", "b"), n1, TRUE)
    )
    data2 <- frame(
      x = runif(n2), c = with_missing(sample(sprintf("l%02d", 1:60), n2, TRUE), 0.3),
      d = with_missing(sample(c("a", "b"), n2, TRUE), 0.3)
    )
    list(data1, data2)
  },
  "large groups, searched through boxes of their numeric values" = function() {
    n1 <- 300
    n2 <- 30
    data1 <- frame(
      x = sample(seq(0, 1, by = 0.05), n1, TRUE), y = rnorm(n1),
      k = with_missing(sample(1:100, n1, TRUE), 0.1), c = sample(c("a", "b"), n1, TRUE)
    )
    data2 <- frame(
      x = sample(seq(-0.2, 1.2, by = 0.05), n2, TRUE), y = rnorm(n2),
      k = c(NA, Inf, -Inf, sample(c(1:100, 0.5, 100.5), n2 - 3, TRUE)),
      c = sample(c("a", "b"), n2, TRUE)
    )
    list(data1, data2)
  },
  # rows 20 and 45 miss every y, so x alone makes them exact matches; a box
  # that took only the rows with a y would rule them out, below and above
  "rows missing columns inside a box of rows that have them" = function() {
    n1 <- 60
    x <- seq(0, 1, length.out = n1)
    data1 <- frame(x = x, y1 = 1, y2 = 1, y3 = 1, z = 0)
    data1[c(20, 45), c("y1", "y2", "y3", "z")] <- NA
    data1[n1, c("y1", "y2", "y3")] <- 0
    data1[1, "z"] <- 1
    data2 <- frame(
      x = c(x[20], x[45], x[20], 0.5, x[45], 0.1, 0.9, x[20], x[45]),
      y1 = c(0, 0, 0, 0, 0, 0, 0, 1, NA), y2 = 0,
      y3 = c(0, 0, NA, 0, 0, 0, 0, 1, 0), z = c(0, 0, 0, 0, 0, 1, 0, 1, 1)
    )
    list(data1, rbind(data2, transform(data2, y1 = 1 - y1, y2 = 1 - y2, y3 = 1 - y3, z = 1 - z)))
  },
  # a third of every numeric column missing on both sides: boxes hold rows
  # missing each column, and the pairs' counts vary from 2 to 8
  "a third of the numeric cells missing, groups searched through trees" = function() {
    make <- function(n) {
      frame(
        x = with_missing(round(runif(n), 2), 1 / 3), y = with_missing(rnorm(n), 1 / 3),
        k = with_missing(sample(0:9, n, TRUE), 1 / 3), z = with_missing(runif(n), 1 / 3),
        w = with_missing(rexp(n), 1 / 3), v = with_missing(sample(c(0, 0.5, 1), n, TRUE), 1 / 3),
        c = sample(c("a", "b"), n, TRUE), d = with_missing(sample(c("u", "v"), n, TRUE), 0.1)
      )
    }
    list(make(400), make(30))
  },
  # one group of 600 rows: a tree six levels deep, half of the cells missing
  "one large group, a deep tree and half of the cells missing" = function() {
    make <- function(n) {
      frame(
        x = with_missing(runif(n), 0.5), y = with_missing(runif(n), 0.5),
        z = with_missing(sample(1:50, n, TRUE), 0.5), c = "a"
      )
    }
    data2 <- make(24)
    data2$c[1:3] <- c("b", NA, "a")
    list(make(600), data2)
  },
  # 24 category levels, labels missing here and there: a deep trie, whose
  # walk keeps many runs pending at once
  "many category columns, a deep trie" = function() {
    make <- function(n) {
      codes <- lapply(1:24, function(j) with_missing(sample(letters[1:3], n, TRUE), 0.1))
      names(codes) <- paste0("c", 1:24)
      cbind(frame(x = with_missing(runif(n), 1 / 3)), as.data.frame(codes))
    }
    list(make(150), make(20))
  },
  "data on which the index does not prune, answered by the scan" = function() {
    make <- function(n) as.data.frame(matrix(rnorm(n * 8), n))
    list(make(40), make(70))
  },
  "many queries on data that prune well" = function() {
    make <- function(n) {
      frame(
        x = sample(1:5, n, TRUE), c = sample(c("a", "b", "c"), n, TRUE),
        y = sample(c(0.25, 0.5), n, TRUE)
      )
    }
    list(make(60), make(70))
  }
)

for (name in names(pruning_cases)) {
  test_that(paste("the indexed search agrees with the plain scan:", name), {
    set.seed(13)
    frames <- pruning_cases[[name]]()
    expect_identical(min_gower(frames[[1]], frames[[2]]), ref_min_gower(frames[[1]], frames[[2]]))
  })
}

test_that("duplicated data1 rows and reordered data2 rows do not change the results", {
  set.seed(5)
  frames <- random_mixed_frames(60, 20, p = 5)
  once <- min_gower(frames$data1, frames$data2)
  twice <- rbind(frames$data1, frames$data1)[sample(120), ]
  expect_identical(min_gower(twice, frames$data2), once)
  order2 <- sample(20)
  expect_identical(min_gower(frames$data1, frames$data2[order2, ]), once[order2])
})
