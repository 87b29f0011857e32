# Whether a call goes to the workers of the user's plan, and to how many of
# them: what the call's work is, measured on samples of its rows, against
# what sending it costs on that kind of plan.

# What sending a call to the workers costs besides its work, by kind of
# plan, as bench/bench-scale.R (part "ship") measures it on this package's
# own path, a future per worker that carries the data set that is not split,
# with 2, 4 and 8 workers on a machine of 15 cores at a load of 7-10:
# `call`, seconds that a call waits whatever it
# sends; `future`, seconds per future; `out` and `back`, bytes a second to
# the workers and back (serialising, carrying and reading); `shared`, TRUE
# where the workers share the calling process's memory; `fork`, seconds per
# byte of that memory that each future costs.
#
# - "socket": multisession and cluster workers on this machine, 47-49 ms a
#   call. R's socket on the calling side holds a small message back until
#   the worker has acknowledged the last one, which it does after 40 ms
#   (Nagle's algorithm against a delayed acknowledgement), so every call
#   waits that once, unless options(socketOptions = "no-delay") was set
#   before the plan started its workers (`no_delay_call`).
# - "mirai": mirai_multisession's daemons on this machine, 10.5 ms a call.
# - "forked": multicore, 41 ms a call. Nothing is sent, but a fork copies
#   the page tables of the calling process (1.2e-11 s per byte resident:
#   20 ms per future for a session of 1.5 GB), and the results come back
#   through a pipe.
# - "network": workers elsewhere (cluster with other host names, daemons
#   that mirai_cluster reaches, which may be anywhere): about a gigabit.
# - "other": any other backend (future.callr starts an R process per future,
#   future.batchtools queues a job): only calls of some seconds pay there.
shipping_costs <- list(
  socket = list(call = 0.048, future = 0.0015, out = 8e8, back = 4.5e8, shared = FALSE, fork = 0),
  mirai = list(call = 0.0105, future = 0.0003, out = 5e8, back = 5.5e8, shared = FALSE, fork = 0),
  forked = list(
    call = 0.041, future = 0.0014, out = Inf, back = 3.5e8, shared = TRUE, fork = 1.2e-11
  ),
  network = list(call = 0.05, future = 0.01, out = 1e8, back = 1e8, shared = FALSE, fork = 0),
  other = list(call = 0.5, future = 0.1, out = 1e8, back = 1e8, shared = FALSE, fork = 0)
)

# Seconds a socket call waits with no-delay sockets (3-4 ms measured).
no_delay_call <- 0.004

# Seconds per cell that a piece of a pairwise matrix costs the calling
# process besides reading it: copying it into the whole (3.6e-9 s a cell for
# 4000 x 4000 in four pieces).
assembly_cost <- 3.6e-9

# The costs of the current plan's kind (see shipping_costs).
plan_shipping <- function() {
  strategy <- future::plan("next")
  workers <- attr(strategy, "tweaks", exact = TRUE)$workers
  kind <- if (inherits(strategy, "multicore")) {
    "forked"
  } else if (inherits(strategy, "mirai_multisession")) {
    "mirai"
  } else if (inherits(strategy, "mirai_cluster")) {
    "network"
  } else if (inherits(strategy, "cluster")) {
    if (local_workers(workers)) "socket" else "network"
  } else {
    "other"
  }
  costs <- shipping_costs[[kind]]
  if (kind == "socket" && "no-delay" %in% getOption("socketOptions")) costs$call <- no_delay_call
  costs$kind <- kind
  costs$resident <- if (costs$shared) resident_bytes() else 0
  costs
}

# TRUE when the workers of a cluster plan (a number of them, host names or a
# cluster object) all run on this machine.
local_workers <- function(workers) {
  if (is.null(workers) || is.numeric(workers)) {
    return(TRUE)
  }
  here <- c("localhost", "127.0.0.1", "::1", Sys.info()[["nodename"]])
  hosts <- if (inherits(workers, "cluster")) {
    vapply(workers, function(node) {
      host <- node$host
      if (is.character(host) && length(host) == 1L) host else NA_character_
    }, character(1))
  } else {
    as.character(workers)
  }
  all(hosts %in% here)
}

# Seconds that sending a call to `futures` workers and its results back
# costs, with `whole` bytes that every worker receives, `parts` bytes that
# are split among them and `result` bytes that come back.
shipping_seconds <- function(costs, futures, whole, parts, result) {
  out <- if (costs$shared) 0 else (futures * whole + parts) / costs$out
  fork <- if (costs$shared) futures * costs$fork * costs$resident else 0
  costs$call + futures * costs$future + fork + out + result / costs$back
}

# Bytes of this process's memory in RAM, where the system says (Linux); 0
# elsewhere.
resident_bytes <- function() {
  statm <- "/proc/self/statm"
  if (!file.exists(statm)) {
    return(0)
  }
  pages <- suppressWarnings(as.numeric(strsplit(readLines(statm, 1L), " ", fixed = TRUE)[[1L]][2L]))
  if (is.na(pages)) 0 else pages * 4096
}

# A call is sent only where it would not be slower on the workers even if
# its work were this many times shorter than the look at samples of its
# rows estimated. A nearest-row search prunes more, or less, on all rows
# than on the samples: on the calls of bench/bench-scale.R, flights and
# diamonds, 20-30 ms to 2 s on one thread, the estimate came within 0.34 to
# 2.34 times the time of one call (mostly below it), three looks each at a
# load of 13 on 15 cores. A pairwise matrix costs the same per cell, but a
# block of a few rows runs slower than the whole at p = 1200 (1.1-1.8 times).
# Split along the reference rows, a search is mostly the building of its
# index over them, in proportion to their rows: the look came within 0.6 to
# 0.7 times one call (2,000 x 1e6 rows at p = 5, 16,000 x 3e6 at p = 8).
look_error <- c(nearest = 2.5, pairwise = 2, reference = 1.5)

# The number of futures (2 to `workers`) that a call of `routine` on `args`
# (query rows at `split`), laid out as `layout`, is sent to (`futures`),
# with the `work` that the look estimated (`setup` and `queries`, seconds on
# one core); NULL when it is made here. With `nivalto.chunk_work` or the
# internal option `nivalto.ship_always` set (tests) a call is always sent to
# every worker; with `nivalto.ship_never` (benchmarks, and the rest of a
# review whose searches are made here) never.
worker_plan <- function(routine, args, split, layout, workers) {
  if (!is.null(getOption("nivalto.chunk_work")) || isTRUE(getOption("nivalto.ship_always"))) {
    return(list(futures = workers, work = NULL))
  }
  if (isTRUE(getOption("nivalto.ship_never"))) {
    return(NULL)
  }
  costs <- plan_shipping()
  # no more futures than the layout has chunks (a Gower chunk needs enough
  # queries for its index)
  workers <- min(workers, layout$count)
  shape <- work_shape(args, split)
  cost <- routine_costs[[routine]]
  pairwise <- is.na(cost$fold)
  bytes <- call_bytes(routine, args, split, layout$along, shape)
  # the routine's cost bounds a nearest-row search from above (and comes
  # within a third of a pairwise matrix): where even that does not pay, no
  # sample is searched
  setup <- cost$setup * shape[["ny"]] * shape[["p"]] + cost$cubic * shape[["p"]]^3
  bound <- list(setup = 0, queries = layout$work + setup)
  low <- if (pairwise) 1 / 3 else 1
  if (is.null(best_futures(bound, layout$along, pairwise, costs, bytes, workers, low))) {
    return(NULL)
  }
  work <- work_look(routine, args, split, layout$along)
  if (is.null(work)) {
    return(NULL)
  }
  nearest <- if (layout$along == "reference") "reference" else "nearest"
  error <- look_error[[if (pairwise) "pairwise" else nearest]]
  shared <- function(futures) {
    if (layout$along == "queries") shared_count(routine, shape[["nx"]], futures, work) else 0L
  }
  futures <- best_futures(work, layout$along, pairwise, costs, bytes, workers, error, shared)
  if (is.null(futures)) {
    return(NULL)
  }
  list(futures = futures, work = work)
}

# What a call carries: `whole` bytes to every worker (the data set that is
# not split, and the other arguments), `parts` bytes split among them,
# `result` bytes back, and `cells` of a pairwise matrix assembled here.
call_bytes <- function(routine, args, split, along, shape) {
  at <- reference_of(split)
  pairwise <- is.na(routine_costs[[routine]]$fold)
  extra <- if (length(args) > 2L) object_bytes(args[-(1:2)]) else 0
  queries <- object_bytes(args[[split]])
  reference <- object_bytes(args[[at]])
  cells <- if (pairwise) as.numeric(shape[["nx"]]) * shape[["ny"]] else 0
  list(
    whole = extra + if (along == "queries") reference else queries,
    parts = if (along == "queries") queries else reference,
    result = 8 * if (pairwise) cells else shape[["nx"]],
    # along the reference rows every worker returns a value per query row
    result_per_future = along == "reference",
    cells = cells
  )
}

# The number of futures, 2 to `workers`, that makes a call of `work`
# (seconds of `setup` and of `queries` on one core) end soonest on the
# workers, among those with which it would not end later than here if its
# work were `error` times shorter; NULL when there is none. Along the query
# rows every worker repeats the setup (its index over the other data set)
# and the queries are shared out; along the reference rows each builds the
# setup over its part. A worker's share of half of the query rows goes to
# every worker (shared runs, when there are any), and a pairwise matrix is
# assembled here from its pieces. `shared(futures)` is the number of shared
# runs.
best_futures <- function(work, along, pairwise, costs, bytes, workers, error,
                         shared = function(futures) 0L) {
  on_workers <- function(futures, setup, queries) {
    runs <- shared(futures)
    parts <- bytes$parts * if (runs > 0L) (1 + futures) / 2 else 1
    result <- bytes$result * if (isTRUE(bytes$result_per_future)) futures else 1
    shipping <- shipping_seconds(costs, futures, bytes$whole, parts, result)
    computing <- if (along == "queries") {
      setup * (1 + runs / futures) + queries / futures
    } else {
      (setup + queries) / futures
    }
    shipping + computing + bytes$cells * assembly_cost
  }
  here <- function(setup, queries) setup + queries
  candidates <- seq.int(2L, max(2L, workers))
  low_setup <- if (along == "queries") work$setup else work$setup / error
  fits <- vapply(candidates, function(futures) {
    on_workers(futures, low_setup, work$queries / error) <= here(low_setup, work$queries / error)
  }, logical(1))
  if (!any(fits)) {
    return(NULL)
  }
  candidates <- candidates[fits]
  seconds <- vapply(candidates, on_workers, numeric(1), work$setup, work$queries)
  candidates[[which.min(seconds)]]
}

# The fewest query rows for which `routine` searches `m` reference rows of
# `p` columns through its index rather than by a scan: the Gower search
# indexes data1 when that costs at most 3% of the scan (`index_queries` per
# log2 of its rows), the Mahalanobis search prunes from 2.5 (200 + 37 p) /
# (1.2 + 0.11 p^2) queries on (294 at p = 4, 24 at p = 40), the Euclidean one
# from 16.
index_floor <- function(routine, m, p) {
  switch(routine,
    `_nivalto_min_gower_rcpp` = ceiling(routine_costs[[routine]]$index_queries * log2(m)),
    `_nivalto_mah_dist_min` = ceiling(2.5 * (200 + 37 * p) / (1.2 + 0.11 * p^2)),
    16
  )
}

# Routines that a look has called in this session.
look_state <- new.env(parent = emptyenv())

# The reference rows of the look's first sample (a share of them, at least
# `look_least_rows`), and the share of the query rows in its larger query
# sample (a quarter of them in the smaller one). A sample of four times as
# many reference rows is searched while it is expected to cost at most
# `look_budget` of the call's estimated time.
look_first_rows <- 1 / 256
look_least_rows <- 256
look_query_sample <- 1 / 256
look_budget <- 0.005

# Seconds of one call of `routine` on `args` (query rows at `split`): the
# `setup` that a call makes whatever its queries (the index over the
# reference rows, solve(cov)) and the `queries`' own work; NULL when the
# arguments have no rows to sample or a sample's call fails (the call then
# raises the routine's own error where it is made, here).
#
# A pairwise matrix costs the same per cell: a block of 16 rows against 256
# and against 1,024 reference rows give the cost of a cell and of the call
# itself. A nearest-row search is timed on samples of the reference rows,
# each four times as large as the one before, with two numbers of query rows
# on the second, which separate the setup over the sample (in proportion to
# its rows) from the queries' cost. A query's cost grows with the
# reference rows, little where the index prunes (from 1/256 to all rows, 2-10
# times on flights and on normal rows at p = 5), in proportion where it does
# not (a scan at p = 50, whose samples cost little, so that the look goes on
# to a larger one); its growth between the last two samples, as a power of
# the rows, gives the queries' cost on all rows.
work_look <- function(routine, args, split, along = "queries") {
  at <- reference_of(split)
  queries <- args[[split]]
  reference <- args[[at]]
  if (!splittable(reference) || !splittable(queries)) {
    return(NULL)
  }
  nq <- nrow(queries)
  nr <- nrow(reference)
  cost <- routine_costs[[routine]]
  spaced <- function(rows, k) {
    take_rows(rows, unique(round(seq(1, nrow(rows), length.out = min(nrow(rows), k)))))
  }
  timed <- function(query_rows, reference_rows) {
    sample_args <- args
    sample_args[split] <- list(query_rows)
    sample_args[at] <- list(reference_rows)
    started <- Sys.time()
    found <- tryCatch(call_routine(routine, sample_args), error = function(e) NULL)
    if (is.null(found)) NA_real_ else as.numeric(Sys.time() - started, units = "secs")
  }
  if (is.na(cost$fold)) {
    block <- spaced(queries, 16)
    small <- spaced(reference, 256)
    large <- spaced(reference, 1024)
    q <- nrow(block)
    m <- c(nrow(small), nrow(large))
    times <- c(timed(block, small), timed(block, large))
    if (anyNA(times)) {
      return(NULL)
    }
    cell <- if (m[2L] > m[1L]) max(0, diff(times)) / (q * diff(m)) else times[2L] / (q * m[2L])
    return(list(setup = max(0, times[1L] - cell * q * m[1L]), queries = as.numeric(nq) * nr * cell))
  }
  # along the reference rows the setup is most of a call: smaller samples
  first_rows <- look_first_rows / if (along == "reference") 4 else 1
  m0 <- min(nr, max(look_least_rows, ceiling(nr * first_rows)))
  m1 <- min(nr, 4 * m0)
  # the searches index the reference rows only for enough queries: every
  # sample must have them, or it would time a scan
  floor_queries <- index_floor(routine, m1, work_shape(args, split)[["p"]])
  q_large <- min(nq, max(256, ceiling(nq * look_query_sample), 2 * floor_queries))
  q_small <- max(ceiling(q_large / 4), floor_queries)
  if (q_small >= q_large || m1 <= m0) {
    return(NULL)
  }
  large_queries <- spaced(queries, q_large)
  small_queries <- spaced(large_queries, q_small)
  reference0 <- spaced(reference, m0)
  reference1 <- spaced(reference, m1)
  q_large <- nrow(large_queries)
  q_small <- nrow(small_queries)
  m0 <- nrow(reference0)
  m1 <- nrow(reference1)
  # the first call of a routine in a session is slower (its code and memory
  # touched for the first time): one on a small sample goes before the
  # first look's timed ones
  if (!isTRUE(look_state[[routine]])) {
    timed(small_queries, reference0)
    look_state[[routine]] <- TRUE
  }
  times <- c(
    b0 = timed(large_queries, reference0), a1 = timed(small_queries, reference1),
    b1 = timed(large_queries, reference1)
  )
  if (anyNA(times)) {
    return(NULL)
  }
  # the setup over a sample in proportion to its rows
  c1 <- max(0, times[["b1"]] - times[["a1"]]) / (q_large - q_small)
  setup1 <- max(0, times[["a1"]] - q_small * c1)
  c0 <- (times[["b0"]] - setup1 * m0 / m1) / q_large
  estimate <- function(c0, c1, m0, m1) {
    # a growth that the clock cannot tell is taken as none
    growth <- if (c0 > 0 && c1 > 0) min(1, max(0, log(c1 / c0) / log(m1 / m0))) else 0
    list(setup = setup1 * nr / m1, queries = nq * c1 * (nr / m1)^growth)
  }
  work <- estimate(c0, c1, m0, m1)
  last <- times[["b1"]]
  while (4 * m1 <= nr && 4 * last <= look_budget * (work$setup + work$queries)) {
    reference2 <- spaced(reference, 4 * m1)
    m2 <- nrow(reference2)
    last <- timed(large_queries, reference2)
    if (is.na(last)) {
      return(NULL)
    }
    c2 <- (last - setup1 * m2 / m1) / q_large
    if (c2 <= 0) break
    c0 <- c1
    c1 <- c2
    setup1 <- setup1 * m2 / m1
    m0 <- m1
    m1 <- m2
    work <- estimate(c0, c1, m0, m1)
  }
  work
}
