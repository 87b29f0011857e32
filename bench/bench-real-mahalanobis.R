# Mahalanobis nearest row on real data, one thread: mah_dist_min() against
# whitening + nabor::knn, whitening + nivalto's own euc_dist_min() and the
# previous release of nivalto.
# Run from the package root with nivalto installed:
#   Rscript bench/bench-real-mahalanobis.R [reps] [sizes]
# e.g. Rscript bench/bench-real-mahalanobis.R 5 10000,30000,50000,100000,Inf
# NIVALTO_BENCH_RELEASE=false leaves the release out; NIVALTO_BENCH_CASES
# ("flights wide 5,normal 20") keeps only the cases named.
# Results are checked for agreement before anything is timed: identical() with
# the release, and all.equal() with the whitened kd-tree (which rounds
# differently).

source("bench/real-data.R")
suppressPackageStartupMessages(library(nivalto))

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 5L
sizes <- if (length(args) >= 2) {
  as.numeric(strsplit(args[[2]], ",", fixed = TRUE)[[1]])
} else {
  c(10000, 30000, 50000, 100000, Inf)
}
# The release scans every pair at p^2 multiply-adds: past this much work it is
# timed once, and past release_max_pairs pairs or release_max_work
# multiply-adds not at all (nor with NIVALTO_BENCH_RELEASE=false).
release_single_run_work <- 2e10
release_max_pairs <- 2.6e9
release_max_work <- 1e11
with_release_run <- !identical(Sys.getenv("NIVALTO_BENCH_RELEASE"), "false")
# NIVALTO_BENCH_ONE_CALL=true times every call of this package unchunked (one
# native call each), which separates the searches from the cost of chunking.
if (identical(Sys.getenv("NIVALTO_BENCH_ONE_CALL"), "true")) options(nivalto.chunk_work = 1e15)

# Median seconds of each function over `reps` rounds, each round calling every
# function once in turn.
interleaved_times <- function(fs, reps) {
  times <- matrix(NA_real_, reps, length(fs), dimnames = list(NULL, names(fs)))
  for (i in seq_len(reps)) {
    for (name in names(fs)) {
      gc(FALSE)
      times[i, name] <- system.time(fs[[name]]())[["elapsed"]]
    }
  }
  apply(times, 2, stats::median)
}

# What a user does today without nivalto: factor the inverse, whiten both
# sides and search the whitened rows with a kd-tree.
whitened_nabor <- function(x, y, cov) {
  r <- chol(solve(cov))
  nabor::knn(y %*% t(r), x %*% t(r), k = 1)$nn.dists[, 1]
}

# The same with nivalto's own Euclidean search: the floor that the exact
# Mahalanobis search is measured against.
whitened_euclidean <- function(x, y, cov) {
  r <- chol(solve(cov))
  euc_dist_min(x %*% t(r), y %*% t(r))
}

# Flights with every p from 2 to 40: leading timing columns, then the date,
# then one-hot carrier (15), origin (2) and the 13 commonest destinations.
flights_wide_matrix <- function(p) {
  f <- as.data.frame(nycflights13::flights)
  f <- f[stats::complete.cases(f[flight_columns[["10"]]]), ]
  top <- names(sort(table(f$dest), decreasing = TRUE))[1:13]
  codes <- cbind(
    stats::model.matrix(~ carrier + origin, f)[, -1],
    vapply(top, function(d) as.numeric(f$dest == d), numeric(nrow(f)))
  )
  standardised(cbind(f[flight_columns[["10"]]], codes))[, seq_len(p), drop = FALSE]
}

release_run <- function(x, y, cov, reps) {
  with_release(function(x, y, cov, reps) {
    times <- vapply(seq_len(reps), function(i) {
      gc(FALSE)
      system.time(nivalto::mah_dist_min(x, y, cov))[["elapsed"]]
    }, numeric(1))
    list(value = nivalto::mah_dist_min(x, y, cov), time = stats::median(times))
  }, list(x = x, y = y, cov = cov, reps = reps))
}

# flights p = 13 is left out: its scheduled hour and minute determine the
# scheduled departure time, so its covariance is singular.
cases <- Filter(function(case) !(case$name == "flights" && case$p == 13), real_cases())
# Standard normal data, where a tree prunes least (n rows per side).
normal_case <- function(p, n = 10000) {
  list(name = "normal", p = p, load = function() {
    set.seed(p)
    matrix(stats::rnorm(2 * n * p), 2 * n)
  })
}
wide_case <- function(p) {
  list(name = "flights wide", p = p, load = function() flights_wide_matrix(p))
}
# Diamonds at every p: the leading columns of the seven measurements and the
# colour and clarity indicators (27k rows a side).
diamonds_case <- function(p) {
  list(name = "diamonds wide", p = p, load = function() {
    diamonds_matrix(20)[, seq_len(p), drop = FALSE]
  })
}
# Letter images: 16 integer features of 0 to 15, so many repeated rows (10k
# rows a side).
letters_case <- function(p) {
  list(name = "letters", p = p, load = function() {
    data("LetterRecognition", package = "mlbench", envir = environment())
    standardised(LetterRecognition[, 1 + seq_len(p), drop = FALSE])
  })
}
low_p <- c(2:6, 8, 10, 12, 16)
cases <- c(
  cases, lapply(c(2:10, 12, 16, 20, 26, 30, 36, 40), wide_case),
  lapply(low_p, diamonds_case), lapply(c(4, 8, 16), letters_case),
  lapply(c(3, 5, 20, 50), normal_case)
)
if (nzchar(Sys.getenv("NIVALTO_BENCH_CASES"))) {
  keep <- strsplit(Sys.getenv("NIVALTO_BENCH_CASES"), ",", fixed = TRUE)[[1]]
  cases <- Filter(function(case) paste(case$name, case$p) %in% keep, cases)
}

time_case <- function(name, p, x, y) {
  s <- stats::cov(y)
  ours <- mah_dist_min(x, y, s)
  peer <- whitened_nabor(x, y, s)
  stopifnot(
    isTRUE(all.equal(ours, peer)),
    isTRUE(all.equal(ours, whitened_euclidean(x, y, s)))
  )
  pairs <- as.numeric(nrow(x)) * nrow(y)
  release_time <- NA_real_
  if (with_release_run && pairs <= release_max_pairs && pairs * p^2 <= release_max_work) {
    release_reps <- if (pairs * p^2 > release_single_run_work) 1L else reps
    release <- release_run(x, y, s, release_reps)
    stopifnot(identical(release$value, ours))
    release_time <- release$time
  }
  # Interleaved, so that a busy spell on the shared machine slows all three.
  times <- interleaved_times(list(
    ours = function() mah_dist_min(x, y, s),
    peer = function() whitened_nabor(x, y, s),
    euclidean = function() whitened_euclidean(x, y, s)
  ), reps)
  t_ours <- times[["ours"]]
  t_peer <- times[["peer"]]
  t_euclidean <- times[["euclidean"]]
  data.frame(
    data = name, p = p, rows = nrow(x),
    nivalto = t_ours, whitened_nabor = t_peer, whitened_euclidean = t_euclidean,
    release = release_time, nabor_ratio = t_peer / t_ours,
    euclidean_ratio = t_euclidean / t_ours, release_ratio = release_time / t_ours
  )
}

rows <- list()
for (case in cases) {
  m <- case$load()
  done <- numeric(0)
  case_sizes <- if (case$name == "normal") nrow(m) %/% 2 else sizes
  for (n in pmin(case_sizes, nrow(m) %/% 2)) {
    if (n %in% done) next
    done <- c(done, n)
    halves <- split_halves(m, n)
    row <- time_case(case$name, case$p, halves$released, halves$original)
    print(row, row.names = FALSE, digits = 3)
    rows[[length(rows) + 1]] <- row
  }
}
cat("\nMedian seconds, one thread; ratio = peer time / nivalto time.\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
