# dcr()'s searches as one batch on the workers of a future plan.
#
# A review makes up to four independent nearest-row searches: the released,
# the holdout and the random rows against the original, and the released rows
# against the holdout. Made one after the other, each would be cut into a
# chunk per worker, send its reference to every worker again, and leave the
# workers idle while R prepared the next one and, at the end, while R drew the
# verdict. Here each worker gets one future with its share of the query rows
# of every search and each reference once; R goes on with the review's own
# work until it needs the distances. A row's result depends on that row and
# the reference only, so the shares stacked in order are what each search
# gives in one call, to the bit.
#
# A search is a list: `routine` (its name in the module, for the cost
# estimates and the functions it calls back), `f` (the R function that makes
# the search) and `args` (its arguments, `query` the position of the query
# rows).

search_spec <- function(routine, f, args, query) {
  list(routine = routine, f = f, args = args, query = query)
}

# Launches the searches on the plan's workers and returns the batch they form,
# or NULL when they are better made one by one as dcr() asks for them: on a
# sequential plan, when they are all too short for workers, when a search
# should split its reference rows rather than its queries, or when a
# function the routine calls back is the user's own. `searches` is a function
# that makes the named searches, called only when a plan has workers. The
# batch's futures belong to a scope that closes when `envir` (the caller's
# frame: dcr()) exits, however it exits, so that a review interrupted while
# its workers search leaves none of them with a result pending.
launch_searches <- function(searches, envir = parent.frame()) {
  workers <- plan_workers()
  if (workers < 2L) {
    return(NULL)
  }
  searches <- Filter(Negate(is.null), searches())
  layouts <- lapply(searches, function(search) {
    shape <- work_shape(search$args, search$query)
    chunk_layout(search$routine, shape[["nx"]], shape[["ny"]], shape[["p"]], workers,
      reference = splittable_reference(search$routine, search$args[[reference_of(search$query)]])
    )
  })
  counts <- vapply(layouts, `[[`, integer(1), "count")
  split_queries <- all(vapply(layouts, function(l) l$along == "queries", logical(1)))
  own <- any(vapply(unique(vapply(searches, `[[`, "", "routine")), own_callback_visible, TRUE))
  if (!length(searches) || all(counts < 2L) || !split_queries || own) {
    return(NULL)
  }
  shared <- shared_data(searches)
  futures <- batch_futures(searches, shared, layouts, workers)
  if (is.null(futures)) {
    # The searches, and the review's smaller ones after them, are made here;
    # judged once for all of them, so that each does not look at samples of
    # the same rows again.
    old <- options(nivalto.ship_never = TRUE)
    do.call(on.exit, list(call("options", old), add = TRUE), envir = envir)
    return(NULL)
  }
  forked <- inherits(future::plan("next"), "multicore")
  shares <- search_shares(searches, pmin(counts, futures), futures)
  # Serialised once here rather than once per worker by the plan: text
  # columns take a while to serialise (0.3 s for four copies of 60k rows of
  # ten columns). Forked workers share the memory and are given the data.
  if (!forked) shared$data <- serialize(shared$data, NULL)
  # progress moves a step per worker's share, until dcr() returns
  worker <- batch_worker(shared, chunk_progress(length(shares), envir = parent.frame()))
  batch <- new.env(parent = emptyenv())
  batch$names <- names(searches)
  batch$shares <- shares
  batch$worker <- worker
  batch$scope <- futures_scope()
  # registered in the caller's frame before the first future is sent
  do.call(on.exit, list(call("close_scope", batch$scope), add = TRUE), envir = envir)
  batch$futures <- launch_futures(worker, shares, batch$scope)
  batch
}

# The number of futures (2 to `workers`) that the searches are sent to, as
# worker_plan() judges a single call, or NULL when they are better made one
# by one here: each worker searches its share of the query rows of every
# search and repeats the setup of every reference it searches (the searches
# on one reference are one call there), and the data held once in
# `shared$data` travel to every worker (forked workers share them). The
# searches on one reference are timed on the largest one's samples. With
# `nivalto.chunk_work` or `nivalto.ship_always` set (tests) the batch is
# always made, on every worker; with `nivalto.ship_never` never.
batch_futures <- function(searches, shared, layouts, workers) {
  if (!is.null(getOption("nivalto.chunk_work")) || isTRUE(getOption("nivalto.ship_always"))) {
    return(workers)
  }
  if (isTRUE(getOption("nivalto.ship_never"))) {
    return(NULL)
  }
  costs <- plan_shipping()
  # the routine's own arguments: the engines pass no cov as NULL, and the
  # Gower routine's last argument says which data set is data1
  routine_args <- lapply(searches, function(search) {
    args <- search$args[!vapply(search$args, is.null, logical(1))]
    if (search$routine == "_nivalto_min_gower_rcpp") args <- c(args, list(1L))
    args
  })
  rows <- vapply(seq_along(searches), function(s) {
    as.numeric(NROW(routine_args[[s]][[searches[[s]]$query]]))
  }, numeric(1))
  queries <- sum(vapply(seq_along(searches), function(s) {
    object_bytes(routine_args[[s]][[searches[[s]]$query]])
  }, numeric(1)))
  bytes <- list(
    whole = if (costs$shared) 0 else object_bytes(shared$data),
    parts = queries, result = 8 * sum(rows), cells = 0
  )
  most <- min(workers, max(vapply(layouts, `[[`, integer(1), "count")))
  groups <- unique(shared$group)
  # the routines' costs bound the searches from above: where even that does
  # not pay, no sample is searched
  bound <- sum(vapply(seq_along(searches), function(s) {
    shape <- work_shape(routine_args[[s]], searches[[s]]$query)
    cost <- routine_costs[[searches[[s]]$routine]]
    layouts[[s]]$work + cost$setup * shape[["ny"]] * shape[["p"]] + cost$cubic * shape[["p"]]^3
  }, numeric(1)))
  upper <- list(setup = 0, queries = bound)
  if (is.null(best_futures(upper, "queries", FALSE, costs, bytes, most, 1))) {
    return(NULL)
  }
  work <- list(setup = 0, queries = 0)
  for (g in groups) {
    members <- which(shared$group == g)
    largest <- members[[which.max(rows[members])]]
    search <- searches[[largest]]
    look <- work_look(search$routine, routine_args[[largest]], search$query)
    if (is.null(look)) {
      return(NULL)
    }
    work$setup <- work$setup + look$setup
    work$queries <- work$queries + look$queries * sum(rows[members]) / rows[[largest]]
  }
  best_futures(work, "queries", FALSE, costs, bytes, most, look_error[["nearest"]])
}

# Each worker's share: for every search, a run of its query rows. A search
# short enough to stay whole goes to one worker, and one cut into fewer runs
# than workers (so that each run is long enough for the routine's index) to
# the workers with the least work so far, by the rows of the runs.
search_shares <- function(searches, counts, workers) {
  shares <- replicate(workers, list(), simplify = FALSE)
  load <- numeric(workers)
  for (s in seq_along(searches)) {
    rows <- searches[[s]]$args[[searches[[s]]$query]]
    runs <- chunk_rows(NROW(rows), counts[[s]])
    ny <- NROW(searches[[s]]$args[[reference_of(searches[[s]]$query)]])
    targets <- if (length(runs) == workers) {
      seq_len(workers)
    } else {
      order(load)[seq_along(runs)]
    }
    for (r in seq_along(runs)) {
      w <- targets[[r]]
      part <- if (length(runs) == 1L) rows else take_rows(rows, runs[[r]])
      shares[[w]][[length(shares[[w]]) + 1L]] <- list(search = s, run = r, rows = part)
      load[[w]] <- load[[w]] + length(runs[[r]]) * as.numeric(ny)
    }
  }
  Filter(length, shares)
}

# The searches without their query rows, and their other arguments held once
# in `data` (each search's `args` gives their positions there): the
# original is the reference of three searches and travels to a worker once.
shared_data <- function(searches) {
  data <- list()
  searches <- lapply(searches, function(search) {
    at <- seq_along(search$args)
    for (i in at[-search$query]) {
      found <- Position(function(d) identical(d, search$args[[i]]), data)
      if (is.na(found)) {
        data[length(data) + 1L] <<- list(search$args[[i]])
        found <- length(data)
      }
      at[[i]] <- found
    }
    search$args <- at
    search
  })
  # searches of the same function on the same reference are made as one call
  same <- function(a, b) {
    identical(a$f, b$f) && a$query == b$query && identical(a$args[-a$query], b$args[-b$query])
  }
  group <- integer(length(searches))
  for (s in seq_along(searches)) {
    earlier <- Position(function(t) same(searches[[t]], searches[[s]]), seq_len(s - 1L))
    group[[s]] <- if (is.na(earlier)) s else group[[earlier]]
  }
  list(searches = searches, data = data, group = group)
}

# The rows of several pieces (matrices, or data frames of the same columns)
# as one, in order; plain columns are joined directly, rbind() being slow on
# long text columns.
stack_rows <- function(pieces) {
  if (length(pieces) == 1L) {
    return(pieces[[1L]])
  }
  if (is.matrix(pieces[[1L]]) ||
    !all(vapply(pieces[[1L]], function(column) is.null(attributes(column)), logical(1)))) {
    stacked <- do.call(rbind, pieces)
    if (!is.matrix(stacked)) rownames(stacked) <- NULL
    return(stacked)
  }
  columns <- lapply(names(pieces[[1L]]), function(column) {
    do.call(c, lapply(pieces, function(piece) unclass(piece[[column]])))
  })
  structure(columns,
    names = names(pieces[[1L]]), class = "data.frame",
    row.names = .set_row_names(length(columns[[1L]]))
  )
}

# The function a worker runs on its share: the runs of the searches on one
# reference stacked and searched in one call, which builds the search over
# the reference once (the worker's own plan is sequential, and one call is
# the fastest there), each run's result then cut back out of it. An error is
# kept as the value of each run it concerns, so that it reaches the caller
# when that search's distances are asked for. Built here so that it carries
# the references and nothing else of the caller.
batch_worker <- function(shared, progress) {
  force(shared)
  force(progress)
  function(share) {
    on.exit(progress())
    old <- options(nivalto.chunk_work = Inf)
    on.exit(options(old), add = TRUE)
    if (is.raw(shared$data)) shared$data <- unserialize(shared$data)
    groups <- shared$group[vapply(share, `[[`, integer(1), "search")]
    values <- vector("list", length(share))
    for (g in unique(groups)) {
      runs <- which(groups == g)
      search <- shared$searches[[g]]
      args <- shared$data[search$args]
      pieces <- lapply(share[runs], `[[`, "rows")
      args[search$query] <- list(stack_rows(pieces))
      value <- tryCatch(do.call(search$f, args), error = function(e) e)
      ends <- cumsum(vapply(pieces, NROW, integer(1)))
      for (i in seq_along(runs)) {
        values[[runs[[i]]]] <- if (inherits(value, "error")) {
          value
        } else {
          value[seq.int(ends[[i]] - NROW(pieces[[i]]) + 1L, length.out = NROW(pieces[[i]]))]
        }
      }
    }
    values
  }
}

# The result of search `name` of a batch, or NULL without a batch. The first
# request waits for every worker. A worker lost or interrupted gets its share
# once more; a search that failed raises its first run's error.
batch_result <- function(batch, name) {
  if (is.null(batch)) {
    return(NULL)
  }
  if (is.null(batch$values)) {
    values <- lapply(batch$futures, collect_future, scope = batch$scope)
    lost <- vapply(values, inherits, logical(1), "error")
    if (any(lost)) {
      values[lost] <- on_workers(batch$worker, batch$shares[lost], tries = 1L)
    }
    batch$futures <- NULL
    batch$values <- values
  }
  s <- match(name, batch$names)
  runs <- unlist(lapply(seq_along(batch$values), function(w) {
    mine <- vapply(batch$shares[[w]], `[[`, integer(1), "search") == s
    Map(
      function(run, value) list(run = run$run, value = value),
      batch$shares[[w]][mine], batch$values[[w]][mine]
    )
  }), recursive = FALSE)
  runs <- runs[order(vapply(runs, `[[`, integer(1), "run"))]
  values <- lapply(runs, `[[`, "value")
  failed <- Filter(function(v) inherits(v, "error"), values)
  if (length(failed)) stop(failed[[1L]])
  do.call(c, values)
}
