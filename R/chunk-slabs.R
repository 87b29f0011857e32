# Long Euclidean nearest-row calls on one core, searched in slabs.
#
# Cutting the rows of x into chunks makes every chunk rebuild the index over
# all of y, and cutting y makes every part repeat all queries. A slab does
# neither: the rows of x and y are ordered by one column k, and a run of
# consecutive rows of x, whose values of column k lie in [a, b], is searched
# against the rows of y whose values lie in [a - w, b + w]. Where the
# nearest distances are small against the spread of column k, each row of
# y sits in about one slab, so the indexes built add up to about one index
# over y, and each query searches one small index.
#
# The slab's nearest distance d0 of a query is an upper bound of its nearest
# distance over y. A row of y outside the slab can be nearer only if
# |x_k - y_k| <= d0, so the queries whose d0 reaches past the slab's edges
# are searched again against the rows of y within reach beyond the edges,
# and the smaller distance is kept. Each query so gets the smallest distance
# over a subset of y that holds its nearest row; the routine returns the
# square root of the smallest sum of squares over the rows it is given, and
# that sum of a pair does not depend on which other rows are there, so the
# result is identical to one call.
#
# Rounding: with all values finite, a computed squared distance is a sum of
# non-negative rounded squares of rounded differences, so it is at least
# each of them, and the computed distance is at least
# |x_k - y_k| * (1 - 3 eps) less an underflow of about 1e-162. The reach is
# therefore d0 * (1 + 1e-9) + 1e-150, and the bounds a - reach, b + reach are
# moved outwards by a few units in the last place of their operands.
#
# Only finite data whose sums of squares cannot overflow are searched in
# slabs: a missing value, an infinity or a sum beyond the double range makes
# an NA that gives no bound. The Mahalanobis search is left to the row
# chunks: its computed distance is bounded from below only through the
# rounding of the whitening, which an ill-conditioned cov can make large.

# Share of the rows of y that one run's slab and fix-up may search beyond
# the run's own share of y before the rest of the call is left to the row
# chunks: where the nearest distances are wide against the spread of column
# k (many columns), slabs overlap and cost more than the index they save.
slab_share_limit <- 0.5

# Share of all queries that may be left for a last call against all of y
# (each reaching far beyond its slab) before the rest of the call is left
# to the row chunks.
slab_far_limit <- 0.05

# Queries in the first run of a call not planned by nivalto.chunk_work: at
# p = 8 on normal data 1e5 queries took 3.8 s.
slab_first_run <- 32768

# A query is left for that call when the rows it must see beyond its slab
# are more than this share of the slab's rows.
slab_far_rows <- 0.5

# The next slab reaches beyond its queries by this quantile of the nearest
# distances of the last run.
slab_widen_quantile <- 0.5

# TRUE when a sequential call of `routine` on `args` that would be split
# along the query rows is searched in slabs (the internal option
# nivalto.slabs = FALSE turns them off, for comparisons).
slab_applies <- function(routine, args, along) {
  if (routine != "_nivalto_euc_dist_min" || along != "queries" ||
    isFALSE(getOption("nivalto.slabs", TRUE))) {
    return(FALSE)
  }
  x <- args[[1L]]
  y <- args[[2L]]
  if (!is.matrix(x) || !is.matrix(y) || !is.double(x) || !is.double(y) ||
    ncol(x) < 1L || nrow(y) < 2L) {
    return(FALSE)
  }
  # no sum of squares of differences reaches the double range
  limit <- sqrt(.Machine$double.xmax / ncol(x)) / 2
  within <- function(m) {
    span <- range(m)
    all(is.finite(span)) && max(abs(span)) <= limit
  }
  within(x) && within(y)
}

# The column whose values spread the widest, by their interquartile range
# on a sample of rows of y (the sd would follow a few outliers); when every
# interquartile range is 0, by the range.
slab_column <- function(y) {
  n <- nrow(y)
  sample_rows <- unique(round(seq(1, n, length.out = min(n, 10000L))))
  spread <- vapply(seq_len(ncol(y)), function(k) {
    values <- y[sample_rows, k]
    quartiles <- stats::quantile(values, c(0.25, 0.75), names = FALSE)
    quartiles[2L] - quartiles[1L]
  }, numeric(1))
  if (all(spread == 0)) {
    spread <- vapply(seq_len(ncol(y)), function(k) diff(range(y[sample_rows, k])), numeric(1))
  }
  which.max(spread)
}

# The nearest distances of the rows of x to y, searched in slabs along one
# column; `count` is the number of chunks the call was planned in, which
# sets the first run's length (and every run's when nivalto.chunk_work is
# set). Runs after the first are sized by the speed of the last slab's call.
slab_search <- function(routine, args, count) {
  x <- args[[1L]]
  y <- args[[2L]]
  nx <- nrow(x)
  ny <- nrow(y)
  k <- slab_column(y)
  x_order <- order(x[, k])
  y_order <- order(y[, k])
  x_sorted <- x[x_order, k]
  y_sorted <- y[y_order, k]
  res <- whole_result(routine, nx, ny)
  # one step per planned chunk, moved as the rows are done
  progress <- chunk_progress(count)
  steps <- 0
  planned <- !is.null(getOption("nivalto.chunk_work"))
  # the first run is short: the speed of the search is not known yet
  length_next <- max(1, ceiling(nx / count))
  if (!planned) length_next <- min(length_next, slab_first_run)
  widen <- 0
  done <- 0
  far <- integer(0)
  while (done < nx) {
    run <- seq.int(done + 1, min(nx, done + length_next))
    found <- slab_run(routine, x, y, x_order[run], y_order, x_sorted[run], y_sorted, widen)
    res[x_order[run]] <- found$distances
    far <- c(far, x_order[run[found$far]])
    done <- max(run)
    reached <- floor(done * count / nx)
    progress(amount = reached - steps)
    steps <- reached
    extra <- found$searched - length(run) * (ny / nx)
    if ((extra > slab_share_limit * ny || length(far) > slab_far_limit * nx) &&
      done < nx) {
      rest <- x_order[seq.int(done + 1, nx)]
      res[rest] <- rows_in_chunks(routine, take_rows(x, rest), y)
      break
    }
    # the next slab reaches as far as half the queries of this run had to
    widen <- stats::quantile(found$distances, slab_widen_quantile, names = FALSE)
    if (!planned) {
      speed <- max(found$seconds, 1e-3) / length(run)
      length_next <- ceiling(min(4 * length(run), max(length(run) / 2, chunk_seconds() / speed)))
    }
    # the run's pieces are garbage now: a quick collection keeps them from
    # piling up beside the next run's
    invisible(gc(full = FALSE, verbose = FALSE))
    Sys.sleep(0)
  }
  if (length(far)) {
    # in one call: each would rebuild the index over all of y. The runs'
    # pieces are garbage by now; collected first, they do not add to the
    # memory that this index takes.
    rm(found)
    invisible(gc(verbose = FALSE))
    res[far] <- pmin(res[far], call_routine(routine, list(take_rows(x, far), y)))
  }
  if (steps < count) progress(amount = count - steps)
  res
}

# One run: the queries `queries` (rows of x, in order of their values
# `x_values` of the slab's column) against the rows of y whose values
# `y_sorted` lie within `widen` of theirs, then the fix-up. Returns the
# distances, how many rows of y the slab and its fix-up span, and the
# queries left for a search of all of y.
slab_run <- function(routine, x, y, queries, y_order, x_values, y_sorted, widen) {
  ny <- length(y_sorted)
  lower <- outwards(x_values[1L], -widen)
  upper <- outwards(x_values[length(x_values)], widen)
  first <- findInterval(lower, y_sorted, left.open = TRUE) + 1L
  last <- findInterval(upper, y_sorted)
  if (last < first) {
    # no row of y in reach: the nearest on each side
    first <- max(1L, last)
    last <- min(ny, first + 1L)
  }
  run_x <- take_rows(x, queries)
  started <- proc.time()[["elapsed"]]
  d0 <- call_routine(routine, list(run_x, take_rows(y, y_order[seq.int(first, last)])))
  slab_seconds <- proc.time()[["elapsed"]] - started
  reach <- d0 * (1 + 1e-9) + 1e-150
  low <- outwards(x_values, -reach)
  high <- outwards(x_values, reach)
  left <- first > 1L & y_sorted[max(1L, first - 1L)] >= low
  right <- last < ny & y_sorted[min(ny, last + 1L)] <= high
  searched <- last - first + 1L
  # the rows of y each query must still see: those within its reach beyond
  # the slab's edges, from `from` to `first - 1` and from `last + 1` to `to`
  from <- rep(first, length(d0))
  from[left] <- findInterval(low[left], y_sorted, left.open = TRUE) + 1L
  to <- rep(last, length(d0))
  to[right] <- findInterval(high[right], y_sorted)
  # Queries with far neighbours (outliers in other columns) would make the
  # whole run search far; they are left for one call against all of y, where
  # the index prunes along every column.
  far <- (first - from) + (to - last) > slab_far_rows * (last - first + 1)
  # each side in a call of its own: most queries near one edge need only it
  sides <- list(
    list(queries = which(left & !far), rows = function(q) seq.int(min(from[q]), first - 1L)),
    list(queries = which(right & !far), rows = function(q) seq.int(last + 1L, max(to[q])))
  )
  for (side in sides) {
    if (!length(side$queries)) next
    rows <- side$rows(side$queries)
    d1 <- call_routine(routine, list(take_rows(run_x, side$queries), take_rows(y, y_order[rows])))
    d0[side$queries] <- pmin(d0[side$queries], d1)
    searched <- searched + length(rows)
  }
  list(distances = d0, searched = searched, far = which(far), seconds = slab_seconds)
}

# `value + by`, moved on in the direction of `by` by more than the rounding
# of the sum, so that it lies beyond the exact sum.
outwards <- function(value, by) {
  sum <- value + by
  sum + sign(by) * 4 * .Machine$double.eps * (abs(value) + abs(by))
}

# The rest of a call that slabs no longer suit, in row chunks as planned for
# its size.
rows_in_chunks <- function(routine, x, y) {
  layout <- chunk_layout(routine, nrow(x), nrow(y), ncol(x), 1L)
  if (layout$count < 2L) {
    return(call_routine(routine, list(x, y)))
  }
  bounds <- chunk_rows(nrow(x), layout$count)
  sequential_chunks(
    routine, list(x, y), 1L, layout$along, bounds,
    function(...) invisible(NULL), layout$setup
  )
}
