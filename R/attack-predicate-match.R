# How many rows of a data set match each predicate of singling_out_risk(),
# without testing every row: each data set is held with its rows in order
# of each column's values, so that the rows meeting a condition are a run
# found by binary search, and a predicate's rows are those of its most
# selective condition's run that meet the others.

# One data set as the predicates see it: a matrix of the compared columns
# (numbers as compared, categories as the codes of their levels, -0 as 0),
# and, for each column, the rows of its observed values in order of value
# (ties in row order) and the rows where it is missing, all held end to end
# in one vector (`rows`, with the offsets `start` and `start_missing`), so
# that rows of different columns are picked in one step; `sorted` holds the
# values in that order, to count the rows within a bound by binary search.
predicate_store <- function(frame, layout) {
  p <- length(layout$columns)
  n <- nrow(frame)
  values <- matrix(0, n, p)
  sorted <- vector("list", p)
  ordered <- vector("list", p)
  missing <- vector("list", p)
  counts <- vector("list", p)
  for (j in seq_len(p)) {
    x <- frame[[layout$columns[[j]]]]
    if (layout$category[[j]]) {
      x <- match(x, layout$levels[[j]])
    } else {
      # one missing value, and one zero
      x[is.na(x)] <- NA
      x[!is.na(x) & x == 0] <- 0
    }
    values[, j] <- x
    ordered[[j]] <- order(x, na.last = NA, method = "radix")
    missing[[j]] <- which(is.na(x))
    if (layout$category[[j]]) {
      counts[[j]] <- tabulate(x, length(layout$levels[[j]]))
    } else {
      sorted[[j]] <- x[ordered[[j]]]
    }
  }
  observed <- lengths(ordered)
  start <- c(0, cumsum(as.double(observed)))[seq_len(p)]
  start_missing <- sum(as.double(observed)) + c(0, cumsum(as.double(lengths(missing))))[seq_len(p)]
  list(
    n = n, values = values, sorted = sorted, observed = observed,
    missing = lengths(missing), counts = counts,
    # a level's first position among its column's observed rows
    level_start = lapply(counts, function(count) {
      if (length(count)) cumsum(c(1, count))[seq_along(count)]
    }),
    rows = c(unlist(ordered, use.names = FALSE), unlist(missing, use.names = FALSE)),
    start = start, start_missing = start_missing
  )
}

# For every condition, the rows of `store` that meet it, as a run of
# `store$rows`: its first position (`from`) and length (`count`).
condition_runs <- function(store, col, op, val) {
  from <- count <- numeric(length(col))
  used <- op != op_none
  for (j in unique(col[used])) {
    here <- which(used & col == j)
    o <- op[here]
    v <- val[here]
    run_from <- run_count <- numeric(length(here))
    at_least <- o == op_at_least
    if (any(at_least)) {
      below <- findInterval(v[at_least], store$sorted[[j]], left.open = TRUE)
      run_count[at_least] <- store$observed[[j]] - below
      run_from[at_least] <- below + 1
    }
    at_most <- o == op_at_most
    if (any(at_most)) {
      run_count[at_most] <- findInterval(v[at_most], store$sorted[[j]])
      run_from[at_most] <- 1
    }
    equal <- o == op_equal
    if (any(equal)) {
      run_count[equal] <- store$counts[[j]][v[equal]]
      run_from[equal] <- store$level_start[[j]][v[equal]]
    }
    absent <- o == op_missing
    run_count[absent] <- store$missing[[j]]
    run_from[absent] <- 1
    from[here] <- run_from + ifelse(absent, store$start_missing[[j]], store$start[[j]])
    count[here] <- run_count
  }
  list(from = from, count = count)
}

# Conditions as bounds, so that one test serves every kind: a row meets a
# condition when its value lies within [lo, hi], or, where it is missing,
# when `absent` (for "is missing", and for no condition at all).
condition_bounds <- function(op, val) {
  # by op_none, op_equal, op_at_least, op_at_most, op_missing
  lo <- c(-Inf, NA, NA, -Inf, Inf)[op + 1L]
  hi <- c(Inf, NA, Inf, NA, -Inf)[op + 1L]
  lo[is.na(lo)] <- val[is.na(lo)]
  hi[is.na(hi)] <- val[is.na(hi)]
  list(lo = lo, hi = hi, absent = op == op_missing | op == op_none)
}

# How the rows matching each predicate are found in `store`: the run of its
# most selective condition (`from`, `size`), whose rows are tested on the
# other conditions, the more selective first; `tests` holds, for each of
# these in turn, per predicate, the cell offset of its column in the store's
# matrix and its bounds (see condition_bounds()).
match_plan <- function(store, predicates) {
  n_pred <- nrow(predicates$col)
  width <- ncol(predicates$col)
  runs <- condition_runs(store, predicates$col, predicates$op, predicates$val)
  count <- runs$count
  count[predicates$op == op_none] <- Inf
  cells <- matrix(
    order(row(predicates$op), count, method = "radix"), n_pred, width,
    byrow = TRUE
  )
  bounds <- condition_bounds(predicates$op, predicates$val)
  offset <- (predicates$col - 1) * store$n
  tests <- lapply(seq_len(width)[-1L], function(j) {
    cell <- cells[, j]
    list(
      offset = offset[cell], lo = bounds$lo[cell], hi = bounds$hi[cell],
      absent = bounds$absent[cell], used = any(predicates$op[cell] != op_none)
    )
  })
  list(
    n = n_pred, from = runs$from[cells[, 1L]], size = count[cells[, 1L]],
    tests = Filter(function(test) test$used, tests)
  )
}

# The rows `rows` of the predicates `owner` (one per row) that meet their
# predicate's other conditions: those rows and their owners.
test_rows <- function(store, plan, rows, owner) {
  for (test in plan$tests) {
    if (length(rows) == 0L) break
    x <- store$values[rows + test$offset[owner]]
    ok <- x >= test$lo[owner] & x <= test$hi[owner]
    unknown <- which(is.na(ok))
    if (length(unknown)) ok[unknown] <- test$absent[owner[unknown]]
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
# one).
predicate_matches <- function(store, predicates) {
  plan <- match_plan(store, predicates)
  out <- list(count = numeric(plan$n), row = rep(NA_real_, plan$n))
  if (plan$n == 0L) {
    return(out)
  }
  # a predicate of one condition needs no test: its run is its rows
  if (length(plan$tests) == 0L) {
    out$count <- plan$size
    out$row[plan$size > 0] <- store$rows[plan$from[plan$size > 0]]
    return(out)
  }
  # in order of predicate, then along its run
  kept <- visit_runs(store, plan, seq_len(plan$n), rep(0, plan$n), rep(1, plan$n), plan$size)
  out$count <- as.double(tabulate(kept$owner, plan$n))
  lead <- !duplicated(kept$owner)
  out$row[kept$owner[lead]] <- kept$rows[lead]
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
