# The share of released rows closer to the original than to the holdout: the
# two distances it compares, and which original or holdout rows are nearest
# to the released rows, which its test needs.

# The two distances compared for "closer to original than to holdout", with
# the share expected of new records: from the sizes, or 1/2 after drawing
# from the larger of original and holdout as many rows as the smaller has.
closer_distances <- function(engine, expected, distance, released_to_holdout, n_original,
                             n_holdout, seed) {
  if (expected == "sizes" || n_original == n_holdout) {
    return(list(
      original = distance, holdout = released_to_holdout,
      expected = if (expected == "sizes") n_original / (n_original + n_holdout) else 0.5,
      method = expected, subsample = NULL
    ))
  }
  smaller <- min(n_original, n_holdout)
  rows <- sort(with_seed(seed, sample.int(max(n_original, n_holdout), smaller)))
  if (n_original > n_holdout) {
    distance <- engine$to_original("released", rows)
  } else {
    released_to_holdout <- engine$released_to_holdout(rows)
  }
  list(
    original = distance, holdout = released_to_holdout, expected = 0.5,
    method = expected,
    subsample = list(
      data = if (n_original > n_holdout) "original" else "holdout",
      rows = rows
    )
  )
}

# Which pooled original and holdout rows are nearest to the released rows,
# and the closer share's test that follows from it. A release that never saw
# the original cannot know which of the pooled rows are original ones: given
# the released and pooled rows, the labels are a random split, and a
# released row is closer to the original exactly when its nearest pooled
# row is labelled original. Released rows that share a nearest record so
# move together (near-collinear columns under Mahalanobis can give a handful
# of records half the released rows), and the test relabels the records:
# `permutations` random splits (seeded with `seed`) of the `pooled` rows into
# as many original rows as there are, the count of released rows on the
# original side each time against the one observed. It is made on at most
# `sample` released rows with both distances (drawn with `seed`; all of
# them up to that many), since each needs its nearest record found. A row's
# nearest record is the closest original row (of the subsample, with one)
# when it is at most as far as the closest holdout row, that holdout row
# otherwise; a tie counts a half, as in the share.
closer_nearest <- function(engine, closer, pooled, permutations, seed, sample = 2000L) {
  both <- which(!is.na(closer$original) & !is.na(closer$holdout))
  if (length(both) > sample) {
    both <- sort(with_seed(seed, both[sample.int(length(both), sample)]))
  }
  if (length(both) == 0L) {
    return(list(rows = 0L, shared_pairs = 0, largest = 0L, p_value = NA_real_))
  }
  on_original <- closer$original[both] <= closer$holdout[both]
  rows <- function(data) if (identical(closer$subsample$data, data)) closer$subsample$rows
  # the records as numbers: original rows as they are, holdout rows after
  # them and, below 0, one of its own for each row whose nearest record was
  # not found
  from <- numeric(length(both))
  side <- both[on_original]
  from[on_original] <- engine$nearest_rows(side, "original", rows("original"),
    known = closer$original[side]
  )
  side <- both[!on_original]
  from[!on_original] <- 2^31 +
    engine$nearest_rows(side, "holdout", rows("holdout"), known = closer$holdout[side])
  lost <- is.na(from)
  from[lost] <- -seq_len(sum(lost))
  counts <- tabulate(match(from, unique(from)))
  o <- closer$original[both]
  h <- closer$holdout[both]
  observed <- sum(o < h) + sum(o == h) / 2
  originals <- round(closer$expected * pooled)
  k <- length(counts)
  permuted <- with_seed(seed, vapply(seq_len(permutations), function(i) {
    sum(counts[sample.int(pooled, k) <= originals])
  }, numeric(1)))
  list(
    rows = length(both), shared_pairs = sum(counts * (counts - 1)), largest = max(counts),
    p_value = (1 + sum(permuted >= observed)) / (permutations + 1)
  )
}

# blocked_nearest()'s rows when each query's smallest distance over `rows`
# is known (`known`: the routine's, as `nearest()` gives it over all rows,
# NA for none), with fewer routine calls: the blocks are searched in order,
# each for the queries not yet placed, and a query is placed in the first
# block whose smallest distance is its known one, which is the first block
# that blocked_nearest() finds holding its smallest distance. There
# `first_at(q, r, bound)` gives each query's first row at its smallest
# distance (by default from `pairwise()`); `bound` is then that distance,
# which may spare pairs. Blocks
# whose smallest distances the routine gives otherwise than the rest (Gower
# on ranges widened by their rows) are `fixed`: their `blocks` and the
# queries' smallest distances there (`best`, a column per block), which are
# then the ones blocked_nearest() compares. Queries that no block places
# (none, as long as the routine gives a pair the same distance in any call)
# get blocked_nearest()'s answer.
known_nearest <- function(m, rows, known, nearest, pairwise, block, fixed = NULL,
                          first_at = NULL) {
  if (is.null(first_at)) {
    first_at <- function(q, r, bound) first_smallest(pairwise(q, r), r, bound)
  }
  found <- rep(NA_integer_, m)
  if (m == 0L || length(rows) == 0L) {
    return(found)
  }
  blocks <- split(rows, (seq_along(rows) - 1L) %/% block)
  target <- known
  if (!is.null(fixed)) {
    fixed$best[is.na(fixed$best)] <- Inf
    target <- pmin(known, row_minima(fixed$best))
  }
  chosen <- rep(NA_integer_, m)
  open <- which(!is.na(target))
  if (length(blocks) == 1L) {
    chosen[open] <- 1L
    open <- integer(0)
  }
  for (b in seq_along(blocks)) {
    if (!length(open)) break
    at <- match(b, fixed$blocks)
    best <- if (is.na(at)) nearest(open, blocks[[b]]) else fixed$best[open, at]
    hit <- !is.na(best) & best == target[open]
    chosen[open[hit]] <- b
    open <- open[!hit]
  }
  for (b in unique(chosen[!is.na(chosen)])) {
    q <- which(chosen == b)
    # in a fixed block the smallest distance may be another than the target
    found[q] <- first_at(q, blocks[[b]], if (!b %in% fixed$blocks) target[q])
  }
  if (length(open)) {
    found[open] <- blocked_nearest(
      length(open), rows, function(q, r) nearest(open[q], r),
      function(q, r) pairwise(open[q], r), block
    )
  }
  found
}

# A `first_at()` for known_nearest() that narrows a block with the routine
# before comparing pairs: the runs of `run` rows of `r` are searched in
# order, as the blocks are, and only the run that holds a query's smallest
# distance (`bound`) is compared pair by pair.
run_first_at <- function(nearest, pairwise, run = 256L) {
  function(q, r, bound) {
    if (is.null(bound) || length(r) <= run) {
      return(first_smallest(pairwise(q, r), r, bound))
    }
    found <- known_nearest(
      length(q), r, bound,
      function(i, rows) nearest(q[i], rows),
      function(i, rows) pairwise(q[i], rows), run
    )
    found
  }
}

# The first of the rows `r` at each query's smallest distance from the
# pairwise distances `d` (a matrix of rows by queries), NA where that is not
# finite; with `bound`, each query's smallest distance, found as the first
# row at it when no row is nearer.
first_smallest <- function(d, r, bound = NULL) {
  d <- matrix(d, length(r))
  d[is.na(d)] <- Inf
  out <- rep(NA_integer_, ncol(d))
  plain <- seq_len(ncol(d))
  if (!is.null(bound)) {
    limit <- rep(bound, each = nrow(d))
    at <- which(d == limit)
    column <- (at - 1L) %/% nrow(d) + 1L
    first <- !duplicated(column)
    out[column[first]] <- r[(at[first] - 1L) %% nrow(d) + 1L]
    nearer <- colSums(d < limit) > 0
    plain <- which(is.na(out) | nearer)
    out[plain] <- NA_integer_
  }
  if (length(plain)) {
    sub <- d[, plain, drop = FALSE]
    at <- max.col(-t(sub), ties.method = "first")
    known <- is.finite(sub[cbind(at, seq_along(plain))])
    out[plain[known]] <- r[at[known]]
  }
  out
}

# The row of `rows` closest to each of `m` queries, the first of ties: the
# routine (`nearest(q, r)`, the queries' smallest distances to the rows `r`)
# gives every query its smallest distance within each block of `block`
# rows, and only the block that holds it is compared pair by pair
# (`pairwise(q, r)`, a matrix of rows by queries). NA where a query has no
# distance.
blocked_nearest <- function(m, rows, nearest, pairwise, block) {
  found <- rep(NA_integer_, m)
  if (m == 0L || length(rows) == 0L) {
    return(found)
  }
  blocks <- split(rows, (seq_along(rows) - 1L) %/% block)
  best <- if (length(blocks) == 1L) {
    matrix(0, m, 1L)
  } else {
    vapply(blocks, function(r) nearest(seq_len(m), r), numeric(m))
  }
  best <- matrix(best, m)
  best[is.na(best)] <- Inf
  chosen <- max.col(-best, ties.method = "first")
  for (b in unique(chosen)) {
    q <- which(chosen == b)
    found[q] <- first_smallest(pairwise(q, blocks[[b]]), blocks[[b]])
  }
  found
}
