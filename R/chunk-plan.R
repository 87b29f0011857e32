# How a call is split: the routines' expected costs, the number and kind of
# chunks, and what of the user's session (the plan, functions called back)
# decides it.

# How to split a call on `nx` x `ny` rows of `p` columns: `along` the query
# rows or the reference rows (where `reference` allows it), in `count`
# chunks, each repeating a `setup` of about that many seconds.
#
# The reference rows are split when there are at least 64 of them per query
# row: building the search over them then costs more than all queries, and
# every part repeats only the few queries. Otherwise the query rows are split.
# With several workers there is a future per worker. On a sequential plan a
# call expected to take under `nivalto.chunk_work` seconds (default 1) is made
# whole; a longer one is split into chunks of a second of work, each long
# enough that its setup costs at most 2% of it, and within `longest_call()`
# where its setup then costs at most 3%. No chunk of query rows is
# too small for the routine's index (`index_queries`). The internal option,
# when set, skips these rules (tests set it low to split small inputs).
chunk_layout <- function(routine, nx, ny, p, workers, reference = FALSE) {
  cost <- routine_costs[[routine]]
  per_pair <- cost$pair + cost$column * p^cost$power
  # in double precision: the product of two row counts overflows an integer
  work <- as.numeric(nx) * ny * per_pair
  setup <- cost$setup * as.numeric(ny) * p + cost$cubic * p^3
  along <- if (reference && as.numeric(nx) * 64 <= ny) "reference" else "queries"
  forced <- getOption("nivalto.chunk_work")
  if (workers >= 2L) {
    count <- if (is.null(forced) && work + setup < parallel_seconds) 1 else workers
  } else if (!is.null(forced)) {
    count <- floor(work / forced)
  } else if (cost$whole == "always" ||
    (cost$whole == "cheap" && per_pair < 35 * copy_cost)) {
    count <- 1
  } else if (along == "reference") {
    count <- floor((work + setup) / chunk_seconds())
  } else {
    # within two seconds where the rebuilds then cost at most 3%
    span <- max(chunk_seconds(), 50 * setup)
    if (33 * setup <= longest_call()) span <- min(span, longest_call())
    # a call of under two spans stays whole (the estimate of a search bounds
    # it from above); a longer one gets chunks of at most a span
    count <- floor((work + setup) / span)
    if (count >= 2) count <- ceiling((work + setup) / span)
  }
  if (along == "queries" && is.null(forced) && cost$index_queries > 0 && ny >= 2) {
    count <- min(count, max(1, nx %/% ceiling(cost$index_queries * log2(ny))))
  }
  rows <- if (along == "reference") ny else nx
  list(
    along = along, count = as.integer(max(1, min(count, rows))),
    setup = if (along == "reference") 0 else setup, work = work
  )
}

# Consecutive row indices, split into `count` runs of nearly equal length.
# Computed from the ends of the runs: split() would build a factor over all
# rows, which takes a second for millions.
chunk_rows <- function(n, count) {
  ends <- (seq_len(count) * as.numeric(n)) %/% count
  starts <- c(1, ends[-count] + 1)
  lapply(seq_len(count), function(i) seq.int(starts[i], ends[i]))
}

# TRUE for arguments whose rows can be split.
splittable <- function(rows) {
  (is.matrix(rows) || is.data.frame(rows)) && nrow(rows) >= 2L
}

# TRUE when the routine's reference rows can be split: it is a nearest-row
# search and the reference is a matrix or a data frame (data1 of another kind
# is converted by the routine, which would see every part on its own).
splittable_reference <- function(routine, reference) {
  !is.na(routine_costs[[routine]]$fold) && splittable(reference)
}

# Rows of the split argument (nx), rows of the other data set (ny) and the
# number of compared columns (p): the first argument is `x` or `data1`.
work_shape <- function(args, split) {
  other <- args[[reference_of(split)]]
  c(
    nx = nrow(args[[split]]), ny = NROW(other),
    p = if (is.data.frame(other)) length(other) else NCOL(args[[1L]])
  )
}

# Number of workers of the user's future plan; 1 when future is not loaded
# (setting a plan loads it, and callers who never do are spared the load). A
# scheduler may report unlimited workers, which would make one chunk per row:
# cap it.
plan_workers <- function() {
  if (!isNamespaceLoaded("future")) {
    return(1L)
  }
  as.integer(min(future::nbrOfWorkers(), 64))
}

# TRUE when a function that the routine calls back by name, visible from the
# global environment, is not base's. A worker of another process sees its own
# global environment, where the user's function is absent; assigning it there
# would change the worker for every later future and would still leave out
# what the function relies on (its globals, packages, state between calls),
# and even in this process it would see each chunk on its own. So the routine
# then makes one call, here, on every plan.
own_callback_visible <- function(routine) {
  for (name in routine_costs[[routine]]$callbacks) {
    visible <- get0(name, envir = globalenv(), mode = "function", inherits = TRUE)
    base <- get(name, envir = baseenv(), mode = "function")
    if (!identical(visible, base) && !runs_base_method(visible, name, base)) {
      return(TRUE)
    }
  }
  FALSE
}

# Kept for the Mahalanobis routines' callers and tests: the visible `solve`.
own_solve_visible <- function() own_callback_visible("_nivalto_mah_dist")

# Attaching a package can turn a base function into an S4 generic (Matrix
# does so with solve). For the plain objects the routines pass, such a
# generic runs base's function unless a method was set for their class, so
# the workers' own base function gives the same value.
runs_base_method <- function(visible, name, base) {
  if (!methods::is(visible, "standardGeneric") ||
    !identical(as.vector(visible@generic), name)) {
    return(FALSE)
  }
  signature <- if (name == "solve") c("matrix", "missing") else "ANY"
  method <- tryCatch(
    methods::selectMethod(name, signature, fdef = visible),
    error = function(e) NULL
  )
  methods::is(method, "derivedDefaultMethod") && identical(method@.Data, base)
}

# What chunking needs to know of each routine. Expected seconds of its work,
# measured on one core of a shared, busy x86-64 machine (bench/bench-chunk.R
# times the native calls of a call against one call), so that a chunk planned
# at a second does not take three: `pair` for each pair of rows plus `column`
# for each column (each entry of cov for the Mahalanobis forms); `setup`, per
# call, for each cell of the reference data set (the index of a nearest-row
# search over it and its trial, the Gower encoding of data1) and `cubic` for
# each entry of cov cubed (solve). The nearest-row searches give up on a
# candidate early, so their estimate is an upper bound; that errs towards
# more chunks, and the first chunk's speed corrects it. It bounds their worst
# case: the Euclidean kd-tree prunes nothing for queries at the centre of
# a sphere of rows (2e4 x 1e5 rows at p = 2 to 4 took 4.3-6.3 s, 2.5e-9 s a
# pair), and the Gower scan of 2,000 rows against 1e6 of 6 columns took
# 38.5 s (3.2e-9 s a term). A Mahalanobis cell took 2.1e-8 s at p = 5,
# 1.3e-7 at 20, 4.7e-7 at 40 and 2.75e-6 at 100. The Mahalanobis
# setup (whitening `y`, its tree and its repeated rows) is 2-6e-7 s per cell
# from 30k to 1e6 rows: at 1e-7 a call of 1e6 x 1e6 rows at p = 5 was cut into
# 14 chunks that each rebuilt it, 50 s against 10.5 s in one call (15 s now).
# The Euclidean index (its build and its trial) costs 7.5e-8 s per cell at
# 1e5 rows and 1.3e-7 at 1e6.
# `whole`: "always" for a matrix made in one call on a sequential plan (a
# Euclidean cell costs 1.1e-8 s plus 4.6e-10 s a column, mostly writing the
# result, so that pieces cost at least as much again at p = 20 and over 15%
# at p = 100; the blocked kernel also loses 6% in three chunks at p = 1200),
# "cheap" for one made in one call when computing a cell costs under 35 times
# assembling it (`copy_cost`: that would cost over 3%), "never" otherwise.
# `fold`: how results over parts of the reference rows combine ("min" or
# "max"), NA for a pairwise matrix. `callbacks`: the functions the routine
# calls by name from the global environment. `index_queries`: the fewest
# query rows per log2 of the reference rows for which the kernel builds its
# index; a chunk of fewer would scan instead. The Gower search indexes data1
# when that costs at most 3% of its scan, about 5 log2(ny) scan terms per
# term of data1: four chunks of 2,500 queries against 50,000 rows took 1.8 s
# each, the whole 10,000 in one call 0.25 s. The other searches need no such
# floor (theirs is 16 queries).
routine_costs <- list(
  `_nivalto_euc_dist` = list(
    pair = 2.5e-9, column = 1.8e-10, power = 1, setup = 0, cubic = 0,
    whole = "always", fold = NA, callbacks = character(0), index_queries = 0
  ),
  `_nivalto_euc_dist_min` = list(
    pair = 2.5e-9, column = 1.6e-10, power = 1, setup = 1.3e-7, cubic = 0,
    whole = "never", fold = "min", callbacks = character(0), index_queries = 0
  ),
  `_nivalto_mah_dist` = list(
    pair = 2e-8, column = 2.75e-10, power = 2, setup = 0, cubic = 2e-9,
    whole = "cheap", fold = NA, callbacks = "solve", index_queries = 0
  ),
  `_nivalto_mah_dist_min` = list(
    pair = 1e-9, column = 9e-11, power = 2, setup = 3e-7, cubic = 2e-9,
    whole = "never", fold = "min", callbacks = "solve", index_queries = 0
  ),
  `_nivalto_min_gower_rcpp` = list(
    pair = 0, column = 3.2e-9, power = 1, setup = 1e-7, cubic = 0,
    whole = "never", fold = "max", callbacks = c("as.character", "as.data.frame", "as.list"),
    index_queries = 5 / 0.03
  )
)

# Seconds that a cell of a pairwise matrix costs more when it is made in
# pieces: filling the whole with NA, then copying each piece into its rows,
# less the pages the pieces reuse. Measured, not assumed: 8000 x 16000 cells
# took 1.2-1.6 s in one call and 2.2-3.3 s in 8 to 256 pieces.
copy_cost <- 1e-8

# Seconds that a native call of a long call may last at most: an interrupt
# acts only between two calls.
longest_call <- function() 2 * chunk_seconds()

# Expected seconds below which a call is not sent to workers: launching a
# future and carrying its data cost some hundredths of a second.
parallel_seconds <- 0.05

# Bytes of an R object as object.size() counts them (text once per distinct
# string), as a double.
object_bytes <- function(x) as.numeric(utils::object.size(x))
