# Times nivalto against what a user would pick instead, in one run, and prints
# medians and ratios (peer median / nivalto median: above 1 means nivalto is
# faster). Run with `make bench`; set NIVALTO_BENCH_QUICK=1 for smaller sizes.
suppressPackageStartupMessages({
  library(nivalto)
  library(bench)
})
# Every peer runs on one thread except the threaded gower_topn case, which
# keeps its own default (it reads OMP_NUM_THREADS, so that is left alone).

quick <- nzchar(Sys.getenv("NIVALTO_BENCH_QUICK"))
size <- function(n) if (quick) n %/% 10 else n
set.seed(20261220)

# Rows of the final table, kept in an environment that time_all() adds to.
recorded <- new.env()
recorded$results <- list()
# Medians of several runs after a few unrecorded ones: the first calls that
# return a 32 MB result grow R's heap and fault its pages in, and would
# otherwise time the allocator rather than the computation.
time_all <- function(task, ..., iterations = 15) {
  if (iterations > 1) {
    bench::mark(..., iterations = 3, check = FALSE, filter_gc = FALSE, memory = FALSE)
  }
  m <- bench::mark(...,
    iterations = iterations, check = FALSE, filter_gc = FALSE,
    memory = FALSE, time_unit = "ms"
  )
  med <- as.numeric(m$median)
  row <- data.frame(
    task = task, expression = names(list(...)), median_ms = round(med, 1),
    ratio = round(med / med[1], 2)
  )
  print(row, row.names = FALSE)
  recorded$results[[length(recorded$results) + 1]] <- row
  invisible(row)
}

agree <- function(a, b) {
  stopifnot(isTRUE(all.equal(as.vector(a), as.vector(b), tolerance = 1e-8)))
}

have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# Pairwise Euclidean matrix -------------------------------------------------
n <- size(2000)
for (p in c(3, 10, 100)) {
  x <- matrix(rnorm(n * p), n)
  y <- matrix(rnorm(n * p), n)
  agree(euc_dist(x, y), unclass(proxy::dist(x, y)))
  time_all(sprintf("euc_dist %dx%d p=%d", n, n, p),
    nivalto = euc_dist(x, y),
    `proxy::dist` = proxy::dist(x, y),
    `fields::rdist` = fields::rdist(x, y)
  )
}

# Nearest Euclidean distance -------------------------------------------------
n <- size(20000)
for (p in c(3, 5, 20, 50)) {
  x <- matrix(rnorm(n * p), n)
  y <- matrix(rnorm(n * p), n)
  agree(euc_dist_min(x, y), FNN::get.knnx(y, x, k = 1)$nn.dist[, 1])
  time_all(sprintf("euc_dist_min %dx%d p=%d", n, n, p),
    nivalto = euc_dist_min(x, y),
    `FNN::get.knnx` = FNN::get.knnx(y, x, k = 1),
    `RANN::nn2` = RANN::nn2(y, x, k = 1),
    iterations = if (p >= 20) 1 else 10
  )
}

# Pairwise Mahalanobis matrix ------------------------------------------------
n <- size(2000)
p <- 10
base <- matrix(rnorm(4 * n * p), 4 * n) %*% matrix(runif(p * p), p)
x <- base[seq_len(n), ]
y <- base[n + seq_len(n), ]
sigma <- cov(base)
mahalanobis_loop <- function(x, y, sigma) {
  vapply(
    seq_len(nrow(y)), function(j) sqrt(stats::mahalanobis(x, y[j, ], sigma)),
    numeric(nrow(x))
  )
}
whitened_rdist <- function(x, y, sigma) {
  w <- solve(chol(sigma))
  fields::rdist(x %*% w, y %*% w)
}
agree(mah_dist(x, y, sigma), mahalanobis_loop(x, y, sigma))
time_all(sprintf("mah_dist %dx%d p=%d", n, n, p),
  nivalto = mah_dist(x, y, sigma),
  `stats::mahalanobis loop` = mahalanobis_loop(x, y, sigma),
  `whitening + fields::rdist` = whitened_rdist(x, y, sigma),
  iterations = 5
)

# Gower similarity to the closest record ---------------------------------------
n <- size(20000)
mixed <- function(n) {
  data.frame(
    a = rnorm(n), b = runif(n, 0, 100), c = rpois(n, 5) + 0,
    d = factor(sample(letters[1:6], n, TRUE)),
    e = sample(c("x", "y", "z"), n, TRUE),
    f = sample(c(TRUE, FALSE), n, TRUE),
    stringsAsFactors = FALSE
  )
}
d1 <- mixed(n)
d2 <- mixed(n)
# give gower the same column kinds: logicals as numbers, text as factors
as_gower_input <- function(d) {
  d$f <- as.numeric(d$f)
  d$e <- factor(d$e)
  d
}
g1 <- as_gower_input(d1)
g2 <- as_gower_input(d2)
time_all(sprintf("min_gower %dx%d 6 mixed columns", n, n),
  nivalto = min_gower(d1, d2),
  `gower_topn 1 thread` = gower::gower_topn(g2, g1, n = 1, nthread = 1),
  iterations = 1
)

# gower_topn on its default threads (one per core) can be far slower than on
# one here; it runs in a child process with a time limit so the run ends.
limit <- as.numeric(Sys.getenv("NIVALTO_BENCH_LIMIT", "300"))
threaded <- tryCatch(
  callr::r(function(a, b) {
    loadNamespace("gower")
    c(
      threads = getOption("gd_num_thread"),
      seconds = system.time(gower::gower_topn(a, b, n = 1))[["elapsed"]]
    )
  }, args = list(g2, g1), timeout = limit),
  error = function(e) c(threads = NA, seconds = Inf)
)
ours <- recorded$results[[length(recorded$results)]]$median_ms[1]
row <- data.frame(
  task = sprintf("min_gower %dx%d 6 mixed columns", n, n),
  expression = sprintf("gower_topn default threads (%s)", threaded[["threads"]]),
  median_ms = round(1000 * threaded[["seconds"]], 1),
  ratio = round(1000 * threaded[["seconds"]] / ours, 2)
)
if (is.infinite(threaded[["seconds"]])) cat("gower_topn on default threads: over", limit, "s\n")
print(row, row.names = FALSE)
recorded$results[[length(recorded$results) + 1]] <- row

cat("\nAll results (ratio = median / nivalto median):\n")
print(do.call(rbind, recorded$results), row.names = FALSE)
