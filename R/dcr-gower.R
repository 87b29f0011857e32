# Gower comparisons for dcr(): the frames handed to min_gower(), a reference
# frame whose numeric ranges are the original's, and a pairwise computation in
# R that sums exactly as the routine does.
#
# The routine takes the numeric columns first, in order, then the categorical
# ones; a term is |a - b| / range (0 when the range is 0), a category term 0
# or 1, and a pair's similarity is 1 - sum / count over the columns observed
# on both sides. The best similarity of a row is floored at 0.

# How the compared columns become routine columns.
#
# Helper columns (the companions below and the sentinel of
# gower_reference()) get names that no compared column has, so that a user's
# column is never overwritten whatever it is called.
gower_coding <- function(compared, na) {
  original <- compared$original
  numeric <- names(original)[vapply(original, is.double, logical(1))]
  text <- setdiff(names(original), numeric)
  has <- function(column, test) any(vapply(compared, function(f) test(f[[column]]), logical(1)))
  coding <- list(
    numeric = numeric, text = text, na = na, indicated = character(0),
    infinite = Filter(function(column) has(column, function(x) any(is.infinite(x))), numeric),
    na_label = NULL
  )
  if (na == "category") {
    coding$indicated <- Filter(function(column) has(column, anyNA), numeric)
    labels <- unique(unlist(lapply(compared, function(f) unlist(f[text], use.names = FALSE))))
    coding$na_label <- unused_name("<NA>", labels)
  }
  taken <- names(original)
  roles <- list(
    missing_helpers = c(both = "both", reference = "reference", query = "query"),
    infinite_helpers = c(
      both = "infinite", reference = "infinite reference",
      query = "infinite query"
    )
  )
  for (kind in names(roles)) {
    columns <- if (kind == "missing_helpers") coding$indicated else coding$infinite
    coding[[kind]] <- list()
    for (column in columns) {
      chosen <- roles[[kind]]
      for (role in names(chosen)) {
        chosen[[role]] <- unused_name(sprintf("%s<%s>", column, chosen[[role]]), taken)
        taken <- c(taken, chosen[[role]])
      }
      coding[[kind]][[column]] <- chosen
    }
  }
  coding$sentinel <- unused_name("<sentinel>", taken)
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

# `base`, wrapped in <> until it is not one of `taken`.
unused_name <- function(base, taken) {
  while (base %in% taken) base <- paste0("<", base, ">")
  base
}

# The routine frame's columns that hold a row's values whatever its role:
# equal on these means equal compared values.
gower_value_columns <- function(coding) {
  c(coding$numeric, coding$text, vapply(coding$infinite_helpers, `[[`, character(1), "both"))
}

# The compared values held in a routine frame, a list of columns: numbers
# with their infinities back, and text.
gower_values <- function(frame, coding) {
  out <- as.list(frame[c(coding$numeric, coding$text)])
  for (column in coding$infinite) {
    sign <- frame[[coding$infinite_helpers[[column]][["both"]]]]
    out[[column]][!is.na(sign) & sign == "+"] <- Inf
    out[[column]][!is.na(sign) & sign == "-"] <- -Inf
  }
  out
}

# Range of a column as the routine takes it: over the observed values, 0 with
# fewer than two.
gower_range <- function(x) {
  known <- x[!is.na(x)]
  if (length(known) < 2L) 0 else max(known) - min(known)
}

# The routine's frame for a data set, as reference (first frame) or as query.
#
# Infinities: the number column keeps the finite values (so ranges are over
# finite values), and three text companions, each observed for one
# combination of sides, give the term: the same infinity on both sides 0,
# opposite infinities 1 ("both"), an infinity against a finite number 1 (one
# companion per side). Exactly one of the four counts in a pair of observed
# values.
#
# With na = "category" a missing category is a label of its own, and a
# numeric column with missing values gets three text companions in the same
# way: "missing equals missing" (term 0) and the two "missing against a
# value" (term 1).
gower_frame <- function(frame, coding, role) {
  mark <- function(when, label) ifelse(when, label, NA_character_)
  # which side's marks a companion gets: a reference-side companion is
  # observed when the reference holds the special value and the query not
  sides <- function(special, plain, helpers) {
    if (role == "reference") {
      list(helpers[["reference"]], special, helpers[["query"]], plain)
    } else {
      list(helpers[["reference"]], plain, helpers[["query"]], special)
    }
  }
  out <- frame[c(coding$numeric, coding$text)]
  for (column in coding$infinite) {
    x <- frame[[column]]
    infinite <- is.infinite(x)
    out[[column]][infinite] <- NA_real_
    helpers <- coding$infinite_helpers[[column]]
    out[[helpers[["both"]]]] <- mark(infinite, ifelse(x > 0, "+", "-"))
    s <- sides(mark(infinite, "i"), mark(!infinite & !is.na(x), "f"), helpers)
    out[[s[[1L]]]] <- s[[2L]]
    out[[s[[3L]]]] <- s[[4L]]
  }
  if (coding$na == "category") {
    for (column in coding$text) {
      out[[column]][is.na(out[[column]])] <- coding$na_label
    }
    for (column in coding$indicated) {
      gone <- is.na(frame[[column]])
      helpers <- coding$missing_helpers[[column]]
      out[[helpers[["both"]]]] <- mark(gone, "m")
      s <- sides(mark(gone, "m"), mark(!gone, "o"), helpers)
      out[[s[[1L]]]] <- s[[2L]]
      out[[s[[3L]]]] <- s[[4L]]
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
  out[[coding$sentinel]] <- c(rep(NA_real_, n), Inf, Inf)
  out
}

gower_query <- function(query, coding) {
  query[[coding$sentinel]] <- rep(0, nrow(query))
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
  gower_pair_distances_at(reference, query, NULL, i, coding)
}

# The smallest distance of every query row within each block of reference
# rows, from the routine on the original's ranges: a matrix with a row per
# query row and a column per block. Pair-by-pair work in R is then needed
# only in the blocks that hold the rows sought.
gower_blocks <- function(reference, query, coding, size = 2048L) {
  blocks <- row_blocks(nrow(reference), size)
  n <- nrow(reference)
  # the extremes' rows once, each block taking its rows and those two
  extended <- gower_reference(reference, coding)
  probe <- gower_query(query, coding)
  best <- vapply(blocks, function(rows) {
    1 - gower_similarities(frame_subset(extended, c(rows, n + 1L, n + 2L)), probe)
  }, numeric(nrow(query)))
  list(blocks = blocks, best = matrix(best, nrow = nrow(query)))
}

# The routine's best similarities of the rows of `query` to those of
# `reference`, routine frames both: min_gower() without its checks and
# conversions of the columns, which routine frames need none of (numbers as
# doubles, text as text).
gower_similarities <- function(reference, query) {
  call_routine(dcr_metric("gower")$routine, list(reference, query, 1L))
}

# The rows `rows` of a data frame of plain columns, without `[.data.frame`'s
# checks and row names.
frame_subset <- function(frame, rows) {
  structure(lapply(frame, `[`, rows),
    names = names(frame), class = "data.frame", row.names = .set_row_names(length(rows))
  )
}

# The Gower distances of every row of `reference` (rows of the matrix) to
# every row of `query` (columns), summed as gower_row_distances() sums them.
gower_pair_matrix <- function(reference, query, coding) {
  n <- nrow(reference)
  m <- nrow(query)
  total <- matrix(0, n, m)
  count <- matrix(0L, n, m)
  numeric_columns <- names(reference)[vapply(reference, is.double, logical(1))]
  # numeric terms first, in column order, then categorical ones
  for (column in c(numeric_columns, setdiff(names(reference), numeric_columns))) {
    a <- reference[[column]]
    b <- query[[column]]
    term <- if (!is.double(a)) {
      outer(a, b, `!=`) + 0
    } else if (isTRUE(coding$ranges[[column]] == 0)) {
      matrix(0, n, m)
    } else {
      abs(outer(a, b, `-`)) / coding$ranges[[column]]
    }
    usable <- outer(!is.na(a), !is.na(b), `&`)
    term[!usable] <- 0
    total <- total + term
    count <- count + usable
  }
  similarity <- 1 - total / count
  similarity[count == 0L | is.na(similarity)] <- NA_real_
  1 - pmax(similarity, 0)
}
