# Fixtures and plain references of the attack tests.

# Small populations: mixed columns with ties (rounded numbers, few
# categories), a precise number `z` that tells rows apart, and a secret `s`
# that is independent of the rest.
attack_population <- function(n, seed = 1) {
  set.seed(seed)
  out <- data.frame(
    x = round(stats::rnorm(n), 1),
    y = sample(1:6, n, replace = TRUE),
    g = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
    h = sample(c("u", "v"), n, replace = TRUE),
    w = round(stats::runif(n, 10, 20)),
    z = round(stats::rnorm(n), 3),
    s = sample(c("p", "q", "r"), n, replace = TRUE)
  )
  out
}

# Plain Gower distances of every released row (matrix rows) to every target
# (columns) on the ranges of `original`, from the scalar reference.
ref_gower_pairs <- function(released, targets, original) {
  d <- vapply(seq_len(nrow(released)), function(j) {
    ref_gower_dcr(released[j, , drop = FALSE], targets, scale = original)
  }, numeric(nrow(targets)))
  t(matrix(d, nrow = nrow(targets)))
}

# The rows of each column of `d` at or below its k-th smallest distance, by
# distance, then position.
ref_closest_rows <- function(d, k = 1) {
  lapply(seq_len(ncol(d)), function(i) {
    column <- d[, i]
    column[is.na(column)] <- Inf
    limit <- sort(column)[[k]]
    rows <- which(column <= limit)
    rows[order(column[rows], rows)]
  })
}

# the searches run on blocks of 7 released rows, so that a search spans many
local_small_blocks <- function(envir = parent.frame()) {
  old <- options(nivalto.attack_rows = 7L)
  do.call(on.exit, list(substitute(options(old), list(old = old)), add = TRUE), envir = envir)
}
