# Row-chunked evaluation of the routines: on the workers of a future plan, or
# one chunk after the other when a call is long.
#
# The module runs one call on one R thread and never polls for interrupts;
# users get several cores, a cluster or a scheduler by setting a future plan,
# and a long call stays interruptible by running in chunks. Every routine's
# result for a row of the split argument depends on that row and the other
# arguments only, so the rows can be split, evaluated apart and stacked again,
# giving what one call gives to the bit.

# Calls a registered routine, by name, with its arguments in a list. The name
# is looked up in this process's copy of the library, on a worker as well.
call_routine <- function(routine, args) {
  do.call(.Call, c(list(routine), args, PACKAGE = "nivalto"))
}

# Evaluates `routine` on `...`, splitting the rows of the argument at position
# `split` (a matrix or a data frame) into chunks when the work is long or the
# user's plan has several workers; otherwise makes one call. Between chunks of
# a sequential evaluation R acts on a pending interrupt and progress moves.
by_row_chunks <- function(routine, ..., split = 1L) {
  args <- list(...)
  rows <- args[[split]]
  workers <- plan_workers()
  count <- if (splittable(rows)) {
    shape <- work_shape(args, split)
    chunk_count(routine, shape[["nx"]], shape[["ny"]], shape[["p"]], workers,
      own_solve = own_solve_visible()
    )
  } else {
    1L
  }
  if (count < 2L) {
    return(call_routine(routine, args))
  }
  bounds <- chunk_rows(nrow(rows), count)
  progress <- chunk_progress(length(bounds))
  if (workers < 2L) {
    return(sequential_chunks(routine, args, split, bounds, progress))
  }
  # Arguments that are wrong as a whole fail here, at no cost, with the
  # routine's own message, before any worker is busy.
  call_routine(routine, replace(args, split, list(take_rows(rows, integer(0)))))
  pieces <- lapply(bounds, function(idx) take_rows(rows, idx))
  args[split] <- list(NULL)
  parts <- future.apply::future_lapply(
    pieces, chunk_worker(routine, args, split, progress),
    future.seed = NULL
  )
  stack_parts(parts, bounds)
}

# The chunks one after the other in this process. Each result goes straight
# into its rows of the whole, so that the pieces are never all held at once.
# The estimate behind `bounds` is an upper bound for the nearest-row searches,
# whose pruning can make them a hundred times faster on real data, and every
# chunk repeats the setup of its index: so the first chunk is timed, and the
# rows after it are split again into chunks of the target length at the speed
# measured, all in one call when they fit (never more chunks than planned).
# With `nivalto.chunk_work` set the chunks stay as planned.
sequential_chunks <- function(routine, args, split, bounds, progress) {
  rows <- args[[split]]
  adapt <- is.null(getOption("nivalto.chunk_work"))
  res <- NULL
  labels <- list()
  queue <- bounds
  steps_left <- length(bounds)
  while (length(queue)) {
    idx <- queue[[1L]]
    queue <- queue[-1L]
    started <- proc.time()[["elapsed"]]
    part <- call_routine(routine, replace(args, split, list(take_rows(rows, idx))))
    seconds <- proc.time()[["elapsed"]] - started
    # filled here, not in a function, which would copy the whole each time
    if (is.null(res)) res <- empty_result(part, nrow(rows))
    if (is.matrix(part)) res[idx, ] <- part else res[idx] <- part
    labels[length(labels) + 1L] <- list(dimnames(part))
    rm(part)
    if (adapt && length(labels) == 1L && length(queue)) {
      queue <- resplit_rest(idx, nrow(rows), seconds, length(queue))
    }
    # the last chunk takes the steps that re-splitting saved
    step <- if (length(queue)) 1 else steps_left
    steps_left <- steps_left - step
    progress(amount = step)
    # The routines never poll, so a Ctrl-C takes effect here. R looks for one
    # only every so many evaluation steps; Sys.sleep() looks at once.
    Sys.sleep(0)
  }
  label_rows(res, labels)
}

# The rows after the first chunk `first` (of `n`), in at most `planned` runs
# at the speed the first chunk took `seconds` for. They aim at twice the first
# chunk's length: every chunk repeats the search's setup (the Euclidean
# trial alone is 1-2% of a second-long chunk at p = 50), and an interrupt
# still acts within a couple of seconds.
resplit_rest <- function(first, n, seconds, planned) {
  done <- max(first)
  left <- n - done
  projected <- seconds * left / length(first)
  count <- min(planned, max(1, ceiling(projected / (2 * chunk_seconds()))))
  lapply(chunk_rows(left, count), function(run) run + done)
}

# Seconds of work a chunk of a long call aims at (an internal option, so that
# tests can make small inputs long).
chunk_seconds <- function() getOption("nivalto.chunk_seconds", 1)

# TRUE for arguments whose rows can be split.
splittable <- function(rows) {
  (is.matrix(rows) || is.data.frame(rows)) && nrow(rows) >= 2L
}

# Rows of the split argument (nx), rows of the other data set (ny) and the
# number of compared columns (p): the first argument is `x` or `data1`.
work_shape <- function(args, split) {
  other <- args[[if (split == 1L) 2L else 1L]]
  c(
    nx = nrow(args[[split]]), ny = NROW(other),
    p = if (is.data.frame(other)) length(other) else NCOL(args[[1L]])
  )
}

# Number of workers of the user's future plan; 1 when future is not loaded
# (setting a plan loads it, and callers who never do are spared the load) or
# future.apply is not installed. A scheduler may report unlimited workers,
# which would make one chunk per row: cap it.
plan_workers <- function() {
  if (!isNamespaceLoaded("future") ||
    !requireNamespace("future.apply", quietly = TRUE)) {
    return(1L)
  }
  as.integer(min(future::nbrOfWorkers(), 64))
}

# The Mahalanobis routines call the `solve` visible from the global
# environment. A worker of another process sees its own global environment,
# where a user's function is absent; assigning it there would change the
# worker for every later future and would still leave out what the function
# itself relies on (its globals, packages, state between calls). So when the
# visible `solve` is not base's, those routines make one call, here.
own_solve_visible <- function() {
  visible <- get0("solve", envir = globalenv(), mode = "function", inherits = TRUE)
  !identical(visible, base::solve) && !runs_base_solve(visible)
}

# Attaching a package can turn `solve` into an S4 generic (Matrix does). For
# the plain double matrix the routines invert, such a generic runs base's
# solve unless a method was set for that class, so the workers' own base
# solve gives the same inverse.
runs_base_solve <- function(visible) {
  if (!methods::is(visible, "standardGeneric") ||
    !identical(as.vector(visible@generic), "solve")) {
    return(FALSE)
  }
  method <- tryCatch(
    methods::selectMethod("solve", c("matrix", "missing"), fdef = visible),
    error = function(e) NULL
  )
  methods::is(method, "derivedDefaultMethod") && identical(method@.Data, base::solve)
}

# Expected seconds of a routine's work, measured on one core of a current
# x86-64 machine (bench/bench-chunk.R sets them against whole calls): `pair`
# for each pair of rows plus `column` for each column (each entry of cov for
# the Mahalanobis forms); `setup`, per chunk, for each cell of the other data
# set (the Gower encoding of data1, worst with many distinct labels) and
# `cubic` for each entry of cov cubed (solve). The nearest-row searches give
# up on a candidate early, so their estimate is an upper bound; that errs
# towards more chunks, which cost next to nothing except where the search
# rebuilds its index (see chunk_count()).
routine_costs <- list(
  `_nivalto_euc_dist` = c(pair = 2.5e-9, column = 1.8e-10, power = 1, setup = 0, cubic = 0),
  `_nivalto_euc_dist_min` = c(pair = 0, column = 1.6e-10, power = 1, setup = 0, cubic = 0),
  `_nivalto_mah_dist` = c(pair = 4e-9, column = 9e-11, power = 2, setup = 0, cubic = 2e-9),
  `_nivalto_mah_dist_min` = c(pair = 1e-9, column = 9e-11, power = 2, setup = 0, cubic = 2e-9),
  `_nivalto_min_gower_rcpp` = c(pair = 0, column = 8e-10, power = 1, setup = 1e-7, cubic = 0)
)

# Seconds to copy one cell of a piece of a pairwise matrix into the whole.
copy_cost <- 3.5e-9

# Number of row chunks for a call on `nx` x `ny` rows of `p` columns. One call
# when the expected work is under `nivalto.chunk_work` seconds (default 1).
# By default a chunk is also made long enough that its fixed setup costs at
# most 3% of it, and a pairwise matrix is split only when computing a cell
# costs over 50 times copying it; the internal option, when set, skips these
# rules (tests set it low to split small inputs). With several workers there
# are at least four chunks per worker, so that progress moves in useful steps.
chunk_count <- function(routine, nx, ny, p, workers, own_solve = FALSE) {
  # routine first: `own_solve` is then looked up only where solve is called
  if (routine %in% c("_nivalto_mah_dist", "_nivalto_mah_dist_min") && own_solve) {
    return(1L)
  }
  cost <- routine_costs[[routine]]
  per_pair <- cost[["pair"]] + cost[["column"]] * p^cost[["power"]]
  # in double precision: the product of two row counts overflows an integer
  work <- as.numeric(nx) * ny * per_pair
  forced <- getOption("nivalto.chunk_work")
  if (is.null(forced)) {
    setup <- cost[["setup"]] * ny * p + cost[["cubic"]] * p^3
    count <- floor(work / max(chunk_seconds(), 33 * setup))
    # The blocked Euclidean kernel loses some of its speed on fewer rows of x
    # (6% in three chunks at p = 1200), and copying pieces costs as much
    # again: its matrix is made in one call.
    if (routine == "_nivalto_euc_dist" ||
      (routine == "_nivalto_mah_dist" && per_pair < 50 * copy_cost)) {
      count <- 1
    }
    # The kd-tree over y (few columns, 256 rows or more) is rebuilt for every
    # chunk and its queries are far cheaper than the bound above. A build
    # costs well under one query per row of y, so chunks of 32 rows of x per
    # row of y keep the rebuilds within about 2%. In four columns or fewer a
    # query takes about a microsecond, and copying the rows of x into chunks
    # would alone cost over 3%: one call.
    if (routine == "_nivalto_euc_dist_min" && p <= 8 && ny >= 256) {
      count <- if (p <= 4) 1 else min(count, floor(nx / (32 * ny)))
    }
  } else {
    count <- floor(work / forced)
  }
  if (workers >= 2L) count <- max(count, 4 * workers)
  as.integer(max(1, min(count, nx)))
}

# Consecutive row indices, split into `count` runs of nearly equal length.
# Computed from the ends of the runs: split() would build a factor over all
# rows, which takes a second for millions.
chunk_rows <- function(n, count) {
  ends <- (seq_len(count) * as.numeric(n)) %/% count
  starts <- c(1, ends[-count] + 1)
  lapply(seq_len(count), function(i) seq.int(starts[i], ends[i]))
}

take_rows <- function(rows, idx) {
  rows[idx, , drop = FALSE]
}

# A progressor with one step per chunk when progressr is installed; it says
# nothing unless the user has enabled progress reporting.
chunk_progress <- function(steps, envir = parent.frame()) {
  if (!requireNamespace("progressr", quietly = TRUE)) {
    return(function(...) invisible(NULL))
  }
  progressr::progressor(steps = steps, envir = envir)
}

# The function a worker runs on one piece. Built here so that it carries only
# what it needs (not the caller's frame with all the rows) to the worker.
chunk_worker <- function(routine, args, split, progress) {
  force(routine)
  force(args)
  force(split)
  force(progress)
  function(piece) {
    on.exit(progress())
    args[split] <- list(piece)
    call_routine(routine, args)
  }
}

# The pieces, in order, as one result.
stack_parts <- function(parts, bounds) {
  res <- empty_result(parts[[1L]], sum(lengths(bounds)))
  for (i in seq_along(parts)) {
    if (is.matrix(res)) res[bounds[[i]], ] <- parts[[i]] else res[bounds[[i]]] <- parts[[i]]
  }
  label_rows(res, lapply(parts, dimnames))
}

# The result of `n` rows that pieces like `part` are copied into: filling is
# several times faster than rbind() on large matrices.
empty_result <- function(part, n) {
  if (is.matrix(part)) matrix(NA_real_, n, ncol(part)) else rep(NA_real_, n)
}

# A matrix gets the row labels of the pieces and the column labels they
# share, as one call would label it; pieces without labels give none.
label_rows <- function(res, labels) {
  if (is.matrix(res) && !is.null(labels[[1L]])) {
    dimnames(res) <- list(unlist(lapply(labels, `[[`, 1L)), labels[[1L]][[2L]])
  }
  res
}

#' Evaluation in chunks: several cores, interrupts and progress
#'
#' The distance functions split the rows of their first data set (`x`, or
#' `data2` for `min_gower()`) into chunks, evaluate the chunks one by one or
#' on the workers of the user's [future][future::plan] plan, and reassemble
#' the result in row order with its labels. The result is identical to the
#' result of one call.
#'
#' @section Long calls:
#' A call expected to take more than about a second is split even without a
#' plan, into chunks of about a second of work each. The estimate comes from
#' the numbers of rows and columns and bounds the nearest-row searches from
#' above (their pruning often makes them far faster), so the first chunk is
#' timed and the rows after it are split again at the speed it showed, into
#' chunks of about two seconds (in one call when they take less). Between two chunks R
#' acts on an interrupt (Ctrl-C, or Esc in a GUI), which ends the call
#' without a result, and progress moves one step. A chunk is made longer
#' when it must repeat a setup that is costly for the data, such as the
#' encoding of `data1` or the index of a nearest-row search. In four columns
#' or fewer `euc_dist_min()` makes one call (its search is so fast that
#' copying rows into chunks would cost more than it saves), and in five to
#' eight it is split only with at least 32 rows of `x` per row of `y`. The
#' matrix of `mah_dist()` is split only
#' when its distances are costly to compute (about 45 columns or more):
#' otherwise copying the pieces into the whole would cost more than a few
#' percent. `euc_dist()` makes its matrix in one call: its kernel is fastest
#' on the whole of `x`, and a call takes a second only for a result of
#' hundreds of megabytes. The estimate comes from the numbers of rows and
#' columns; chunking costs under 3% of the time of a call (see the
#' package's benchmarks).
#'
#' @section Several workers:
#' When the plan has more than one worker, there are at least four chunks
#' per worker and the chunks run on the workers. The whole of the second
#' data set (`y`, or `data1`) and `cov` go to every worker. Workers load
#' nivalto, so it must be installed where they run. The nearest-row
#' functions and `min_gower()` return one number per row and gain the most;
#' a pairwise matrix travels back from the workers whole, which for the fast
#' Euclidean kernel costs more than computing it in one call. Without the
#' packages future and future.apply (or before future is loaded), or with a
#' sequential plan, the chunks run one after the other in the calling
#' process.
#'
#' @section A solve of your own:
#' `mah_dist()` and `mah_dist_min()` invert `cov` with the `solve` visible
#' from the global environment, once per chunk. When that is not R's own
#' (a function you defined, or one that an attached package puts before base
#' on the search path), they make one call in the calling process, whatever
#' the plan: the workers of another process would not see it, and carrying
#' it there would change those workers for later work without bringing along
#' what the function relies on. Such a call cannot be interrupted before it
#' ends, and reports no progress. An S4 generic `solve`, as attaching Matrix
#' makes, counts as R's own while no method of its own applies to a plain
#' matrix: it then runs R's `solve`.
#'
#' @section Progress:
#' Progress is reported per chunk through progressr, when the user asks for
#' it with [progressr::with_progress()] or [progressr::handlers()]
#' (`global = TRUE`); otherwise nothing is printed. A call made in one piece
#' reports nothing.
#'
#' @examplesIf requireNamespace("future.apply", quietly = TRUE)
#' x <- as.matrix(iris[, 1:4])
#' old <- future::plan(future::multisession, workers = 2)
#' d <- euc_dist(x, x[1:10, ])
#' future::plan(old)
#' identical(d, euc_dist(x, x[1:10, ]))
#' @name nivalto-parallel
NULL
