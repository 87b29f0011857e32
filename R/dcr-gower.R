# Gower comparisons for dcr(): the frames handed to min_gower(), a reference
# frame whose numeric ranges are the original's, and a pairwise computation in
# R that sums exactly as the routine does.
#
# The routine takes the numeric columns first, in order, then the categorical
# ones; a term is |a - b| / range (0 when the range is 0), a category term 0
# or 1, and a pair's similarity is 1 - sum / count over the columns observed
# on both sides. The best similarity of a row is floored at 0.

# How the compared columns become routine columns.
gower_coding <- function(compared, na) {
  original <- compared$original
  numeric <- names(original)[vapply(original, is.double, logical(1))]
  text <- setdiff(names(original), numeric)
  coding <- list(
    numeric = numeric, text = text, na = na, indicated = character(0),
    na_label = NULL
  )
  if (na == "category") {
    has_na <- function(column) any(vapply(compared, function(f) anyNA(f[[column]]), logical(1)))
    coding$indicated <- Filter(has_na, numeric)
    labels <- unique(unlist(lapply(compared, function(f) unlist(f[text], use.names = FALSE))))
    label <- "<NA>"
    while (label %in% labels) label <- paste0("<", label, ">")
    coding$na_label <- label
  }
  ranged <- gower_frame(original, coding, "reference")
  coding$minimum <- coding$maximum <- stats::setNames(numeric(length(numeric)), numeric)
  for (column in numeric) {
    known <- ranged[[column]][!is.na(ranged[[column]])]
    coding$minimum[[column]] <- if (length(known)) min(known) else NA_real_
    coding$maximum[[column]] <- if (length(known)) max(known) else NA_real_
  }
  coding$ranges <- vapply(numeric, function(column) gower_range(ranged[[column]]), numeric(1))
  coding
}

# Range of a column as the routine takes it: over the observed values, 0 with
# fewer than two.
gower_range <- function(x) {
  known <- x[!is.na(x)]
  if (length(known) < 2L) 0 else max(known) - min(known)
}

# The routine's frame for a data set, as reference (first frame) or as query.
# With na = "category" a missing category is a label of its own, and a
# numeric column with missing values gets three text companions, each
# observed for one combination of missing sides, so that exactly one of the
# four columns counts in every pair: the number (both observed), "missing
# equals missing" (term 0) and the two "missing against a number" (term 1).
gower_frame <- function(frame, coding, role) {
  out <- frame[c(coding$numeric, coding$text)]
  if (coding$na == "category") {
    for (column in coding$text) {
      out[[column]][is.na(out[[column]])] <- coding$na_label
    }
    for (column in coding$indicated) {
      gone <- is.na(frame[[column]])
      mark <- function(when, label) ifelse(when, label, NA_character_)
      both <- mark(gone, "m")
      if (role == "reference") {
        out[[paste0(column, "<both>")]] <- both
        out[[paste0(column, "<reference>")]] <- mark(gone, "m")
        out[[paste0(column, "<query>")]] <- mark(!gone, "o")
      } else {
        out[[paste0(column, "<both>")]] <- both
        out[[paste0(column, "<reference>")]] <- mark(!gone, "o")
        out[[paste0(column, "<query>")]] <- mark(gone, "m")
      }
    }
  }
  out
}

# A reference frame whose numeric ranges are the original's: two extra rows
# hold the original's minimum and maximum of every numeric column, and a
# sentinel column, missing in the real rows, is infinite in the extra rows.
# Its range is then Inf - Inf, a missing value, so every pair with an extra
# row has a missing term and never wins, while the real rows' pairs skip the
# sentinel and stay as they were. The ranges are the original's as long as
# the frame's values lie within them.
gower_reference <- function(reference, coding) {
  n <- nrow(reference)
  extra <- reference[rep(NA_integer_, 2L), , drop = FALSE]
  for (column in coding$numeric) {
    extra[[column]] <- c(coding$minimum[[column]], coding$maximum[[column]])
  }
  out <- rbind(reference, extra)
  rownames(out) <- NULL
  out[["<sentinel>"]] <- c(rep(NA_real_, n), Inf, Inf)
  out
}

gower_query <- function(query) {
  query[["<sentinel>"]] <- rep(0, nrow(query))
  query
}

# Rows of `frame` with a numeric value outside the original's range, which
# would widen the range if the frame were the routine's reference.
outside_original_range <- function(frame, coding) {
  beyond <- rep(FALSE, nrow(frame))
  for (column in coding$numeric) {
    x <- frame[[column]]
    low <- coding$minimum[[column]]
    high <- coding$maximum[[column]]
    beyond <- beyond | (!is.na(x) & (is.na(low) | x < low | x > high))
  }
  beyond
}

# Gower distances of one query row to every row of `reference`, summed in the
# routine's order: the distance (1 minus the similarity floored at 0) and the
# number of columns compared, NA where the pair has no usable column or a
# missing similarity.
gower_row_distances <- function(reference, query, i, coding) {
  n <- nrow(reference)
  total <- numeric(n)
  count <- numeric(n)
  numeric_columns <- names(reference)[vapply(reference, is.double, logical(1))]
  for (column in numeric_columns) {
    a <- reference[[column]]
    b <- query[[column]][[i]]
    usable <- !is.na(a) & !is.na(b)
    range <- coding$ranges[[column]]
    term <- if (isTRUE(range == 0)) numeric(n) else abs(a - b) / range
    total[usable] <- total[usable] + term[usable]
    count <- count + usable
  }
  for (column in setdiff(names(reference), numeric_columns)) {
    u <- reference[[column]]
    v <- query[[column]][[i]]
    usable <- !is.na(u) & !is.na(v)
    total[usable] <- total[usable] + (u[usable] != v)
    count <- count + usable
  }
  similarity <- 1 - total / count
  similarity[count == 0 | is.na(similarity)] <- NA_real_
  list(distance = 1 - pmax(similarity, 0), count = count)
}

# The smallest distance of every query row within each block of reference
# rows, from the routine on the original's ranges: a matrix with a row per
# query row and a column per block. Pair-by-pair work in R is then needed
# only in the blocks that hold the rows sought.
gower_blocks <- function(reference, query, coding, size = 2048L) {
  starts <- seq(1L, nrow(reference), by = size)
  blocks <- lapply(starts, function(start) start:min(nrow(reference), start + size - 1L))
  probe <- gower_query(query)
  best <- vapply(blocks, function(rows) {
    1 - min_gower(gower_reference(reference[rows, , drop = FALSE], coding), probe)
  }, numeric(nrow(query)))
  list(blocks = blocks, best = matrix(best, nrow = nrow(query)))
}
