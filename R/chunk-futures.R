# Launching and collecting the futures of a call, and leaving the plan usable
# when a call ends before it has collected them all (an interrupt, mostly).
#
# A call that ends early leaves its futures running, and R's socket
# connections do not survive an interrupt in the middle of a message: a
# Ctrl-C while a future's data are being sent to a multisession or cluster
# worker leaves that worker waiting for the rest of the message, and one
# while a result is being read leaves the rest of it in the socket. The next
# future sent to such a worker then waits for ever. So the futures of a call
# belong to a scope, and a scope that closes with futures it never collected
# restarts the plan's workers (or, on backends whose messages are not R
# connections, cancels those futures): no worker whose result is pending, or
# whose connection is in an unknown state, serves a later call.

# The futures launched and not collected yet, per scope, and whether a
# restart of the workers is owed (set when a scope could not restart them).
futures_state <- new.env(parent = emptyenv())
futures_state$owed <- FALSE
futures_state$broken <- NULL

# A scope for the futures of one call: they are launched into it, and it is
# closed on every exit path of the call.
futures_scope <- function() {
  scope <- new.env(parent = emptyenv())
  scope$open <- list()
  scope$in_transfer <- FALSE
  scope
}

# Closes a scope: futures still open are released (see above). Called from
# on.exit(), also after an interrupt; the restart runs with interrupts
# suspended so that a second Ctrl-C does not cut it in two.
close_scope <- function(scope) {
  if (is.null(scope) || !length(scope$open)) {
    return(invisible())
  }
  futures <- scope$open
  scope$open <- list()
  suspendInterrupts(release_futures(futures, scope$in_transfer))
  invisible()
}

# Futures that were sent R's way over connections (a worker of
# multisession, cluster or multicore) are released by restarting the plan's
# workers, unless the workers are a cluster the user made, which future
# cannot start afresh: those futures stay with future, which collects each
# before its worker gets another, and only a transfer cut short leaves the
# plan unusable (said at the next call). Other futures (mirai's, whose
# messages arrive whole or not at all) are cancelled.
release_futures <- function(futures, in_transfer) {
  over_connections <- vapply(futures, inherits, logical(1), c("ClusterFuture", "MulticoreFuture"))
  if (!any(over_connections)) {
    tryCatch(future::cancel(futures), error = function(e) NULL)
    return(invisible())
  }
  if (users_cluster()) {
    if (in_transfer) futures_state$broken <- "interrupted while data were on their way"
    return(invisible())
  }
  futures_state$owed <- TRUE
  restart_workers()
}

# TRUE when the plan's workers are a cluster object the user gave
# (plan(cluster, workers = cl)).
users_cluster <- function() {
  workers <- attr(future::plan("next"), "tweaks", exact = TRUE)$workers
  inherits(workers, "cluster")
}

# Stops the workers of the current plan and sets the same plan again, which
# starts new workers when a future next needs them (half a second for a few
# local ones). The plan's own cleanup interrupts the workers' futures and
# closes their connections.
restart_workers <- function() {
  plans <- future::plan("list")
  restarted <- tryCatch(
    {
      future::plan(future::sequential)
      TRUE
    },
    error = function(e) FALSE
  )
  future::plan(plans)
  if (restarted) futures_state$owed <- FALSE
  invisible(restarted)
}

# Before a call launches futures: a restart still owed is made now, and a
# user's cluster left in an unknown state is an error that says what to do.
settle_workers <- function() {
  if (futures_state$owed) restart_workers()
  if (!is.null(futures_state$broken) && users_cluster()) {
    why <- futures_state$broken
    futures_state$broken <- NULL
    abort(
      paste0(
        "The workers of the cluster given to future::plan() were ", why,
        " by an interrupt and cannot be used again. Stop the cluster with ",
        "parallel::stopCluster(), make a new one and set the plan again, for ",
        "example future::plan(future::cluster, workers = ",
        "parallelly::makeClusterPSOCK(4))."
      ),
      "nivalto_error_plan"
    )
  }
  futures_state$broken <- NULL
  invisible()
}

# One future per piece, launched into `scope`; a failure to launch one takes
# its place as an error. Each is created lazily and started at once, with the
# worker's garbage collection turned off: plan(cluster) otherwise runs gc() on
# its worker, in a blocking round trip, before and after every future, which
# cost 0.6-1 s per future on a loaded machine and made a call slower on 4
# local workers than on one core. The worker's memory is collected by R when
# it next needs it.
launch_futures <- function(worker, pieces, scope) {
  settle_workers()
  lapply(pieces, function(piece) {
    f <- tryCatch(
      future::future(quote(worker(piece)),
        substitute = FALSE, globals = list(worker = worker, piece = piece),
        packages = "nivalto", seed = NULL, lazy = TRUE
      ),
      error = function(e) e
    )
    if (inherits(f, "error")) {
      return(f)
    }
    f[["gc"]] <- FALSE
    # open before it is sent: an interrupt while it is sent leaves it to the
    # scope
    scope$open[[length(scope$open) + 1L]] <- f
    in_transfer(scope, future::run(f))
  })
}

# The value of a launched future (or the error it gave, or its failure to
# launch); it is then no longer open in `scope`.
collect_future <- function(f, scope) {
  if (inherits(f, "error")) {
    return(f)
  }
  value <- in_transfer(scope, future::value(f))
  scope$open <- Filter(function(g) !identical(g, f), scope$open)
  value
}

# Evaluates `expr` (a future sent or read) with the scope marked as being in
# a transfer, which an interrupt can cut short; an error is returned.
in_transfer <- function(scope, expr) {
  scope$in_transfer <- TRUE
  value <- tryCatch(expr, error = function(e) e)
  scope$in_transfer <- FALSE
  value
}
