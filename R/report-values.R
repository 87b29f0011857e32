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

# For each row of `closest` (from closest_records()), the released row's and
# its closest original row's value in every compared column (of tied closest
# rows, the one equal on the most columns), and whether they are equal, a
# missing value on one side only, or different: a data frame with the
# columns released, original (identities), column, the two values and
# equal. The values come from closest_records(values = TRUE), which needs
# the data: kept by dcr(keep_data = TRUE) or given as `original` and
# `released`.
closest_values <- function(x, closest, original, released) {
  n <- nrow(closest)
  if (n == 0L) {
    return(NULL)
  }
  shown <- closest_records(x, n, values = TRUE, original = original, released = released)
  columns <- x$columns
  split_names <- function(text) {
    if (nzchar(text)) strsplit(text, ", ", fixed = TRUE)[[1L]] else character(0)
  }
  format_value <- function(value) {
    if (is.numeric(value)) sprintf("%.7g", value) else as.character(value)
  }
  rows <- lapply(seq_len(n), function(j) {
    differing <- split_names(shown$differing[[j]])
    missing <- split_names(shown$missing_one_side[[j]])
    data.frame(
      released = shown$released[[j]],
      original = shown$original[[j]],
      column = columns,
      `released value` = vapply(columns, function(column) {
        format_value(shown[[paste(column, "(released)")]][[j]])
      }, character(1)),
      `original value` = vapply(columns, function(column) {
        format_value(shown[[paste(column, "(original)")]][[j]])
      }, character(1)),
      equal = c("yes", "no", "one side missing")[
        1L + (columns %in% differing) + 2L * (columns %in% missing & !columns %in% differing)
      ],
      check.names = FALSE, stringsAsFactors = FALSE, row.names = NULL
    )
  })
  do.call(rbind, rows)
}
