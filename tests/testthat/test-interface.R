# The .Call layer: argument conversion, error conditions, registration.

test_that("integer and logical matrices are converted with shape and labels", {
  xi <- matrix(1:6, 2, dimnames = list(c("a", "b"), NULL))
  xl <- matrix(c(TRUE, NA, FALSE, TRUE), 2, dimnames = list(c("p", "q"), c("u", "v")))
  expect_identical(
    dot_call("_nivalto_euc_dist", xi, xi),
    euc_dist(xi + 0, xi + 0)
  )
  res <- dot_call("_nivalto_euc_dist", xl, xl)
  expect_identical(dim(res), c(2L, 2L))
  expect_identical(dimnames(res), list(c("p", "q"), c("p", "q")))
  expect_identical(res[2, ], c(p = NA_real_, q = NA_real_))
  expect_identical(res[1, 1], 0)
})

test_that("bad arguments give the conversion messages and condition classes", {
  cases <- list(
    vector = list(arg = 1:3, msg = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    array = list(arg = array(0, c(1, 1, 1)), msg = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    character_matrix = list(
      arg = matrix("a"), class = "Rcpp::not_compatible",
      msg = "Not compatible with requested type: [type=character; target=double]."
    ),
    character = list(
      arg = "a", class = "Rcpp::not_compatible",
      msg = "Not compatible with requested type: [type=character; target=double]."
    ),
    data_frame = list(
      arg = data.frame(a = 1), class = "Rcpp::not_compatible",
      msg = "Not compatible with requested type: [type=list; target=double]."
    ),
    null = list(
      arg = NULL, class = "Rcpp::not_compatible",
      msg = "Not compatible with requested type: [type=NULL; target=double]."
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_routine_error(dot_call("_nivalto_euc_dist", case$arg, matrix(0)),
      case$msg, case$class,
      info = name
    )
  }
})

test_that("a computation's own message arrives as an Rcpp::exception", {
  expect_routine_error(
    dot_call("_nivalto_euc_dist", matrix(0, 1, 3), matrix(0, 1, 2)),
    "Matrices 'x' and 'y' must have the same number of columns.", "Rcpp::exception"
  )
  cond <- tryCatch(dot_call("_nivalto_euc_dist", matrix(0, 1, 3), matrix(0, 1, 2)),
    error = identity
  )
  expect_named(cond, c("message", "call", "cppstack"))
})

test_that("the first bad argument is the one reported", {
  expect_error(dot_call("_nivalto_euc_dist", 1:3, "a"), "Not a matrix.", fixed = TRUE)
  expect_error(dot_call("_nivalto_euc_dist", "a", 1:3), "type=character", fixed = TRUE)
})

test_that("errors are raised with base's stop, not one in the workspace", {
  local_workspace_binding("stop", function(...) "hijacked")
  expect_error(dot_call("_nivalto_euc_dist", 1:3, matrix(0)), "Not a matrix.",
    fixed = TRUE
  )
})

test_that("the five routines are registered in order with their argument counts", {
  arity <- c(
    "_nivalto_euc_dist" = 2L, "_nivalto_euc_dist_min" = 2L,
    "_nivalto_mah_dist" = 3L, "_nivalto_mah_dist_min" = 3L,
    "_nivalto_min_gower_rcpp" = 3L
  )
  info <- getDLLRegisteredRoutines("nivalto")
  calls <- info$.Call
  expect_identical(names(calls), names(arity))
  counts <- vapply(calls, function(r) r$numParameters, integer(1))
  expect_identical(unname(counts), unname(arity))
  # R refuses one argument fewer or more before any wrapper runs
  for (name in names(arity)) {
    for (n in arity[[name]] + c(-1L, 1L)) {
      expect_error(do.call(dot_call, c(name, rep(list(matrix(0)), n))), "arguments",
        info = sprintf("%s with %d arguments", name, n)
      )
    }
  }
  # and finds no routine by a computation's own name
  expect_error(dot_call("euc_dist", matrix(0), matrix(0)))
  expect_length(info$.C, 0)
  expect_length(info$.Fortran, 0)
  expect_length(info$.External, 0)
  dll <- getLoadedDLLs()[["nivalto"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
})

test_that("a matrix whose dim does not match its length is refused before it is read", {
  # built by patching the serialized dim (helper-malformed.R)
  x <- matrix(as.numeric(1:21), 3)
  cases <- list(
    longer = with_patched_dim(x, c(3, 9)),
    shorter = with_patched_dim(x, c(2, 7)),
    missing_extent = with_patched_dim(x, c(NA, 7)),
    negative_extent = with_patched_dim(x, c(-3, -7))
  )
  # checked first in full: snapshots are skipped on CRAN, and end the test there
  for (name in names(cases)) {
    expect_error(dot_call("_nivalto_euc_dist_min", cases[[name]], x),
      class = "Rcpp::exception", info = name
    )
    expect_error(dot_call("_nivalto_euc_dist", x, cases[[name]]),
      class = "Rcpp::exception", info = name
    )
  }
  for (bad in cases) {
    expect_snapshot(dot_call("_nivalto_euc_dist_min", bad, x), error = TRUE)
  }
  # each argument is named, and checked in order, before any computation
  bad <- cases$longer
  expect_snapshot(error = TRUE, {
    dot_call("_nivalto_euc_dist", x, bad)
    dot_call("_nivalto_euc_dist_min", x, bad)
    dot_call("_nivalto_mah_dist", x, x, with_patched_dim(diag(7), c(7, 8)))
    dot_call("_nivalto_mah_dist_min", bad, bad, diag(7))
  })
  # an integer matrix is checked after its coercion, which keeps the dim
  expect_snapshot(dot_call("_nivalto_euc_dist_min", x, with_patched_dim(matrix(1:21, 3), c(3, 9))),
    error = TRUE
  )
})

test_that("a matrix from solve whose dim does not match its length is refused", {
  x <- matrix(as.numeric(1:6), 3)
  with_global_solve(function(a) with_patched_dim(diag(2), c(2, 3)), {
    expect_error(dot_call("_nivalto_mah_dist_min", x, x, diag(2)), class = "Rcpp::exception")
    expect_snapshot(error = TRUE, {
      dot_call("_nivalto_mah_dist", x, x, diag(2))
      dot_call("_nivalto_mah_dist_min", x, x, diag(2))
    })
  })
})
