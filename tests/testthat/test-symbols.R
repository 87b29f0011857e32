# The shared library exports its entry point, the five wrappers and the six
# computations, and nothing else: no Rcpp or C++ library code that another
# library could bind to by accident.

test_that("the library exports exactly its entry point, wrappers and computations", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "needs nm")
  skip_on_os(c("windows", "mac"))
  so <- unclass(getLoadedDLLs()[["nivalto"]])[["path"]]
  out <- system2(nm, c("-D", "--defined-only", "-C", shQuote(so)), stdout = TRUE, stderr = FALSE)
  skip_if(!is.null(attr(out, "status")), "nm cannot read the library")
  # "address type name(parameters)": the name, without its parameter types
  names <- sort(sub("\\(.*", "", sub("^\\S*\\s+\\S+\\s+", "", out)))
  expected <- c(
    "R_init_nivalto",
    "_nivalto_euc_dist", "_nivalto_euc_dist_min", "_nivalto_mah_dist",
    "_nivalto_mah_dist_min", "_nivalto_min_gower_rcpp",
    "euc_dist", "euc_dist_min", "mah_dist", "mah_dist_min", "min_gower_rcpp",
    "range_calc"
  )
  expect_identical(names, sort(expected))
  # the computations keep C++ linkage, with their parameter types in the name
  expect_true(any(grepl("^\\S*\\s+T\\s+euc_dist\\(Rcpp::Matrix<14", out)))
})
