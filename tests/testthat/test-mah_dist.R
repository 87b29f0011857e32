# Pairwise and nearest-row Mahalanobis distances.

cov_msg <- paste(
  "The covariance matrix 'cov' must be square and match the column",
  "dimension of 'x' and 'y'."
)
singular <- matrix(1, 3, 3)

test_that("cov must be square and match the columns of x and y", {
  # the column counts of x and y come first (test-shapes.R)
  cases <- list(
    too_wide = list(x = matrix(0, 1, 2), y = matrix(0, 1, 2), cov = matrix(0, 2, 3)),
    too_tall = list(x = matrix(0, 1, 2), y = matrix(0, 1, 2), cov = matrix(0, 3, 2)),
    no_rows = list(x = matrix(0, 0, 2), y = matrix(0, 0, 2), cov = matrix(0, 3, 3)),
    no_columns = list(x = matrix(0, 2, 0), y = matrix(0, 1, 0), cov = matrix(0, 1, 1))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(mah_dist(case$x, case$y, case$cov), cov_msg, fixed = TRUE, info = name)
    expect_error(mah_dist_min(case$x, case$y, case$cov), cov_msg, fixed = TRUE, info = name)
  }
})

test_that("an error inside solve reaches the caller as R raised it", {
  x <- matrix(1:6 + 0, 2)
  expected <- tryCatch(solve(singular), error = identity)
  routines <- list(mah_dist = mah_dist, mah_dist_min = mah_dist_min)
  for (name in names(routines)) {
    cond <- tryCatch(routines[[name]](x, x, singular), error = identity)
    expect_identical(conditionMessage(cond), conditionMessage(expected), label = name)
    expect_identical(class(cond), class(expected), label = name)
  }
  custom <- structure(
    class = c("my_error", "error", "condition"),
    list(message = "no inverse today", call = NULL)
  )
  with_global_solve(function(a) stop(custom), {
    for (name in names(routines)) {
      expect_identical(tryCatch(routines[[name]](x, x, diag(3)), error = identity), custom,
        label = name
      )
    }
  })
})

test_that("solve is looked up from the workspace and its value checked", {
  x <- rbind(c(0, 0), c(1, 1))
  cov <- diag(c(4, 9))
  cases <- list(
    # the argument itself is used as the inverse: 1 * 4 + 1 * 9
    identity = list(solve = function(a) a, value = sqrt(13)),
    logical = list(solve = function(a) diag(2) == 1, value = sqrt(2)),
    integer = list(solve = function(a) matrix(1:4, 2), value = sqrt(10)),
    # bindings that are not functions are passed over
    not_a_function = list(solve = "not a function", value = sqrt(1 / 4 + 1 / 9)),
    vector = list(solve = function(a) c(1, 0, 0, 1), msg = "Not a matrix."),
    array = list(solve = function(a) array(1, c(2, 2, 1)), msg = "Not a matrix."),
    character = list(
      solve = function(a) matrix("1", 2, 2),
      msg = "Not compatible with requested type: [type=character; target=double]."
    ),
    list = list(
      solve = function(a) list(1, 2),
      msg = "Not compatible with requested type: [type=list; target=double]."
    ),
    too_large = list(
      solve = function(a) diag(3), msg = "The inverse returned by 'solve' must be a square"
    ),
    not_square = list(
      solve = function(a) matrix(1, 2, 1), msg = "The inverse returned by 'solve' must be"
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    with_global_solve(case$solve, {
      if (is.null(case$msg)) {
        expect_identical(mah_dist(x, x, cov)[2, 1], case$value, label = name)
        expect_identical(
          mah_dist_min(x[2, , drop = FALSE], x[1, , drop = FALSE], cov),
          case$value,
          label = name
        )
      } else {
        expect_error(mah_dist(x, x, cov), case$msg, fixed = TRUE, info = name)
        expect_error(mah_dist_min(x, x, cov), case$msg, fixed = TRUE, info = name)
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

test_that("the routines convert cov like x and y, after them", {
  for (name in c("_nivalto_mah_dist", "_nivalto_mah_dist_min")) {
    expect_error(dot_call(name, diag(2), diag(2), 1:4), "Not a matrix.", fixed = TRUE, info = name)
    expect_error(dot_call(name, "a", diag(2), 1:4), "type=character", fixed = TRUE, info = name)
  }
})

test_that("the identity as cov gives the Euclidean distances bit for bit", {
  set.seed(3)
  # rows of x, rows of y, columns
  shapes <- list(single = c(1, 1, 1), p3 = c(9, 17, 3), p2 = c(260, 5, 2), p7 = c(40, 30, 7))
  for (name in names(shapes)) {
    shape <- shapes[[name]]
    x <- special_matrix(shape[1], shape[3], specials = c(NA, NaN, 0, -0, 1e300, -1e300))
    y <- special_matrix(shape[2], shape[3], specials = c(NA, NaN, 0, -0, 1e300, -1e300))
    expect_identical(mah_dist(x, y, diag(shape[3])), euc_dist(x, y), label = name)
    finite_x <- matrix(rnorm(shape[1] * shape[3]), shape[1])
    finite_y <- matrix(rnorm(shape[2] * shape[3]), shape[2])
    expect_identical(
      mah_dist_min(finite_x, finite_y, diag(shape[3])),
      apply(euc_dist(finite_x, finite_y), 1, min),
      label = name
    )
  }
})

test_that("a missing difference makes the cell NA, an infinite one Inf", {
  id2 <- diag(2)
  cases <- list(
    na = list(x = rbind(c(1, 2), c(NA, 0)), y = rbind(c(0, 0)), cov = id2, cell = c(sqrt(5), NA)),
    nan = list(x = rbind(c(1, 2), c(0, NaN)), y = rbind(c(0, 0)), cov = id2, cell = c(sqrt(5), NA)),
    inf_minus_inf = list(x = rbind(c(Inf, 0)), y = rbind(c(Inf, 0)), cov = id2, cell = NA_real_),
    minus_inf_plus_inf = list(
      x = rbind(c(-Inf, 0)), y = rbind(c(-Inf, 5)), cov = id2, cell = NA_real_
    ),
    infinite = list(x = matrix(Inf), y = matrix(0), cov = matrix(1), cell = Inf),
    minus_infinite = list(x = matrix(-Inf), y = matrix(3), cov = matrix(2), cell = Inf),
    # Inf * 0 inside the form: the rows are still infinitely far apart
    inf_times_zero = list(x = rbind(c(Inf, 0)), y = rbind(c(0, 0)), cov = id2, cell = Inf),
    opposite_infinities = list(
      x = rbind(c(Inf, -Inf)), y = rbind(c(0, 0)), cov = matrix(c(2, 1, 1, 2), 2),
      cell = Inf
    ),
    overflow = list(x = matrix(1e200), y = matrix(-1e200), cov = matrix(1), cell = Inf)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(mah_dist(case$x, case$y, case$cov)[, 1], case$cell, label = name)
    expect_identical(mah_dist(case$x, case$y, case$cov), ref_mah_dist(case$x, case$y, case$cov),
      label = paste(name, "against the reference")
    )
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
    missing_x_row = list(
      x = rbind(c(0, 0), c(NA, 0), c(1, 1)), y = rbind(c(3, 4), c(1, 1)),
      value = c(sqrt(2), NA, 0)
    ),
    no_complete_y_row = list(x = rbind(c(0, 0)), y = rbind(c(NA, 1), c(1, NaN)), value = NA_real_),
    # the nearest row has a missing value and is skipped
    nearest_missing = list(x = rbind(c(0, 0)), y = rbind(c(0, NA), c(3, 4), c(6, 8)), value = 5),
    tie = list(x = rbind(c(0, 0)), y = rbind(c(3, 4), c(4, 3)), value = 5),
    # every form is Inf, or NaN, or both: never reported
    all_infinite = list(x = rbind(c(Inf, 0)), y = rbind(c(0, 0)), value = NA_real_),
    infinite_or_nan = list(x = rbind(c(Inf, 0)), y = rbind(c(1, 0), c(Inf, 0)), value = NA_real_),
    per_row = list(
      x = rbind(c(Inf, 0), c(1, 1)), y = rbind(c(Inf, 3), c(1, 2)), value = c(NA, 1)
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(mah_dist_min(case$x, case$y, id2), case$value, label = name)
    expect_identical(mah_dist_min(case$x, case$y, id2), ref_mah_dist_min(case$x, case$y, id2),
      label = paste(name, "against the reference")
    )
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
  # column groups of 4, 3, 2 and 1; blocks of 256 and 96 rows left partly filled;
  # rows of x, rows of y, columns
  shapes <- list(
    single = c(1, 1, 1), p2 = c(7, 9, 2), two_blocks = c(300, 3, 3), p5 = c(17, 8, 5),
    p6 = c(12, 11, 6), p9 = c(9, 10, 9), p10 = c(33, 20, 10), p40 = c(100, 2, 40)
  )
  for (name in names(shapes)) {
    shape <- shapes[[name]]
    p <- shape[3]
    a <- matrix(rnorm(p * p), p)
    cov <- crossprod(a) + diag(p)
    x <- special_matrix(shape[1], p, rate = 0.02)
    y <- special_matrix(shape[2], p, rate = 0.02)
    expect_identical(mah_dist(x, y, cov), ref_mah_dist(x, y, cov), label = name)
    expect_identical(mah_dist_min(x, y, cov), ref_mah_dist_min(x, y, cov), label = name)
    expect_identical(mah_dist_min(y, x, cov), ref_mah_dist_min(y, x, cov),
      label = paste(name, "swapped")
    )
  }
})

test_that("the two forms agree on every pair both compute", {
  set.seed(11)
  x <- matrix(rnorm(270), 90)
  y <- matrix(rnorm(60), 20)
  cov <- crossprod(matrix(rnorm(9), 3)) + diag(3)
  expect_identical(mah_dist_min(x, y, cov), apply(mah_dist(x, y, cov), 1, min))
})
