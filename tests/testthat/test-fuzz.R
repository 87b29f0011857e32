# Seeded differential fuzzing: every routine against its plain reference on
# many small random inputs (0 rows or columns, NA, NaN that is not NA, +-Inf,
# +-0, +-1e300, row labels). A few seconds by default; set
# NIVALTO_FUZZ_ITERATIONS for a longer run.

fuzz_iterations <- function(default) {
  n <- suppressWarnings(as.integer(Sys.getenv("NIVALTO_FUZZ_ITERATIONS")))
  if (is.na(n) || n < 1) default else n
}

# A random matrix of the given shape, sometimes with row labels, sometimes
# integer or logical, drawn from values that produce ties and specials.
fuzz_matrix <- function(n, p) {
  pool <- sample(list(
    c(0, 1, 2, -1),
    c(0, -0, 1, NA, NaN, Inf, -Inf),
    c(1e300, -1e300, 1, 0, Inf),
    c(0.1, 0.2, 0.3, 1e-300)
  ), 1)[[1]]
  v <- sample(c(pool, round(rnorm(3), 2)), n * p, replace = TRUE)
  m <- matrix(v, n, p)
  if (runif(1) < 0.3) rownames(m) <- sample(letters, n, replace = TRUE)
  if (runif(1) < 0.1 && all(abs(m) < 1e9 | is.nan(m) | is.na(m))) storage.mode(m) <- "integer"
  m
}

fuzz_shape <- function() {
  c(nx = sample(0:7, 1), ny = sample(0:7, 1), p = sample(0:4, 1))
}

# A covariance that is sometimes not positive definite and sometimes singular.
fuzz_cov <- function(p) {
  a <- matrix(round(rnorm(p * p), 1), p)
  switch(sample(3, 1),
    crossprod(a) + diag(p),
    a + t(a) + diag(p) * 0.5,
    diag(p)
  )
}

# x and y of one random shape.
fuzz_pair <- function() {
  s <- fuzz_shape()
  list(
    x = fuzz_matrix(s[["nx"]], s[["p"]]), y = fuzz_matrix(s[["ny"]], s[["p"]]),
    p = s[["p"]]
  )
}

# The value of expr, or "error" when it fails (solve on a singular cov).
outcome <- function(expr) tryCatch(expr, error = function(e) "error")

euclidean_cases <- list(
  euc_dist = list(fun = euc_dist, ref = ref_euc_dist, seed = 101),
  euc_dist_min = list(fun = euc_dist_min, ref = ref_euc_dist_min, seed = 102)
)
for (name in names(euclidean_cases)) {
  case <- euclidean_cases[[name]]
  test_that(paste(name, "matches its reference on random inputs"), {
    set.seed(case$seed)
    for (i in seq_len(fuzz_iterations(600))) {
      m <- fuzz_pair()
      expect_identical(case$fun(m$x, m$y), case$ref(m$x, m$y))
    }
  })
}

test_that("mah_dist and mah_dist_min match their references on random inputs", {
  set.seed(103)
  for (i in seq_len(fuzz_iterations(400))) {
    m <- fuzz_pair()
    sigma <- fuzz_cov(m$p)
    expect_identical(outcome(mah_dist(m$x, m$y, sigma)), outcome(ref_mah_dist(m$x, m$y, sigma)))
    expect_identical(
      outcome(mah_dist_min(m$x, m$y, sigma)),
      outcome(ref_mah_dist_min(m$x, m$y, sigma))
    )
  }
})

test_that("min_gower matches its reference on random mixed frames", {
  set.seed(104)
  for (i in seq_len(fuzz_iterations(300))) {
    frames <- random_mixed_frames(sample(0:8, 1), sample(0:8, 1), p = sample(1:5, 1))
    expect_identical(
      min_gower(frames$data1, frames$data2),
      ref_min_gower(frames$data1, frames$data2)
    )
  }
})
