# Seeded differential fuzzing of min_gower on frames large enough for the
# indexed search, and for its fallback to the scan when more queries than its
# trial come in. A few seconds by default; NIVALTO_FUZZ_ITERATIONS scales the
# run (each setting runs its default times a 600th of it, since each case
# compares thousands of pairs).

gower_fuzz_iterations <- function(default) {
  n <- suppressWarnings(as.integer(Sys.getenv("NIVALTO_FUZZ_ITERATIONS")))
  if (is.na(n) || n < 1) default else max(1L, as.integer(default * n / 600))
}

# Each setting draws frames of its own kind: mostly complete columns, or a
# third of the cells missing in every column (bounds and counts then differ
# between almost all pairs), and sizes up to several hundred data1 rows so
# that groups are searched through trees of some depth.
fuzz_settings <- list(
  list(name = "mixed frames", seed = 105, runs = 60, n1 = 32:150, missing = c(0, 0.05, 0.2)),
  list(name = "a third of the cells missing", seed = 106, runs = 30, n1 = 32:150, missing = 1 / 3),
  list(
    name = "deeper trees, many missing cells", seed = 107, runs = 8, n1 = 300:500,
    missing = c(0.2, 1 / 3, 0.5)
  )
)

for (setting in fuzz_settings) {
  test_that(paste("the indexed search matches the reference:", setting$name), {
    set.seed(setting$seed)
    for (i in seq_len(gower_fuzz_iterations(setting$runs))) {
      n1 <- sample(setting$n1, 1)
      n2 <- if (runif(1) < 0.25) sample(33:60, 1) else sample(8:24, 1)
      frames <- random_mixed_frames(n1, n2, p = sample(1:6, 1), missing = setting$missing)
      expect_identical(
        min_gower(frames$data1, frames$data2),
        ref_min_gower(frames$data1, frames$data2),
        info = sprintf("%s, run %d: %d x %d", setting$name, i, n1, n2)
      )
    }
  })
}
