# Pairwise and nearest-row Mahalanobis distances.

columns_msg <- "Matrices 'x' and 'y' must have the same number of columns."
cov_msg <- paste(
  "The covariance matrix 'cov' must be square and match the column",
  "dimension of 'x' and 'y'."
)
singular <- matrix(1, 3, 3)

test_that("shapes are checked columns first, then rows and columns of cov", {
  cases <- list(
    list(x = matrix(0, 1, 3), y = matrix(0, 1, 2), cov = matrix(0, 5, 1), msg = columns_msg),
    list(x = matrix(0, 0, 3), y = matrix(0, 0, 2), cov = diag(3), msg = columns_msg),
    list(x = matrix(0, 1, 2), y = matrix(0, 1, 2), cov = matrix(0, 2, 3), msg = cov_msg),
    list(x = matrix(0, 1, 2), y = matrix(0, 1, 2), cov = matrix(0, 3, 2), msg = cov_msg),
    list(x = matrix(0, 0, 2), y = matrix(0, 0, 2), cov = matrix(0, 3, 3), msg = cov_msg),
    list(x = matrix(0, 2, 0), y = matrix(0, 1, 0), cov = matrix(0, 1, 1), msg = cov_msg)
  )
  for (case in cases) {
    expect_error(mah_dist(case$x, case$y, case$cov), case$msg, fixed = TRUE)
    expect_error(mah_dist_min(case$x, case$y, case$cov), case$msg, fixed = TRUE)
  }
})

test_that("empty shapes return without calling solve", {
  named <- function(n, p) matrix(0, n, p, dimnames = list(letters[seq_len(n)], NULL))
  with_global_solve(function(a) stop("solve was called"), {
    expect_identical(mah_dist(matrix(0, 0, 3), named(2, 3), singular), matrix(0, 0, 2))
    expect_identical(mah_dist(named(3, 3), matrix(0, 0, 3), singular), matrix(0, 3, 0))
    expect_identical(mah_dist(named(2, 0), named(3, 0), matrix(0, 0, 0)), matrix(0, 2, 3))
    expect_identical(mah_dist_min(matrix(0, 0, 3), named(2, 3), singular), numeric(0))
    expect_identical(mah_dist_min(matrix(0, 0, 3), matrix(0, 0, 3), singular), numeric(0))
    expect_identical(mah_dist_min(matrix(0, 0, 0), named(2, 0), matrix(0, 0, 0)), numeric(0))
    expect_identical(mah_dist_min(named(3, 3), matrix(0, 0, 3), singular), rep(NA_real_, 3))
    expect_identical(mah_dist_min(named(2, 0), named(5, 0), matrix(0, 0, 0)), rep(NA_real_, 2))
  })
})

test_that("an error inside solve reaches the caller as R raised it", {
  x <- matrix(1:6 + 0, 2)
  expected <- tryCatch(solve(singular), error = identity)
  for (f in list(mah_dist, mah_dist_min)) {
    cond <- tryCatch(f(x, x, singular), error = identity)
    expect_identical(conditionMessage(cond), conditionMessage(expected))
    expect_identical(class(cond), class(expected))
  }
  custom <- structure(
    class = c("my_error", "error", "condition"),
    list(message = "no inverse today", call = NULL)
  )
  with_global_solve(function(a) stop(custom), {
    for (f in list(mah_dist, mah_dist_min)) {
      expect_identical(tryCatch(f(x, x, diag(3)), error = identity), custom)
    }
  })
})

test_that("solve is looked up from the workspace and its value checked", {
  x <- rbind(c(0, 0), c(1, 1))
  cov <- diag(c(4, 9))
  cases <- list(
    # the argument itself is used as the inverse: 1 * 4 + 1 * 9
    list(solve = function(a) a, value = sqrt(13)),
    list(solve = function(a) diag(2) == 1, value = sqrt(2)),
    list(solve = function(a) matrix(1:4, 2), value = sqrt(10)),
    # bindings that are not functions are passed over
    list(solve = "not a function", value = sqrt(1 / 4 + 1 / 9)),
    list(solve = function(a) c(1, 0, 0, 1), msg = "Not a matrix."),
    list(solve = function(a) array(1, c(2, 2, 1)), msg = "Not a matrix."),
    list(
      solve = function(a) matrix("1", 2, 2),
      msg = "Not compatible with requested type: [type=character; target=double]."
    ),
    list(
      solve = function(a) list(1, 2),
      msg = "Not compatible with requested type: [type=list; target=double]."
    ),
    list(solve = function(a) diag(3), msg = "The inverse returned by 'solve' must be a square"),
    list(solve = function(a) matrix(1, 2, 1), msg = "The inverse returned by 'solve' must be")
  )
  for (case in cases) {
    with_global_solve(case$solve, {
      if (is.null(case$msg)) {
        expect_identical(mah_dist(x, x, cov)[2, 1], case$value)
        expect_identical(
          mah_dist_min(x[2, , drop = FALSE], x[1, , drop = FALSE], cov),
          case$value
        )
      } else {
        expect_error(mah_dist(x, x, cov), case$msg, fixed = TRUE)
        expect_error(mah_dist_min(x, x, cov), case$msg, fixed = TRUE)
      }
    })
  }
})

test_that("solve receives cov itself, unnamed, called from the global environment", {
  seen <- new.env()
  spy <- function(...) {
    seen$call <- sys.call()
    seen$args <- list(...)
    seen$frame <- parent.frame()
    diag(2)
  }
  cov <- matrix(c(2, 1, 1, 2), 2, dimnames = list(c("a", "b"), c("a", "b")))
  with_global_solve(spy, {
    mah_dist(diag(2), diag(2), cov)
    expect_identical(seen$args, list(cov))
    expect_null(names(seen$call))
    expect_true(is.function(seen$call[[1]]))
    expect_identical(seen$frame, globalenv())
    mah_dist_min(diag(2), diag(2), matrix(1:4, 2))
    expect_identical(seen$args, list(matrix(1:4 + 0, 2)))
  })
})

test_that("the routines take three arguments and convert cov like x and y", {
  counts <- vapply(
    getDLLRegisteredRoutines("nivalto")$.Call,
    function(r) r$numParameters, integer(1)
  )
  expect_identical(unname(counts[c("_nivalto_mah_dist", "_nivalto_mah_dist_min")]), c(3L, 3L))
  for (name in c("_nivalto_mah_dist", "_nivalto_mah_dist_min")) {
    expect_error(dot_call(name, diag(2), diag(2)), "arguments")
    expect_error(dot_call(name, diag(2), diag(2), 1:4), "Not a matrix.", fixed = TRUE)
    expect_error(dot_call(name, "a", diag(2), 1:4), "type=character", fixed = TRUE)
  }
})

test_that("the identity as cov gives the Euclidean distances bit for bit", {
  set.seed(3)
  for (shape in list(c(1, 1, 1), c(9, 17, 3), c(260, 5, 2), c(40, 30, 7))) {
    x <- special_matrix(shape[1], shape[3], specials = c(NA, NaN, 0, -0, 1e300, -1e300))
    y <- special_matrix(shape[2], shape[3], specials = c(NA, NaN, 0, -0, 1e300, -1e300))
    expect_identical(mah_dist(x, y, diag(shape[3])), euc_dist(x, y))
    finite_x <- matrix(rnorm(shape[1] * shape[3]), shape[1])
    finite_y <- matrix(rnorm(shape[2] * shape[3]), shape[2])
    expect_identical(
      mah_dist_min(finite_x, finite_y, diag(shape[3])),
      apply(euc_dist(finite_x, finite_y), 1, min)
    )
  }
})

test_that("a missing difference makes the cell NA, an infinite one Inf", {
  id2 <- diag(2)
  cases <- list(
    list(x = rbind(c(1, 2), c(NA, 0)), y = rbind(c(0, 0)), cov = id2, cell = c(sqrt(5), NA)),
    list(x = rbind(c(1, 2), c(0, NaN)), y = rbind(c(0, 0)), cov = id2, cell = c(sqrt(5), NA)),
    list(x = rbind(c(Inf, 0)), y = rbind(c(Inf, 0)), cov = id2, cell = NA_real_),
    list(x = rbind(c(-Inf, 0)), y = rbind(c(-Inf, 5)), cov = id2, cell = NA_real_),
    list(x = matrix(Inf), y = matrix(0), cov = matrix(1), cell = Inf),
    list(x = matrix(-Inf), y = matrix(3), cov = matrix(2), cell = Inf),
    # Inf * 0 inside the form: the rows are still infinitely far apart
    list(x = rbind(c(Inf, 0)), y = rbind(c(0, 0)), cov = id2, cell = Inf),
    list(
      x = rbind(c(Inf, -Inf)), y = rbind(c(0, 0)), cov = matrix(c(2, 1, 1, 2), 2),
      cell = Inf
    ),
    list(x = matrix(1e200), y = matrix(-1e200), cov = matrix(1), cell = Inf)
  )
  for (case in cases) {
    expect_identical(mah_dist(case$x, case$y, case$cov)[, 1], case$cell)
    expect_identical(mah_dist(case$x, case$y, case$cov), ref_mah_dist(case$x, case$y, case$cov))
  }
  res <- mah_dist(rbind(c(1, 2), c(3, 4)), rbind(c(0, 0), c(NA, 1), c(1, 2)), id2)
  expect_identical(res[, 2], c(NA_real_, NA_real_))
  expect_identical(res[1, 3], 0)
})

test_that("a NaN form without an infinite difference stays NaN", {
  # an inverse holding Inf meets a zero difference: 0 * Inf
  with_global_solve(function(a) a, {
    res <- mah_dist(rbind(c(0, 1)), rbind(c(0, 0)), matrix(c(Inf, 0, 0, 1), 2))
    expect_identical(res[1, 1], NaN)
    expect_identical(mah_dist_min(
      rbind(c(0, 1)), rbind(c(0, 0), c(0, 3)),
      matrix(c(Inf, 0, 0, 1), 2)
    ), NA_real_)
    # finite differences whose terms overflow to Inf and -Inf
    expect_identical(mah_dist(
      rbind(c(1e200, 1e200)), rbind(c(0, 0)),
      diag(c(1e200, -1e200))
    )[1, 1], NaN)
  })
})

test_that("the nearest row passes over missing rows and unusable forms", {
  id2 <- diag(2)
  cases <- list(
    list(
      x = rbind(c(0, 0), c(NA, 0), c(1, 1)), y = rbind(c(3, 4), c(1, 1)),
      value = c(sqrt(2), NA, 0)
    ),
    list(x = rbind(c(0, 0)), y = rbind(c(NA, 1), c(1, NaN)), value = NA_real_),
    # the nearest row has a missing value and is skipped
    list(x = rbind(c(0, 0)), y = rbind(c(0, NA), c(3, 4), c(6, 8)), value = 5),
    list(x = rbind(c(0, 0)), y = rbind(c(3, 4), c(4, 3)), value = 5),
    # every form is Inf, or NaN, or both: never reported
    list(x = rbind(c(Inf, 0)), y = rbind(c(0, 0)), value = NA_real_),
    list(x = rbind(c(Inf, 0)), y = rbind(c(1, 0), c(Inf, 0)), value = NA_real_),
    list(x = rbind(c(Inf, 0), c(1, 1)), y = rbind(c(Inf, 3), c(1, 2)), value = c(NA, 1))
  )
  for (case in cases) {
    expect_identical(mah_dist_min(case$x, case$y, id2), case$value)
    expect_identical(mah_dist_min(case$x, case$y, id2), ref_mah_dist_min(case$x, case$y, id2))
  }
  expect_identical(mah_dist_min(matrix(Inf), matrix(c(1, 2)), matrix(1)), NA_real_)
})

test_that("a cov that is not positive definite clamps negative forms to 0", {
  indefinite <- diag(c(1, -1))
  x <- rbind(c(0, 0))
  y <- rbind(c(0.5, 0), c(0, 1), c(2, 1))
  expect_identical(mah_dist(x, y, indefinite)[1, ], c(0.5, 0, sqrt(3)))
  # the negative form beats the small positive one before the clamp
  expect_identical(mah_dist_min(x, y, indefinite), 0)
  expect_identical(mah_dist_min(x, y[c(1, 3), ], indefinite), 0.5)
  expect_identical(mah_dist_min(x, rbind(c(0, 1)), indefinite), 0)
})

test_that("row labels go to the matrix and never to the nearest distances", {
  x <- matrix(1:4 + 0, 2, dimnames = list(c("a", "b"), c("u", "v")))
  y <- matrix(1:6 + 0, 3)
  expect_identical(dimnames(mah_dist(x, y, diag(2))), list(c("a", "b"), NULL))
  expect_identical(dimnames(mah_dist(y, x, diag(2))), list(NULL, c("a", "b")))
  expect_identical(dimnames(mah_dist(y, y, diag(2))), list(NULL, NULL))
  expect_null(attributes(mah_dist_min(x, y, diag(2))))
})

test_that("data frames and integer matrices are accepted as matrices are", {
  s <- cov(iris[, 1:4])
  m <- as.matrix(iris[1:5, 1:4])
  expect_identical(
    mah_dist(iris[1:5, 1:4], iris[6:9, 1:4], s),
    mah_dist(m, as.matrix(iris[6:9, 1:4]), s)
  )
  expect_identical(
    mah_dist_min(iris[1:5, 1:4], iris[6:9, 1:4], as.data.frame(s)),
    mah_dist_min(m, as.matrix(iris[6:9, 1:4]), s)
  )
  xi <- matrix(1:6, 3)
  expect_identical(mah_dist(xi, xi, diag(2L)), mah_dist(xi + 0, xi + 0, diag(2)))
  expect_error(mah_dist(iris, iris, s), class = "nivalto_error_columns")
  expect_error(dot_call("_nivalto_mah_dist", iris, iris, s), "type=list", fixed = TRUE)
})

test_that("the blocked kernels match the plain definitions bit for bit", {
  set.seed(7)
  # column groups of 4, 3, 2 and 1; blocks of 256 and 96 rows left partly filled
  for (shape in list(
    c(1, 1, 1), c(7, 9, 2), c(300, 3, 3), c(17, 8, 5), c(12, 11, 6),
    c(9, 10, 9), c(33, 20, 10), c(100, 2, 40)
  )) {
    p <- shape[3]
    a <- matrix(rnorm(p * p), p)
    cov <- crossprod(a) + diag(p)
    x <- special_matrix(shape[1], p, rate = 0.02)
    y <- special_matrix(shape[2], p, rate = 0.02)
    expect_identical(mah_dist(x, y, cov), ref_mah_dist(x, y, cov))
    expect_identical(mah_dist_min(x, y, cov), ref_mah_dist_min(x, y, cov))
    expect_identical(mah_dist_min(y, x, cov), ref_mah_dist_min(y, x, cov))
  }
})

test_that("the two forms agree on every pair both compute", {
  set.seed(11)
  x <- matrix(rnorm(270), 90)
  y <- matrix(rnorm(60), 20)
  cov <- crossprod(matrix(rnorm(9), 3)) + diag(3)
  expect_identical(mah_dist_min(x, y, cov), apply(mah_dist(x, y, cov), 1, min))
})
