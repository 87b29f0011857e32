# The search behind closest_records(): for each selected released row, the
# smallest distance to an original row, every original row at it (the ties),
# the second smallest distance and, for Gower, the columns the closest pair
# was compared on.
#
# The routines give each query its smallest distance within a block of
# original rows; only the blocks that hold a query's smallest distance are
# compared pair by pair, and the second smallest distance of the others is
# their smallest. A row's distance to a pair is the same whatever rows the
# routine searches beside it, so the result is the one of comparing every
# pair, found with a fraction of the pairs.

# Runs of `size` row numbers covering 1 to `n`.
row_blocks <- function(n, size) {
  starts <- seq(1L, n, by = size)
  lapply(starts, function(start) start:min(n, start + size - 1L))
}

# The smallest of each row of a matrix, exactly (max.col() compares within
# a tolerance).
row_minima <- function(x) {
  low <- x[, 1L]
  for (j in seq_len(ncol(x))[-1L]) low <- pmin(low, x[, j])
  low
}

# The closest original rows of the released rows `selected` (numeric
# metrics): a list of `best`, `second`, `ties` (a vector of row numbers per
# row) and `columns` (the columns compared). Original rows with a missing or
# infinite value are never the closest.
numeric_closest <- function(prepared, selected, metric, size = 4096L) {
  entry <- dcr_metric(metric)
  query <- prepared$released[selected, , drop = FALSE]
  reference <- prepared$original
  m <- length(selected)
  if (m == 0L) {
    return(list(best = numeric(0), second = numeric(0), ties = list(), columns = integer(0)))
  }
  blocks <- row_blocks(nrow(reference), size)
  # each query's smallest distance per block, Inf for none
  best <- if (length(blocks) == 1L) {
    matrix(0, m, 1L)
  } else {
    vapply(blocks, function(rows) {
      entry$nearest(query, reference[rows, , drop = FALSE], prepared$cov)
    }, numeric(m))
  }
  best <- matrix(best, m)
  best[is.na(best)] <- Inf
  low <- row_minima(best)
  explore <- best == low
  found <- list(q = list(), row = list(), d = list())
  for (b in which(colSums(explore) > 0)) {
    q <- which(explore[, b])
    rows <- blocks[[b]]
    d <- entry$pairwise(reference[rows, , drop = FALSE], query[q, , drop = FALSE], prepared$cov)
    d[is.na(d)] <- Inf
    found$q[[length(found$q) + 1L]] <- rep(q, each = length(rows))
    found$row[[length(found$row) + 1L]] <- rep(rows, length(q))
    found$d[[length(found$d) + 1L]] <- as.vector(d)
  }
  found <- lapply(found, unlist, use.names = FALSE)
  # the other blocks' smallest distances count for the second one
  best[explore] <- Inf
  closest_from_pairs(found, m, row_minima(best), columns = ncol(reference))
}

# From the pairs of the queries (1 to `m`) with the rows of the blocks that
# hold their smallest distance (`q`, `row`, `d`, in the order of the rows),
# the closest rows, as numeric_closest() gives them; `others` is each
# query's smallest distance outside those blocks (Inf for none).
closest_from_pairs <- function(found, m, others, columns) {
  by <- structure(found$q, levels = as.character(seq_len(m)), class = "factor")
  low <- rep(Inf, m)
  seen <- vapply(split(found$d, by), function(d) if (length(d)) min(d) else Inf, numeric(1))
  low[] <- seen
  tie <- found$d == low[found$q]
  ties <- unname(split(found$row[tie], by[tie]))
  count <- tabulate(found$q[tie], m)
  rest <- rep(Inf, m)
  rest[] <- vapply(split(found$d[!tie], by[!tie]), function(d) {
    if (length(d)) min(d) else Inf
  }, numeric(1))
  second <- ifelse(count > 1L, low, pmin(rest, others))
  list(best = low, second = second, ties = ties, columns = rep(columns, m))
}

# The closest original rows of the released rows `selected` for Gower: the
# smallest distance is the routine's, the ties those of the pairs summed in
# R that equal it. Blocks of `size` original rows hold each query's smallest
# distance; within those, sub-blocks of `sub_size` rows narrow the pairs
# summed in R to the sub-blocks that hold it. `known`, when given, are the
# rows' distances to the closest original row (the routine's), which let
# the rows that share a row's categories answer for most rows.
gower_closest <- function(prepared, selected, size = 2048L, sub_size = NULL, known = NULL) {
  coding <- prepared$coding
  reference <- prepared$original
  if (length(selected) == 0L) {
    return(list(best = numeric(0), second = numeric(0), ties = list(), columns = numeric(0)))
  }
  if (!is.null(known) && length(selected) * as.double(nrow(reference)) > gower_keyed_pairs_above) {
    # most rows are answered by the rows that share their categories
    query <- frame_subset(prepared$released, selected)
    keyed <- gower_keyed_closest(reference, query, known, coding)
    left <- which(!keyed$answered)
    if (length(left)) {
      rest <- gower_closest(prepared, selected[left], size, sub_size)
      for (part in names(rest)) keyed[[part]][left] <- rest[[part]]
    }
    keyed$answered <- NULL
    return(keyed)
  }
  n <- nrow(reference)
  # fewer pairs in R where there are few blocks to narrow down
  if (is.null(sub_size)) sub_size <- if (n <= size) 128L else 512L
  m <- length(selected)
  query <- frame_subset(prepared$released, selected)
  extended <- gower_reference(reference, coding)
  probe <- gower_query(query, coding)
  # the smallest distance of the queries `q` among the rows `rows`, on the
  # original's ranges (the two rows of its extremes never win)
  smallest <- function(rows, q) {
    1 - gower_similarities(frame_subset(extended, c(rows, n + 1L, n + 2L)), frame_subset(probe, q))
  }
  blocks <- row_blocks(n, size)
  block_best <- matrix(vapply(blocks, smallest, numeric(m), q = seq_len(m)), m)
  best <- row_minima(block_best)
  explore <- block_best == best
  # whether a query and some row of a run share an observed column: a pair
  # without one has no distance, while the routine's smallest over such a
  # run is 1
  observed_query <- observed_matrix(query, names(reference))
  usable <- function(q, rows) {
    if (coding$na == "category") {
      return(matrix(TRUE, length(q), 1L))
    }
    held <- observed_matrix(frame_subset(reference, rows), names(reference))
    (observed_query[q, , drop = FALSE] %*% colSums(held)) > 0
  }
  pairs <- list(q = list(), row = list())
  # smallest distances of the sub-blocks not searched pair by pair
  kept <- rep(Inf, m)
  for (b in which(colSums(explore) > 0)) {
    q <- which(explore[, b])
    subs <- split(blocks[[b]], (seq_along(blocks[[b]]) - 1L) %/% sub_size)
    if (length(subs) == 1L) {
      pairs$q[[length(pairs$q) + 1L]] <- rep(q, each = length(blocks[[b]]))
      pairs$row[[length(pairs$row) + 1L]] <- rep(blocks[[b]], length(q))
      next
    }
    for (rows in subs) {
      low <- smallest(rows, q)
      near <- low == best[q]
      if (any(near)) {
        pairs$q[[length(pairs$q) + 1L]] <- rep(q[near], each = length(rows))
        pairs$row[[length(pairs$row) + 1L]] <- rep(rows, sum(near))
      }
      far <- which(!near)
      if (length(far)) {
        far <- far[usable(q[far], rows)]
        kept[q[far]] <- pmin(kept[q[far]], low[far])
      }
    }
  }
  pairs <- lapply(pairs, unlist, use.names = FALSE)
  o <- order(pairs$q, pairs$row)
  pairs <- lapply(pairs, `[`, o)
  summed <- gower_pair_distances_at(reference, query, pairs$row, pairs$q, coding)
  known <- !is.na(summed$distance)
  q <- pairs$q[known]
  d <- summed$distance[known]
  by <- structure(q, levels = as.character(seq_len(m)), class = "factor")
  tie <- d == best[q]
  count <- tabulate(q[tie], m)
  block_best[explore] <- Inf
  rest <- pmin(kept, row_minima(block_best))
  others <- rep(Inf, m)
  others[] <- vapply(split(d[!tie], by[!tie]), function(x) {
    if (length(x)) min(x) else Inf
  }, numeric(1))
  columns <- rep(NA_real_, m)
  most <- vapply(split(summed$count[known][tie], by[tie]), function(x) {
    if (length(x)) max(x) else NA_real_
  }, numeric(1))
  columns[] <- most
  list(
    best = best,
    second = ifelse(count > 1L, best, pmin(others, rest)),
    ties = unname(split(pairs$row[known][tie], by[tie])),
    columns = columns
  )
}

# A logical matrix of whether each value of the `columns` of `frame` is
# observed, a row per row.
observed_matrix <- function(frame, columns) {
  out <- vapply(columns, function(column) !is.na(frame[[column]]), logical(nrow(frame)))
  matrix(out, nrow(frame)) + 0
}

# The Gower distances of the pairs of reference rows `row` (NULL: every
# row) and query rows `q` (or one query row for all), and the columns each
# was compared on, summed in the routine's order: numeric terms first, in
# column order, then categorical ones.
gower_pair_distances_at <- function(reference, query, row, q, coding) {
  n <- if (is.null(row)) nrow(reference) else length(row)
  at <- function(x) if (is.null(row)) x else x[row]
  total <- numeric(n)
  count <- numeric(n)
  numeric_columns <- names(reference)[vapply(reference, is.double, logical(1))]
  for (column in numeric_columns) {
    a <- at(reference[[column]])
    b <- query[[column]][q]
    usable <- !is.na(a) & !is.na(b)
    range <- coding$ranges[[column]]
    term <- if (isTRUE(range == 0)) numeric(n) else abs(a - b) / range
    total[usable] <- total[usable] + term[usable]
    count <- count + usable
  }
  for (column in setdiff(names(reference), numeric_columns)) {
    u <- at(reference[[column]])
    v <- query[[column]][q]
    usable <- !is.na(u) & !is.na(v)
    total[usable] <- total[usable] + (u != v)[usable]
    count <- count + usable
  }
  similarity <- 1 - total / count
  similarity[count == 0 | is.na(similarity)] <- NA_real_
  list(distance = 1 - pmax(similarity, 0), count = count)
}
