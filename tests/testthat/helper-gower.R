# Plain reference of the Gower similarity to the closest record, written
# straight from the definition with scalar loops, and a generator of mixed
# frames to compare it with.

# Kinds follow data1's column: integer (not factor), logical and double are
# numbers, everything else is text.
ref_is_numeric <- function(col) {
  (is.integer(col) && !is.factor(col)) || is.logical(col) || is.double(col)
}

# Range of the non-missing values, by the two ordered scans; 0 with fewer than
# two of them.
ref_range <- function(x) {
  v <- x[!is.na(x)]
  if (length(v) < 2) {
    return(0)
  }
  lo <- v[1]
  hi <- v[1]
  for (e in v[-1]) {
    if (lo > e) lo <- e
    if (e > hi) hi <- e
  }
  hi - lo
}

# Codes in order of first appearance over t1 then t2, keyed by the bytes of
# each string so that no encoding translation takes part.
ref_codes <- function(t1, t2) {
  key <- function(t) {
    vapply(t, function(s) if (is.na(s)) NA_character_ else paste(charToRaw(s), collapse = ""),
      character(1),
      USE.NAMES = FALSE
    )
  }
  k1 <- key(t1)
  k2 <- key(t2)
  labels <- unique(c(k1, k2))
  labels <- labels[!is.na(labels)]
  list(match(k1, labels), match(k2, labels))
}

ref_min_gower <- function(data1, data2) {
  n1 <- nrow(data1)
  n2 <- nrow(data2)
  num1 <- list()
  num2 <- list()
  ranges <- numeric(0)
  cat1 <- list()
  cat2 <- list()
  for (j in seq_along(data1)) {
    col1 <- data1[[j]]
    col2 <- data2[[j]]
    if (ref_is_numeric(col1)) {
      a <- as.double(col1)
      num1[[length(num1) + 1]] <- a
      num2[[length(num2) + 1]] <- as.double(col2)
      ranges <- c(ranges, ref_range(a))
    } else {
      codes <- ref_codes(as.character(col1), as.character(col2))
      cat1[[length(cat1) + 1]] <- codes[[1]]
      cat2[[length(cat2) + 1]] <- codes[[2]]
    }
  }
  out <- numeric(n2)
  for (i in seq_len(n2)) {
    if (n1 == 0) next
    best <- -1
    for (j in seq_len(n1)) {
      s <- 0
      count <- 0
      for (c in seq_along(num1)) {
        a <- num1[[c]][j]
        b <- num2[[c]][i]
        if (!is.na(a) && !is.na(b)) {
          r <- ranges[c]
          s <- s + if (isTRUE(r == 0)) 0 else abs(a - b) / r
          count <- count + 1
        }
      }
      for (c in seq_along(cat1)) {
        u <- cat1[[c]][j]
        v <- cat2[[c]][i]
        if (!is.na(u) && !is.na(v)) {
          s <- s + if (u == v) 0 else 1
          count <- count + 1
        }
      }
      if (count > 0) {
        similarity <- 1 - s / count
        if (!is.na(similarity) && similarity > best) best <- similarity
      }
    }
    out[i] <- if (best < 0) 0 else best
  }
  out
}

# Two data frames with p columns of random kinds, each data2 column of a kind
# that data1's column accepts (a factor or logical opposite numbers, a number
# or factor opposite text). Values come from small pools, so that exact
# matches occur, or from a continuous law, so that the terms take many
# values, with NA, NaN and infinities mixed in; some labels occur in
# one frame only, and data2 has one extra column that must be ignored.
# `missing` holds the shares of missing values a column may get.
random_mixed_frames <- function(n1, n2, p = 5, missing = c(0, 0.05, 0.2)) {
  labels1 <- c("a", "b", "A", "", "NA", "1")
  labels2 <- c("a", "b", "c", "", "NA", "1")
  # each column gets its own share of missing values, drawn from `missing`
  with_na <- function(v, special) {
    hit <- runif(length(v)) < missing[sample.int(length(missing), 1)]
    v[hit] <- sample(special, sum(hit), replace = TRUE)
    v
  }
  # infinities and huge values in a minority of columns, so that most ranges
  # stay finite and their terms informative
  doubles <- function(v) {
    special <- if (runif(1) < 0.25) c(NA, NaN, Inf, -Inf, 1e300, -1e300) else c(NA, NaN)
    with_na(v, special)
  }
  column <- function(kind, n, labels) {
    switch(kind,
      double = doubles(sample(c(-1.3, 0, 0.1, 1, 2.7, 7), n, TRUE)),
      continuous = doubles(rnorm(n, sd = 10)),
      integer = with_na(sample(-2:3, n, TRUE), NA_integer_),
      logical = with_na(sample(c(TRUE, FALSE), n, TRUE), NA),
      constant = rep(2, n),
      character = with_na(sample(labels, n, TRUE), NA_character_),
      factor = factor(with_na(sample(labels, n, TRUE), NA_character_))
    )
  }
  partner <- c(
    double = "integer", continuous = "double", integer = "factor", logical = "double",
    constant = "logical", character = "factor", factor = "double"
  )
  d1 <- list()
  d2 <- list()
  for (j in seq_len(p)) {
    kind <- sample(names(partner), 1)
    kind2 <- if (runif(1) < 0.3) partner[[kind]] else kind
    d1[[j]] <- column(kind, n1, labels1)
    d2[[j]] <- column(kind2, n2, labels2)
  }
  d2[[p + 1]] <- column("character", n2, labels2)
  frame <- function(cols, n) {
    names(cols) <- paste0("v", seq_along(cols))
    structure(cols, class = "data.frame", row.names = .set_row_names(n))
  }
  list(data1 = frame(d1, n1), data2 = frame(d2, n2))
}
