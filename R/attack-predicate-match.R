# How many rows of a data set match each predicate of singling_out_risk(),
# without testing every row: each data set is held with its rows in order
# of each column's values, so that the rows meeting a condition are a run,
# and a predicate's rows are those of its most selective condition's run
# that meet the others.

# One data set as the predicates see it: each compared column as ranks, in
# an integer matrix (`values`): a category by the code of its level among
# the levels of all three data sets, a number by its rank among the data
# set's own distinct values (`levels`, -0 as 0), and 0 for a missing value.
# Every condition is then a range of ranks, and a row meets it when its rank
# lies within. For each column the rows of observed values in order of rank
# (ties in row order), and the rows where it is missing, are held end to
# end in one vector (`rows`, with the offsets `start` and `start_missing`),
# so that rows of different columns are picked in one step; `cumulated`
# counts the rows at or below each rank, so that a range's rows are a run
# found without a search.
predicate_store <- function(frame, layout) {
  p <- length(layout$columns)
  n <- nrow(frame)
  values <- matrix(0L, n, p)
  observed <- missing <- levels <- counts <- vector("list", p)
  for (j in seq_len(p)) {
    x <- frame[[layout$columns[[j]]]]
    if (layout$category[[j]]) {
      rank <- match(x, layout$levels[[j]], nomatch = 0L)
      order <- order(rank, method = "radix")
      absent <- sum(rank == 0L)
      missing[[j]] <- order[seq_len(absent)]
      observed[[j]] <- order[absent + seq_len(n - absent)]
      size <- length(layout$levels[[j]])
    } else {
      order <- order(x, method = "radix")
      known <- sum(!is.na(x))
      observed[[j]] <- order[seq_len(known)]
      missing[[j]] <- order[known + seq_len(n - known)]
      sorted <- x[observed[[j]]]
      new <- c(known > 0L, sorted[-1L] != sorted[-known])
      rank <- integer(n)
      rank[observed[[j]]] <- cumsum(new)
      levels[[j]] <- sorted[new]
      levels[[j]][levels[[j]] == 0] <- 0
      size <- length(levels[[j]])
    }
    values[, j] <- rank
    counts[[j]] <- tabulate(rank, size)
  }
  start <- c(0, cumsum(as.double(lengths(observed))))
  list(
    n = n, values = values, levels = levels, counts = counts,
    cumulated = lapply(counts, function(count) c(0, cumsum(as.double(count)))),
    missing = lengths(missing),
    rows = c(unlist(observed, use.names = FALSE), unlist(missing, use.names = FALSE)),
    start = start[seq_len(p)],
    start_missing = start[[p + 1L]] + c(0, cumsum(as.double(lengths(missing))))[seq_len(p)]
  )
}

# The conditions (col, op, val) as ranges of the store's ranks, [lo, hi]: a
# bound by the ranks of the values it admits, a level by its code, "is
# missing" by 0 alone and no condition by every rank.
condition_ranks <- function(store, col, op, val) {
  lo <- rep(0L, length(col))
  hi <- rep(.Machine$integer.max, length(col))
  bound <- which(op == op_at_least | op == op_at_most)
  for (here in split(bound, col[bound])) {
    levels <- store$levels[[col[[here[[1L]]]]]]
    at_least <- here[op[here] == op_at_least]
    lo[at_least] <- findInterval(val[at_least], levels, left.open = TRUE) + 1L
    hi[at_least] <- length(levels)
    at_most <- here[op[here] == op_at_most]
    lo[at_most] <- 1L
    hi[at_most] <- findInterval(val[at_most], levels)
  }
  equal <- which(op == op_equal)
  lo[equal] <- hi[equal] <- as.integer(val[equal])
  absent <- which(op == op_missing)
  lo[absent] <- hi[absent] <- 0L
  list(lo = lo, hi = hi)
}

# For every condition, the rows of `store` that meet it, as a run of
# `store$rows`: its first position (`from`) and length (`count`); Inf rows
# for no condition.
condition_runs <- function(store, col, op, ranks) {
  from <- numeric(length(col))
  count <- rep(Inf, length(col))
  used <- which(op != op_none)
  for (here in split(used, col[used])) {
    j <- col[[here[[1L]]]]
    absent <- op[here] == op_missing
    known <- here[!absent]
    below <- store$cumulated[[j]][ranks$lo[known]]
    count[known] <- store$cumulated[[j]][ranks$hi[known] + 1L] - below
    from[known] <- store$start[[j]] + below + 1
    count[here[absent]] <- store$missing[[j]]
    from[here[absent]] <- store$start_missing[[j]] + 1
  }
  list(from = from, count = count)
}

# How the rows matching each predicate are found in `store`: the run of its
# most selective condition (`from`, `size`), whose rows are tested on the
# other conditions, the more selective first; `tests` holds, for each of
# these in turn, per predicate, the cell offset of its column in the store's
# matrix and its range of ranks.
match_plan <- function(store, predicates) {
  n_pred <- nrow(predicates$col)
  width <- ncol(predicates$col)
  ranks <- condition_ranks(store, predicates$col, predicates$op, predicates$val)
  runs <- condition_runs(store, predicates$col, predicates$op, ranks)
  cells <- matrix(
    order(row(predicates$op), runs$count, method = "radix"), n_pred, width,
    byrow = TRUE
  )
  offset <- (predicates$col - 1) * store$n
  tests <- lapply(seq_len(width)[-1L], function(j) {
    cell <- cells[, j]
    list(
      offset = offset[cell], lo = ranks$lo[cell], hi = ranks$hi[cell],
      used = any(predicates$op[cell] != op_none)
    )
  })
  list(
    n = n_pred, from = runs$from[cells[, 1L]], size = runs$count[cells[, 1L]],
    tests = Filter(function(test) test$used, tests)
  )
}

# The rows `rows` of the predicates `owner` (one per row) that meet their
# predicate's other conditions: those rows and their owners.
test_rows <- function(store, plan, rows, owner) {
  for (test in plan$tests) {
    if (length(rows) == 0L) break
    rank <- store$values[rows + test$offset[owner]]
    ok <- rank >= test$lo[owner] & rank <= test$hi[owner]
    rows <- rows[ok]
    owner <- owner[ok]
  }
  list(rows = rows, owner = owner)
}

# The rows at positions `first`, `first + step`, ... (`take` of them)
# along the run of each predicate of `who` that meet the predicate's other
# conditions (see test_rows()), found in groups of about `chunk` positions
# so that memory stays bounded. The group size is an internal option, so
# that tests can span many groups.
visit_runs <- function(store, plan, who, first, step, take,
                       chunk = getOption("nivalto.singling_rows", 2^22)) {
  kept <- take > 0
  who <- who[kept]
  first <- first[kept]
  step <- step[kept]
  take <- take[kept]
  group <- cumsum(take) %/% chunk
  found <- lapply(unique(group), function(g) {
    in_group <- group == g
    owner <- rep(who[in_group], take[in_group])
    k <- sequence(take[in_group]) - 1
    position <- plan$from[owner] + rep(first[in_group], take[in_group]) +
      k * rep(step[in_group], take[in_group])
    test_rows(store, plan, store$rows[position], owner)
  })
  list(
    rows = unlist(lapply(found, `[[`, "rows")),
    owner = unlist(lapply(found, `[[`, "owner"))
  )
}

# The rows of `store` that each predicate matches: `count`, and `row`, the
# first of them along the run of its most selective condition (NA without
# one). With `few` > 0, also `entries`: every row (`row`) matched by a
# predicate (`owner`) that matches at most `few` rows, in order of
# predicate, then of row.
predicate_matches <- function(store, predicates, few = 0) {
  plan <- match_plan(store, predicates)
  out <- list(count = numeric(plan$n), row = rep(NA_real_, plan$n))
  if (few > 0) out$entries <- list(owner = integer(0), row = integer(0))
  if (plan$n == 0L) {
    return(out)
  }
  # a predicate of one condition needs no test: its run is its rows
  if (length(plan$tests) == 0L) {
    out$count <- plan$size
    out$row[plan$size > 0] <- store$rows[plan$from[plan$size > 0]]
    if (few > 0) {
      listed <- which(plan$size <= few)
      take <- plan$size[listed]
      kept <- list(
        owner = rep(listed, take),
        rows = store$rows[rep(plan$from[listed], take) + sequence(take) - 1]
      )
    }
  } else {
    # in order of predicate, then along its run
    kept <- visit_runs(store, plan, seq_len(plan$n), rep(0, plan$n), rep(1, plan$n), plan$size)
    out$count <- as.double(tabulate(kept$owner, plan$n))
    lead <- !duplicated(kept$owner)
    out$row[kept$owner[lead]] <- kept$rows[lead]
  }
  if (few > 0) {
    listed <- out$count[kept$owner] <= few
    owner <- as.integer(kept$owner[listed])
    row <- as.integer(kept$rows[listed])
    sorted <- order(owner, row, method = "radix")
    out$entries <- list(owner = owner[sorted], row = row[sorted])
  }
  out
}

# Whether each predicate built from the released row `source` matches that
# row alone. The run of its most selective condition is scanned coarse to
# fine: first every T-th row (T the power of 2 that leaves about
# `first_rows` rows), then the rows halfway between those seen, and so on;
# each row is tested once, and a predicate is settled as soon as a row other
# than its source meets it, so that only predicates that isolate their row,
# or nearly, are tested on their whole run.
isolates_one <- function(store, predicates, source, first_rows = 16) {
  plan <- match_plan(store, predicates)
  if (length(plan$tests) == 0L) {
    return(plan$size == 1)
  }
  other <- logical(plan$n)
  stride <- 2^pmax(0, ceiling(log2(plan$size / first_rows)))
  who <- seq_len(plan$n)
  kept <- visit_runs(store, plan, who, rep(0, plan$n), stride, ceiling(plan$size / stride))
  other[kept$owner[kept$rows != source[kept$owner]]] <- TRUE
  while (any(stride > 1)) {
    stride <- stride / 2
    who <- who[stride[who] >= 1 & !other[who]]
    if (length(who) == 0L) break
    # the odd multiples of the halved stride, not seen before
    take <- floor((plan$size[who] - 1 - stride[who]) / (2 * stride[who])) + 1
    kept <- visit_runs(store, plan, who, stride[who], 2 * stride[who], pmax(take, 0))
    other[kept$owner[kept$rows != source[kept$owner]]] <- TRUE
  }
  !other
}
