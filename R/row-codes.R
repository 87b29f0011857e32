# Rows told apart without text keys: codes equal exactly for identical rows,
# and the observed values of each row.

# Codes of the rows of frames with the same columns, equal exactly for rows
# equal in every column (as match() compares: missing equals missing, NaN
# apart, -0 equals 0), built column by column so that no text key per row is
# formed. A code is the position, in the stacked frames, of the first row of
# its group. Only rows still sharing a code are matched on the next column:
# a row alone in its group keeps its code whatever the columns left, and
# none is matched once every row is alone. The columns with the most
# distinct values among the first rows go first, so that few columns leave
# most rows alone.
row_codes <- function(frames) {
  sizes <- vapply(frames, nrow, integer(1))
  n <- sum(sizes)
  code <- seq_len(n)
  grouped <- seq_len(n)
  probe <- seq_len(min(sizes[[1L]], 1000L))
  distinct <- vapply(frames[[1L]], function(col) length(unique(col[probe])), integer(1))
  columns <- names(frames[[1L]])[order(-distinct)]
  for (column in columns) {
    if (length(grouped) == 0L) break
    values <- unlist(lapply(frames, function(frame) frame[[column]]), use.names = FALSE)
    if (length(grouped) < n) values <- values[grouped]
    first <- match(values, values)
    # on the first column every row shares the code
    if (column != columns[[1L]]) first <- first_of_pairs(code[grouped], first, n)
    code[grouped] <- grouped[first]
    grouped <- grouped[tabulate(first, length(first))[first] > 1L]
  }
  # slices, not split(): a factor over all rows costs more than the codes
  starts <- cumsum(c(0L, sizes[-length(sizes)]))
  stats::setNames(
    Map(function(start, size) code[start + seq_len(size)], starts, sizes),
    names(frames)
  )
}

# For each row, the position of the first row with its group (a code of at
# most `n`) and its value (`first`, from match() of the values): the pairs
# are numbered as one integer where they fit in one (at most `largest`),
# the groups renumbered densely first if need be. R hashes integers evenly,
# but such pairs held as doubles fall into few places of its hash table
# (their match() took three to five times as long on 1e5 rows); as doubles
# they stay exact below 2^53.
first_of_pairs <- function(group, first, n, largest = .Machine$integer.max) {
  value <- dense_numbers(first)
  kinds <- max(value)
  fits <- function(groups) as.double(groups) * kinds <= largest
  if (!fits(n)) {
    group <- dense_numbers(match(group, group))
    if (!fits(max(group))) {
      pair <- (group - 1) * kinds + value
      return(match(pair, pair))
    }
  }
  pair <- (group - 1L) * kinds + value
  match(pair, pair)
}

# Numbers 1, 2, ... of the distinct values behind match(x, x) (`first`), in
# the order they first appear.
dense_numbers <- function(first) cumsum(first == seq_along(first))[first]

# Observed values per row, column by column: as.matrix() of a frame with
# text would first format every number.
observed_per_row <- function(frame) {
  count <- integer(nrow(frame))
  for (col in frame) count <- count + !is.na(col)
  count
}
