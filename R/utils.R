# A data frame whose columns are all numeric or logical becomes a matrix, as
# users expect; one with any other column is refused with a message that
# names it. Anything else goes to the routine untouched so that its own error
# reaches the caller.
as_numeric_input <- function(x, arg, call) {
  if (!is.data.frame(x)) {
    return(x)
  }
  check_data_frame(x, arg, call)
  for (i in seq_along(x)) {
    col <- x[[i]]
    if (!is_number_column(col)) {
      abort_input(
        sprintf(
          "%s of '%s' is %s; %s", column_label(x, i), arg,
          column_kind(col), numeric_fix(col)
        ),
        "nivalto_column_error", call
      )
    }
  }
  as.matrix(x)
}

# A plain numeric or logical vector (not a factor, date or other class).
is_number_column <- function(col) {
  (is.numeric(col) || is.logical(col)) && !is.object(col)
}

# Refuses an object of class "data.frame" that is not one in fact: not a
# list, without row names (so without a number of rows), or with columns of
# another length. The routines would read it as R reports it and fail far
# from the cause.
check_data_frame <- function(x, arg, call) {
  rebuild <- "build it with data.frame() or as.data.frame()."
  if (!is.list(x)) {
    abort_input(sprintf(
      "'%s' has class \"data.frame\" but is %s vector, not a list of columns; %s",
      arg, with_article(typeof(x)), rebuild
    ), "nivalto_data_frame_error", call)
  }
  if (is.null(attr(x, "row.names"))) {
    abort_input(sprintf(
      "'%s' is a data frame without row names, so it has no number of rows; %s",
      arg, rebuild
    ), "nivalto_data_frame_error", call)
  }
  n <- .row_names_info(x, 2L)
  for (i in seq_along(x)) {
    if (NROW(x[[i]]) != n) {
      abort_input(
        sprintf(
          "%s of '%s' has %d values but '%s' has %d rows; %s",
          column_label(x, i), arg, NROW(x[[i]]), arg, n, rebuild
        ),
        "nivalto_data_frame_error", call
      )
    }
  }
}

# Data frames given to min_gower() are checked as a whole and in the columns
# compared (as many as data1 has); other objects go to the routine, which
# converts them with as.data.frame().
check_gower_input <- function(data1, data2, call) {
  compared <- if (is.list(data1)) length(data1) else NCOL(data1)
  if (is.data.frame(data1)) {
    check_data_frame(data1, "data1", call)
    check_gower_columns(data1, "data1", compared, call)
  }
  if (is.data.frame(data2)) {
    check_data_frame(data2, "data2", call)
    check_gower_columns(data2, "data2", compared, call)
  }
}

# Refuses list columns (data frame columns included) among the columns the
# Gower routine compares: they hold no single value per row.
check_gower_columns <- function(x, arg, columns, call) {
  for (i in seq_len(min(columns, length(x)))) {
    if (is.list(x[[i]])) {
      abort_input(
        sprintf(
          paste(
            "%s of '%s' is %s; give each row a single value",
            "(for example with unlist()) or drop it."
          ),
          column_label(x, i), arg, column_kind(x[[i]])
        ),
        "nivalto_column_error", call
      )
    }
  }
}

# "Column 'name'", or "Column 3" when the column has no usable name.
column_label <- function(x, i) {
  name <- names(x)[i]
  if (is.null(name) || is.na(name) || !nzchar(name)) {
    return(sprintf("Column %d", i))
  }
  sprintf("Column '%s'", name)
}

# What a column is, for a message: "a Date", "a list", "of type character".
# I() only marks a column, so "AsIs" is passed over.
column_kind <- function(col) {
  if (is.data.frame(col)) {
    return("a data frame")
  }
  if (is.factor(col)) {
    return("a factor")
  }
  cls <- setdiff(class(col), "AsIs")
  if (is.object(col) && length(cls) > 0L && !is.list(col)) {
    return(with_article(cls[1L]))
  }
  if (is.list(col)) {
    return("a list")
  }
  sprintf("of type %s", typeof(col))
}

with_article <- function(word) {
  paste(if (grepl("^[AEIOUaeiou]", word)) "an" else "a", word)
}

numeric_fix <- function(col) {
  if (is.factor(col)) {
    return("drop it, or code its levels as numbers (one 0/1 column per level, for example).")
  }
  if (is.character(col)) {
    return("convert it with as.numeric() if it holds numbers, or drop it.")
  }
  if (is.list(col)) {
    return("give each row a single number (for example with unlist()) or drop it.")
  }
  "convert it with as.numeric() or drop it."
}
