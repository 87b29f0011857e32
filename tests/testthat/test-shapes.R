# Shapes that every matrix routine handles alike: empty inputs, and column
# counts that do not match, for each routine in turn.

matrix_routines <- list(
  euc_dist = function(x, y, cov) euc_dist(x, y),
  euc_dist_min = function(x, y, cov) euc_dist_min(x, y),
  mah_dist = mah_dist,
  mah_dist_min = mah_dist_min
)
pairwise <- c(euc_dist = TRUE, euc_dist_min = FALSE, mah_dist = TRUE, mah_dist_min = FALSE)

# n rows and p columns of zeros, labelled when `labels`.
zeros <- function(n, p, labels) {
  matrix(0, n, p, dimnames = if (labels) list(letters[seq_len(n)], NULL))
}

test_that("empty shapes give zero matrices or NA without calling solve", {
  # rows of x, rows of y, columns
  shapes <- list(
    no_x_rows = c(0, 4, 3), no_x_rows_few_y = c(0, 2, 3), no_y_rows = c(3, 0, 3),
    no_rows = c(0, 0, 3), no_columns = c(2, 3, 0), no_columns_more_x = c(3, 2, 0),
    no_columns_more_y = c(2, 5, 0), no_columns_no_x_rows = c(0, 2, 0), nothing = c(0, 0, 0)
  )
  # a singular cov fails as soon as solve sees it
  with_global_solve(function(a) stop("solve was called"), {
    for (shape_name in names(shapes)) {
      s <- shapes[[shape_name]]
      for (labels in c(FALSE, TRUE)) {
        x <- zeros(s[1], s[3], labels)
        y <- zeros(s[2], s[3], labels)
        cov <- matrix(1, s[3], s[3])
        for (routine in names(matrix_routines)) {
          # the matrix carries no dimnames, the nearest distances NA for each row of x
          expected <- if (pairwise[[routine]]) matrix(0, s[1], s[2]) else rep(NA_real_, s[1])
          expect_identical(matrix_routines[[routine]](x, y, cov), expected,
            label = sprintf("%s on %s%s", routine, shape_name, if (labels) " (labelled)" else "")
          )
        }
      }
    }
  })
})

test_that("differing column counts fail before any early return", {
  msg <- "Matrices 'x' and 'y' must have the same number of columns."
  # rows and columns of x, then of y
  shapes <- list(
    one_row_each = c(1, 3, 1, 2), no_x_rows = c(0, 3, 1, 2), no_rows = c(0, 3, 0, 2),
    many_rows = c(40, 2, 300, 3)
  )
  for (shape_name in names(shapes)) {
    s <- shapes[[shape_name]]
    x <- matrix(0, s[1], s[2])
    y <- matrix(0, s[3], s[4])
    # the columns are compared before cov, whether cov fits x or nothing
    covs <- list(cov_of_x = diag(s[2]), cov_misfit = matrix(0, 5, 1))
    for (routine in names(matrix_routines)) {
      for (cov_name in names(covs)) {
        expect_error(matrix_routines[[routine]](x, y, covs[[cov_name]]), msg,
          fixed = TRUE, info = paste(routine, "on", shape_name, "with", cov_name)
        )
      }
    }
  }
})
