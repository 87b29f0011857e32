# What the shared library offers to the dynamic linker.

test_that("the library exports only the entry point, wrappers and computations", {
  skip("until the library hides its internal symbols")
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "needs nm")
  library_path <- getLoadedDLLs()[["nivalto"]][["path"]]
  lines <- system2(nm, c("-D", "--defined-only", "-C", shQuote(library_path)), stdout = TRUE)
  # "address type name", the name demangled; computations are compared without
  # their parameter lists, so that an overload shows as a second entry
  fields <- regmatches(lines, regexec("^\\S*\\s+(\\S)\\s+(.*)$", lines))
  names <- vapply(fields, function(f) if (length(f) == 3) f[3] else NA_character_, "")
  names <- sub("\\(.*$", "", names[!is.na(names)])
  # symbols the linker defines in every shared library
  names <- setdiff(names, c("_init", "_fini", "_edata", "_end", "__bss_start"))
  wrappers <- paste0("_nivalto_", c("euc_dist", "euc_dist_min", "mah_dist",
                                    "mah_dist_min", "min_gower_rcpp"))
  computations <- c("euc_dist", "euc_dist_min", "mah_dist", "mah_dist_min",
                    "min_gower_rcpp", "range_calc")
  expect_setequal(names, c("R_init_nivalto", wrappers, computations))
  expect_false(anyDuplicated(names) > 0)
})
