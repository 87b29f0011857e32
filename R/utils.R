# A data frame whose columns are all numeric or logical becomes a matrix, as
# users expect; anything else goes to the routine untouched so that its own
# error reaches the caller.
as_numeric_input <- function(x) {
  if (is.data.frame(x) && all(vapply(x, is_number_column, logical(1)))) {
    return(as.matrix(x))
  }
  x
}

# A plain numeric or logical vector (not a factor, date or other class).
is_number_column <- function(col) {
  (is.numeric(col) || is.logical(col)) && !is.object(col)
}
