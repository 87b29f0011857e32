# Times the linkage and inference attacks at a realistic size and checks how
# often they report a risk on releases that hold no original record. Run
# with `make bench-attacks` (part of `make bench`); NIVALTO_BENCH_QUICK=1
# runs a tenth of the size and fewer calibration rounds.
#
# 1. Speed: 2,000 attacks (and as many control attacks) against 100k released
#    rows of the New York flights of 2013 (nycflights13) on 14 mixed columns,
#    on one R thread, against a straightforward R implementation that builds
#    the full pairwise Gower matrix of a group of targets against every
#    released row and takes its smallest entry. That one is timed on 100
#    targets and scaled to all of them; its closest rows and distances are
#    checked against the attack's.
# 2. Calibration: fresh-row releases (original, holdout and released drawn
#    apart from the same flights), on which the risk is 0 by construction;
#    the share of rounds whose risk interval excludes 0 should be at most 5%.
library(nivalto)

quick <- nzchar(Sys.getenv("NIVALTO_BENCH_QUICK"))
n_released <- if (quick) 10000L else 100000L
n_attacks <- if (quick) 200L else 2000L
rounds <- if (quick) 20L else 100L
set.seed(20261220)

columns <- c(
  "month", "day", "dep_time", "sched_dep_time", "dep_delay", "arr_time",
  "arr_delay", "air_time", "distance", "hour", "minute", "carrier", "origin", "dest"
)
flights <- as.data.frame(nycflights13::flights)[columns]
rows <- sample(nrow(flights))
original <- flights[rows[seq_len(n_released / 2)], ]
holdout <- flights[rows[n_released / 2 + seq_len(n_released / 2)], ]
rownames(original) <- rownames(holdout) <- NULL
# A release twice the original's size: one row in ten copied, the others
# with noisy delays and times.
released <- original[sample(nrow(original), n_released, replace = TRUE), ]
noisy <- runif(n_released) > 0.1
k <- sum(noisy)
released$dep_delay[noisy] <- round(released$dep_delay[noisy] + rnorm(k, sd = 5))
released$arr_delay[noisy] <- round(released$arr_delay[noisy] + rnorm(k, sd = 8))
released$air_time[noisy] <- round(released$air_time[noisy] * exp(rnorm(k, sd = 0.05)))
rownames(released) <- NULL

cat(sprintf(
  "released %d rows (%d copies), original %d, holdout %d; %d columns; %d attacks\n",
  n_released, sum(!noisy), nrow(original), nrow(holdout), length(columns), n_attacks
))
cat(sprintf("%s, one R thread\n\n", R.version.string))

seconds <- function(expr) {
  gc()
  start <- proc.time()[["elapsed"]]
  value <- suppressMessages(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

inference <- seconds(inference_risk(original, released, holdout,
  secret = "dest", n_attacks = n_attacks
))
set_a <- c("dep_time", "sched_dep_time", "dep_delay", "arr_time", "arr_delay", "air_time")
set_b <- c("month", "day", "carrier", "origin", "dest", "distance", "hour", "minute")
linkage <- seconds(linkage_risk(original, released, holdout,
  columns_a = set_a, columns_b = set_b, n_attacks = n_attacks
))

# The straightforward implementation: per group of targets the full matrix of
# Gower distances on the original's ranges, column by column in R.
plain_closest <- function(released, targets, original, group = 50L) {
  numeric <- names(released)[vapply(released, is.numeric, logical(1))]
  ranges <- vapply(numeric, function(column) {
    diff(range(original[[column]], na.rm = TRUE))
  }, numeric(1))
  out <- list(distance = numeric(0), row = integer(0))
  for (start in seq(1L, nrow(targets), by = group)) {
    who <- start:min(nrow(targets), start + group - 1L)
    total <- count <- matrix(0, nrow(released), length(who))
    for (column in names(released)) {
      a <- released[[column]]
      b <- targets[[column]][who]
      term <- if (column %in% numeric) {
        abs(outer(a, b, `-`)) / ranges[[column]]
      } else {
        outer(as.character(a), as.character(b), `!=`) + 0
      }
      usable <- !is.na(term)
      total[usable] <- total[usable] + term[usable]
      count <- count + usable
    }
    distance <- 1 - pmax(1 - total / count, 0)
    distance[is.na(distance)] <- Inf
    out$row <- c(out$row, apply(distance, 2, which.min))
    out$distance <- c(out$distance, apply(distance, 2, min))
  }
  out
}
main <- inference$value$targets[inference$value$targets$attack == "main", ]
sampled <- seq_len(min(100L, nrow(main)))
known <- setdiff(columns, "dest")
plain <- seconds(plain_closest(
  released[known], original[main$target_index[sampled], known], original[known]
))
plain_all <- plain$seconds * 2 * n_attacks / length(sampled)
agree <- all.equal(plain$value$distance, main$distance[sampled]) &&
  all(mapply(function(row, rows) row %in% rows, plain$value$row, main$closest_index[sampled]))

figures <- rbind(summary(inference$value), summary(linkage$value))
cat("| attack | seconds | risk (interval) | main | control | naive |\n|---|---|---|---|---|---|\n")
for (i in 1:2) {
  f <- figures[i, ]
  cat(sprintf(
    "| %s | %.1f s | %.3f (%.3f to %.3f) | %.1f%% | %.1f%% | %.1f%% |\n",
    f$attack, c(inference$seconds, linkage$seconds)[[i]], f$risk, f$lower, f$upper,
    100 * f$main_rate, 100 * f$control_rate, 100 * f$naive_rate
  ))
}
cat(sprintf(
  paste0(
    "\nStraightforward R (full pairwise Gower matrix): %.1f s for %d targets, ",
    "so about %.0f s for the %d of the inference attack: %.0f times as long. ",
    "Closest rows and distances agree: %s.\n\n"
  ),
  plain$seconds, length(sampled), plain_all, 2L * n_attacks,
  plain_all / inference$seconds, isTRUE(agree)
))

# Calibration on fresh-row releases.
size <- if (quick) 1000L else 3000L
calibration_attacks <- if (quick) 200L else 500L
excluded <- c(inference = 0, linkage = 0)
above <- c(inference = 0, linkage = 0)
started <- proc.time()[["elapsed"]]
for (round in seq_len(rounds)) {
  drawn <- sample(nrow(flights), 3L * size)
  part <- function(i) {
    out <- flights[drawn[(i - 1L) * size + seq_len(size)], ]
    rownames(out) <- NULL
    out
  }
  runs <- suppressMessages(list(
    inference = inference_risk(part(1), part(2), part(3),
      secret = "dest", n_attacks = calibration_attacks, seed = round
    ),
    linkage = linkage_risk(part(1), part(2), part(3),
      columns_a = set_a, columns_b = set_b, n_attacks = calibration_attacks, seed = round
    )
  ))
  for (attack in names(runs)) {
    f <- summary(runs[[attack]])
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
