# How often dcr()'s verdict is wrong, on real data it was not tuned on: the
# diamonds of ggplot2 (mixed types, natural duplicates) and the New York
# flights of 2013 (nycflights13; missing values). Each run draws disjoint
# original, holdout and released rows of `n` each. A release of fresh rows
# (what a perfect synthesiser gives) that the verdict calls nearer by any
# figure is a false alarm; leaky releases (exact copies of 1%, 2% and 5% of
# the rows, 5% copies with one column changed, and 5% copies written to CSV
# and read back) that it calls nearer are detections. Every metric, at the
# default level 0.05. Run with `make bench-calibration` (part of `make
# bench`); NIVALTO_BENCH_QUICK=1 runs a few runs per case.
library(nivalto)

quick <- nzchar(Sys.getenv("NIVALTO_BENCH_QUICK"))
n <- 2000L
fresh_runs <- if (quick) 10L else 100L
leaky_runs <- if (quick) 4L else 20L

data_sets <- list(
  diamonds = as.data.frame(ggplot2::diamonds),
  flights = as.data.frame(nycflights13::flights)[c(
    "month", "day", "sched_dep_time", "dep_delay", "arr_delay", "air_time",
    "distance", "carrier", "origin", "dest"
  )]
)

# Replaces the first `share` of the released rows by copies of random
# original rows; `change` then gives each copy another row's value in one
# numeric column.
with_copies <- function(released, original, share, change = FALSE) {
  k <- round(share * nrow(released))
  copied <- sample(nrow(original), k)
  released[seq_len(k), ] <- original[copied, ]
  if (change) {
    numeric <- names(original)[vapply(original, is.numeric, logical(1))]
    column <- sample(numeric, 1L)
    released[[column]][seq_len(k)] <- original[[column]][sample(nrow(original), k)]
  }
  released
}

through_csv <- function(released) {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(released, path, row.names = FALSE)
  utils::read.csv(path, stringsAsFactors = FALSE)
}

releases <- list(
  fresh = function(fresh, original) fresh,
  `copies 1%` = function(fresh, original) with_copies(fresh, original, 0.01),
  `copies 2%` = function(fresh, original) with_copies(fresh, original, 0.02),
  `copies 5%` = function(fresh, original) with_copies(fresh, original, 0.05),
  `copies 5%, one column changed` = function(fresh, original) {
    with_copies(fresh, original, 0.05, change = TRUE)
  },
  `copies 5%, through CSV` = function(fresh, original) {
    through_csv(with_copies(fresh, original, 0.05))
  }
)

figures <- c(
  "closer_to_original", "below_holdout_quantile", "exact_match", "median_ratio_holdout"
)

# One review: which figures the verdict names, with and without the holdout.
review <- function(data, metric, release, with_holdout) {
  rows <- sample(nrow(data), 3L * n)
  original <- data[rows[seq_len(n)], ]
  holdout <- data[rows[n + seq_len(n)], ]
  released <- release(data[rows[2L * n + seq_len(n)], ], original)
  rownames(original) <- rownames(holdout) <- rownames(released) <- NULL
  res <- suppressWarnings(suppressMessages(
    dcr(original, released, metric, holdout = if (with_holdout) holdout)
  ))
  h <- summary(res)$headline
  nearer <- h$nearer[match(figures, h$figure)]
  stats::setNames(!is.na(nearer) & nearer, figures)
}

set.seed(20261220)
results <- list()
started <- Sys.time()
for (data_name in names(data_sets)) {
  for (metric in c("gower", "euclidean", "mahalanobis")) {
    for (release_name in names(releases)) {
      for (with_holdout in c(TRUE, FALSE)) {
        # without a holdout only exact matches are judged: fresh rows and 5% copies
        if (!with_holdout && !release_name %in% c("fresh", "copies 5%")) next
        runs <- if (release_name == "fresh") fresh_runs else leaky_runs
        named <- vapply(seq_len(runs), function(i) {
          review(data_sets[[data_name]], metric, releases[[release_name]], with_holdout)
        }, logical(length(figures)))
        results[[length(results) + 1L]] <- data.frame(
          data = data_name, metric = metric, release = release_name,
          holdout = with_holdout, runs = runs,
          named = mean(colSums(named) > 0),
          closer = mean(named["closer_to_original", ]),
          below = mean(named["below_holdout_quantile", ]),
          exact = mean(named["exact_match", ]),
          median = mean(named["median_ratio_holdout", ])
        )
        cat(sprintf(
          "%-8s %-11s %-30s holdout %-5s runs %3d named %5.1f%%\n",
          data_name, metric, release_name, with_holdout, runs,
          100 * results[[length(results)]]$named
        ))
      }
    }
  }
}
results <- do.call(rbind, results)

cat(sprintf(
  "\n%d rows each of original, holdout and release; level 0.05; %.1f minutes\n",
  n, as.numeric(difftime(Sys.time(), started, units = "mins"))
))
cat("Share of runs whose verdict names a figure (false alarms for fresh rows),\n")
cat("and by figure: closer, at or below the quantile, exact matches, median:\n\n")
cat("| data | metric | release | holdout | runs | named | closer | below | exact | median |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
rate <- function(x) sprintf("%.1f%%", 100 * x)
cat(sprintf(
  "| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s |\n",
  results$data, results$metric, results$release, ifelse(results$holdout, "yes", "no"),
  results$runs, rate(results$named), rate(results$closer), rate(results$below),
  rate(results$exact), rate(results$median)
), sep = "")

# ---- The attacks --------------------------------------------------------------
# Their calibration is a block of its own, with its own functions and its
# results in bench/results-attack-calibration.md.
source(file.path("bench", "calibration-attacks.R"))
