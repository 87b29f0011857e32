# The values of the closest records, side by side: only in a report written
# with values = TRUE. Everything the report shows of the data goes through
# closest_values().

values_blocks <- function(review) {
  values <- review$closest_values
  if (is.null(values) || !nrow(values)) {
    return(list(block_paragraph("No released row has a distance.")))
  }
  list(
    block_paragraph(paste(
      "For each closest record, its values and those of its closest original row",
      "(of tied rows, the one equal on the most columns) on the compared columns,",
      "as compared: numbers, dates and times as seconds, ordered factors by rank",
      "where Gower compares them so."
    )),
    block_table(values)
  )
}

# Values can be shown only from a result that holds the data.
check_values_data <- function(x, call) {
  if (is.null(x$prepared)) {
    abort_input(
      paste(
        "'values = TRUE' needs the data the review was made on, which this dcr()",
        "result does not hold."
      ),
      "nivalto_error_input", call
    )
  }
}

# For each row of `closest` (from closest_records()), the released row's and
# its closest original row's value in every compared column, and whether
# they are equal (within the report's tolerance): a data frame with the
# columns released, original (identities), column, the two values and
# equal. Reads the data that the dcr() result keeps for closest_records().
closest_values <- function(x, closest) {
  prepared <- x$prepared
  compared <- compared_values(prepared, x$columns, x$tolerance)
  columns <- names(compared$original)
  shown <- function(part, column, rows) {
    value <- compared[[part]][[column]][rows]
    if (is.numeric(value) && is.null(prepared$coding)) {
      # the numeric metrics compare standardised values: shown in the data's units
      value <- value * prepared$spread[[column]] + prepared$centre[[column]]
    }
    if (is.numeric(value)) sprintf("%.7g", value) else as.character(value)
  }
  rows <- lapply(seq_len(nrow(closest)), function(j) {
    released <- closest$released_index[[j]]
    ties <- closest$original_index[[j]]
    equal <- vapply(columns, function(column) {
      same_value(
        compared$original[[column]][ties], compared$released[[column]][[released]],
        compared$tolerance[[column]]
      )
    }, logical(length(ties)))
    equal <- matrix(equal, length(ties))
    best <- which.max(rowSums(equal))
    original <- ties[[best]]
    data.frame(
      released = closest$released[[j]],
      original = x$ids$original[[original]],
      column = columns,
      `released value` = vapply(columns, shown, character(1), part = "released", rows = released),
      `original value` = vapply(columns, shown, character(1), part = "original", rows = original),
      equal = ifelse(equal[best, ], "yes", "no"),
      check.names = FALSE, stringsAsFactors = FALSE, row.names = NULL
    )
  })
  do.call(rbind, rows)
}
