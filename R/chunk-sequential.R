# Chunks of a long call one after the other in the calling process, so that
# an interrupt acts and progress moves between them.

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

# How many chunks a sequential call split along its reference rows makes:
# `count` is planned from the routines' costs, which bound a search from
# above (16k queries in 3M rows at p = 8, one call of 1.5 s, were planned at
# 181 s and made in 180 chunks that took 3.4 s). A look at samples of the
# call says instead whether it is long enough to split, and into about how
# many chunks of chunk_seconds(); it came within 0.45 to 0.7 times one call
# (16,000 x 3e6 and x 6e6 rows at p = 8, 2,000 x 1e6 at p = 5), so twice
# its estimate is taken. With `nivalto.chunk_work` set (tests), as planned.
reference_chunks <- function(routine, args, split, count) {
  if (!is.null(getOption("nivalto.chunk_work"))) {
    return(count)
  }
  look <- work_look(routine, args, split, "reference")
  if (is.null(look)) {
    return(count)
  }
  seconds <- 2 * (look$setup + look$queries)
  if (seconds < longest_call()) {
    return(1L)
  }
  as.integer(min(count, max(2, ceiling(seconds / chunk_seconds()))))
}
