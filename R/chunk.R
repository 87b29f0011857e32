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
    plan_for <- function(workers) {
      chunk_layout(routine, shape[["nx"]], shape[["ny"]], shape[["p"]], workers,
        reference = splittable_reference(routine, args[[reference_of(split)]])
      )
    }
    layout <- plan_for(workers)
    # the callbacks are looked up only when the call would be split
    sent <- NULL
    if (workers >= 2L && layout$count >= 2L && !own_callback_visible(routine)) {
      sent <- worker_plan(routine, args, split, layout, workers)
      if (is.null(sent)) {
        # shorter than sending it to the workers: made here, as without them
        workers <- 1L
        layout <- plan_for(workers)
      } else {
        layout$count <- sent$futures
      }
    }
    along <- layout$along
    count <- layout$count
    setup <- layout$setup
  }
  if (count < 2L || own_callback_visible(routine)) {
    return(call_routine(routine, args))
  }
  if (workers < 2L && along == "queries" && setup > 0) {
    res <- long_sequential(routine, args, split, count, setup)
    if (!is.null(res)) {
      return(res)
    }
  }
  if (workers < 2L && along == "reference") {
    count <- reference_chunks(routine, args, split, count)
    if (count < 2L) {
      return(call_routine(routine, args))
    }
  }
  at <- if (along == "queries") split else reference_of(split)
  if (workers < 2L) {
    bounds <- chunk_rows(nrow(args[[at]]), count)
    progress <- chunk_progress(length(bounds))
    return(sequential_chunks(routine, args, at, along, bounds, progress, setup))
  }
  work <- if (is.null(sent$work)) list(setup = layout$setup, queries = layout$work) else sent$work
  shared <- if (along == "queries") shared_count(routine, shape[["nx"]], count, work) else 0L
  runs <- worker_runs(nrow(args[[at]]), count, shared)
  progress <- chunk_progress(count)
  parallel_chunks(routine, args, at, along, runs, progress)
}

# Position of the reference argument: the other one of the first two.
reference_of <- function(split) if (split == 1L) 2L else 1L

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
