# Which original or holdout row is nearest to a released row under Gower,
# when its distance is known: pairs summed in R, most of them ruled out
# before they are summed in full.

# The pairs of reference rows `row` of `frame` and queries `who` of `query`
# whose Gower distance may be at most `limit[who]`: the terms summed so far,
# over the columns compared so far and all those left, bound a pair's
# distance from below (each column adds at most one to the columns
# compared). Categories, a mismatch of which weighs a whole term, go first;
# the columns `equal` are known to hold the same observed value on both
# sides. Returns the pairs left (`row`, `who`).
gower_prune_pairs <- function(frame, query, row, who, limit, coding, equal = character(0)) {
  numeric_columns <- names(frame)[vapply(frame, is.double, logical(1))]
  # the numbers that spread most over their range first, as they rule out
  # most pairs soonest
  spread <- vapply(numeric_columns, function(column) {
    x <- frame[[column]][seq_len(min(nrow(frame), 1000L))]
    range <- coding$ranges[[column]]
    if (isTRUE(range > 0) && sum(!is.na(x)) > 1L) stats::sd(x, na.rm = TRUE) / range else 0
  }, numeric(1))
  numeric_columns <- numeric_columns[order(-spread)]
  columns <- c(setdiff(names(frame), c(numeric_columns, equal)), numeric_columns)
  total <- numeric(length(row))
  # the columns known to hold equal values on both sides count, at a term of 0
  count <- rep(as.double(length(equal)), length(row))
  left <- length(columns)
  for (column in columns) {
    if (!length(row)) break
    a <- frame[[column]][row]
    b <- query[[column]][who]
    usable <- !is.na(a) & !is.na(b)
    term <- if (!is.double(a)) {
      a != b
    } else if (isTRUE(coding$ranges[[column]] == 0)) {
      numeric(length(a))
    } else {
      abs(a - b) / coding$ranges[[column]]
    }
    total[usable] <- total[usable] + term[usable]
    count <- count + usable
    left <- left - 1L
    kept <- total <= limit[who] * (count + left)
    row <- row[kept]
    who <- who[kept]
    total <- total[kept]
    count <- count[kept]
  }
  list(row = row, who = who)
}

# Of the pairs (`row`, `who`, grouped by query and in row order within one),
# each query's first row at its distance `bound`, summed in the routine's
# order: NA where no pair is at it; `nearer` flags the queries with a pair
# nearer than `bound`, which the bound said there was none.
gower_first_pairs <- function(frame, query, pairs, bound, coding) {
  exact <- gower_pair_distances_at(frame, query, pairs$row, pairs$who, coding)$distance
  out <- rep(NA_integer_, nrow(query))
  at <- which(!is.na(exact) & exact == bound[pairs$who])
  first <- at[!duplicated(pairs$who[at])]
  out[pairs$who[first]] <- pairs$row[first]
  nearer <- rep(FALSE, nrow(query))
  nearer[pairs$who[!is.na(exact) & exact < bound[pairs$who]]] <- TRUE
  list(row = out, nearer = nearer)
}

# Above this many pairs of queries and reference rows the rows that share a
# query's categories answer sooner than the routine, which compares those
# few queries with every row.
gower_keyed_pairs_above <- 2e6

# A distance of 1 can be a floored similarity, which no sum bounds.
gower_boundable <- function(bound) !is.na(bound) & bound < 1 - 1e-9

# The first of the reference rows `r` of `frame` at each query's smallest
# Gower distance (queries `q` of `query`), as the pairwise distances give it
# (`pairwise(q, r)`, a matrix of rows by queries); with `bound`, that
# smallest distance of each, which rules out most pairs before they are
# summed in full.
gower_first_at <- function(frame, query, r, q, bound, coding, pairwise) {
  plain <- function(q) first_smallest(pairwise(q, r), r)
  if (is.null(bound) || !length(q)) {
    return(plain(q))
  }
  open <- which(gower_boundable(bound))
  pairs <- gower_prune_pairs(
    frame, frame_subset(query, q), rep(r, length(open)), rep(open, each = length(r)),
    bound + 1e-9, coding
  )
  found <- gower_first_pairs(frame, frame_subset(query, q), pairs, bound, coding)
  out <- found$row
  again <- which(is.na(out) | found$nearer)
  if (length(again)) out[again] <- plain(again)
  out
}

# The pairs of the queries `open` (of `query`) with the rows among `rows` of
# `frame` that share their categories, in row order within a query, less
# those that `limit` (per query) rules out (gower_prune_pairs()). Below a
# distance of 1 / (columns compared) no category can differ, a mismatch
# alone weighing more, so no other row is that near. The categories are the
# text columns that no row of either side misses; NULL without one.
gower_keyed_pairs <- function(frame, query, rows, open, limit, coding, probe = 0L, rank = 1L) {
  text <- names(frame)[!vapply(frame, is.double, logical(1))]
  keys <- Filter(function(column) {
    !anyNA(frame[[column]][rows]) && !anyNA(query[[column]][open])
  }, text)
  if (!length(keys) || !length(rows) || !length(open)) {
    return(NULL)
  }
  codes <- row_codes(list(
    reference = frame_subset(frame[keys], rows), query = frame_subset(query[keys], open)
  ))
  # the reference rows by key, in row order within one
  o <- order(codes$reference, method = "radix")
  size <- tabulate(codes$reference, length(rows) + length(open))[codes$query]
  start <- match(codes$query, codes$reference[o])
  with_rows <- which(size > 0L)
  size <- size[with_rows]
  start <- start[with_rows]
  open <- open[with_rows]
  # `probe` rows of each key first, summed in full: the `rank`-th smallest
  # of their distances bounds the query's from above, and so the pairs kept
  if (probe > 0L) {
    few <- pmin(size, probe)
    row <- rows[o[sequence(few, from = start, by = pmax(1L, size %/% few))]]
    d <- gower_pair_distances_at(frame, query, row, rep(open, few), coding)$distance
    by <- factor(rep(seq_along(open), few), seq_along(open))
    upper <- rep(Inf, length(limit))
    upper[open] <- vapply(split(d, by), function(x) {
      x <- sort(x)
      if (length(x) >= rank) x[[rank]] else Inf
    }, 0)
    limit <- pmin(limit, upper + 1e-9)
  }
  gower_prune_pairs(
    frame, query, rows[o[sequence(size, from = start)]], rep(open, size), limit, coding,
    equal = keys
  )
}

# The largest distance that gower_keyed_pairs() can vouch for: below
# 1 / (columns compared), with room for rounding.
gower_keyed_limit <- function(frame) 1 / length(frame) - 1e-9

# Each query's first row among `rows` of `frame` at its known distance
# `known`, among the rows that share its categories (gower_keyed_pairs()).
# Returns the rows found (`row`, NA for none) and which queries the search
# could answer (`answered`: those below its limit, with no pair nearer than
# known).
gower_keyed_nearest <- function(frame, query, rows, known, coding) {
  m <- nrow(query)
  out <- list(row = rep(NA_integer_, m), answered = rep(FALSE, m))
  open <- which(gower_boundable(known) & known < gower_keyed_limit(frame))
  pairs <- gower_keyed_pairs(frame, query, rows, open, known + 1e-9, coding)
  if (is.null(pairs)) {
    return(out)
  }
  found <- gower_first_pairs(frame, query, pairs, known, coding)
  out$row[open] <- found$row[open]
  out$answered[open] <- !found$nearer[open]
  out
}

# Each query's smallest distance to the rows `rows` of `frame` where the rows
# that share its categories hold one below gower_keyed_limit(), which no
# other row can match; NA for the others.
gower_keyed_smallest <- function(frame, query, rows, coding) {
  m <- nrow(query)
  out <- rep(NA_real_, m)
  limit <- rep(gower_keyed_limit(frame), m)
  pairs <- gower_keyed_pairs(frame, query, rows, seq_len(m), limit, coding, probe = 32L)
  if (is.null(pairs) || !length(pairs$row)) {
    return(out)
  }
  d <- gower_pair_distances_at(frame, query, pairs$row, pairs$who, coding)$distance
  known <- !is.na(d)
  by <- structure(pairs$who[known], levels = as.character(seq_len(m)), class = "factor")
  out[] <- vapply(split(d[known], by), function(x) if (length(x)) min(x) else NA_real_, 0)
  out[!is.na(out) & out >= gower_keyed_limit(frame)] <- NA_real_
  out
}

# closest_records()'s closest rows of the queries whose smallest distance
# (`best`, the routine's over all rows of `frame`) and second smallest lie
# below gower_keyed_limit(), from the rows that share their categories;
# `answered` flags them, and the others are left to gower_closest().
gower_keyed_closest <- function(frame, query, best, coding) {
  m <- nrow(query)
  limit <- gower_keyed_limit(frame)
  out <- list(
    best = best, second = rep(NA_real_, m), ties = replicate(m, integer(0), FALSE),
    columns = rep(NA_real_, m), answered = rep(FALSE, m)
  )
  open <- which(gower_boundable(best) & best < limit)
  pairs <- gower_keyed_pairs(frame, query, seq_len(nrow(frame)), open, rep(limit, m), coding,
    probe = 8L, rank = 2L
  )
  if (is.null(pairs) || !length(pairs$row)) {
    return(out)
  }
  summed <- gower_pair_distances_at(frame, query, pairs$row, pairs$who, coding)
  known <- !is.na(summed$distance)
  who <- pairs$who[known]
  d <- summed$distance[known]
  by <- structure(who, levels = as.character(seq_len(m)), class = "factor")
  tie <- d == best[who]
  count <- tabulate(who[tie], m)
  others <- rep(Inf, m)
  others[] <- vapply(split(d[!tie], by[!tie]), function(x) if (length(x)) min(x) else Inf, 0)
  out$second <- ifelse(count > 1L, best, others)
  out$ties <- unname(split(pairs$row[known][tie], by[tie]))
  most <- vapply(split(summed$count[known][tie], by[tie]), function(x) {
    if (length(x)) max(x) else NA_real_
  }, 0)
  out$columns[] <- most
  # the second smallest is vouched for below the limit; a nearer pair than
  # the routine's smallest would say the sums disagree with it
  nearer <- tabulate(who[d < best[who]], m) > 0L
  out$answered <- seq_len(m) %in% open & count > 0L & out$second < limit & !nearer
  out
}

# The Gower engine's nearest rows of the queries (`query`, the released rows
# looked at) among `rows` of `frame` (the original's or the holdout's
# routine frame) when their distances there are `known`: blocked_nearest()'s
# answer, from far fewer pairs. `nearest(q, r)` and `pairwise(q, r)` are the
# routine's smallest distances and the pairwise ones, `block` the size of
# blocked_nearest()'s blocks. For the holdout (`holdout`), rows beyond the
# original's ranges widen the ranges of the routine's search over their
# block, whose smallest distances are then taken from the routine for every
# query, as blocked_nearest() compares them (see known_nearest()); the known
# distances are on the original's ranges unless those rows were too many to
# sum in R for the `released` rows (see gower_to_holdout()), and a widened
# range shortens every distance but on a column constant in the original:
# in those cases blocked_nearest() itself answers.
gower_known_rows <- function(frame, query, rows, known, coding, nearest, pairwise, block,
                             holdout, released) {
  m <- nrow(query)
  if (m == 0L || !length(rows)) {
    return(rep(NA_integer_, m))
  }
  block_of <- function(position) (position - 1L) %/% block + 1L
  in_block <- function(b) rows[seq.int((b - 1L) * block + 1L, min(length(rows), b * block))]
  fixed <- NULL
  if (holdout) {
    beyond <- which(outside_original_range(frame_subset(frame, rows), coding))
    if (length(beyond)) {
      summed <- length(beyond) * as.double(released) <= getOption("nivalto.dcr_pairs", 5e7)
      if (!summed || any(coding$ranges == 0)) {
        return(blocked_nearest(m, rows, nearest, pairwise, block))
      }
      widened <- unique(block_of(beyond))
      best <- vapply(widened, function(b) nearest(seq_len(m), in_block(b)), numeric(m))
      fixed <- list(blocks = widened, best = matrix(best, m))
      fixed$best[is.na(fixed$best)] <- Inf
    }
  }
  pure <- if (is.null(fixed)) rows else rows[!block_of(seq_along(rows)) %in% fixed$blocks]
  keyed <- gower_keyed_nearest(frame, query, pure, known, coding)
  found <- rep(NA_integer_, m)
  if (is.null(fixed)) {
    done <- keyed$answered & !is.na(keyed$row)
    found[done] <- keyed$row[done]
  } else {
    # the first block blocked_nearest() finds at the smallest of all blocks'
    # smallest distances: a widened one, or the block of the first row
    # elsewhere at the known distance
    target <- pmin(known, row_minima(fixed$best))
    hits <- fixed$best == target
    first_fixed <- ifelse(rowSums(hits) > 0, fixed$blocks[max.col(hits, "first")], NA_integer_)
    first_pure <- block_of(match(keyed$row, rows))
    below <- !is.na(target) & target < known
    at_known <- keyed$answered & !is.na(target) & target == known
    take_pure <- at_known & !is.na(first_pure) & (is.na(first_fixed) | first_pure < first_fixed)
    found[take_pure] <- keyed$row[take_pure]
    chosen <- ifelse(below | (at_known & !take_pure), first_fixed, NA_integer_)
    for (b in unique(chosen[!is.na(chosen)])) {
      q <- which(chosen == b)
      found[q] <- first_smallest(pairwise(q, in_block(b)), in_block(b))
    }
    done <- take_pure | !is.na(chosen)
  }
  rest <- which(!done & !is.na(known))
  if (length(rest)) {
    first_at <- function(q, r, bound) {
      gower_first_at(frame, frame_subset(query, rest), r, q, bound, coding, function(i, r) {
        pairwise(rest[i], r)
      })
    }
    if (!is.null(fixed)) fixed$best <- fixed$best[rest, , drop = FALSE]
    found[rest] <- known_nearest(
      length(rest), rows, known[rest], function(q, r) nearest(rest[q], r),
      function(q, r) pairwise(rest[q], r), block, fixed, first_at
    )
  }
  found
}
