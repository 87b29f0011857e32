# Times the linkage and inference attacks at realistic sizes and checks how
# often they report a risk on releases that hold no original record. Run
# with `make bench-attacks` (part of `make bench`); NIVALTO_BENCH_QUICK=1
# runs a tenth of the sizes and fewer calibration rounds. The speed table is
# written to bench/results-attacks.md (NIVALTO_BENCH_OUT names another file).
#
# 1. Speed: 2,000 attacks (and as many control attacks) of each function
#    against 100,000 and 1,000,000 released rows of the New York flights of
#    2013 (nycflights13) on 14 mixed columns (inference also on 18), for
#    every metric and linkage k = 1, 5 and 10, on one R thread. Beside each,
#    the same searches (the same targets, columns, scaling and k) done with
#    nabor::knn() for Euclidean and Mahalanobis (the latter on whitened
#    columns) and gower::gower_topn() on one thread for Gower, which is
#    timed on a sample of the targets and scaled to all of them (its time
#    grows with the targets as it compares every pair). Ratio = the peer's
#    seconds over the attack's (the attack's include everything it does
#    besides the search). nabor's nearest distances are checked against the
#    attack's first.
# 2. Calibration: fresh-row releases (original, holdout and released drawn
#    apart from the same flights), on which the risk is 0 by construction;
#    the share of rounds whose risk interval excludes 0 should be at most 5%.
library(nivalto)
# gower_topn on one thread: OpenMP reads this when the library loads
Sys.setenv(OMP_THREAD_LIMIT = "1")

quick <- nzchar(Sys.getenv("NIVALTO_BENCH_QUICK"))
sizes <- if (quick) c(10000L, 100000L) else c(100000L, 1000000L)
n_attacks <- if (quick) 200L else 2000L
gower_sample <- if (quick) 20L else 100L
rounds <- if (quick) 20L else 100L
out_file <- Sys.getenv("NIVALTO_BENCH_OUT", file.path("bench", "results-attacks.md"))
set.seed(20261220)

columns <- c(
  "month", "day", "dep_time", "sched_dep_time", "dep_delay", "arr_time",
  "arr_delay", "air_time", "distance", "hour", "minute", "carrier", "origin", "dest"
)
wide <- c(
  columns, "sched_arr_time", "flight", "tailnum", "time_hour"
)
flights <- as.data.frame(nycflights13::flights)[wide]
flights$time_hour <- as.numeric(flights$time_hour)
rows <- sample(nrow(flights))
half <- 50000L
original <- flights[rows[seq_len(half)], ]
holdout <- flights[rows[half + seq_len(half)], ]
rownames(original) <- rownames(holdout) <- NULL

# A release of `n` rows drawn from the original with replacement: one row in
# ten copied, the others with noisy delays and air times.
noisy_release <- function(n) {
  released <- original[sample(nrow(original), n, replace = TRUE), ]
  noisy <- stats::runif(n) > 0.1
  k <- sum(noisy)
  released$dep_delay[noisy] <- round(released$dep_delay[noisy] + stats::rnorm(k, sd = 5))
  released$arr_delay[noisy] <- round(released$arr_delay[noisy] + stats::rnorm(k, sd = 8))
  released$air_time[noisy] <- round(released$air_time[noisy] * exp(stats::rnorm(k, sd = 0.05)))
  rownames(released) <- NULL
  released
}

seconds <- function(expr) {
  gc()
  start <- proc.time()[["elapsed"]]
  value <- suppressMessages(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

numbers <- columns[vapply(original[columns], is.numeric, logical(1))]
set_a <- c("dep_time", "sched_dep_time", "dep_delay", "arr_time", "arr_delay", "air_time")
set_b <- c("month", "day", "carrier", "origin", "dest", "distance", "hour", "minute")
runs <- c(
  list(
    list(attack = "inference", metric = "gower", known = setdiff(columns, "dest")),
    list(attack = "inference", metric = "gower", known = setdiff(wide, "dest")),
    list(attack = "inference", metric = "euclidean", known = numbers),
    list(attack = "inference", metric = "mahalanobis", known = numbers)
  ),
  unlist(lapply(c("gower", "euclidean", "mahalanobis"), function(metric) {
    lapply(c(1L, 5L, 10L), function(k) list(attack = "linkage", metric = metric, k = k))
  }), recursive = FALSE)
)

run_attack <- function(run, released) {
  if (run$attack == "inference") {
    inference_risk(original, released, holdout,
      secret = "dest", known = run$known,
      n_attacks = n_attacks, metric = run$metric
    )
  } else {
    linkage_risk(original, released, holdout,
      columns_a = set_a, columns_b = set_b, k = run$k,
      n_attacks = n_attacks, metric = run$metric
    )
  }
}

# The column sets (as the attack `res` compared them) and the number of
# neighbours of an attack's searches.
searches_of <- function(run, res) {
  if (run$attack == "inference") {
    return(list(list(columns = res$columns, k = 1L)))
  }
  lapply(list(res$columns_a, res$columns_b), function(set) list(columns = set, k = run$k))
}

# The same searches with nabor: columns standardised on the original's mean
# and standard deviation (whitened by the original's covariance for
# Mahalanobis), released rows and targets with a missing value left out,
# as the attacks leave them out.
nabor_searches <- function(run, res, released, targets) {
  total <- 0
  nearest <- NULL
  for (search in searches_of(run, res)) {
    used <- search$columns
    centre <- colMeans(original[used], na.rm = TRUE)
    spread <- vapply(original[used], stats::sd, numeric(1), na.rm = TRUE)
    standard <- function(frame) t((t(as.matrix(frame[used])) - centre) / spread)
    whiten <- if (run$metric == "mahalanobis") {
      chol(solve(stats::cov(standard(original), use = "complete.obs")))
    } else {
      diag(length(used))
    }
    data <- standard(released) %*% t(whiten)
    data <- data[stats::complete.cases(data), , drop = FALSE]
    for (part in names(targets)) {
      query <- standard(targets[[part]]) %*% t(whiten)
      query <- query[stats::complete.cases(query), , drop = FALSE]
      found <- seconds(nabor::knn(data, query, k = search$k))
      total <- total + found$seconds
      if (part == "original" && is.null(nearest)) nearest <- found$value$nn.dists[, 1L]
    }
  }
  list(seconds = total, nearest = nearest)
}

# The same searches with gower_topn on one thread, timed on `gower_sample`
# targets of each data set and scaled to all of them. Text as factors with
# shared levels, which gower compares by code.
gower_searches <- function(run, res, released, targets) {
  total <- 0
  for (search in searches_of(run, res)) {
    text <- search$columns[!vapply(original[search$columns], is.numeric, logical(1))]
    as_factors <- function(frame) {
      frame <- frame[search$columns]
      for (column in text) {
        frame[[column]] <- factor(frame[[column]], levels = unique(flights[[column]]))
      }
      frame
    }
    y <- as_factors(released)
    for (part in names(targets)) {
      x <- as_factors(targets[[part]])
      sampled <- x[seq_len(min(gower_sample, nrow(x))), , drop = FALSE]
      found <- seconds(gower::gower_topn(sampled, y, n = search$k, nthread = 1L))
      total <- total + found$seconds * nrow(x) / nrow(sampled)
    }
  }
  total
}

cat(sprintf(
  "%s, one R thread; %d attacks and as many control attacks per run\n\n",
  R.version.string, n_attacks
))
results <- list()
for (size in sizes) {
  released <- noisy_release(size)
  for (run in runs) {
    attack <- seconds(run_attack(run, released))
    res <- attack$value
    targets <- list(
      original = original[res$targets$target_index[res$targets$attack == "main"], ],
      holdout = holdout[res$targets$target_index[res$targets$attack == "control"], ]
    )
    width <- length(res$columns)
    label <- if (run$attack == "inference") "inference" else sprintf("linkage, k = %d", run$k)
    if (run$metric == "gower") {
      peer <- "gower_topn, 1 thread"
      peer_seconds <- gower_searches(run, res, released, targets)
      agree <- NA
    } else {
      peer <- if (run$metric == "euclidean") "nabor::knn" else "nabor::knn, whitened"
      found <- nabor_searches(run, res, released, targets)
      peer_seconds <- found$seconds
      agree <- if (run$attack == "inference") {
        main <- res$targets[res$targets$attack == "main", ]
        isTRUE(all.equal(
          main$distance[!is.na(main$distance)], found$nearest,
          tolerance = if (run$metric == "euclidean") 1e-8 else 1e-6
        ))
      } else {
        NA
      }
    }
    results[[length(results) + 1L]] <- data.frame(
      released = size, attack = label, metric = run$metric, columns = width,
      seconds = attack$seconds, peer = peer, peer_seconds = peer_seconds,
      ratio = peer_seconds / attack$seconds, agree = agree
    )
    cat(sprintf(
      "%8d released, %-16s %-11s %2d columns: %6.2f s; %s %7.2f s (ratio %.2f)%s\n",
      size, label, run$metric, width, attack$seconds, peer, peer_seconds,
      peer_seconds / attack$seconds,
      if (is.na(agree)) "" else sprintf(", nearest distances agree: %s", agree)
    ))
  }
}
results <- do.call(rbind, results)

load <- if (file.exists("/proc/loadavg")) {
  toString(strsplit(readLines("/proc/loadavg", n = 1L), " ", fixed = TRUE)[[1L]][1:3])
} else {
  "unknown"
}
table <- c(
  "| released rows | attack | metric | columns | nivalto | peer | peer's time | ratio |",
  "|---|---|---|---|---|---|---|---|",
  sprintf(
    "| %s | %s | %s | %d | %.2f s | %s | %.2f s | %s |",
    format(results$released, big.mark = ",", trim = TRUE), results$attack, results$metric,
    results$columns, results$seconds, results$peer, results$peer_seconds,
    signif(results$ratio, 2)
  )
)
writeLines(c(
  "# The attacks' speed on real data",
  "",
  sprintf(
    paste0(
      "`Rscript bench/bench-attacks.R`, %s, %s, %d cores; load average %s (1, 5 and ",
      "15 minutes) when the run ended. %d attacks and as many control attacks per run, ",
      "on one R thread."
    ),
    format(Sys.Date()), R.version.string, parallel::detectCores(), load, n_attacks
  ),
  "",
  paste0(
    "Data: nycflights13::flights, original and holdout ", format(half, big.mark = ","),
    " rows each, drawn apart; the release drawn from the original with replacement, ",
    "one row in ten copied and the others with noisy delays and air times. Inference ",
    "guesses `dest` from the other 13 of 14 columns (11 numbers, carrier, origin) or ",
    "from 17 (with sched_arr_time, flight, tailnum and time_hour); Euclidean and ",
    "Mahalanobis compare the numeric ones (Mahalanobis leaves out `minute`, a linear ",
    "combination of `sched_dep_time` and `hour`). Linkage's column sets hold ",
    length(set_a), " numbers (times and delays) and ", length(set_b),
    " mixed columns (date, carrier, origin, dest, distance, hour, minute)."
  ),
  "",
  table,
  "",
  paste0(
    "Ratio = the peer's time for the same searches over the attack's whole time. ",
    "gower_topn was timed on ", gower_sample, " targets per data set and scaled. ",
    "nabor's nearest distances agreed with the inference attack's: ",
    if (all(results$agree %in% c(TRUE, NA))) "yes" else "no", "."
  )
), out_file)
cat(sprintf("\nWritten to %s\n\n", out_file))

# Calibration on fresh-row releases.
size <- if (quick) 1000L else 3000L
calibration_attacks <- if (quick) 200L else 500L
excluded <- c(inference = 0, linkage = 0)
above <- c(inference = 0, linkage = 0)
started <- proc.time()[["elapsed"]]
for (round in seq_len(rounds)) {
  drawn <- sample(nrow(flights), 3L * size)
  part <- function(i) {
    out <- flights[drawn[(i - 1L) * size + seq_len(size)], columns]
    rownames(out) <- NULL
    out
  }
  calibration <- suppressMessages(list(
    inference = inference_risk(part(1), part(2), part(3),
      secret = "dest", n_attacks = calibration_attacks, seed = round
    ),
    linkage = linkage_risk(part(1), part(2), part(3),
      columns_a = set_a, columns_b = set_b, n_attacks = calibration_attacks, seed = round
    )
  ))
  for (attack in names(calibration)) {
    f <- summary(calibration[[attack]])
    excluded[[attack]] <- excluded[[attack]] + (f$lower > 0 || f$upper < 0)
    above[[attack]] <- above[[attack]] + (f$lower > 0)
  }
}
cat(sprintf(
  paste0(
    "Calibration: %d fresh-row releases of %d rows (original and holdout of as many), ",
    "%d attacks each, %.0f s.\n"
  ),
  rounds, size, calibration_attacks, proc.time()[["elapsed"]] - started
))
for (attack in names(excluded)) {
  cat(sprintf(
    "  %s: the risk's interval excludes 0 in %.1f%% of the rounds (above 0 in %.1f%%)\n",
    attack, 100 * excluded[[attack]] / rounds, 100 * above[[attack]] / rounds
  ))
}

# ---- Singling out ----------------------------------------------------------
# singling_out_risk() on its own data (the block stands alone: run it apart
# with `sed -n '/^# ---- Singling out/,$p' bench/bench-attacks.R | Rscript -`).
# 1. Speed: 2,000 predicates against 100,000 released rows of the flights on
#    14 mixed columns, original and holdout of as many rows, univariate and
#    multivariate (3, 4 and 6 conditions), on one R thread; then against
#    1,000,000 rows (flights drawn again with noise on the delays and air
#    time, so that rows stay distinct), unless NIVALTO_BENCH_QUICK is set.
# 2. Sizes: the main attack is measured on the original at the holdout's
#    size through the hypergeometric share. Over fresh and copy releases
#    with an original twice the holdout's size, the risk that share gives is
#    set against the risk from the predicates tried on the whole original,
#    and against averages over 5 random subsets of the original.
local({
  quick <- nzchar(Sys.getenv("NIVALTO_BENCH_QUICK"))
  columns <- c(
    "month", "day", "dep_time", "sched_dep_time", "dep_delay", "arr_time",
    "arr_delay", "air_time", "distance", "hour", "minute", "carrier", "origin", "dest"
  )
  flights <- as.data.frame(nycflights13::flights)[columns]
  set.seed(20270105)
  noisy_draw <- function(n) {
    out <- flights[sample(nrow(flights), n, replace = n > nrow(flights)), ]
    rownames(out) <- NULL
    if (n > nrow(flights)) {
      out$dep_delay <- out$dep_delay + round(stats::rnorm(n, sd = 3))
      out$arr_delay <- out$arr_delay + round(stats::rnorm(n, sd = 3))
      out$air_time <- out$air_time + round(stats::rnorm(n, sd = 2))
    }
    out
  }
  # a release of the original's rows, nine in ten with noisy delays
  release_of <- function(original) {
    n <- nrow(original)
    out <- original[sample(n), ]
    noisy <- stats::runif(n) > 0.1
    out$dep_delay[noisy] <- out$dep_delay[noisy] + round(stats::rnorm(sum(noisy), sd = 5))
    out$arr_delay[noisy] <- out$arr_delay[noisy] + round(stats::rnorm(sum(noisy), sd = 8))
    rownames(out) <- NULL
    out
  }
  # elapsed and processor seconds: on a loaded machine the first grows, the
  # second much less
  timed <- function(expr) {
    gc()
    start <- proc.time()
    value <- suppressMessages(expr)
    used <- proc.time() - start
    list(
      value = value, seconds = used[["elapsed"]],
      cpu = used[["user.self"]] + used[["sys.self"]]
    )
  }
  load <- if (file.exists("/proc/loadavg")) {
    strsplit(readLines("/proc/loadavg"), " ", fixed = TRUE)[[1L]][[1L]]
  } else {
    "unknown"
  }
  cat(sprintf("\nSingling out, %s, one R thread, load average %s\n\n", R.version.string, load))
  cat(
    "| released rows | predicates | seconds (processor) | made | tried | risk (interval) |",
    "main | control | naive |\n"
  )
  cat("|---|---|---|---|---|---|---|---|---|\n")
  sizes <- if (quick) 10000L else c(100000L, 1000000L)
  for (n in sizes) {
    both <- noisy_draw(2L * n)
    original <- both[seq_len(n), ]
    holdout <- both[n + seq_len(n), ]
    rownames(holdout) <- NULL
    released <- release_of(original)
    rm(both)
    cases <- list(
      list(label = "univariate", mode = "univariate", n_cols = 1L),
      list(label = "3 conditions", mode = "multivariate", n_cols = 3L),
      list(label = "4 conditions", mode = "multivariate", n_cols = 4L),
      list(label = "6 conditions", mode = "multivariate", n_cols = 6L)
    )
    for (case in cases) {
      run <- timed(nivalto::singling_out_risk(original, released, holdout,
        mode = case$mode, n_cols = case$n_cols, n_attacks = 2000
      ))
      f <- summary(run$value)
      cat(sprintf(
        "| %d | %s | %.1f (%.1f) | %d | %d | %.3f (%.3f to %.3f) | %.1f%% | %.1f%% | %.1f%% |\n",
        n, case$label, run$seconds, run$cpu, run$value$n_attacks, as.integer(run$value$tried),
        f$risk, f$lower, f$upper, 100 * f$main_rate, 100 * f$control_rate, 100 * f$naive_rate
      ))
    }
  }

  rounds <- if (quick) 10L else 40L
  size <- 2000L
  draws <- 5L
  risk <- function(main, control) (main - control) / (1 - control)
  figures <- list()
  started <- proc.time()[["elapsed"]]
  for (round in seq_len(rounds)) {
    drawn <- sample(nrow(flights), 5L * size)
    original <- flights[drawn[seq_len(2L * size)], ]
    holdout <- flights[drawn[2L * size + seq_len(size)], ]
    fresh <- flights[drawn[3L * size + seq_len(2L * size)], ]
    for (kind in c("fresh", "copies")) {
      released <- if (kind == "fresh") fresh else original[sample(2L * size), ]
      run <- function(data) {
        suppressMessages(nivalto::singling_out_risk(data, released, holdout,
          mode = "multivariate", n_cols = 3, n_attacks = 500, seed = round
        ))
      }
      res <- run(original)
      control <- mean(res$success$control)
      whole <- mean(res$predicates$original_rows == 1)
      subsets <- mean(vapply(seq_len(draws), function(d) {
        mean(run(original[sample(2L * size, size), ])$success$main)
      }, numeric(1)))
      figures[[length(figures) + 1L]] <- data.frame(
        kind = kind, hypergeometric = risk(mean(res$success$main), control),
        whole = risk(whole, control), subsets = risk(subsets, control),
        main = mean(res$success$main), main_subsets = subsets
      )
    }
  }
  figures <- do.call(rbind, figures)
  cat(sprintf(
    paste0(
      "\nSizes: %d rounds of original %d, holdout %d and release %d rows, ",
      "3 conditions, 500 predicates, %.0f s. Risk, mean (sd) over rounds:\n\n"
    ),
    rounds, 2L * size, size, 2L * size, proc.time()[["elapsed"]] - started
  ))
  cat(
    "| release | hypergeometric share | whole original | mean of 5 subsets |",
    "5 subsets - share, main rate |\n"
  )
  cat("|---|---|---|---|---|\n")
  for (kind in c("fresh", "copies")) {
    f <- figures[figures$kind == kind, ]
    shown <- function(x) sprintf("%.3f (%.3f)", mean(x), stats::sd(x))
    cat(sprintf(
      "| %s | %s | %s | %s | %s |\n", kind, shown(f$hypergeometric), shown(f$whole),
      shown(f$subsets), shown(f$main_subsets - f$main)
    ))
  }
})
