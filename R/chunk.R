# Row-chunked evaluation of the routines on the workers of a future plan.
#
# The module runs one call on one R thread; users get several cores, a
# cluster or a scheduler by setting a future plan. Every routine's result for
# a row of the split argument depends on that row and the other arguments
# only, so the rows can be split, evaluated apart and stacked again, giving
# what one call gives to the bit.

# Calls a registered routine, by name, with its arguments in a list. The name
# is looked up in this process's copy of the library, on a worker as well.
call_routine <- function(routine, args) {
  do.call(.Call, c(list(routine), args, PACKAGE = "nivalto"))
}

# Evaluates `routine` on `...`, splitting the rows of the argument at position
# `split` (a matrix or a data frame) into chunks when the user's plan has more
# than one worker; otherwise makes one call.
by_row_chunks <- function(routine, ..., split = 1L) {
  args <- list(...)
  rows <- args[[split]]
  if (!chunked(rows)) {
    return(call_routine(routine, args))
  }
  n <- nrow(rows)
  workers <- plan_workers()
  # Arguments that are wrong as a whole fail here, at no cost, with the
  # routine's own message, before any worker is busy.
  call_routine(routine, replace(args, split, list(take_rows(rows, integer(0)))))

  # A few chunks per worker let progress move in useful steps.
  bounds <- chunk_rows(n, min(n, 4L * workers))
  pieces <- lapply(bounds, function(idx) take_rows(rows, idx))
  args[split] <- list(NULL)
  progress <- chunk_progress(length(pieces))
  parts <- future.apply::future_lapply(
    pieces, chunk_worker(routine, args, split, progress),
    future.seed = NULL
  )
  stack_parts(parts)
}

# TRUE when the rows of `rows` are to be split over the workers of a plan.
chunked <- function(rows) {
  (is.matrix(rows) || is.data.frame(rows)) && nrow(rows) >= 2L && plan_workers() >= 2L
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

# Consecutive row indices, split into `count` runs of nearly equal length.
chunk_rows <- function(n, count) {
  unname(split(seq_len(n), ceiling(seq_len(n) * count / n)))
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

# Vectors are concatenated; matrices are stacked, with the row labels of the
# pieces and the column labels they share, as one call would label them.
stack_parts <- function(parts) {
  first <- parts[[1L]]
  if (!is.matrix(first)) {
    return(unlist(parts, use.names = FALSE))
  }
  res <- do.call(rbind, parts)
  labels <- dimnames(first)
  if (is.null(labels)) {
    dimnames(res) <- NULL
  } else {
    dimnames(res) <- list(unlist(lapply(parts, rownames)), labels[[2L]])
  }
  res
}

#' Evaluation on several cores, machines or a scheduler
#'
#' The distance functions split the rows of their first data set (`x`, or
#' `data2` for `min_gower()`) into chunks and evaluate the chunks on the
#' workers of the user's [future][future::plan] plan when that plan has more
#' than one worker. The result is reassembled in row order with its labels and
#' is identical to the result of one call. Without the packages future and
#' future.apply (or before future is loaded), or with a sequential plan, each
#' function makes one call.
#'
#' The whole of the second data set (`y`, or `data1`) and `cov` go to every
#' worker; for `mah_dist()` and `mah_dist_min()` each chunk inverts `cov`
#' again, which gives the same inverse; a `solve` of your own in the
#' workspace is not seen by the workers, which use R's. Workers load nivalto,
#' so it must be
#' installed where they run. The nearest-row functions and `min_gower()`
#' return one number per row and gain the most; a pairwise matrix travels
#' back from the workers whole, which for the fast Euclidean kernel costs more
#' than computing it in one call.
#'
#' Progress is reported per chunk through progressr, when the user asks for
#' it with [progressr::with_progress()] or [progressr::handlers()]
#' (`global = TRUE`); otherwise nothing is printed.
#'
#' @examplesIf requireNamespace("future.apply", quietly = TRUE)
#' x <- as.matrix(iris[, 1:4])
#' old <- future::plan(future::multisession, workers = 2)
#' d <- euc_dist(x, x[1:10, ])
#' future::plan(old)
#' identical(d, euc_dist(x, x[1:10, ]))
#' @name nivalto-parallel
NULL
