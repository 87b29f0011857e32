# The predicates of singling_out_risk(): conditions on column values joined
# by "and", and how they are drawn from the released rows (or without them,
# for the naive attack). R/attack-predicate-match.R counts the rows that
# match them.
#
# A set of predicates is a list of three matrices with one row per predicate
# and one column per condition: `col` (the compared column), `op` (one of
# the codes below) and `val` (the bound, or the level's code; NA for "is
# missing"). A predicate with fewer conditions than columns has `op` 0 in the
# rest. Within a predicate the conditions are in column order.

op_none <- 0L
op_equal <- 1L
op_at_least <- 2L
op_at_most <- 3L
op_missing <- 4L

# What the predicates need to know of the compared columns, the same for the
# three data sets: which are categories (text, factors, logicals, ordered
# factors compared as categories) and their levels (sorted, so that a level's
# code does not depend on the order of any rows), the released medians that
# orient a bound, and how to show a value.
predicate_layout <- function(compared, frames, selection) {
  columns <- selection$columns
  category <- vapply(columns, function(column) {
    selection$kinds[[column]] == "text" || is.logical(frames$original[[column]])
  }, logical(1))
  levels <- lapply(columns, function(column) {
    if (!category[[column]]) {
      return(NULL)
    }
    values <- unlist(lapply(compared, function(frame) frame[[column]]), use.names = FALSE)
    sort(unique(values[!is.na(values)]), method = "radix")
  })
  median <- vapply(columns, function(column) {
    if (category[[column]]) {
      return(NA_real_)
    }
    stats::median(compared$released[[column]], na.rm = TRUE)
  }, numeric(1))
  names(levels) <- columns
  list(
    columns = columns, category = unname(category), levels = levels,
    median = unname(median),
    shown = lapply(columns, function(column) {
      value_style(frames$original[[column]], selection$kinds[[column]])
    })
  )
}

subset_predicates <- function(predicates, rows) {
  lapply(predicates, function(m) m[rows, , drop = FALSE])
}

bind_predicates <- function(a, b) {
  if (is.null(a)) {
    return(b)
  }
  Map(rbind, a, b)
}

# Text keys of predicates, equal exactly for equal predicates.
predicate_keys <- function(predicates) {
  parts <- lapply(seq_len(ncol(predicates$col)), function(j) {
    paste(predicates$col[, j], predicates$op[, j], sprintf("%a", predicates$val[, j]))
  })
  do.call(paste, c(parts, sep = "|"))
}

# The univariate predicates: each value that one released row alone holds in
# a category (and, with missing values as a category, the only missing
# value of a column), and each numeric column's minimum and maximum that one
# row alone holds, as "<= minimum" and ">= maximum". In order of column,
# then level, so that their order does not depend on the released rows'.
univariate_predicates <- function(store, layout, na) {
  pieces <- lapply(seq_along(layout$columns), function(j) {
    if (layout$category[[j]]) {
      level <- which(store$counts[[j]] == 1L)
      out <- list(op = rep(op_equal, length(level)), val = as.double(level))
    } else {
      # the distinct values in order, and how many rows hold each
      levels <- store$levels[[j]]
      count <- store$counts[[j]]
      k <- length(levels)
      low <- k >= 1L && count[[1L]] == 1L
      high <- k >= 2L && count[[k]] == 1L
      out <- list(
        op = c(if (low) op_at_most, if (high) op_at_least),
        val = c(if (low) levels[[1L]], if (high) levels[[k]])
      )
    }
    if (na == "category" && store$missing[[j]] == 1L) {
      out$op <- c(out$op, op_missing)
      out$val <- c(out$val, NA_real_)
    }
    out$col <- rep(j, length(out$op))
    out
  })
  as_predicates(
    unlist(lapply(pieces, `[[`, "col")), unlist(lapply(pieces, `[[`, "op")),
    unlist(lapply(pieces, `[[`, "val"))
  )
}

as_predicates <- function(col, op, val) {
  list(
    col = matrix(as.integer(col), ncol = 1L), op = matrix(as.integer(op), ncol = 1L),
    val = matrix(as.double(val), ncol = 1L)
  )
}

# `width` of the columns drawn at random for each of `n` predicates among
# those `available` (a logical matrix, predicates by columns), as a matrix of
# column numbers in increasing order, NA where fewer were available.
draw_columns <- function(n, available, width) {
  p <- ncol(available)
  keys <- matrix(stats::runif(n * p), n, p)
  keys[!available] <- Inf
  chosen <- matrix(FALSE, n, p)
  for (j in seq_len(width)) {
    pick <- cbind(seq_len(n), max.col(-keys, ties.method = "first"))
    ok <- is.finite(keys[pick])
    chosen[pick[ok, , drop = FALSE]] <- TRUE
    keys[pick] <- Inf
  }
  out <- matrix(NA_integer_, n, width)
  cell <- which(t(chosen))
  owner <- (cell - 1L) %/% p + 1L
  out[cbind(owner, sequence(tabulate(owner, n)))] <- (cell - 1L) %% p + 1L
  out
}

# Predicates from the released rows `source`: for each, the columns drawn by
# draw_columns() and one condition per column on the row's value: equal for
# a category, "is missing" for a missing value, ">=" for a number above the
# released median and "<=" otherwise.
row_predicates <- function(store, layout, source, width, na) {
  n <- length(source)
  available <- matrix(TRUE, n, length(layout$columns))
  if (na == "ignore") available <- store$values[source, , drop = FALSE] > 0L
  col <- draw_columns(n, available, width)
  used <- !is.na(col)
  val <- matrix(NA_real_, n, width)
  val[used] <- rank_values(
    store, layout, store$values[cbind(rep(source, width), as.vector(col))[used, , drop = FALSE]],
    col[used]
  )
  op <- matrix(op_none, n, width)
  kind <- ifelse(val > layout$median[col], op_at_least, op_at_most)
  kind[which(layout$category[col])] <- op_equal
  kind[is.na(val)] <- op_missing
  op[used] <- kind[used]
  col[!used] <- 1L
  list(col = col, op = op, val = val)
}

# The values behind the ranks `rank` of the store's columns `col`: the
# level's code for a category, the number for the others, NA for 0.
rank_values <- function(store, layout, rank, col) {
  out <- rep(NA_real_, length(rank))
  known <- rank > 0L
  category <- layout$category[col]
  out[known & category] <- rank[known & category]
  for (j in unique(col[known & !category])) {
    here <- which(known & col == j)
    out[here] <- store$levels[[j]][rank[here]]
  }
  out
}

# Up to `n` distinct multivariate predicates that isolate one released row,
# from released rows drawn at random with replacement, tried in batches until
# `n` are found or `tries` have been tried (at most five for each row and
# set of columns that can be drawn). Rows are drawn from the released
# rows sorted by their values, so that the same rows in another order give
# the same predicates. `progress(amount)` is told of the predicates found.
# Returns the predicates, their source rows and the number tried.
multivariate_predicates <- function(store, layout, n, width, na, tries,
                                    progress = function(amount) invisible()) {
  canonical <- do.call(order, c(
    lapply(seq_len(ncol(store$values)), function(j) store$values[, j]),
    list(method = "radix")
  ))
  # a row with a copy among the released rows shares every predicate built
  # from it: only rows without one are drawn
  canonical <- canonical[!repeated_rows(store$values, canonical)]
  # past five draws of every row and set of columns, few new ones are left
  tries <- min(tries, 5 * length(canonical) * choose(ncol(store$values), width))
  kept <- NULL
  keys <- character(0)
  source <- integer(0)
  tried <- 0
  found <- 0
  while (length(source) < n && tried < tries && length(canonical)) {
    # more tries where few predicates isolate, within the bounds
    yield <- if (tried > 0) max(found, 1) / tried else 1
    batch <- min(tries - tried, max(1000, min(2e5, ceiling(1.2 * (n - length(source)) / yield))))
    rows <- canonical[sample.int(length(canonical), batch, replace = TRUE)]
    candidates <- row_predicates(store, layout, rows, width, na)
    tried <- tried + batch
    # a row without an observed value has no condition to offer
    usable <- which(rowSums(candidates$op != op_none) > 0L)
    alone <- usable[isolates_one(store, subset_predicates(candidates, usable), rows[usable])]
    found <- found + length(alone)
    if (length(alone) == 0L) next
    candidates <- subset_predicates(candidates, alone)
    new_keys <- predicate_keys(candidates)
    fresh <- which(!duplicated(new_keys) & !new_keys %in% keys)
    fresh <- fresh[seq_len(min(length(fresh), n - length(source)))]
    kept <- bind_predicates(kept, subset_predicates(candidates, fresh))
    keys <- c(keys, new_keys[fresh])
    source <- c(source, rows[alone][fresh])
    progress(length(fresh))
  }
  list(predicates = kept, source = source, tried = tried)
}

# Whether each row of the ranks `values`, taken in the order `sorted`
# (which puts equal rows side by side), equals another row, in that order.
# Missing values, of rank 0, are equal.
repeated_rows <- function(values, sorted) {
  n <- length(sorted)
  same <- rep(TRUE, n - 1L)
  for (j in seq_len(ncol(values))) {
    same <- same & values[sorted[-n], j] == values[sorted[-1L], j]
  }
  c(same, FALSE) | c(FALSE, same)
}

# Naive predicates, built without looking at the released rows: `width`
# columns at random, and for each a level drawn at random among those of the
# released column, or a bound drawn uniformly within its released range with
# ">=" or "<=" at random; "is missing" is one more choice of either where
# missing values are a category and the released column has some. Bounds of
# dates fall on whole days, of times and durations on whole seconds, of
# whole numbers and ranks on whole numbers, and of other numbers on four
# significant digits.
naive_predicates <- function(store, layout, n, width, na) {
  p <- length(layout$columns)
  col <- draw_columns(n, matrix(TRUE, n, p), min(width, p))
  width <- ncol(col)
  choice <- matrix(stats::runif(n * width), n, width)
  draw <- matrix(stats::runif(n * width), n, width)
  op <- matrix(op_none, n, width)
  val <- matrix(NA_real_, n, width)
  for (j in seq_len(p)) {
    here <- which(col == j)
    if (length(here) == 0L) next
    absent <- na == "category" && store$missing[[j]] > 0L
    if (layout$category[[j]]) {
      level <- which(store$counts[[j]] > 0L)
      options <- length(level) + absent
      pick <- floor(choice[here] * options) + 1
      op[here] <- ifelse(pick > length(level), op_missing, op_equal)
      val[here] <- ifelse(pick > length(level), NA_real_, level[pmin(pick, length(level))])
      next
    }
    pick <- floor(choice[here] * (2 + absent)) + 1
    op[here] <- c(op_at_least, op_at_most, op_missing)[pick]
    span <- naive_span(store$levels[[j]])
    bound <- span[[1L]] + draw[here] * (span[[2L]] - span[[1L]])
    grain <- layout$shown[[j]]$grain
    # a few digits read more easily, and draw as well
    bound <- if (grain > 0) round(bound / grain) * grain else signif(bound, 4L)
    bound <- pmin(pmax(bound, span[[1L]]), span[[2L]])
    val[here] <- ifelse(pick == 3, NA_real_, bound)
  }
  col[is.na(col)] <- 1L
  list(col = col, op = op, val = val)
}

# The range of a column's finite values (`levels`, its distinct values in
# order), or its first value twice where it has none.
naive_span <- function(levels) {
  finite <- levels[is.finite(levels)]
  if (length(finite)) range(finite) else rep(levels[[1L]], 2L)
}
