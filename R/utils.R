# A data frame whose columns are all numeric or logical becomes a matrix, as
# users expect; one with any other column is refused with a message that
# names it. Anything else must be a matrix the routines can read as numbers.
as_numeric_input <- function(x, arg, call) {
  if (!is.data.frame(x)) {
    check_numeric_matrix(x, call)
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
        "nivalto_error_columns", call
      )
    }
  }
  as.matrix(x)
}

# The routines' own conversion, checked first so that the error is the
# package's: a type that R can coerce to double, then a matrix (the type is
# tested first, as the routines do, and the messages are theirs).
check_numeric_matrix <- function(x, call) {
  if (!typeof(x) %in% c("double", "integer", "logical", "complex", "raw")) {
    abort(sprintf(
      "Not compatible with requested type: [type=%s; target=double].", typeof(x)
    ), "nivalto_error_type", call)
  }
  if (!is.matrix(x)) abort("Not a matrix.", "nivalto_error_type", call)
}

# The routines' shape checks, in their order and with their messages.
check_same_columns <- function(x, y, call) {
  if (ncol(x) != ncol(y)) {
    abort(
      "Matrices 'x' and 'y' must have the same number of columns.",
      "nivalto_error_shape", call
    )
  }
}

check_mahalanobis_shapes <- function(x, y, cov, call) {
  check_same_columns(x, y, call)
  if (nrow(cov) != ncol(x) || ncol(cov) != ncol(x)) {
    abort(paste(
      "The covariance matrix 'cov' must be square and match the column",
      "dimension of 'x' and 'y'."
    ), "nivalto_error_shape", call)
  }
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
    ), "nivalto_error_data_frame", call)
  }
  if (is.null(attr(x, "row.names"))) {
    abort_input(sprintf(
      "'%s' is a data frame without row names, so it has no number of rows; %s",
      arg, rebuild
    ), "nivalto_error_data_frame", call)
  }
  n <- .row_names_info(x, 2L)
  for (i in seq_along(x)) {
    if (NROW(x[[i]]) != n) {
      abort_input(
        sprintf(
          "%s of '%s' has %d values but '%s' has %d rows; %s",
          column_label(x, i), arg, NROW(x[[i]]), arg, n, rebuild
        ),
        "nivalto_error_data_frame", call
      )
    }
  }
}

# Data frames given to min_gower() are checked as a whole, in the columns
# compared (as many as data1 has) and in their number; other objects go to
# the routine, which converts them with as.data.frame().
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
  if (is.data.frame(data1) && is.data.frame(data2) && length(data2) < length(data1)) {
    abort(
      "Data frame 'data2' must have at least as many columns as 'data1'.",
      "nivalto_error_shape", call
    )
  }
  if (is.data.frame(data1) && is.data.frame(data2)) check_gower_pairs(data1, data2, call)
}

# The routine compares a pair as numbers when data1's column holds numbers
# (a factor does not), and then needs data2's column as numbers too.
check_gower_pairs <- function(data1, data2, call) {
  numbers <- c("logical", "integer", "double", "complex", "raw")
  for (i in seq_along(data1)) {
    numeric_pair <- typeof(data1[[i]]) %in% numbers[1:3] && !is.factor(data1[[i]])
    if (numeric_pair && !typeof(data2[[i]]) %in% numbers) {
      abort(
        sprintf(
          paste(
            "%s of 'data2' is of type %s, but column %d of 'data1' holds numbers;",
            "columns are paired by position: reorder or convert them."
          ),
          column_label(data2, i), typeof(data2[[i]]), i
        ),
        "nivalto_error_columns", call
      )
    }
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
        "nivalto_error_columns", call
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
