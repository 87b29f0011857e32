# Mahalanobis nearest row on real data, one thread: mah_dist_min() against
# whitening + nabor::knn and against the previous release of nivalto.
# Run from the package root with nivalto installed:
#   Rscript bench/bench-real-mahalanobis.R [reps] [sizes]
# e.g. Rscript bench/bench-real-mahalanobis.R 5 10000,30000,50000
# Results are checked for agreement before anything is timed: identical() with
# the release, and all.equal() with the whitened kd-tree (which rounds
# differently).

source("bench/real-data.R")
suppressPackageStartupMessages(library(nivalto))

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 5L
sizes <- if (length(args) >= 2) as.numeric(strsplit(args[[2]], ",")[[1]]) else
  c(10000, 30000, 50000)
# The release scans every pair: past this many pairs it is timed once.
release_single_run_pairs <- 1e9

median_time <- function(f, reps) {
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, numeric(1)))
}

# What a user does today without nivalto: factor the inverse, whiten both
# sides and search the whitened rows with a kd-tree.
whitened_nabor <- function(x, y, cov) {
  r <- chol(solve(cov))
  nabor::knn(y %*% t(r), x %*% t(r), k = 1)$nn.dists[, 1]
}

release_run <- function(x, y, cov, reps) {
  with_release(function(x, y, cov, reps) {
    times <- vapply(seq_len(reps), function(i) {
      gc(FALSE)
      system.time(value <- nivalto::mah_dist_min(x, y, cov))[["elapsed"]]
    }, numeric(1))
    list(value = nivalto::mah_dist_min(x, y, cov), time = stats::median(times))
  }, list(x = x, y = y, cov = cov, reps = reps))
}

# flights p = 13 is left out: its scheduled hour and minute determine the
# scheduled departure time, so its covariance is singular.
cases <- Filter(function(case) !(case$name == "flights" && case$p == 13), real_cases())
rows <- list()
for (case in cases) {
  m <- case$load()
  done <- numeric(0)
  for (n in pmin(sizes, nrow(m) %/% 2)) {
    if (n %in% done) next
    done <- c(done, n)
    halves <- split_halves(m, n)
    x <- halves$released
    y <- halves$original
    s <- stats::cov(y)
    ours <- mah_dist_min(x, y, s)
    peer <- whitened_nabor(x, y, s)
    stopifnot(isTRUE(all.equal(ours, peer)))
    release_reps <- if (as.numeric(nrow(x)) * nrow(y) > release_single_run_pairs) 1L else reps
    release <- release_run(x, y, s, release_reps)
    stopifnot(identical(release$value, ours))
    t_ours <- median_time(function() mah_dist_min(x, y, s), reps)
    t_peer <- median_time(function() whitened_nabor(x, y, s), reps)
    row <- data.frame(data = case$name, p = case$p, rows = nrow(x),
                      nivalto = t_ours, whitened_nabor = t_peer, release = release$time,
                      nabor_ratio = t_peer / t_ours, release_ratio = release$time / t_ours)
    print(row, row.names = FALSE, digits = 3)
    rows[[length(rows) + 1]] <- row
  }
}
cat("\nMedian seconds, one thread; ratio = peer time / nivalto time.\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
