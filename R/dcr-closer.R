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
  from <- character(length(both))
  from[on_original] <- paste0(
    "o", engine$nearest_rows(both[on_original], "original", rows("original"))
  )
  from[!on_original] <- paste0(
    "h", engine$nearest_rows(both[!on_original], "holdout", rows("holdout"))
  )
  # a row whose nearest record was not found is a record of its own
  lost <- endsWith(from, "NA")
  from[lost] <- paste0("r", seq_len(sum(lost)))
  counts <- tabulate(match(from, unique(from)))
  o <- closer$original[both]
  h <- closer$holdout[both]
  observed <- sum(o < h) + sum(o == h) / 2
  originals <- round(closer$expected * pooled)
  permuted <- with_seed(seed, vapply(seq_len(permutations), function(i) {
    sum(counts[sample.int(pooled, length(counts)) <= originals])
  }, numeric(1)))
  list(
    rows = length(both), shared_pairs = sum(counts * (counts - 1)), largest = max(counts),
    p_value = (1 + sum(permuted >= observed)) / (permutations + 1)
  )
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
    r <- blocks[[b]]
    d <- matrix(pairwise(q, r), length(r))
    d[is.na(d)] <- Inf
    at <- max.col(-t(d), ties.method = "first")
    known <- is.finite(d[cbind(at, seq_along(q))])
    found[q[known]] <- r[at[known]]
  }
  found
}
