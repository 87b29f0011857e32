# Errors raised inside R code that the module runs, repeated thousands of
# times, leave no R object and no C++ memory behind.

resident_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("\\D", "", grep("^VmRSS:", status, value = TRUE)))
}

# R objects still reachable (Ncells, Vcells) after a full collection, and the
# process's resident memory.
footprint <- function() {
  used <- gc(full = TRUE)[, 1]
  c(cells = sum(used), rss_kb = resident_kb())
}

# Rounds of a leak loop. Under valgrind (tools/memcheck.sh sets
# NIVALTO_VALGRIND) every call is about 50 times slower and valgrind reports a
# lost block after a single call, so a twentieth of the rounds runs there.
# Everywhere else (the check and the sanitizer run too) all of them run, for
# the counts of R objects and of resident memory.
leak_rounds <- function(rounds) {
  if (identical(Sys.getenv("NIVALTO_VALGRIND"), "true")) max(1L, rounds %/% 20L) else rounds
}

test_that("failures inside solve leak neither R objects nor memory", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  set.seed(5)
  x <- matrix(rnorm(40), 20)
  singular <- matrix(1, 2, 2)
  interrupt_like <- structure(
    class = c("interrupt", "condition"),
    list(message = "interrupted", call = NULL)
  )
  failures <- list(
    singular = function() mah_dist(x, x, singular),
    singular_min = function() mah_dist_min(x, x, singular),
    user_stop = function() {
      with_global_solve(
        function(a) stop("no inverse today"),
        mah_dist(x, x, diag(2))
      )
    },
    unwinding = function() {
      with_global_solve(
        function(a) signalCondition(interrupt_like),
        mah_dist_min(x, x, diag(2))
      )
    },
    bad_value = function() with_global_solve(function(a) "text", mah_dist(x, x, diag(2)))
  )
  run <- function(times) {
    for (i in seq_len(times)) {
      for (f in failures) {
        tryCatch(f(), error = function(e) NULL, interrupt = function(e) NULL)
      }
    }
  }
  # The first window after a full collection may regrow the heap once,
  # depending on what ran before; a leak grows every window, so measure the
  # second.
  run(leak_rounds(200))
  footprint()
  run(leak_rounds(2000))
  before <- footprint()
  run(leak_rounds(2000))
  after <- footprint()
  # 10000 failed calls: a leak of one object or a few bytes per call would show
  expect_lt(after[["cells"]] - before[["cells"]], 2000)
  # AddressSanitizer holds freed memory in quarantine, so the resident size
  # grows there by design; valgrind's leak check covers that build instead.
  if (!identical(Sys.getenv("NIVALTO_SANITIZED"), "true")) {
    expect_lt(after[["rss_kb"]] - before[["rss_kb"]], 8 * 1024)
  }
})

test_that("every failure kind reaches the caller as the expected condition", {
  x <- matrix(c(1, 2, 3, 4), 2)
  expect_error(mah_dist(x, x, matrix(1, 2, 2)), class = "simpleError")
  got <- tryCatch(
    with_global_solve(function(a) {
      signalCondition(structure(
        class = c("interrupt", "condition"), list(message = "", call = NULL)
      ))
    }, mah_dist(x, x, diag(2))),
    interrupt = function(e) "unwound"
  )
  expect_identical(got, "unwound")
})

test_that("R errors in conversions, call-backs and allocations leave nothing behind", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  # Each call takes a handle on a fresh copy of x or of a frame's column
  # before the failure; a handle never released keeps its 1000 doubles.
  x <- matrix(as.numeric(seq_len(1000)), 100)
  fresh <- function() x + 0
  frame <- function() data.frame(a = as.numeric(seq_len(1000)), f = rep(c("u", "v"), 500))
  complex_y <- matrix(1i, 1, 10)
  malformed <- with_patched_dim(x, c(100, 11))
  malformed_inverse <- with_patched_dim(diag(10), c(10, 11))
  masked <- function(name, fun, code) {
    local_workspace_binding(name, fun)
    code
  }
  failures <- list(
    coercion_warning_y = function() euc_dist(fresh(), complex_y),
    coercion_warning_cov = function() mah_dist(fresh(), x, matrix(1i, 10, 10)),
    coercion_warning_column = function() min_gower(frame(), data.frame(a = 1i, f = "u")),
    fake_frame = function() {
      dot_call(
        "_nivalto_min_gower_rcpp", structure(1:2, class = "data.frame"),
        frame(), 1L
      )
    },
    as_data_frame_error = function() dot_call("_nivalto_min_gower_rcpp", new.env(), frame(), 1L),
    as_character_error = function() {
      masked(
        "as.character", function(x, ...) stop("no text"),
        min_gower(frame(), data.frame(a = 1, f = 2))
      )
    },
    as_character_null = function() {
      masked(
        "as.character", function(x, ...) NULL,
        min_gower(frame(), data.frame(a = 1, f = 2))
      )
    },
    malformed_y = function() euc_dist_min(fresh(), malformed),
    malformed_inverse = function() {
      with_global_solve(
        function(a) malformed_inverse,
        mah_dist_min(fresh(), x, diag(10))
      )
    }
  )
  run <- function(times) {
    withr::local_options(warn = 2)
    for (i in seq_len(times)) for (f in failures) tryCatch(f(), error = function(e) NULL)
  }
  rounds <- leak_rounds(300)
  run(rounds %/% 10)
  footprint()
  run(rounds)
  before <- footprint()
  run(rounds)
  after <- footprint()
  expect_lt(after[["cells"]] - before[["cells"]], 2000)
  if (!identical(Sys.getenv("NIVALTO_SANITIZED"), "true")) {
    expect_lt(after[["rss_kb"]] - before[["rss_kb"]], 8 * 1024)
  }
})

test_that("a result that cannot be allocated leaves nothing behind", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  # The 182 TB result fails at once, touching nothing; R collects garbage
  # before it gives up, so each call takes a while and few are made. A
  # leak would keep the 40 MB copy of x every time.
  huge <- matrix(0, 5e6, 1)
  run <- function(times) {
    for (i in seq_len(times)) {
      tryCatch(euc_dist(huge + 0, huge), error = function(e) NULL)
      tryCatch(mah_dist(huge + 0, huge, diag(1)), error = function(e) NULL)
    }
  }
  run(1)
  footprint()
  run(3)
  before <- footprint()
  run(3)
  after <- footprint()
  expect_lt(after[["cells"]] - before[["cells"]], 2000)
  if (!identical(Sys.getenv("NIVALTO_SANITIZED"), "true")) {
    expect_lt(after[["rss_kb"]] - before[["rss_kb"]], 8 * 1024)
  }
})

test_that("R's own condition reaches the caller unchanged from every protected call", {
  x <- matrix(c(1, 2, 3, 4), 2)
  withr::local_options(warn = 2)
  cases <- list(
    coercion_x = function() dot_call("_nivalto_euc_dist", matrix(1i), x),
    coercion_y = function() dot_call("_nivalto_euc_dist_min", x, matrix(1i, 1, 2)),
    coercion_k = function() {
      dot_call("_nivalto_min_gower_rcpp", data.frame(a = 1), data.frame(a = 1), 3e9)
    },
    as_data_frame = function() dot_call("_nivalto_min_gower_rcpp", data.frame(a = 1), new.env(), 1L)
  )
  for (name in names(cases)) {
    direct <- tryCatch(cases[[name]](), error = identity)
    expect_s3_class(direct, "simpleError")
    expect_false(inherits(direct, "C++Error"))
  }
  expect_identical(
    conditionMessage(tryCatch(cases$coercion_x(), error = identity)),
    "(converted from warning) imaginary parts discarded in coercion"
  )
  # a user's as.character error arrives as raised
  local_workspace_binding("as.character", function(x, ...) stop("masked as.character"))
  cond <- tryCatch(min_gower(data.frame(f = factor("a")), data.frame(f = factor("a"))),
    error = identity
  )
  expect_identical(conditionMessage(cond), "masked as.character")
  expect_false(inherits(cond, "C++Error"))
})

test_that("a result that cannot be allocated is named with its size", {
  # Results beyond the address space fail at once, without touching memory.
  huge <- matrix(0, 5e6, 1)
  # the routine names it; the function raises that as the package's error
  direct <- tryCatch(dot_call("_nivalto_euc_dist", huge, huge), error = identity)
  expect_s3_class(direct, "Rcpp::exception")
  cond <- tryCatch(euc_dist(huge, huge), error = identity)
  expect_identical(class(cond), c("nivalto_error_memory", "nivalto_error", "error", "condition"))
  expect_identical(conditionMessage(cond), conditionMessage(direct))
  expect_snapshot(error = TRUE, {
    euc_dist(huge, huge)
    mah_dist(huge, huge, diag(1))
  })
})

test_that("scratch storage that does not fit is named with its size", {
  # A child R process with its address space capped just above what its
  # inputs take, so the category codes cannot be allocated.
  skip_unless_capped()
  out <- run_capped(c(
    "data1 <- data.frame(f = sprintf('%07d', seq_len(2e6)))",
    "data2 <- data1[1:2, , drop = FALSE]",
    "cap(48)",
    "cat(tryCatch(min_gower(data1, data2), error = conditionMessage))"
  ))
  expect_match(paste(out, collapse = "\n"),
    paste(
      "Cannot allocate about 99.2 MB of scratch storage for the closest-row search of",
      "'data2' (2 rows) in 'data1' (2000000 rows, 1 column)."
    ),
    fixed = TRUE
  )
})

test_that("a masked sys.calls never breaks the report of a routine's error", {
  # The report looks up sys.calls from the workspace; before it was checked,
  # these masks aborted or crashed R, so they run in a child process. Each
  # case prints the routine's message and the call the condition reports.
  masks <- c(
    errors = "function() stop('boom')",
    returns_a_list = "function() list(quote(a), quote(b), 1:1000)",
    returns_a_number = "function() 42",
    returns_no_calls = "function() as.pairlist(list(1, 2))",
    returns_calls = "function() as.pairlist(list(quote(g(1)), quote(h(2))))",
    interrupts = paste(
      "function() signalCondition(structure(class = c('interrupt', 'condition'),",
      "list()))"
    )
  )
  expected_call <- c(
    errors = "NULL", returns_a_list = "NULL", returns_a_number = "NULL",
    returns_no_calls = "NULL", returns_calls = "g(1)", interrupts = "NULL"
  )
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(nivalto)",
    "masks <- commandArgs(TRUE)",
    "for (mask in masks) {",
    "  assign('sys.calls', eval(parse(text = mask)), envir = globalenv())",
    "  e <- tryCatch(",
    "    .Call('_nivalto_euc_dist', matrix(1, 2, 2), matrix(1, 2, 3), PACKAGE = 'nivalto'),",
    "    error = identity",
    "  )",
    "  rm('sys.calls', envir = globalenv())",
    "  cat(class(e)[1], conditionMessage(e), deparse(conditionCall(e)), sep = '|')",
    "  cat('\\n')",
    "}"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("--vanilla", shQuote(script), shQuote(masks)),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  )
  expect_length(out, length(masks))
  for (i in seq_along(masks)) {
    expect_identical(
      out[i],
      paste(
        "Rcpp::exception", "Matrices 'x' and 'y' must have the same number of columns.",
        expected_call[[names(masks)[i]]],
        sep = "|"
      ),
      label = names(masks)[i]
    )
  }
})
