# Plain scalar references, written straight from the definitions, that the
# optimised kernels must match bit for bit.

ref_euc_dist <- function(x, y) {
  nx <- nrow(x)
  ny <- nrow(y)
  p <- ncol(x)
  out <- matrix(0, nx, ny)
  if (nx == 0 || ny == 0 || p == 0) {
    return(out)
  }
  for (j in seq_len(ny)) {
    for (i in seq_len(nx)) {
      s <- 0
      cell <- NULL
      for (k in seq_len(p)) {
        a <- x[i, k]
        b <- y[j, k]
        if (is.nan(a) || is.na(a) || is.nan(b) || is.na(b)) {
          cell <- NA_real_
          break
        }
        s <- s + (a - b) * (a - b)
      }
      out[i, j] <- if (is.null(cell)) sqrt(s) else cell
    }
  }
  dimnames(out) <- list(rownames(x), rownames(y))
  out
}

# Random matrix with a share of special values mixed in.
special_matrix <- function(n, p, specials = c(NA, NaN, Inf, -Inf, 0, -0, 1e300, -1e300),
                           rate = 0.05) {
  v <- round(rnorm(n * p), 1)
  hit <- runif(n * p) < rate
  v[hit] <- sample(specials, sum(hit), replace = TRUE)
  matrix(v, n, p)
}

# Calls a registered routine directly, bypassing the R wrappers.
dot_call <- function(name, ...) {
  .Call(name, ..., PACKAGE = "nivalto")
}

# Binds `value` to `name` in the workspace, where the module's call-backs look
# functions up (a user's own as.character(), say), undone when `frame` ends:
# a binding that was there before comes back, otherwise the name goes.
local_workspace_binding <- function(name, value, frame = parent.frame()) {
  env <- globalenv()
  if (exists(name, envir = env, inherits = FALSE)) {
    old <- get(name, envir = env, inherits = FALSE)
    withr::defer(assign(name, old, envir = env), envir = frame)
  } else {
    withr::defer(rm(list = name, envir = env), envir = frame)
  }
  assign(name, value, envir = env)
}

# Expects `expr` to fail as a routine's wrapper reports a C++ exception: with
# `message`, the classes `class`, "C++Error", "error" and "condition", and
# without a stack trace.
expect_routine_error <- function(expr, message, class, info = NULL) {
  cond <- tryCatch(expr, error = identity)
  expect_s3_class(cond, "error")
  expect_identical(conditionMessage(cond), message, info = info)
  expect_identical(class(cond), c(class, "C++Error", "error", "condition"), info = info)
  expect_null(cond$cppstack, info = info)
}
