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
