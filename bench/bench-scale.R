# Scale record: (1) each metric's nearest-row search from 1e4 to 1e6 rows a
# side, time and peak memory beside nabor; (2) speed-ups of calls of a second
# or more by future plan and number of workers, results checked identical()
# to the sequential call first.
# Run with `make bench-scale`, or `Rscript bench/bench-scale.R` with nivalto,
# callr, future and nabor installed. NIVALTO_SCALE_ROWS sets the sizes
# (default "1e4,1e5,1e6"), NIVALTO_SCALE_GOWER_MAX the largest Gower size
# (default 1e5: a million mixed rows a side take minutes), NIVALTO_SCALE_WORKERS
# the worker counts (default "2,4,8") and NIVALTO_SCALE_PLANS the plans
# (default "multisession,multicore,cluster,mirai"; mirai is
# future.mirai::mirai_multisession). NIVALTO_SCALE_PARTS picks the parts
# (default "rows,plans").
suppressPackageStartupMessages(library(nivalto))
env_numbers <- function(name, default) {
  as.numeric(strsplit(Sys.getenv(name, default), ",", fixed = TRUE)[[1]])
}
sizes <- env_numbers("NIVALTO_SCALE_ROWS", "1e4,1e5,1e6")
gower_max <- env_numbers("NIVALTO_SCALE_GOWER_MAX", "1e5")
worker_counts <- as.integer(env_numbers("NIVALTO_SCALE_WORKERS", "2,4,8"))
plans <- strsplit(
  Sys.getenv("NIVALTO_SCALE_PLANS", "multisession,multicore,cluster,mirai"), ",",
  fixed = TRUE
)[[1]]
libs <- .libPaths()
parts <- strsplit(Sys.getenv("NIVALTO_SCALE_PARTS", "rows,plans"), ",", fixed = TRUE)[[1]]
# mirai's daemons are R processes of their own: they find nivalto here too
Sys.setenv(R_LIBS = paste(libs, collapse = .Platform$path.sep))

# Seconds and peak memory (MB above the child's resident size before the
# call, from the kernel's high-water mark) of `f(n)` in a fresh R process,
# so that one case's memory does not linger into the next.
measure <- function(f, n) {
  callr::r(function(f, n, libs, helpers) {
    .libPaths(libs)
    list2env(helpers, globalenv())
    suppressPackageStartupMessages(library(nivalto)) # nolint: library_call_linter.
    # a peer's namespace is loaded before the timing
    if (requireNamespace("nabor", quietly = TRUE)) loadNamespace("nabor")
    data <- f(n, prepare = TRUE)
    status <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    invisible(gc())
    before <- status("VmRSS")
    seconds <- system.time(f(data, prepare = FALSE))[["elapsed"]]
    c(seconds = seconds, peak_mb = status("VmHWM") - before)
  }, args = list(f = f, n = n, libs = libs, helpers = list(normal_pair = normal_pair)))
}

# Each case makes its data when `prepare` is TRUE and runs the search on
# them otherwise (data outside the timing and, mostly, outside the peak).
normal_pair <- function(n, p, seed = 1) {
  set.seed(seed)
  list(x = matrix(rnorm(n * p), n), y = matrix(rnorm(n * p), n))
}
gower_search <- function(d, prepare) {
  if (!prepare) {
    return(min_gower(d$a, d$b))
  }
  set.seed(2)
  frame <- function(n) {
    data.frame(
      a = rnorm(n), b = runif(n, 0, 100), c = rpois(n, 5) + 0,
      d = factor(sample(letters[1:6], n, TRUE)), e = sample(c("x", "y", "z"), n, TRUE),
      f = sample(c(TRUE, FALSE), n, TRUE), stringsAsFactors = FALSE
    )
  }
  list(a = frame(d), b = frame(d))
}
scale_cases <- list(
  list(metric = "euclidean p = 5", who = "nivalto euc_dist_min", f = function(d, prepare) {
    if (prepare) normal_pair(d, 5) else euc_dist_min(d$x, d$y)
  }),
  list(metric = "euclidean p = 5", who = "nabor::knn(k = 1)", f = function(d, prepare) {
    if (prepare) normal_pair(d, 5) else nabor::knn(d$y, d$x, k = 1)
  }),
  list(metric = "mahalanobis p = 5", who = "nivalto mah_dist_min", f = function(d, prepare) {
    if (!prepare) {
      return(mah_dist_min(d$x, d$y, d$cov))
    }
    d <- normal_pair(d, 5)
    d$cov <- diag(5) + 0.4
    d
  }),
  list(metric = "mahalanobis p = 5", who = "whitening + nabor::knn", f = function(d, prepare) {
    if (!prepare) {
      w <- chol(solve(d$cov))
      return(nabor::knn(d$y %*% t(w), d$x %*% t(w), k = 1))
    }
    d <- normal_pair(d, 5)
    d$cov <- diag(5) + 0.4
    d
  }),
  list(metric = "gower, 6 mixed columns", who = "nivalto min_gower", gower = TRUE, f = gower_search)
)

if ("rows" %in% parts) {
  cat("## Rows a side, one thread\n\n")
  cat("| case | rows | who | seconds | peak MB |\n|---|---|---|---|---|\n")
}
for (case in if ("rows" %in% parts) scale_cases) {
  if (!requireNamespace("nabor", quietly = TRUE) && grepl("nabor", case$who, fixed = TRUE)) next
  for (n in sizes) {
    if (isTRUE(case$gower) && n > gower_max) next
    m <- measure(case$f, n)
    cat(sprintf(
      "| %s | %.0e | %s | %.2f | %.0f |\n", case$metric, n, case$who,
      m[["seconds"]], m[["peak_mb"]]
    ))
  }
}

# Calls of a second or more on one thread; every result is checked against
# the sequential one before the plans are timed.
set.seed(3)
mixed <- function(n) {
  data.frame(
    a = rnorm(n), b = runif(n, 0, 100), c = rpois(n, 5) + 0,
    d = factor(sample(letters[1:6], n, TRUE)), e = sample(c("x", "y", "z"), n, TRUE),
    f = sample(c(TRUE, FALSE), n, TRUE), stringsAsFactors = FALSE
  )
}
e1 <- matrix(rnorm(25000 * 18), ncol = 18)
e2 <- matrix(rnorm(25000 * 18), ncol = 18)
m1 <- matrix(rnorm(30000 * 10), ncol = 10)
m2 <- matrix(rnorm(30000 * 10), ncol = 10)
sigma10 <- cov(matrix(rnorm(1000 * 10), ncol = 10))
g1 <- mixed(50000)
g2 <- mixed(50000)
h1 <- mixed(150000)
h2 <- mixed(150000)
# holdouts for the reviews: a review makes four searches, run at once on a plan
g3 <- mixed(50000)
h3 <- mixed(150000)
p1 <- matrix(rnorm(2000 * 60), ncol = 60)
p2 <- matrix(rnorm(2000 * 60), ncol = 60)
sigma60 <- cov(matrix(rnorm(1000 * 60), ncol = 60))
q1 <- matrix(rnorm(1500 * 1200), ncol = 1200)
q2 <- matrix(rnorm(1500 * 1200), ncol = 1200)
r1 <- matrix(rnorm(2000 * 5), ncol = 5)
r2 <- matrix(rnorm(1e6 * 5), ncol = 5)
plan_cases <- list(
  list(label = "euc_dist_min 25k x 25k, p = 18", call = quote(euc_dist_min(e1, e2))),
  list(label = "euc_dist_min 2k x 1M, p = 5 (reference split)", call = quote(euc_dist_min(r1, r2))),
  list(label = "mah_dist_min 30k x 30k, p = 10", call = quote(mah_dist_min(m1, m2, sigma10))),
  list(label = "min_gower 150k x 150k, 6 mixed columns", call = quote(min_gower(h1, h2))),
  list(label = "mah_dist 2000 x 2000, p = 60", call = quote(mah_dist(p1, p2, sigma60))),
  list(label = "euc_dist 1500 x 1500, p = 1200", call = quote(euc_dist(q1, q2))),
  list(
    label = "dcr gower 50k a side, holdout",
    call = quote(suppressMessages(dcr(g1, g2, g3, metric = "gower")))
  ),
  list(
    label = "dcr euclidean 150k a side, holdout",
    call = quote(suppressMessages(dcr(h1, h2, h3, metric = "euclidean")))
  ),
  list(
    label = "dcr mahalanobis 150k a side, holdout",
    call = quote(suppressMessages(dcr(h1, h2, h3, metric = "mahalanobis")))
  )
)
# Calls under a second on one thread, which a plan must not slow down: each
# is made in the calling process when sending it to the workers would cost
# more than it saves (mah_dist_min 30k x 30k and the Gower review of 50k
# rows above are such calls now too).
a5 <- matrix(rnorm(5e4 * 5), ncol = 5)
b5 <- matrix(rnorm(5e4 * 5), ncol = 5)
a3 <- matrix(rnorm(163e3 * 3), ncol = 3)
b3 <- matrix(rnorm(163e3 * 3), ncol = 3)
s1 <- mixed(1e5)
s2 <- mixed(1.5e5)
plan_cases <- c(plan_cases, list(
  list(label = "euc_dist_min 50k x 50k, p = 5 (short)", call = quote(euc_dist_min(a5, b5))),
  list(label = "euc_dist_min 163k x 163k, p = 3 (short)", call = quote(euc_dist_min(a3, b3))),
  list(label = "min_gower 100k x 150k (short)", call = quote(min_gower(s1, s2)))
))
if (!"plans" %in% parts) plan_cases <- list()
only <- Sys.getenv("NIVALTO_BENCH_CASES", ".")
plan_cases <- Filter(function(case) grepl(only, case$label), plan_cases)

time_of <- function(call) system.time(eval(call))[["elapsed"]]
# The machine's load beside each column: other jobs on the cores that the
# workers run on make W = 8 a measure of the machine rather than of the plan.
load_average <- function() {
  if (!file.exists("/proc/loadavg")) {
    return(NA_character_)
  }
  paste(strsplit(readLines("/proc/loadavg", 1L), " ", fixed = TRUE)[[1]][1:3], collapse = " ")
}
set_plan <- function(kind, workers) {
  switch(kind,
    multisession = future::plan(future::multisession, workers = workers),
    multicore = future::plan(future::multicore, workers = workers),
    cluster = future::plan(future::cluster, workers = rep("localhost", workers)),
    mirai = future::plan(future.mirai::mirai_multisession, workers = workers)
  )
  # the workers load nivalto on their first chunk: not part of a call's time
  withr::with_options(
    list(nivalto.chunk_work = 1e-12),
    euc_dist_min(matrix(0, 64, 1), matrix(0, 2, 1))
  )
}

# The machine's load drifts over a run of minutes: the sequential times are
# taken before and after the plans, and the speed-ups use their mean.
sequential_times <- function() {
  future::plan(future::sequential)
  vapply(plan_cases, function(case) median(vapply(1:3, function(i) time_of(case$call), 0)), 0)
}
future::plan(future::sequential)
reference <- lapply(plan_cases, function(case) eval(case$call))
seq_before <- sequential_times()
timings <- list()
loads <- character(0)
for (kind in plans) {
  for (workers in worker_counts) {
    set_plan(kind, workers)
    before <- load_average()
    column <- vapply(seq_along(plan_cases), function(i) {
      case <- plan_cases[[i]]
      stopifnot(identical(eval(case$call), reference[[i]]))
      t <- median(vapply(1:3, function(i) time_of(case$call), 0))
      message(sprintf("%s %d: %s %.2f s", kind, workers, case$label, t))
      t
    }, 0)
    timings[[paste(kind, workers)]] <- column
    loads[[paste(kind, workers)]] <- paste0(before, " / ", load_average())
    future::plan(future::sequential)
  }
}
seq_after <- sequential_times()
seq_times <- (seq_before + seq_after) / 2
cat("\n## Speed-up by plan and workers (sequential seconds / plan seconds)\n\n")
cat("Sequential: median of 3 before and after the plans, speed-ups against their mean.\n")
cat("Load average (1, 5, 15 min) before / after each column:\n\n")
for (column in names(loads)) cat("-", column, ":", loads[[column]], "\n")
cat("\n")
cat("| case | sequential (before, after) |", paste(names(timings), collapse = " | "), "|\n")
cat("|---|---|", paste(rep("---", length(timings)), collapse = "|"), "|\n")
for (i in seq_along(plan_cases)) {
  cells <- vapply(timings, function(t) sprintf("%.2fx", seq_times[[i]] / t[[i]]), "")
  cat(
    "|", plan_cases[[i]]$label, "|", sprintf("%.2f s, %.2f s", seq_before[[i]], seq_after[[i]]),
    "|", paste(cells, collapse = " | "), "|\n"
  )
}
