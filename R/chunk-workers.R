# Chunks of a call on the workers of the user's future plan: one future per
# worker, with runs of the query rows that the workers share out among
# themselves.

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

# TRUE when the error `e` of a future says its worker, not the routine,
# failed.
lost_worker <- function(e) {
  inherits(e, "FutureError") || grepl("\"FutureResult\"", conditionMessage(e), fixed = TRUE)
}

# How many shared runs a call of `routine` on `nx` query rows and `workers`
# futures gets (0: none), for `work` seconds on one core (`setup`, which
# every run repeats, and `queries`). Half of the query rows are shared, in
# up to two runs per worker: with equal shares, a worker on a busy core took
# twice as long as the others, and with a quarter shared those still
# finished last. Every run repeats the routine's setup (its index over the
# other data set), so there are only as many as keep that setup within a
# quarter of a run's work. With `nivalto.chunk_work` set (tests) there is
# one per worker.
shared_count <- function(routine, nx, workers, work) {
  if (!is.null(getOption("nivalto.chunk_work"))) {
    return(as.integer(min(workers, nx %/% (2 * workers))))
  }
  if (routine %in% unshared_routines) {
    return(0L)
  }
  count <- min(2 * workers, nx * shared_share / 2)
  if (work$setup > 0) count <- min(count, floor(shared_share * work$queries / (4 * work$setup)))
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
# order. Every future is waited for, also after one has failed, so that no
# worker is left with a result pending; when the call ends before that (an
# interrupt), its scope restarts the workers. A worker that died or was
# interrupted (a FutureError, or future's own check that a worker's result
# is one, which a mirai cancelled by an interrupt can fail in the next
# call) gets one more try; then the error says how to start the workers
# afresh. An error of the routine itself reaches the caller as the routine
# raised it.
on_workers <- function(worker, pieces, tries = 2L, before = function() NULL) {
  before()
  scope <- futures_scope()
  on.exit(close_scope(scope), add = TRUE)
  futures <- launch_futures(worker, pieces, scope)
  values <- lapply(futures, collect_future, scope = scope)
  failed <- Filter(function(v) inherits(v, "error"), values)
  if (!length(failed)) {
    return(values)
  }
  lost <- Filter(lost_worker, failed)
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
