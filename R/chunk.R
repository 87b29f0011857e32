# Row-chunked evaluation of the routines: on the workers of a future plan, or
# one chunk after the other when a call is long.
#
# The module runs one call on one R thread and never polls for interrupts;
# users get several cores, a cluster or a scheduler by setting a future plan,
# and a long call stays interruptible by running in chunks. Every routine's
# result for a row of the query argument (x, or data2) depends on that row and
# the other arguments only, so those rows can be split, evaluated apart and
# stacked again, giving what one call gives to the bit. The nearest-row
# routines can also split the reference rows (y, or data1): a nearest
# distance is the smallest over parts of y, a closest similarity the largest
# over parts of data1, and the square root and the floor at 0 keep that
# order. That pays where building the search over the reference rows costs
# more than the queries.

# Calls a registered routine, by name, with its arguments in a list. The name
# is looked up in this process's copy of the library, on a worker as well.
call_routine <- function(routine, args) {
  do.call(.Call, c(list(routine), args, PACKAGE = "nivalto"))
}

# Evaluates `routine` on `...`, splitting the rows of the query argument at
# position `split` (a matrix or a data frame), or those of the reference
# argument, into chunks when the work is long or the user's plan has several
# workers; otherwise makes one call. Between chunks of a sequential
# evaluation R acts on a pending interrupt and progress moves.
by_row_chunks <- function(routine, ..., split = 1L) {
  args <- list(...)
  along <- "queries"
  count <- 1L
  setup <- 0
  workers <- plan_workers()
  if (splittable(args[[split]])) {
    shape <- work_shape(args, split)
    layout <- chunk_layout(routine, shape[["nx"]], shape[["ny"]], shape[["p"]], workers,
      reference = splittable_reference(routine, args[[reference_of(split)]])
    )
    along <- layout$along
    count <- layout$count
    setup <- layout$setup
  }
  # the callbacks are looked up only when the call would be split
  if (count < 2L || own_callback_visible(routine)) {
    return(call_routine(routine, args))
  }
  if (workers < 2L && along == "queries" && setup > 0) {
    res <- long_sequential(routine, args, split, count, setup)
    if (!is.null(res)) {
      return(res)
    }
  }
  at <- if (along == "queries") split else reference_of(split)
  if (workers < 2L) {
    bounds <- chunk_rows(nrow(args[[at]]), count)
    progress <- chunk_progress(length(bounds))
    return(sequential_chunks(routine, args, at, along, bounds, progress, setup))
  }
  shared <- if (along == "queries") shared_count(routine, layout, count, shape) else 0L
  runs <- worker_runs(nrow(args[[at]]), count, shared)
  progress <- chunk_progress(count)
  parallel_chunks(routine, args, at, along, runs, progress)
}

# Position of the reference argument: the other one of the first two.
reference_of <- function(split) if (split == 1L) 2L else 1L

# The chunks one after the other in this process. Pieces of the query rows go
# straight into their rows of the whole, so that they are never all held at
# once; results over parts of the reference rows are folded into one as they
# come. The estimate behind `bounds` is an upper bound for the nearest-row
# searches, whose pruning can make them a hundred times faster on real data,
# so the first chunk is timed and the rows after it are split again at the
# speed it showed (never into more chunks than planned). With
# `nivalto.chunk_work` set the chunks stay as planned.
sequential_chunks <- function(routine, args, at, along, bounds, progress, setup = 0) {
  rows <- args[[at]]
  extra <- if (along == "reference") range_rows(routine, rows) else integer(0)
  adapt <- is.null(getOption("nivalto.chunk_work"))
  res <- if (along == "queries") whole_result(routine, nrow(rows), NROW(args[[reference_of(at)]]))
  labels <- list()
  queue <- bounds
  steps_left <- length(bounds)
  first <- TRUE
  while (length(queue)) {
    idx <- queue[[1L]]
    queue <- queue[-1L]
    started <- proc.time()[["elapsed"]]
    part <- call_routine(routine, replace(args, at, list(take_part(rows, idx, extra))))
    seconds <- proc.time()[["elapsed"]] - started
    if (along == "reference") {
      res <- if (is.null(res)) part else fold_parts(routine, res, part)
    } else {
      # filled here, not in a function, which would copy the whole each time
      if (is.matrix(part)) res[idx, ] <- part else res[idx] <- part
      labels[length(labels) + 1L] <- list(dimnames(part))
    }
    rm(part)
    if (adapt && first && length(queue)) {
      queue <- resplit_rest(idx, nrow(rows), seconds, length(queue), setup)
    }
    # the planned steps, shared out over the chunks that re-splitting made
    step <- if (first) 1 else steps_left / (length(queue) + 1)
    steps_left <- steps_left - step
    first <- FALSE
    progress(amount = step)
    # The routines never poll, so a Ctrl-C takes effect here. R looks for one
    # only every so many evaluation steps; Sys.sleep() looks at once.
    Sys.sleep(0)
  }
  if (along == "reference") res else label_rows(res, labels)
}

# The rows after the first chunk `first` (of `n`), in runs sized by the
# speed the first chunk showed in `seconds` (more runs than `planned` when it
# was slower than estimated, on a loaded machine say), of which the fixed
# `setup` (the index over the other data set) is not owed to its rows. A run
# aims at one chunk length, half of `longest_call()`: later runs can be
# slower per row than the first (runs of 2,000 Gower queries against 70,000
# rows of data1 took 1.4-2.5 s where the first chunk's speed promised 1.4 s)
# and a busy machine adds noise. It is longer where its setup would
# otherwise cost over 2% of it, and beyond `longest_call()` only where the
# setup would cost over 3% of runs that short (chunks of two seconds that
# each rebuild an index of a second would make a call several times
# slower); an interrupt acts between two runs.
resplit_rest <- function(first, n, seconds, planned, setup = 0) {
  done <- max(first)
  left <- n - done
  fixed <- min(setup, seconds / 2)
  per_row <- (seconds - fixed) / length(first)
  aim <- max(chunk_seconds(), 50 * fixed)
  if (33 * fixed <= longest_call()) aim <- min(aim, longest_call())
  count <- min(left, max(1, ceiling(per_row * left / (aim - fixed))))
  lapply(chunk_rows(left, count), function(run) run + done)
}

# Seconds of work a chunk of a long call aims at (an internal option, so that
# tests can make small inputs long).
chunk_seconds <- function() getOption("nivalto.chunk_seconds", 1)

# The chunks on the workers of the user's plan: one future per worker, so
# that each worker receives the other data set once. Equal shares do not
# finish together: eight workers side by side took 0.40-0.86 s for equal
# chunks of one call, and the futures start one after the other (10-30 ms
# apart, more for a large forked process). A future per smaller chunk costs
# more than that (at 8 workers, two futures per worker made calls 1-47%
# slower, three 11-66%), so the workers balance the load among themselves instead: besides its own
# run of rows each one receives a few shared runs, and after its own it
# computes those that no other worker has taken yet. A run is taken by
# creating its file in a directory of this process's temporary one, which
# is atomic; a worker that does not see that directory (on another machine)
# computes the shared runs dealt to it. Shared runs that no worker returned
# are computed here, so the result never depends on which worker took what.
parallel_chunks <- function(routine, args, at, along, runs, progress) {
  rows <- args[[at]]
  # Arguments that are wrong as a whole fail here, on a row of each, before
  # any worker is busy: shapes, types and a singular `cov`, with the
  # routine's own message.
  call_routine(routine, probe_args(args, at))
  res <- if (along == "queries") whole_result(routine, nrow(rows), NROW(args[[reference_of(at)]]))
  extra <- if (along == "reference") range_rows(routine, rows) else integer(0)
  shared <- lapply(runs$shared, function(idx) take_part(rows, idx, extra))
  claims <- if (length(shared)) tempfile("nivalto-claims-")
  on.exit(if (!is.null(claims)) unlink(claims, recursive = TRUE), add = TRUE)
  pieces <- lapply(seq_along(runs$own), function(i) {
    list(own = take_part(rows, runs$own[[i]], extra), worker = i, workers = length(runs$own))
  })
  args[at] <- list(NULL)
  worker <- chunk_worker(routine, args, at, progress, shared, claims)
  fresh_claims <- function() {
    if (!is.null(claims)) {
      unlink(claims, recursive = TRUE)
      dir.create(claims, showWarnings = FALSE)
    }
  }
  values <- on_workers(worker, pieces, before = fresh_claims)
  parts <- c(
    lapply(values, `[[`, "own"),
    lapply(seq_along(shared), function(j) {
      part <- Find(Negate(is.null), lapply(values, function(v) v$shared[[j]]))
      if (is.null(part)) call_routine(routine, replace(args, at, list(shared[[j]]))) else part
    })
  )
  bounds <- c(runs$own, runs$shared)
  if (along == "reference") {
    return(Reduce(function(a, b) fold_parts(routine, a, b), parts))
  }
  stack_parts(res, parts, bounds)
}

# How many shared runs a call on workers gets (0: none). Half of the query
# rows are shared, in up to two runs per worker: with equal shares, a
# worker on a busy core took twice as long as the others, and with a
# quarter shared those still finished last. Every run repeats the routine's
# setup (its index over the other data set), so there are only as many as
# keep that setup within a quarter of a run's expected work. With
# `nivalto.chunk_work` set (tests) there is one per worker.
shared_count <- function(routine, layout, workers, shape) {
  nx <- shape[["nx"]]
  if (!is.null(getOption("nivalto.chunk_work"))) {
    return(as.integer(min(workers, nx %/% (2 * workers))))
  }
  if (routine %in% unshared_routines) {
    return(0L)
  }
  count <- min(2 * workers, nx * shared_share / 2)
  if (layout$setup > 0) count <- min(count, floor(shared_share * layout$work / (4 * layout$setup)))
  if (count < 2) 0L else as.integer(count)
}

# Routines whose runs are not shared: the Gower search's setup (encoding
# data1 and its index) took 0.55 s of a 2.8 s call on 150,000 rows a side,
# six times its estimate, while its query estimate bounds the work a
# hundred times too high; runs of a few thousand queries would each repeat
# it.
unshared_routines <- "_nivalto_min_gower_rcpp"

# Share of the query rows that the workers balance among themselves.
shared_share <- 1 / 2

# Consecutive runs of `n` rows: the first ones, one per worker, and after
# them `shared` runs over half of the rows, each shorter than the one
# before (the last about two thirds of the average), so that the runs
# taken last end close together.
worker_runs <- function(n, workers, shared) {
  if (shared < 1L) {
    return(list(own = chunk_rows(n, workers), shared = list()))
  }
  owned <- as.integer(n - floor(n * shared_share))
  weights <- 2 * shared - seq_len(shared) + 1
  ends <- owned + round(cumsum(weights) / sum(weights) * (n - owned))
  starts <- c(owned + 1, ends[-shared] + 1)
  list(
    own = chunk_rows(owned, workers),
    shared = lapply(seq_len(shared), function(j) seq.int(starts[j], ends[j]))
  )
}

# The arguments cut to their first row, where they have rows to cut.
probe_args <- function(args, at) {
  for (i in seq_len(min(2L, length(args)))) {
    if (splittable(args[[i]])) args[i] <- list(take_rows(args[[i]], 1L))
  }
  args
}

# Runs `worker` on each piece in a future of its own and returns the values in
# order. Every future is waited for, also after one has failed: cancelling
# the others would interrupt their workers, and an interrupted worker can
# make later calls on the same plan fail. A worker that died or was
# interrupted (a FutureError) gets one more try, since the futures of an
# interrupted call may still have been pending; then the error says how to
# start the workers afresh. An error of the routine itself reaches the
# caller as the routine raised it.
on_workers <- function(worker, pieces, tries = 2L, before = function() NULL) {
  before()
  values <- lapply(launch_futures(worker, pieces), collect_future)
  failed <- Filter(function(v) inherits(v, "error"), values)
  if (!length(failed)) {
    return(values)
  }
  lost <- Filter(function(e) inherits(e, "FutureError"), failed)
  if (!length(lost)) stop(failed[[1L]])
  if (tries > 1L) {
    return(on_workers(worker, pieces, tries - 1L, before))
  }
  abort(
    paste0(
      "A worker of the future plan failed: ", conditionMessage(lost[[1L]]),
      "\nIf its workers were stopped or interrupted, start them afresh with ",
      "future::plan(future::sequential) and then set your plan again, for ",
      "example future::plan(future::multisession, workers = 4)."
    ),
    "nivalto_error_plan"
  )
}

# One future per piece; a failure to launch one takes its place as an error.
# Each is created lazily and started at once, with the worker's garbage
# collection turned off: plan(cluster) otherwise runs gc() on its worker,
# in a blocking round trip, before and after every future, which cost
# 0.6-1 s per future on a loaded machine and made a call slower on 4 local
# workers than on one core. The worker's memory is collected by R when it next needs it.
launch_futures <- function(worker, pieces) {
  lapply(pieces, function(piece) {
    tryCatch(
      {
        f <- future::future(quote(worker(piece)),
          substitute = FALSE, globals = list(worker = worker, piece = piece),
          packages = "nivalto", seed = NULL, lazy = TRUE
        )
        f[["gc"]] <- FALSE
        future::run(f)
      },
      error = function(e) e
    )
  })
}

collect_future <- function(f) {
  if (inherits(f, "error")) {
    return(f)
  }
  tryCatch(future::value(f), error = function(e) e)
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

take_rows <- function(rows, idx) {
  rows[idx, , drop = FALSE]
}

# The rows `idx` and, before them, the rows `extra` outside `idx`.
take_part <- function(rows, idx, extra) {
  if (length(extra)) {
    extra <- extra[extra < idx[1L] | extra > idx[length(idx)]]
    idx <- c(extra, idx)
  }
  take_rows(rows, idx)
}

# Rows that every part of the reference must hold so that it scales its
# columns as the whole does. Gower's numeric terms divide by the range of
# data1's column over its non-missing values: with the rows of each numeric
# column's smallest and largest value in every part, each part has the range
# of the whole, and those rows, being rows of data1, may rightly be the
# closest of any part. The other routines need none.
range_rows <- function(routine, reference) {
  if (routine != "_nivalto_min_gower_rcpp") {
    return(integer(0))
  }
  numeric <- vapply(reference, function(col) {
    typeof(col) %in% c("double", "integer", "logical") && !is.factor(col)
  }, logical(1))
  ends <- lapply(reference[numeric], function(col) {
    values <- as.double(unclass(col))
    c(which.min(values), which.max(values))
  })
  sort(unique(unlist(ends, use.names = FALSE)))
}

# Results over two parts of the reference rows as one: a nearest distance is
# the smaller one (NA where both are), a closest similarity the larger.
fold_parts <- function(routine, a, b) {
  if (routine_costs[[routine]]$fold == "max") pmax(a, b) else pmin(a, b, na.rm = TRUE)
}

# A progressor with one step per chunk when progressr is installed; it says
# nothing unless the user has enabled progress reporting.
chunk_progress <- function(steps, envir = parent.frame()) {
  if (!requireNamespace("progressr", quietly = TRUE)) {
    return(function(...) invisible(NULL))
  }
  progressr::progressor(steps = steps, envir = envir)
}

# The function a worker runs on one piece: its own rows, then each of the
# `shared` runs that it can take (see parallel_chunks()), with NULL for the
# others. Built here so that it carries only what it needs (not the
# caller's frame with all the rows) to the worker.
chunk_worker <- function(routine, args, at, progress, shared = list(), claims = NULL) {
  force(routine)
  force(args)
  force(at)
  force(progress)
  force(shared)
  force(claims)
  function(piece) {
    on.exit(progress())
    args[at] <- list(piece$own)
    own <- call_routine(routine, args)
    taken <- vector("list", length(shared))
    local <- !is.null(claims) && dir.exists(claims)
    for (j in seq_along(shared)) {
      mine <- if (local) {
        dir.create(file.path(claims, j), showWarnings = FALSE)
      } else {
        (j - 1L) %% piece$workers + 1L == piece$worker
      }
      if (mine) {
        args[at] <- list(shared[[j]])
        taken[j] <- list(call_routine(routine, args))
      }
    }
    list(own = own, shared = taken)
  }
}

# The pieces, in order, in their rows of `res`.
stack_parts <- function(res, parts, bounds) {
  for (i in seq_along(parts)) {
    if (is.matrix(res)) res[bounds[[i]], ] <- parts[[i]] else res[bounds[[i]]] <- parts[[i]]
  }
  label_rows(res, lapply(parts, dimnames))
}

# The result of `n` query rows against `ny` reference rows that the pieces
# are copied into: filling is several times faster than rbind() on large
# matrices. It is made before the first chunk, so that a call too large for
# memory says so for the whole result, not for the size of a chunk.
whole_result <- function(routine, n, ny) {
  pairwise <- is.na(routine_costs[[routine]]$fold)
  what <- if (routine == "_nivalto_min_gower_rcpp") "the similarities" else "the distances"
  tryCatch(
    if (pairwise) matrix(NA_real_, n, ny) else rep(NA_real_, n),
    error = function(e) {
      size <- if (pairwise) sprintf("%.0f x %.0f", n, ny) else sprintf("%.0f values", n)
      values <- if (pairwise) as.numeric(n) * ny else as.numeric(n)
      abort(
        sprintf("Cannot allocate %s for %s (%s).", format_size(8 * values), what, size),
        "nivalto_error_memory"
      )
    }
  )
}

# Bytes as R states sizes: powers of 1024, one decimal.
format_size <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1024))))
  if (power == 0) {
    return(sprintf("%.0f bytes", bytes))
  }
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}

# A matrix gets the row labels of the pieces and the column labels they
# share, as one call would label it; pieces without labels give none.
label_rows <- function(res, labels) {
  if (is.matrix(res) && !is.null(labels[[1L]])) {
    dimnames(res) <- list(unlist(lapply(labels, `[[`, 1L)), labels[[1L]][[2L]])
  }
  res
}

#' Evaluation in chunks: several cores, several machines, interrupts and progress
#'
#' The distance functions split the rows of their first data set (`x`, or
#' `data2` for `min_gower()`) into chunks, evaluate the chunks one by one or
#' on the workers of the user's [future][future::plan] plan, and reassemble
#' the result in row order with its labels. The nearest-row functions
#' (`euc_dist_min()`, `mah_dist_min()`, `min_gower()`) may instead split the
#' rows of the other data set (`y`, or `data1`): a nearest distance is the
#' smallest over parts of `y`, a closest similarity the largest over parts of
#' `data1` (every part of `data1` also holds the rows of each numeric
#' column's smallest and largest value, so that it scales the columns as the
#' whole does). Either way the result is identical to the result of one call.
#'
#' @section Long calls:
#' A call expected to take more than about a second is split even without a
#' plan. The estimate comes from the numbers of rows and columns and bounds
#' the nearest-row searches from above (their pruning often makes them far
#' faster), so the first chunk is timed and the rows after it are split
#' again at the speed it showed, into chunks of about a second and at most
#' two (in one call when they take less). Between two chunks R
#' acts on an interrupt (Ctrl-C, or Esc in a GUI), which ends the call
#' without a result, and progress moves one step.
#'
#' A nearest-row search builds an index over `y` (or `data1`) in every
#' chunk, so before such a call is split, a sample of its rows (1/256 of the
#' first data set against 1/64 of the other) is searched to estimate the
#' time of one call; a call that then does not span two chunks is made in
#' one piece (at a cost of about 1%). A chunk of the first data set is made
#' long enough that the rebuild costs at most 2% of it; with at least 64 rows of `y` per row of
#' `x` the rows of `y` are split instead, which repeats only the few
#' queries. Where neither holds (hundreds of thousands of rows on both
#' sides) a chunk may take longer than two seconds, and an interrupt acts
#' only at its end.
#'
#' `euc_dist_min()` avoids that on a sequential plan when `x` and `y` hold
#' only finite values: it orders both by the column that spreads the widest
#' and searches a run of consecutive rows of `x` against the rows of `y`
#' whose values in that column lie near the run's (a slab), so that each
#' native call builds an index over a small part of `y` only. A query whose
#' nearest row in its slab is farther than the slab's edge is searched
#' again against the rows of `y` within that distance beyond the edge
#' (queries that reach far are searched once more, together, against all of
#' `y`), so the result is still identical to one call's. Runs are sized to
#' take about a second and to be at least 16 times as wide as the nearest
#' distances found, so that few rows of `y` are in two slabs. Where the
#' nearest distances are wide against the spread of that column (many
#' columns of similar spread), slabs that wide would be few and long and
#' their overlap would cost more than the index they save; the rest of the
#' call is then one call. `mah_dist_min()` is not searched in slabs.
#'
#' A pairwise matrix made in pieces costs more than one made whole: the whole
#' is filled first and every piece is copied into it, about 1e-8 seconds a
#' cell on a busy machine. So the matrix of `mah_dist()` is split only when
#' its distances cost over 35 times that (about 35 columns or more), and
#' `euc_dist()` makes its matrix in one call on a sequential plan: a
#' Euclidean distance costs little more than writing it (the pieces would
#' cost at least as much again), and its kernel is fastest on the whole of
#' `x`. Such a call in one piece ends before R acts on an interrupt; it
#' takes two seconds from about 1e8 cells (a result of 800 MB), or from
#' about 1.5e7 cells for `mah_dist()` at 20 columns. The whole result is
#' allocated before the first chunk, so a call too large for memory fails
#' at once and says so for the whole result.
#'
#' @section Several workers:
#' When the plan has more than one worker and the call is not trivially
#' short, there is one future per worker: each worker receives the data set
#' that is not split (and `cov`) once per call. Workers rarely run equally
#' fast (one on a core that another program also uses can take twice as
#' long), so when the rows of `x` (or `data2`) are split, each worker gets
#' its own run of half of them, and the other half is cut into shorter
#' shared runs that every worker receives: after its own run a worker
#' computes the shared runs that no other worker has taken yet. Workers on
#' this machine see which runs are taken through files in R's temporary
#' directory; a worker on another machine computes the shared runs dealt to
#' it. A shared run is made only where building the index over `y` is a
#' small part of its work. Workers load nivalto, so it must be installed
#' where they run. With
#' `multicore` (forked processes, not on Windows or in RStudio) the data are
#' shared with the workers at no cost; with `multisession` and `cluster`
#' they are serialised to every worker, which costs about the time of
#' copying them once per worker. The nearest-row functions return one number
#' per row and gain the most; a pairwise matrix travels back from the
#' workers whole. Without the package future (or before it is loaded), or
#' with a sequential plan, the chunks run one after the other in the calling
#' process.
#'
#' If a chunk fails on a worker, every other chunk is still waited for (so
#' that no worker is interrupted) and the error reaches the caller as the
#' routine raised it. A worker that was lost or interrupted (a
#' `FutureError`) gets the call once more; if it fails again, the error, of
#' class `nivalto_error_plan`, says how to start the workers afresh:
#' `future::plan(future::sequential)` and then the plan again.
#'
#' @section Several machines:
#' A plan of workers on other machines works as one on local cores:
#' `future::plan(future::cluster, workers = c("node1", "node1", "node2"))`
#' starts one R process per host name given (over SSH; nivalto must be
#' installed on each), and on a scheduler the package future.batchtools
#' runs each chunk as a job (`future::plan(future.batchtools::batchtools_slurm)`).
#' What is sent: to every worker, once per call, the data set that is not
#' split, `cov`, the worker's own run of the other and the shared runs
#' (half of its rows); what comes back is the result of those runs (one
#' number per row, or their rows of a pairwise matrix).
#' A worker needs memory for those inputs, for its chunk's result and for
#' an index of about one and a half times the size of the data set it
#' searches; that memory is freed by the worker's R when it next needs it
#' (the chunks ask the plan not to run `gc()` on the worker around each one,
#' which `plan(cluster)` otherwise does at a cost of a tenth of a second or
#' more per worker and call). Choose W, the number of workers, so that a
#' chunk still takes seconds: the time of one call divided by W should be large against the
#' time of sending the data to a worker (about a second for a few hundred
#' megabytes on a fast network); a scheduler's jobs, which wait in a queue
#' and start R afresh, pay only for calls of minutes. A plan that reports
#' more than 64 workers is used as 64.
#'
#' @section Functions of your own:
#' `mah_dist()` and `mah_dist_min()` invert `cov` with the `solve` visible
#' from the global environment, and `min_gower()` calls `as.character` on
#' categorical columns that are not text and `as.data.frame` and `as.list` on
#' arguments that are not data frames, as visible from there. When one of
#' these is not R's own (a function you defined, or one that an attached
#' package puts before base on the search path), the call is made whole in
#' the calling process, whatever the plan: the workers of another process
#' would not see it, carrying it there would change those workers for later
#' work without bringing along what the function relies on, and chunks would
#' show it parts of the data. Such a call cannot be interrupted before it
#' ends, and reports no progress. An S4 generic, as attaching Matrix makes of
#' `solve`, counts as R's own while no method of its own applies to the
#' objects passed: it then runs R's function.
#'
#' @section Progress:
#' Progress is reported per chunk through progressr, when the user asks for
#' it with [progressr::with_progress()] or [progressr::handlers()]
#' (`global = TRUE`); otherwise nothing is printed. A call made in one piece
#' reports nothing.
#'
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' x <- as.matrix(iris[, 1:4])
#' old <- future::plan(future::multisession, workers = 2)
#' d <- euc_dist_min(x, x[150:1, ])
#' future::plan(old)
#' identical(d, euc_dist_min(x, x[150:1, ]))
#' @name nivalto-parallel
NULL
