# Scale record: (1) each metric's nearest-row search from 1e4 to 1e6 rows a
# side, time and peak memory beside nabor; (2) what sending a call to the
# workers of each plan costs; (3) speed-ups by future plan and number of
# workers of calls from 0.06 to 10 seconds on one thread, every result checked
# identical() to the sequential call first.
# Run with `make bench-scale`, or `Rscript bench/bench-scale.R` with nivalto,
# callr, future, future.mirai, withr and nabor installed. NIVALTO_SCALE_ROWS
# sets the sizes (default "1e4,1e5,1e6"), NIVALTO_SCALE_GOWER_MAX the largest
# Gower size (default 1e5: a million mixed rows a side take minutes),
# NIVALTO_SCALE_WORKERS the worker counts (default "2,4,8") and
# NIVALTO_SCALE_PLANS the plans (default "multisession,multicore,cluster,mirai";
# mirai is future.mirai::mirai_multisession). NIVALTO_SCALE_PARTS picks the
# parts (default "rows,ship,plans") and NIVALTO_BENCH_CASES the calls of part
# 3 (a regular expression over their labels). The calls hold about 1.5 GB.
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
parts <- strsplit(Sys.getenv("NIVALTO_SCALE_PARTS", "rows,ship,plans"), ",", fixed = TRUE)[[1]]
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
# What sending a call to the workers costs, on this package's own path (a
# future per worker, launched and collected as a call's chunks are): futures
# that carry nothing and return nothing, futures that each carry 40 MB (the
# data set that is not split) and futures that each return 40 MB, median of
# 7 calls each. The seconds of an empty call against the number of workers
# give a call's fixed cost and the cost per future; the rest, bytes a second
# each way. For multicore, empty calls again with 2 GB more held by this
# process (a fork copies its page tables).
ship_costs <- function(kind, workers) {
  on_workers <- get("on_workers", envir = asNamespace("nivalto"))
  # made apart, so that it carries `shared` and nothing else of the caller
  worker_of <- function(shared, result_bytes) {
    force(shared)
    force(result_bytes)
    function(piece) if (result_bytes > 0) numeric(result_bytes / 8 + length(shared) * 0)
  }
  call_of <- function(shared, result_bytes) {
    worker <- worker_of(shared, result_bytes)
    pieces <- lapply(seq_len(workers), function(i) list(i = i))
    invisible(gc())
    system.time(on_workers(worker, pieces))[["elapsed"]]
  }
  timed <- function(shared, result_bytes) {
    median(vapply(1:7, function(i) call_of(shared, result_bytes), 0))
  }
  set_plan(kind, workers)
  invisible(timed(NULL, 0))
  empty <- timed(NULL, 0)
  out <- timed(numeric(5e6), 0)
  back <- timed(NULL, 4e7)
  heap <- NA_real_
  if (kind == "multicore") {
    ballast <- numeric(2.5e8)
    heap <- (timed(NULL, 0) - empty) / (workers * 2e9)
    rm(ballast)
  }
  future::plan(future::sequential)
  c(
    empty = empty, out = workers * 4e7 / max(out - empty, 1e-9),
    back = workers * 4e7 / max(back - empty, 1e-9), heap = heap
  )
}
if ("ship" %in% parts) {
  cat("\n## What sending a call costs, by plan and workers\n\n")
  cat("Load average before:", load_average(), "\n\n")
  cat("| plan | workers | empty call | bytes/s out | bytes/s back | fork s/byte held |\n")
  cat("|---|---|---|---|---|---|\n")
  fits <- list()
  for (kind in plans) {
    rows <- lapply(worker_counts, function(workers) {
      m <- ship_costs(kind, workers)
      cat(sprintf(
        "| %s | %d | %.1f ms | %.2g | %.2g | %.2g |\n", kind, workers, 1000 * m[["empty"]],
        m[["out"]], m[["back"]], m[["heap"]]
      ))
      c(workers = workers, m)
    })
    rows <- do.call(rbind, rows)
    if (nrow(rows) >= 2) {
      fit <- stats::coef(stats::lm(rows[, "empty"] ~ rows[, "workers"]))
      fits[[kind]] <- sprintf(
        "%s: a call %.1f ms + %.1f ms per future", kind, 1000 * fit[[1]], 1000 * fit[[2]]
      )
    }
  }
  cat("\nLoad average after:", load_average(), "\n\n")
  for (fit in fits) cat("-", fit, "\n")
}

# Calls on a plan against the same calls made in the calling process. Every
# result on a plan is first checked identical() to the sequential one. Each
# case is timed in pairs, the call made here (the internal option
# nivalto.ship_never, which keeps every call in the calling process as on a
# sequential plan) and the call on the plan, one after the other, so that
# the machine's load drifts alike for both; the speed-up is the ratio of
# their medians. A sequential plan is timed too, before and after, to show
# that a call kept here costs what it costs there.
set.seed(3)
mixed <- function(n) {
  data.frame(
    a = rnorm(n), b = runif(n, 0, 100), c = rpois(n, 5) + 0,
    d = factor(sample(letters[1:6], n, TRUE)), e = sample(c("x", "y", "z"), n, TRUE),
    f = sample(c(TRUE, FALSE), n, TRUE), stringsAsFactors = FALSE
  )
}
normal <- function(n, p) matrix(rnorm(n * p), ncol = p)
data <- new.env()
cases_env <- new.env()
cases_env$cases <- list()
add_case <- function(label, call, make) {
  cases_env$cases[[length(cases_env$cases) + 1L]] <- list(label = label, call = call, make = make)
}
# Calls that took seconds on one thread in 0.3.3 (bench/README.md) and take
# 0.06-0.7 s now.
add_case("euc_dist_min 25k x 25k, p = 18", quote(euc_dist_min(e1, e2)), function() {
  data$e1 <- normal(25000, 18)
  data$e2 <- normal(25000, 18)
})
add_case(
  "euc_dist_min 2k x 1M, p = 5 (reference split)", quote(euc_dist_min(r1, r2)),
  function() {
    data$r1 <- normal(2000, 5)
    data$r2 <- normal(1e6, 5)
  }
)
add_case("mah_dist_min 30k x 30k, p = 10", quote(mah_dist_min(m1, m2, sigma10)), function() {
  data$m1 <- normal(30000, 10)
  data$m2 <- normal(30000, 10)
  data$sigma10 <- cov(normal(1000, 10))
})
add_case("min_gower 150k x 150k, 6 mixed columns", quote(min_gower(h1, h2)), function() {
  data$h1 <- mixed(150000)
  data$h2 <- mixed(150000)
  data$h3 <- mixed(150000)
})
add_case("mah_dist 2000 x 2000, p = 60", quote(mah_dist(p1, p2, sigma60)), function() {
  data$p1 <- normal(2000, 60)
  data$p2 <- normal(2000, 60)
  data$sigma60 <- cov(normal(1000, 60))
})
add_case("euc_dist 1500 x 1500, p = 1200", quote(euc_dist(q1, q2)), function() {
  data$q1 <- normal(1500, 1200)
  data$q2 <- normal(1500, 1200)
})
# a review makes four searches, run at once on a plan
add_case(
  "dcr gower 50k a side, holdout",
  quote(suppressMessages(dcr(g1, g2, g3, metric = "gower"))), function() {
    data$g1 <- mixed(50000)
    data$g2 <- mixed(50000)
    data$g3 <- mixed(50000)
  }
)
add_case(
  "dcr euclidean 150k a side, holdout",
  quote(suppressMessages(dcr(h1, h2, h3, metric = "euclidean"))), function() NULL
)
add_case(
  "dcr mahalanobis 150k a side, holdout",
  quote(suppressMessages(dcr(h1, h2, h3, metric = "mahalanobis"))), function() NULL
)
# Calls under a second on one thread, which a plan must not slow down.
add_case("euc_dist_min 50k x 50k, p = 5 (short)", quote(euc_dist_min(a5, b5)), function() {
  data$a5 <- normal(5e4, 5)
  data$b5 <- normal(5e4, 5)
})
add_case("euc_dist_min 163k x 163k, p = 3 (short)", quote(euc_dist_min(a3, b3)), function() {
  data$a3 <- normal(163e3, 3)
  data$b3 <- normal(163e3, 3)
})
add_case("min_gower 100k x 150k (short)", quote(min_gower(s1, s2)), function() {
  data$s1 <- mixed(1e5)
  data$s2 <- mixed(1.5e5)
})
# Calls of 1-10 s on one thread, for every routine and every metric of
# dcr(), which a plan should speed up.
add_case("euc_dist_min 30k x 30k, p = 50 (long)", quote(euc_dist_min(l1, l2)), function() {
  data$l1 <- normal(30000, 50)
  data$l2 <- normal(30000, 50)
})
add_case("euc_dist_min 1M x 1M, p = 5 (long)", quote(euc_dist_min(k1, k2)), function() {
  data$k1 <- normal(1e6, 5)
  data$k2 <- normal(1e6, 5)
})
add_case(
  "euc_dist_min 16k x 3M, p = 8 (reference split, long)", quote(euc_dist_min(t1, t2)),
  function() {
    data$t1 <- normal(16000, 8)
    data$t2 <- normal(3e6, 8)
  }
)
add_case("mah_dist_min 16k x 16k, p = 40 (long)", quote(mah_dist_min(u1, u2, sigma40)), function() {
  data$u1 <- normal(16000, 40)
  data$u2 <- normal(16000, 40)
  data$sigma40 <- cov(normal(2000, 40))
})
add_case("min_gower 600k x 600k, 6 mixed columns (long)", quote(min_gower(v1, v2)), function() {
  data$v1 <- mixed(6e5)
  data$v2 <- mixed(6e5)
})
add_case("euc_dist 4000 x 4000, p = 1200 (long)", quote(euc_dist(w1, w2)), function() {
  data$w1 <- normal(4000, 1200)
  data$w2 <- normal(4000, 1200)
})
add_case("mah_dist 4000 x 4000, p = 60 (long)", quote(mah_dist(z1, z2, sigma60)), function() {
  data$z1 <- normal(4000, 60)
  data$z2 <- normal(4000, 60)
  # made by the short case too, which a filter may leave out
  if (is.null(data$sigma60)) data$sigma60 <- cov(normal(1000, 60))
})
for (metric in c("euclidean", "mahalanobis", "gower")) {
  add_case(
    sprintf("dcr %s 200k a side, holdout (long)", metric),
    bquote(suppressMessages(dcr(d1, d2, d3, metric = .(metric)))), function() {
      if (is.null(data$d1)) {
        data$d1 <- mixed(2e5)
        data$d2 <- mixed(2e5)
        data$d3 <- mixed(2e5)
      }
    }
  )
}
plan_cases <- if ("plans" %in% parts) cases_env$cases else list()
only <- Sys.getenv("NIVALTO_BENCH_CASES", ".")
plan_cases <- Filter(function(case) grepl(only, case$label), plan_cases)
for (case in plan_cases) case$make()

# Seconds of `call` evaluated on the data, after a collection that leaves
# the heap alike for every call (a collection in the middle of a call that
# allocates a large result took 0.2 s).
time_of <- function(call, here = FALSE) {
  invisible(gc())
  withr::with_options(
    list(nivalto.ship_never = if (here) TRUE),
    system.time(eval(call, data))[["elapsed"]]
  )
}
# Repetitions of a case: more for short calls, whose times move more.
repeats <- function(seconds) if (seconds < 0.5) 7L else if (seconds < 2) 5L else 3L

future::plan(future::sequential)
reference <- lapply(plan_cases, function(case) eval(case$call, data))
sequential_times <- function() {
  future::plan(future::sequential)
  vapply(plan_cases, function(case) median(vapply(1:3, function(i) time_of(case$call), 0)), 0)
}
seq_before <- sequential_times()
speedups <- list()
here_times <- list()
loads <- character(0)
for (kind in plans) {
  for (workers in worker_counts) {
    set_plan(kind, workers)
    column <- paste(kind, workers)
    before <- load_average()
    pairs <- lapply(seq_along(plan_cases), function(i) {
      case <- plan_cases[[i]]
      stopifnot(identical(eval(case$call, data), reference[[i]]))
      times <- vapply(seq_len(repeats(seq_before[[i]])), function(r) {
        c(here = time_of(case$call, here = TRUE), plan = time_of(case$call))
      }, numeric(2))
      here <- median(times["here", ])
      on_plan <- median(times["plan", ])
      message(sprintf(
        "%s: %s here %.3f s, on the plan %.3f s, %.2fx", column, case$label,
        here, on_plan, here / on_plan
      ))
      c(here = here, plan = on_plan)
    })
    speedups[[column]] <- vapply(pairs, function(t) t[["here"]] / t[["plan"]], 0)
    here_times[[column]] <- vapply(pairs, `[[`, 0, "here")
    loads[[column]] <- paste0(before, " / ", load_average())
    future::plan(future::sequential)
  }
}
seq_after <- sequential_times()
if (length(plan_cases)) {
  cat("\n## Speed-up by plan and workers (seconds here / seconds on the plan)\n\n")
  cat("Pairs of calls made here and on the plan, medians of 3 to 7 pairs;\n")
  cat("sequential plan: median of 3 before and after the plans.\n")
  cat("Load average (1, 5, 15 min) before / after each column:\n\n")
  for (column in names(loads)) cat("-", column, ":", loads[[column]], "\n")
  cat("\n")
  cat("| case | sequential (before, after) |", paste(names(speedups), collapse = " | "), "|\n")
  cat("|---|---|", paste(rep("---", length(speedups)), collapse = "|"), "|\n")
  for (i in seq_along(plan_cases)) {
    cells <- vapply(speedups, function(s) sprintf("%.2fx", s[[i]]), "")
    cat(
      "|", plan_cases[[i]]$label, "|", sprintf("%.2f s, %.2f s", seq_before[[i]], seq_after[[i]]),
      "|", paste(cells, collapse = " | "), "|\n"
    )
  }
}
