#' Pairwise Euclidean distances between the rows of two data sets
#'
#' Computes the Euclidean distance between every row of `x` and every row of
#' `y`. Each distance is the square root of the sum of squared differences
#' taken over the columns in order, with no scaling, so results are
#' reproducible to the last bit.
#'
#' @param x,y Numeric matrices (integer and logical ones are accepted) with the
#'   same number of columns, or data frames whose columns are all numeric or
#'   logical. 64-bit integers (bit64's `integer64`, as a matrix or columns)
#'   are taken as the numbers they hold: exact up to 2^53 in magnitude, the
#'   nearest double beyond, with a warning of class
#'   `nivalto_warning_precision`.
#' @return A numeric matrix with one row per row of `x` and one column per row
#'   of `y`. A cell is `NA` when either row holds a missing value (`NA` or
#'   `NaN`), `Inf` when an infinite value meets a finite one, and `NaN` when
#'   both rows hold the same infinity in a column. Its row names are the row
#'   names of `x` and its column names the row names of `y`. When either input
#'   has no rows or no columns the result is a matrix of zeros without names.
#' @details On a future plan with several workers the rows of `x` are
#'   evaluated in chunks on the workers, with the same result; without one,
#'   a call is made whole, however long: see [nivalto-parallel].
#' @seealso `euc_dist_min()` for the distance to the nearest row only.
#' @examples
#' x <- as.matrix(iris[1:3, 1:4])
#' y <- as.matrix(iris[51:54, 1:4])
#' euc_dist(x, y)
#'
#' # data frames of numeric columns are accepted as they are
#' euc_dist(mtcars[1:2, ], mtcars[3:5, ])
#' @export
euc_dist <- function(x, y) {
  call <- sys.call()
  x <- as_numeric_input(x, "x", call)
  y <- as_numeric_input(y, "y", call)
  check_same_columns(x, y, call)
  reporting_memory(
    by_row_chunks("_nivalto_euc_dist", x, y),
    function() pairwise_scratch(x, y), call
  )
}
