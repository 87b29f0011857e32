# Predicates as a reviewer reads them: each condition written with its
# column's name and value, so that odd names and values stay unambiguous.

# How a column's values are written in a predicate, and the grain of the
# naive attack's bounds (in the units compared; 0 for none).
value_style <- function(col, kind) {
  style <- function(type, grain = 0, ...) list(type = type, grain = grain, ...)
  if (kind == "rank") {
    return(style("rank", 1, levels = levels(col)))
  }
  if (is.logical(col)) {
    return(style("logical"))
  }
  if (kind == "text") {
    return(style("text"))
  }
  if (inherits(col, "Date")) {
    return(style("date", 86400))
  }
  if (inherits(col, "POSIXt")) {
    tz <- attr(as.POSIXct(col[0L]), "tzone")
    return(style("time", 1, tz = if (length(tz) && nzchar(tz[[1L]])) tz[[1L]] else ""))
  }
  if (inherits(col, "difftime")) {
    return(style("duration", 1))
  }
  style("number", if (is.integer(col)) 1 else 0)
}

# Numbers with the fewest significant digits (15 or 17) that read back as
# the same double; sprintf() writes a decimal point whatever
# options(OutDec) says.
exact_number <- function(x) {
  out <- sprintf("%.15g", x)
  inexact <- is.finite(x) & as.numeric(out) != x
  out[inexact] <- sprintf("%.17g", x[inexact])
  out
}

# The values `val` (bounds as compared, or codes of levels) of column `j` as
# written in a predicate: text in double quotes with R's escapes, so that a
# quote or a line break in a value cannot be misread.
shown_values <- function(val, j, layout) {
  style <- layout$shown[[j]]
  if (layout$category[[j]]) {
    level <- layout$levels[[j]][val]
    if (style$type == "logical") {
      shown <- exact_number(level)
      shown[which(level == 0)] <- "FALSE"
      shown[which(level == 1)] <- "TRUE"
      return(shown)
    }
    return(encodeString(level, quote = "\""))
  }
  switch(style$type,
    rank = encodeString(style$levels[val], quote = "\""),
    date = ifelse(val %% 86400 == 0,
      format(as.Date(val / 86400, origin = "1970-01-01")),
      shown_times(val, "UTC")
    ),
    time = shown_times(val, style$tz),
    duration = paste(exact_number(val), "secs"),
    exact_number(val)
  )
}

shown_times <- function(val, tz) {
  time <- .POSIXct(val, tz = tz)
  whole <- is.finite(val) & val %% 1 == 0
  ifelse(whole,
    format(time, "%Y-%m-%d %H:%M:%S", usetz = TRUE),
    format(time, "%Y-%m-%d %H:%M:%OS6", usetz = TRUE)
  )
}

# Column names as written in a predicate: as they are where they are
# syntactic, otherwise between backticks with R's escapes.
shown_columns <- function(columns) {
  ifelse(make.names(columns) == columns, columns, encodeString(columns, quote = "`"))
}

# One row per condition of the predicates: `predicate` (its number),
# `column`, `operator` ("==", ">=", "<=" or "is missing"), `value` (as
# written in the text) and `text` (the condition as written).
predicate_clauses <- function(predicates, layout) {
  used <- predicates$op != op_none
  owner <- row(predicates$op)[used]
  col <- predicates$col[used]
  op <- predicates$op[used]
  val <- predicates$val[used]
  order <- order(owner, col)
  owner <- owner[order]
  col <- col[order]
  op <- op[order]
  val <- val[order]
  value <- rep(NA_character_, length(col))
  for (j in unique(col[op != op_missing])) {
    here <- which(col == j & op != op_missing)
    value[here] <- shown_values(val[here], j, layout)
  }
  operator <- c("==", ">=", "<=", "is missing")[op]
  name <- shown_columns(layout$columns)[col]
  data.frame(
    predicate = owner, column = layout$columns[col], operator = operator, value = value,
    text = ifelse(op == op_missing, paste(name, operator), paste(name, operator, value)),
    stringsAsFactors = FALSE
  )
}

# Each predicate as one line of text, its conditions joined by " & ".
predicate_text <- function(clauses, n) {
  out <- rep("", n)
  if (nrow(clauses)) {
    joined <- vapply(split(clauses$text, clauses$predicate), paste, character(1), collapse = " & ")
    out[as.integer(names(joined))] <- joined
  }
  out
}
