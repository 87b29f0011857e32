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
#' A call goes to the workers only when it is expected to end sooner there,
#' and to as many of them as end it soonest: a few calls on samples of its
#' rows (about 2 ms) give its time on one core, which is set against the
#' work of one worker (which repeats the search's index over `y` when the
#' rows of `x` are split) and what sending the data and the results costs
#' on that kind of plan (about 50 ms a call on `multisession` and `cluster`
#' workers, 10 ms on mirai's daemons, 40 ms and the copy of the calling
#' process's page tables on `multicore`, and some hundred megabytes a
#' second carried; forked workers share the data). A call shorter than
#' that, even if its work were some times shorter than the samples say, is
#' made in the calling process, as on a sequential plan, so that a plan
#' never makes a call slower than one core does. A call that goes to the
#' workers makes one future per worker it uses: each receives the data set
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
#' that no worker is left with a result pending) and the error reaches the
#' caller as the routine raised it. A worker that was lost or interrupted (a
#' `FutureError`) gets the call once more; if it fails again, the error, of
#' class `nivalto_error_plan`, says how to start the workers afresh:
#' `future::plan(future::sequential)` and then the plan again.
#'
#' @section Interrupts:
#' A native call is never interrupted: the routines do not poll for an
#' interrupt and keep no state between calls, so R acts on one when the
#' routine returns, and a call ended there leaves nothing behind. On a
#' sequential plan, the R layer keeps each native call of a long call within
#' two seconds wherever that costs at most 3% over one call, and makes it
#' longer where splitting would cost more. A call can then run longer
#' before R acts on an interrupt in these cases:
#' - nearest-row searches against about a million reference rows at p >= 8:
#'   every chunk rebuilds the index over `y` (about 1.3e-7 s a cell for
#'   Euclidean, 3e-7 s for Mahalanobis: a second or more), so chunks are
#'   made about 50 times as long as that build, a minute or more, or the
#'   call is made whole. `euc_dist_min()` avoids that with slabs where the
#'   nearest distances are small against the spread of one column, which at
#'   p >= 8 they seldom are;
#' - whole pairwise matrices, which `euc_dist()` always and `mah_dist()`
#'   below about 35 columns make in one call: about 1e8 cells (800 MB), or
#'   1.5e7 for `mah_dist()` at 20 columns, take two seconds;
#' - a call whose callbacks are your own (below), made in one native call.
#'
#' On a plan with workers an interrupt ends the call in the calling process
#' at once (it does not wait for the workers). The futures of a call that
#' ends before it has collected them all are not left to serve the next
#' call: on `multisession`, `multicore` and `cluster` plans the plan's
#' workers are stopped and started afresh (half a second or so, when the
#' next future needs them), since an interrupt that lands while data are on
#' their way to or from a worker leaves its connection in the middle of a
#' message; on other backends, such as mirai, the call's futures are
#' cancelled. Other futures of your own that were running on those workers
#' are lost with them. A cluster you made yourself and gave to
#' `future::plan(future::cluster, workers = cl)` cannot be started afresh
#' by nivalto: its workers finish their chunks and future collects them
#' before it gives them new work; if the interrupt cut a transfer short,
#' the next call says so (an error of class `nivalto_error_plan`) instead of
#' waiting on that cluster for ever.
#'
#' @section Several machines:
#' A plan of workers on other machines works as one on local cores:
#' `future::plan(future::cluster, workers = c("node1", "node1", "node2"))`
#' starts one R process per host name given (over SSH; nivalto must be
#' installed on each), and on a scheduler the package future.batchtools
#' runs each chunk as a job (`future::plan(future.batchtools::batchtools_slurm)`).
#'
#' mirai is a second engine for the same plans, through the package
#' future.mirai: `future::plan(future.mirai::mirai_multisession, workers = 4)`
#' starts local daemons. For daemons elsewhere, listen on an address that
#' they can reach and start them there, then use them as the plan:
#' `mirai::daemons(url = "tcp://10.0.0.1:5555")` on this machine, and
#' `Rscript -e 'mirai::daemon("tcp://10.0.0.1:5555")'` on each other one
#' (or let mirai start them: `mirai::launch_remote(4, remote =
#' mirai::ssh_config("ssh://node1"))`, or through a scheduler with
#' `remote = mirai::cluster_config(command = "sbatch")`), then
#' `future::plan(future.mirai::mirai_cluster)`. The daemons of a scheduler
#' start R once and serve every call after that, unlike future.batchtools's
#' jobs. Results are identical to one call on every plan.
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
