# Memory that runs out inside a search (its index, its copy of the reference
# rows) ends the call with an error that R can catch, not the process: the
# routines raise C++'s std::bad_alloc as an R condition, the functions say
# what could not be allocated and about how much, and the next call works.
# They once aborted R ("terminate called after throwing an instance of
# 'std::bad_alloc'"), so they run in a child process.

test_that("a search that runs out of memory fails with an error R can catch", {
  skip_unless_capped()
  out <- run_capped(c(
    # one call each, on one core, so that the call itself meets the cap
    "options(nivalto.chunk_seconds = Inf, nivalto.slabs = FALSE)",
    "set.seed(1)",
    "y <- matrix(round(rnorm(4e6), 2), ncol = 4)",
    "x <- matrix(round(rnorm(8000), 2), ncol = 4)",
    "data1 <- as.data.frame(y)",
    "data2 <- as.data.frame(x)",
    "small <- function() list(",
    "  euc_dist_min(x[1:300, ], y[1:3000, ]),",
    "  mah_dist_min(x[1:300, ], y[1:3000, ], diag(4)),",
    "  min_gower(data1[1:3000, ], data2[1:300, ])",
    ")",
    "before <- small()",
    "report <- function(label, expr) {",
    "  cond <- tryCatch({ expr; NULL }, error = identity)",
    "  cat(label, paste(class(cond), collapse = ' '), conditionMessage(cond), sep = '|')",
    "  cat('\\n')",
    "}",
    "cap(24)",
    "report('euc_dist_min', .Call('_nivalto_euc_dist_min', x, y, PACKAGE = 'nivalto'))",
    "report('mah_dist_min', .Call('_nivalto_mah_dist_min', x, y, diag(4), PACKAGE = 'nivalto'))",
    "report('min_gower', .Call('_nivalto_min_gower_rcpp', data1, data2, 1L, PACKAGE = 'nivalto'))",
    "report('euc_dist_min()', euc_dist_min(x, y))",
    "report('mah_dist_min()', mah_dist_min(x, y, diag(4)))",
    "report('min_gower()', min_gower(data1, data2))",
    "cat('after|', identical(small(), before), '\\n', sep = '')"
  ))
  expect_identical(attr(out, "status"), 0L, info = paste(out, collapse = "\n"))
  routine <- "std::bad_alloc C++Error error condition|std::bad_alloc"
  memory <- "nivalto_error_memory nivalto_error error condition|Cannot allocate about"
  search <- "of scratch storage for the nearest-row search of 'x' (2000 x 4) in 'y' (1000000 x 4)."
  expected <- c(
    paste0("euc_dist_min|", routine),
    paste0("mah_dist_min|", routine),
    paste0("min_gower|", routine),
    paste0("euc_dist_min()|", memory, " 60.1 MB ", search),
    paste0("mah_dist_min()|", memory, " 153.8 MB ", search),
    paste0(
      "min_gower()|", memory, " 61.1 MB of scratch storage for the closest-row search",
      " of 'data2' (2000 rows) in 'data1' (1000000 rows, 4 columns)."
    ),
    "after|TRUE"
  )
  expect_identical(as.character(out), expected)
})
