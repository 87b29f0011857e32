# Seeded differential fuzzing of min_gower on frames large enough for the
# indexed search, and for its fallback to the scan when more queries than its
# trial come in. A few seconds by default; NIVALTO_FUZZ_ITERATIONS scales the
# run (a tenth of it here, since each case compares thousands of pairs).

gower_fuzz_iterations <- function(default) {
  n <- suppressWarnings(as.integer(Sys.getenv("NIVALTO_FUZZ_ITERATIONS")))
  if (is.na(n) || n < 1) default else max(1L, n %/% 10L)
}

test_that("the indexed search matches the reference on random mixed frames", {
  set.seed(105)
  for (i in seq_len(gower_fuzz_iterations(60))) {
    n1 <- sample(32:150, 1)
    n2 <- if (runif(1) < 0.25) sample(33:60, 1) else sample(8:24, 1)
    frames <- random_mixed_frames(n1, n2, p = sample(1:6, 1))
    expect_identical(
      min_gower(frames$data1, frames$data2),
      ref_min_gower(frames$data1, frames$data2)
    )
  }
})
