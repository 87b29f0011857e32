# Long Euclidean nearest-row calls on one core, searched in slabs.
#
# Cutting the rows of x into chunks makes every chunk rebuild the index over
# all of y, and cutting y makes every part repeat all queries. A slab does
# neither: the rows of x and y are grouped into cells of one column k (about
# 2,000 intervals between quantiles of y's values), and a run of x, whose
# values of column k lie in [a, b], is searched against the rows of y in the
# cells that cover [a - w, b + w]. Where the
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
# the run's own share of y before the rest of the call is made in one call:
# where the nearest distances are wide against the spread of column k (many
# columns), slabs overlap and cost more than the index they save.
slab_share_limit <- 0.5

# Share of all queries that may be left for a last call (each reaching far
# beyond its slab) before the rest of the call is made in one call.
slab_far_limit <- 0.05

# Queries in the first run of a call not planned by nivalto.chunk_work: at
# p = 8 on normal data 1e5 queries took 3.8 s.
slab_first_run <- 32768

# ... and at most this share of x: where the slabs do not pay, the rest is one
# call, and the first run's slab and fix-up were spent for nothing.
slab_first_share <- 0.02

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
  # min() and max() apart: range() of a matrix copies it first (70 ms for
  # two million rows of two columns)
  within <- function(m) {
    span <- c(min(m), max(m))
    all(is.finite(span)) && max(abs(span)) <= limit
  }
  within(x) && within(y)
}

# Distinct values that a column needs in a sample of y to be cut into
# slabs: a slab holds every row of a value, so a column of a few values
# (an indicator, say) makes a few slabs of many rows each.
slab_distinct <- 64L

# The column whose values spread the widest, by their interquartile range
# on a sample of rows of y (the sd would follow a few outliers); when every
# interquartile range is 0, by the range. Columns of fewer than
# `slab_distinct` values are taken only when all are.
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
  distinct <- vapply(seq_len(ncol(y)), function(k) length(unique(y[sample_rows, k])), integer(1))
  if (any(distinct >= slab_distinct)) spread[distinct < slab_distinct] <- -1
  which.max(spread)
}

# Cells of the slab column: about this many intervals between quantiles of a
# sample of y's values. A slab, a run of x and each fix-up are ranges of
# cells, so that finding their rows costs no sort and no pass over y.
slab_cells <- 2048L

# The next slab is at least this many times as wide as the median nearest
# distance of the last run: the rows of y in reach of two runs are built
# into both, and that share of the slab's rows is then about 2 / this.
slab_width_factor <- 16

# Fewer runs than this left by that rule and the rest is one call: slabs so
# wide hold the interrupt bound no better and only add their overlap.
slab_min_runs <- 4

# The nearest distances of the rows of x to y, searched in slabs along one
# column; `count` is the number of chunks the call was planned in, which
# sets the first run's length (and every run's when nivalto.chunk_work is
# set). Runs after the first are sized by the speed of the last slab's call
# and the nearest distances it found.
slab_search <- function(routine, args, count) {
  x <- args[[1L]]
  y <- args[[2L]]
  nx <- nrow(x)
  ny <- nrow(y)
  k <- slab_column(y)
  x_values <- x[, k]
  cuts <- slab_cuts(y[, k])
  cell_of <- function(v) findInterval(v, cuts) + 1L
  cells <- length(cuts) + 1L
  # the rows of each side grouped by cell (a stable radix sort of small
  # integers), and the number of rows up to each cell
  x_cell <- cell_of(x_values)
  y_cell <- cell_of(y[, k])
  x_by_cell <- sort.list(x_cell, method = "radix")
  y_by_cell <- sort.list(y_cell, method = "radix")
  x_upto <- c(0L, cumsum(tabulate(x_cell, cells)))
  y_upto <- c(0L, cumsum(tabulate(y_cell, cells)))
  rm(x_cell, y_cell)
  cell_rows <- list(by_cell = y_by_cell, upto = y_upto, cuts = cuts, of = cell_of)
  res <- whole_result(routine, nx, ny)
  # one step per planned chunk, moved as the rows are done
  progress <- chunk_progress(count)
  steps <- 0
  planned <- !is.null(getOption("nivalto.chunk_work"))
  # the first run is short: the speed of the search is not known yet
  length_next <- max(1, ceiling(nx / count))
  if (!planned) length_next <- min(length_next, slab_first_run, ceiling(nx * slab_first_share))
  widen <- 0
  first_cell <- 1L
  done <- 0
  far <- slab_far_set(cells)
  while (first_cell <= cells) {
    width <- if (planned) 0 else slab_width_factor * widen
    last_cell <- slab_run_end(x_upto, cuts, first_cell, length_next, width)
    queries <- x_by_cell[seq_len(x_upto[last_cell + 1L] - x_upto[first_cell]) + x_upto[first_cell]]
    first_cell <- last_cell + 1L
    if (!length(queries)) next
    if (last_cell == cells && done <= 2 * slab_first_share * nx && done > 0) {
      # The first run showed that one slab holds the rest: one call of all of
      # x costs less than copying out the rows of both sides (the first
      # run's queries are searched again, to the same distances).
      res <- call_routine(routine, list(x, y))
      far$queries <- integer(0)
      break
    }
    found <- slab_run(routine, x, y, queries, x_values[queries], cell_rows, widen)
    res[queries] <- found$distances
    far <- slab_far_add(far, queries[found$far], found$far_from, found$far_to)
    done <- done + length(queries)
    reached <- floor(done * count / nx)
    progress(amount = reached - steps)
    steps <- reached
    extra <- found$searched - length(queries) * (ny / nx)
    # the next slab reaches as far as half the queries of this run had to
    widen <- stats::quantile(found$distances, slab_widen_quantile, names = FALSE)
    too_wide <- !planned &&
      slab_runs_left(x_upto, cuts, first_cell, slab_width_factor * widen) < slab_min_runs
    if ((extra > slab_share_limit * ny || length(far$queries) > slab_far_limit * nx || too_wide) &&
      done < nx) {
      # slabs no longer pay: the rest, and the queries that reach far, in
      # one call against all of y
      if (done <= 2 * slab_first_share * nx) {
        res <- call_routine(routine, list(x, y))
      } else {
        rest <- c(far$queries, x_by_cell[seq.int(x_upto[first_cell] + 1L, nx)])
        found_rest <- call_routine(routine, list(take_rows(x, rest), y))
        res[rest] <- pmin(res[rest], found_rest, na.rm = TRUE)
      }
      far$queries <- integer(0)
      break
    }
    if (!planned) {
      speed <- max(found$seconds, 1e-3) / length(queries)
      # at most four times as long: a slab in the middle holds more rows
      # than one in a tail, and its queries cost more
      by_speed <- max(length(queries) / 2, chunk_seconds() / speed)
      length_next <- ceiling(min(4 * length(queries), by_speed))
    }
    # the run's pieces are garbage now: a quick collection keeps them from
    # piling up beside the next run's
    rm(found)
    invisible(gc(full = FALSE, verbose = FALSE))
    Sys.sleep(0)
  }
  if (length(far$queries)) {
    # together, against the rows of every cell that one of them must see
    rows <- slab_cell_rows(cell_rows, which(cumsum(far$needs) > 0))
    res[far$queries] <- pmin(
      res[far$queries],
      call_routine(routine, list(take_rows(x, far$queries), take_rows(y, rows)))
    )
  }
  if (steps < count) progress(amount = count - steps)
  res
}

# About how many runs of at least `width` the rows of x from cell `from` on
# make, over the middle 90% of them (the tails make long runs of few rows).
slab_runs_left <- function(upto, cuts, from, width) {
  if (from > length(cuts) || width <= 0) {
    return(Inf)
  }
  left <- upto[length(upto)] - upto[from]
  at <- function(share) {
    cell <- which(upto >= upto[from] + share * left)[1L] - 1L
    cuts[min(max(cell, from), length(cuts))]
  }
  (at(0.95) - at(0.05)) / width
}

# Cut points of the cells: distinct quantiles of a sample of the values.
slab_cuts <- function(values) {
  n <- length(values)
  sample_values <- sort(values[unique(round(seq(1, n, length.out = min(n, 16L * slab_cells))))])
  unique(sample_values[unique(round(seq(1, length(sample_values), length.out = slab_cells - 1L)))])
}

# The last cell of a run of x that starts at cell `from`: it holds at least
# `queries` rows of x (or the rest) and spans at least `width` of values.
slab_run_end <- function(upto, cuts, from, queries, width) {
  cells <- length(upto) - 1L
  by_count <- which(upto[-1L] >= upto[from] + queries)
  end <- if (length(by_count)) by_count[1L] else cells
  if (width > 0 && from > 1L && end < cells) {
    wide <- which(cuts >= cuts[from - 1L] + width)
    end <- max(end, if (length(wide)) wide[1L] else cells)
  }
  min(end, cells)
}

# The rows of y in the cells `which_cells`.
slab_cell_rows <- function(cell_rows, which_cells) {
  upto <- cell_rows$upto
  pieces <- lapply(which_cells, function(cell) {
    if (upto[cell + 1L] > upto[cell]) seq.int(upto[cell] + 1L, upto[cell + 1L]) else NULL
  })
  cell_rows$by_cell[unlist(pieces, use.names = FALSE)]
}

# Queries left for a last call, and the cells they must see (as counts of
# ranges opening and closing at each cell).
slab_far_set <- function(cells) list(queries = integer(0), needs = integer(cells + 1L))

slab_far_add <- function(far, queries, from, to) {
  far$queries <- c(far$queries, queries)
  cells <- length(far$needs)
  far$needs <- far$needs + tabulate(from, cells) - tabulate(to + 1L, cells)
  far
}

# One run: the queries `queries` (rows of x, with values `x_values` in the
# slab's column) against the rows of y in the cells within `widen` of their
# values, then the fix-up. Returns the distances, how many rows of y the
# slab and its fix-up span, the queries left for a last call and the ranges
# of cells each of those must still see.
slab_run <- function(routine, x, y, queries, x_values, cell_rows, widen) {
  upto <- cell_rows$upto
  block <- function(from, to) {
    cell_rows$by_cell[seq_len(max(0L, upto[to + 1L] - upto[from])) + upto[from]]
  }
  first <- cell_rows$of(outwards(min(x_values), -widen))
  last <- cell_rows$of(outwards(max(x_values), widen))
  if (upto[last + 1L] == upto[first]) {
    # no row of y in reach: the nearest cell with rows on each side
    filled <- which(diff(upto) > 0)
    below <- filled[filled < first]
    above <- filled[filled > last]
    if (length(below)) first <- below[length(below)]
    if (length(above)) last <- above[1L]
  }
  slab <- block(first, last)
  run_x <- take_rows(x, queries)
  started <- proc.time()[["elapsed"]]
  d0 <- call_routine(routine, list(run_x, take_rows(y, slab)))
  slab_seconds <- proc.time()[["elapsed"]] - started
  reach <- d0 * (1 + 1e-9) + 1e-150
  # the cells each query must still see: from `low` up to the slab's first
  # cell and from its last cell up to `high`. A value lies before the first
  # cell when it is below that cell's lower cut, past the last when it is
  # at or above its upper cut; only those queries are looked up.
  low <- rep(first, length(d0))
  high <- rep(last, length(d0))
  cuts <- cell_rows$cuts
  if (first > 1L) {
    low_values <- outwards(x_values, -reach)
    before <- which(low_values < cuts[first - 1L])
    low[before] <- cell_rows$of(low_values[before])
  }
  if (last <= length(cuts)) {
    high_values <- outwards(x_values, reach)
    after <- which(high_values >= cuts[last])
    high[after] <- cell_rows$of(high_values[after])
  }
  beyond <- (upto[first] - upto[low]) + (upto[high + 1L] - upto[last + 1L])
  searched <- length(slab)
  # Queries with far neighbours (outliers in other columns) would make the
  # whole run search far; they are left for one call, together.
  far <- beyond > slab_far_rows * length(slab)
  # each side in a call of its own: most queries near one edge need only it
  sides <- list(
    list(queries = which(low < first & !far), rows = function(q) block(min(low[q]), first - 1L)),
    list(queries = which(high > last & !far), rows = function(q) block(last + 1L, max(high[q])))
  )
  for (side in sides) {
    if (!length(side$queries)) next
    rows <- side$rows(side$queries)
    if (!length(rows)) next
    d1 <- call_routine(routine, list(take_rows(run_x, side$queries), take_rows(y, rows)))
    d0[side$queries] <- pmin(d0[side$queries], d1)
    searched <- searched + length(rows)
  }
  left <- far & low < first
  right <- far & high > last
  list(
    distances = d0, searched = searched, far = which(far), seconds = slab_seconds,
    far_from = c(low[left], rep(last + 1L, sum(right))),
    far_to = c(rep(first - 1L, sum(left)), high[right])
  )
}

# `value + by`, moved on in the direction of `by` by more than the rounding
# of the sum, so that it lies beyond the exact sum.
outwards <- function(value, by) {
  sum <- value + by
  sum + sign(by) * 4 * .Machine$double.eps * (abs(value) + abs(by))
}

# Long sequential calls of the nearest-row searches: a short look first.
#
# The estimate that plans a call bounds a search from above (its pruning can
# make it a hundred times faster), and a chunk of the query rows rebuilds the
# index over all of the reference rows: where the call is in fact short, or
# the index a large share of it, chunks cost more than 3% over one call. So
# before a call is split, a sample of its query rows (1/256 of them) is
# searched, twice, against a sample of its reference rows (1/64: a small
# share of one index). The time per query, scaled by the square root of the
# sampling (the cost of a query grows with the rows searched, far slower
# than they do where the index prunes) or more where the sample's search
# pruned little, and the estimated index give the seconds of one call. For
# euc_dist_min() the sample's nearest distances, shrunk as the rows' density
# grows, say how wide a slab must be: a call longer than `longest_call()`
# in which at least `slab_min_runs` such slabs fit is searched in slabs.
# Any other call that does not span two chunks is made whole.

# Shares of the query and reference rows that the look samples.
look_query_share <- 1 / 256
look_reference_share <- 1 / 64

# The result of a long sequential call of `routine` on `args` (query rows at
# position `split`), planned in `count` chunks each repeating `setup`
# seconds, when it is made whole or in slabs; NULL when it goes to the row
# chunks as planned.
long_sequential <- function(routine, args, split, count, setup) {
  if (is.na(routine_costs[[routine]]$fold)) {
    return(NULL)
  }
  slabs <- slab_applies(routine, args, "queries")
  if (!is.null(getOption("nivalto.chunk_work"))) {
    # planned by the internal option: as planned
    return(if (slabs) slab_search(routine, args, count))
  }
  look <- first_look(routine, args, split, setup)
  if (is.null(look)) {
    return(if (slabs) slab_search(routine, args, count))
  }
  # slabs build about one index in all, so they pay wherever a call is
  # longer than a native call may last; row chunks only where they span two
  if (slabs && look$seconds > longest_call() &&
    slab_runs_expected(args[[1L]], args[[2L]], look) >= slab_min_runs) {
    return(slab_search(routine, args, count))
  }
  if (!spans_chunks(look$seconds, setup)) {
    return(call_routine(routine, args))
  }
  NULL
}

# Seconds of one call estimated from a sample of the query rows searched
# against a sample of the reference rows, and the sample's results; NULL
# when the arguments have no rows to sample or the sample's call fails (the
# whole call then raises the routine's own error).
first_look <- function(routine, args, split, setup) {
  at <- reference_of(split)
  queries <- args[[split]]
  reference <- args[[at]]
  if (!splittable(reference)) {
    return(NULL)
  }
  nq <- nrow(queries)
  nr <- nrow(reference)
  m <- max(2, ceiling(nr * look_reference_share))
  # enough queries that the routine builds its index on the sample
  floor_queries <- ceiling(routine_costs[[routine]]$index_queries * log2(m))
  q <- min(nq, max(64, ceiling(nq * look_query_share), min(floor_queries, nq / 16)))
  spaced <- function(n, k) unique(round(seq(1, n, length.out = k)))
  sample_args <- args
  sample_args[split] <- list(take_rows(queries, spaced(nq, q)))
  sample_args[at] <- list(take_rows(reference, spaced(nr, m)))
  q <- nrow(sample_args[[split]])
  m <- nrow(sample_args[[at]])
  # twice when short, and the faster: a call of milliseconds is at the mercy
  # of the clock's resolution and of the first touch of its memory
  seconds <- Inf
  for (i in 1:2) {
    if (i == 2L && seconds >= 0.02) break
    started <- proc.time()[["elapsed"]]
    found <- tryCatch(call_routine(routine, sample_args), error = function(e) NULL)
    seconds <- min(seconds, proc.time()[["elapsed"]] - started)
    if (is.null(found)) {
      return(NULL)
    }
  }
  per_query <- max(0, seconds - setup * m / nr) / q
  # A search that pruned little on the sample (its time near the plan's
  # bound for a scan of the sampled rows) is not expected to prune more on
  # all of them: its time then grows with the rows.
  cost <- routine_costs[[routine]]
  scan <- m * (cost$pair + cost$column * work_shape(args, split)[["p"]]^cost$power)
  growth <- max(sqrt(nr / m), min(1, per_query / scan) * nr / m)
  list(seconds = setup + nq * per_query * growth, found = found, share = m / nr)
}

# TRUE when a call of `seconds`, whose chunks each repeat `setup`, spans at
# least two chunks as chunk_layout() sizes them.
spans_chunks <- function(seconds, setup) {
  span <- max(chunk_seconds(), 50 * setup)
  if (33 * setup <= longest_call()) span <- min(span, longest_call())
  seconds >= 2 * span
}

# About how many slabs at least `slab_width_factor` nearest distances wide
# fit in the middle 90% of x's values of the slab column, with the nearest
# distance estimated from the look: the sample's 90th percentile (many
# repeated rows make the median 0, while the few queries that reach far
# each cost a search of most of y), shrunk by the p-th root of the share of
# y it searched (at p = 5 on normal rows, 1/64 of the rows are 2.3 times as
# far apart). Data of fewer effective dimensions shrink less, so slabs are
# then expected fewer than they would be.
slab_runs_expected <- function(x, y, look) {
  k <- slab_column(y)
  values <- x[unique(round(seq(1, nrow(x), length.out = min(nrow(x), 10000L)))), k]
  middle <- stats::quantile(values, c(0.05, 0.95), names = FALSE)
  nearest <- stats::quantile(look$found, 0.9, names = FALSE) * look$share^(1 / ncol(x))
  # a slab holds every row of a value: no more slabs than values
  by_values <- length(unique(values)) / slab_distinct * slab_min_runs
  if (nearest <= 0) {
    return(by_values)
  }
  min(by_values, (middle[2L] - middle[1L]) / (slab_width_factor * nearest))
}
