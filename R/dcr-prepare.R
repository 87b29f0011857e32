# Preparation of the data sets given to dcr(): which columns are compared, in
# which form, and the frames or matrices handed to the routines.

# A data set given to dcr() as a plain data frame with rows and unique,
# non-empty column names. Tibbles and data.tables become plain data frames
# with their row numbers as row names.
as_dcr_frame <- function(x, arg) {
  if (is.matrix(x)) x <- as.data.frame(x, stringsAsFactors = FALSE)
  if (!is.data.frame(x)) {
    abort_input(sprintf("'%s' must be a data frame or a matrix.", arg), "nivalto_error_input")
  }
  if (!identical(class(x), "data.frame")) x <- as.data.frame(x)
  if (nrow(x) == 0L) abort_input(sprintf("'%s' has no rows.", arg), "nivalto_error_input")
  unnamed <- which(is.na(names(x)) | !nzchar(names(x)))
  if (length(unnamed)) {
    abort_input(sprintf(
      paste0(
        "'%s' has columns without a name (%s %s); columns are ",
        "matched by name, so name them, e.g. names(%s)[%d] <- \"...\"."
      ),
      arg, if (length(unnamed) > 1L) "columns" else "column",
      enumerate(unnamed), arg, unnamed[[1L]]
    ), "nivalto_error_input")
  }
  if (anyDuplicated(names(x))) {
    abort_input(sprintf("'%s' has duplicated column names.", arg), "nivalto_error_input")
  }
  x
}

quoted_names <- function(frames) {
  paste0("'", names(frames), "'", collapse = " and ")
}

# Row identities: the values of the `id` column where a frame has it,
# otherwise its row names (row numbers for frames without row names).
frame_ids <- function(frame, id) {
  if (!is.null(id) && id %in% names(frame)) as.character(frame[[id]]) else rownames(frame)
}

# Kind of a column as compared: "number" for numbers, logicals, dates, times
# and durations, "text" for the rest. (select_columns() turns a number of
# the original's ordered factors into "rank" for Gower.)
compared_kind <- function(col) {
  if (is_number_column(col) || inherits(col, c("Date", "POSIXt", "difftime", "integer64"))) {
    "number"
  } else {
    "text"
  }
}

# `x` names columns of `pool`, or is NULL.
check_column_names <- function(x, arg, pool, where) {
  if (is.null(x)) {
    return(invisible())
  }
  if (!is.character(x) || anyNA(x)) {
    abort_input(
      sprintf("'%s' must be a character vector of column names.", arg),
      "nivalto_error_input"
    )
  }
  unknown <- setdiff(x, pool)
  if (length(unknown)) {
    abort_input(sprintf(
      "'%s' names columns that %s has not: %s.", arg, where,
      enumerate(unknown)
    ), "nivalto_error_input")
  }
}

# `id` names one column of 'original' and 'released' (and of 'holdout' where
# it has it) whose values name each row once: a missing or repeated identity
# would attach a distance to the wrong record.
check_id <- function(frames, id) {
  if (is.null(id)) {
    return(invisible())
  }
  if (!is.character(id) || length(id) != 1L || is.na(id)) {
    abort_input("'id' must be the name of one column.", "nivalto_error_input")
  }
  for (part in names(frames)) {
    if (!id %in% names(frames[[part]])) {
      if (part == "holdout") next
      abort_input(
        sprintf("'id' names the column '%s', which '%s' has not.", id, part),
        "nivalto_error_input"
      )
    }
    values <- frames[[part]][[id]]
    missing <- which(is.na(values))
    if (length(missing)) {
      abort_input(sprintf(
        "'id' column '%s' of '%s' is missing in %s %s; every row needs an identity.",
        id, part, if (length(missing) > 1L) "rows" else "row",
        enumerate(utils::head(missing, 5L))
      ), "nivalto_error_input")
    }
    repeated <- unique(values[duplicated(values)])
    if (length(repeated)) {
      abort_input(sprintf(
        "'id' column '%s' of '%s' repeats %s %s; each row needs an identity of its own.",
        id, part, if (length(repeated) > 1L) "the values" else "the value",
        enumerate(utils::head(repeated, 5L))
      ), "nivalto_error_input")
    }
  }
}

# Columns `pool` leaves out and why, one data frame.
column_reasons <- function(columns, reason) {
  data.frame(column = columns, reason = rep(reason, length(columns)))
}

# The refusal of a column that is a number in some data sets and not in
# others; text against a date is what a CSV round trip gives, so say how to
# read it back.
abort_mixed_kinds <- function(frames, column, is_number) {
  cols <- lapply(frames, `[[`, column)
  dated <- vapply(cols, inherits, logical(1), what = c("Date", "POSIXt"))
  text <- vapply(cols, function(col) is.character(col) || is.factor(col), logical(1))
  if (any(dated) && all(dated | text)) {
    abort_input(sprintf(
      paste0(
        "Column '%s' is a date in %s but text in %s (as read back from a ",
        "text file); convert it, e.g. with as.Date() (as.POSIXct() for times)."
      ),
      column, quoted_names(frames[dated]), quoted_names(frames[!dated])
    ), "nivalto_error_columns")
  }
  abort_input(
    sprintf(
      "Column '%s' is numeric in %s but not in %s.", column,
      quoted_names(frames[is_number]), quoted_names(frames[!is_number])
    ),
    "nivalto_error_columns"
  )
}

# The columns to compare and, for every column left out, the reason.
select_columns <- function(frames, metric, columns, exclude, id, ordered) {
  original <- names(frames$original)
  every <- unique(unlist(lapply(frames, names), use.names = FALSE))
  check_id(frames, id)
  check_column_names(columns, "columns", original, "'original'")
  check_column_names(exclude, "exclude", every, "no data set")
  skipped <- list()
  candidates <- setdiff(original, id)
  if (!is.null(columns)) {
    skipped$columns <- column_reasons(setdiff(candidates, columns), "not in 'columns'")
    candidates <- intersect(candidates, columns)
  }
  skipped$exclude <- column_reasons(intersect(candidates, exclude), "in 'exclude'")
  candidates <- setdiff(candidates, exclude)
  skipped$original <- column_reasons(setdiff(every, c(original, id, exclude)), "not in 'original'")

  shared <- candidates[Reduce(`&`, lapply(frames, function(f) candidates %in% names(f)))]
  if (length(shared) == 0L) {
    abort_input(sprintf(
      "%s have no columns in common (columns are matched by name).",
      quoted_names(frames)
    ), "nivalto_error_columns")
  }
  kinds <- vapply(shared, function(column) {
    kind <- vapply(frames, function(frame) compared_kind(frame[[column]]), character(1))
    is_number <- kind == "number"
    if (!all(is_number == is_number[[1L]])) abort_mixed_kinds(frames, column, is_number)
    if (ordered == "rank" && !dcr_metric(metric)$numeric_only &&
      is.ordered(frames$original[[column]])) {
      "rank"
    } else {
      kind[[1L]]
    }
  }, character(1))
  in_released <- candidates %in% names(frames$released)
  if (sum(in_released) < length(candidates) / 2) {
    abort_input(
      sprintf(
        paste0(
          "'released' has only %d of the %d columns of 'original' to ",
          "compare; it lacks %s. Choose the columns with 'columns =' ",
          "or 'exclude =' if that is intended."
        ),
        sum(in_released), length(candidates), enumerate(candidates[!in_released])
      ),
      "nivalto_error_columns"
    )
  }
  for (part in names(frames)[-1L]) {
    skipped[[part]] <- column_reasons(
      setdiff(candidates, names(frames[[part]])), sprintf("not in '%s'", part)
    )
  }
  if (dcr_metric(metric)$numeric_only) {
    skipped$numeric <- column_reasons(shared[kinds != "number"], "not numeric")
    shared <- shared[kinds == "number"]
    kinds <- kinds[shared]
    if (length(shared) == 0L) {
      abort_input(
        sprintf("%s have no numeric columns in common.", quoted_names(frames)),
        "nivalto_error_columns"
      )
    }
  }
  # A column missing in every row of a data set gives no distance to any row
  # (Euclidean, Mahalanobis) or says nothing (Gower): it is left out, by name.
  empty <- vapply(shared, function(column) {
    parts <- names(frames)[vapply(frames, function(f) all_missing(f[[column]]), logical(1))]
    if (length(parts)) sprintf("missing in every row of '%s'", parts[[1L]]) else NA_character_
  }, character(1))
  skipped$empty <- data.frame(column = shared[!is.na(empty)], reason = empty[!is.na(empty)])
  shared <- shared[is.na(empty)]
  kinds <- kinds[shared]
  if (length(shared) == 0L) {
    abort_input(
      sprintf(
        "Every column compared is missing in every row of a data set (%s).",
        quoted_names(frames)
      ),
      "nivalto_error_columns"
    )
  }
  skipped <- do.call(rbind, c(unname(skipped), list(column_reasons(character(0), ""))))
  skipped <- skipped[!duplicated(skipped$column), , drop = FALSE]
  rownames(skipped) <- NULL
  list(columns = shared, kinds = kinds, skipped = skipped)
}

# Whether every value of a column is missing; one observed first value
# settles it.
all_missing <- function(col) {
  first <- is.na(col[1L])
  if (length(first) == 1L && !first) FALSE else all(is.na(col))
}

# One column in the form compared: doubles (dates and times as seconds,
# durations in seconds, ordered factors by rank in `reference`'s levels) or
# UTF-8 text, so that the same text in two encodings is equal.
compare_column <- function(col, kind, reference, name) {
  if (kind == "rank") {
    levels <- levels(reference)
    rank <- match(as.character(col), levels)
    unknown <- unique(as.character(col)[is.na(rank) & !is.na(col)])
    if (length(unknown)) {
      abort_input(sprintf(
        paste0(
          "Column '%s' is an ordered factor in 'original' but has ",
          "values that are not among its levels: %s. Give it the ",
          "same levels, or use ordered = \"category\"."
        ),
        name, enumerate(unknown)
      ), "nivalto_error_columns")
    }
    return(as.double(rank))
  }
  if (kind == "number") {
    return(as_compared_numbers(col, sprintf("Column '%s'", name)))
  }
  if (!is.atomic(col)) {
    abort_input(sprintf(
      "Column '%s' is %s, which cannot be compared; leave it out with 'exclude ='.",
      name, column_kind(col)
    ), "nivalto_error_columns")
  }
  enc2utf8(as.character(col))
}

compare_frames <- function(frames, selection) {
  warn_text_encoding(frames, selection)
  compared <- lapply(frames, function(frame) {
    cols <- lapply(selection$columns, function(column) {
      compare_column(
        frame[[column]], selection$kinds[[column]],
        frames$original[[column]], column
      )
    })
    names(cols) <- selection$columns
    structure(cols, class = "data.frame", row.names = .set_row_names(nrow(frame)))
  })
  identifiers <- warn_identifier_columns(compared[c("original", "released")], selection$kinds)
  attr(compared, "identifiers") <- identifiers
  compared
}

# "Column 'a' holds" or "Columns 'a' and 'b' hold", to open a message.
columns_verb <- function(columns, singular, plural) {
  sprintf(
    "%s %s %s", if (length(columns) > 1L) "Columns" else "Column",
    enumerate(paste0("'", columns, "'")), if (length(columns) > 1L) plural else singular
  )
}

# Text that is not valid UTF-8, or marked "bytes", cannot be matched with the
# same text elsewhere: equal values may then count as different.
warn_text_encoding <- function(frames, selection) {
  text <- selection$columns[selection$kinds[selection$columns] == "text"]
  suspect <- Filter(function(column) {
    any(vapply(frames, function(frame) {
      col <- frame[[column]]
      if (is.factor(col)) col <- levels(col)
      is.character(col) && any(unreadable_text(col))
    }, logical(1)))
  }, text)
  if (length(suspect)) {
    warn(paste(
      columns_verb(suspect, "holds", "hold"),
      "text that is not valid UTF-8 or is marked \"bytes\"; such values are",
      "compared byte by byte. Declare the encoding first, e.g. with iconv()",
      "or Encoding()."
    ), "nivalto_warning_encoding")
  }
}

# Strings marked "bytes", or meant as UTF-8 (marked so, or native in a UTF-8
# session) but not valid UTF-8. Other marked strings translate.
unreadable_text <- function(x) {
  encoding <- Encoding(x)
  utf8 <- encoding == "UTF-8" | (encoding == "unknown" & isTRUE(l10n_info()[["UTF-8"]]))
  encoding == "bytes" | (utf8 & !validUTF8(x))
}

# A column that names or numbers the rows makes copies that differ only in it
# look new, so the review would miss them: different text in every row, the
# whole numbers of a row count (1 apart), or whole numbers different in every row and
# packed closer than chance allows (n distinct whole numbers drawn at random
# from a span below n^2 / 20 repeat one with a chance above 1 - e^-10; ids
# of a random split of numbered rows are such). Only frames of at least
# `min_rows` rows are judged: in a few rows values differ by chance.
# Returns the columns flagged.
warn_identifier_columns <- function(compared, kinds, min_rows = 10L) {
  looks_like_id <- function(col, kind) {
    n <- length(col)
    if (n < min_rows || anyNA(col)) {
      return(FALSE)
    }
    if (kind == "text") {
      return(!anyDuplicated(col))
    }
    # without missing values, a finite range means finite values
    if (kind != "number") {
      return(FALSE)
    }
    span <- range(col)
    width <- span[[2L]] - span[[1L]]
    all(is.finite(span)) && (width == n - 1 || width <= n^2 / 20) &&
      all(col == round(col)) && !anyDuplicated(col)
  }
  flagged <- Filter(function(column) {
    flags <- vapply(compared, function(f) looks_like_id(f[[column]], kinds[[column]]), logical(1))
    any(flags)
  }, names(compared$original))
  if (length(flagged)) {
    warn(sprintf(
      paste(
        "%s a different value in every row of 'original' or 'released', as",
        "row identities do; copies that differ only there would not count as",
        "exact. Name it with id = \"%s\" or leave it out with exclude = \"%s\"."
      ),
      columns_verb(flagged, "holds", "hold"), flagged[[1L]], flagged[[1L]]
    ), "nivalto_warning_identifier")
  }
  invisible(flagged)
}

# The message naming the columns left out of a comparison, and why.
inform_columns <- function(not_compared) {
  if (nrow(not_compared)) {
    inform(
      sprintf(
        "Columns not compared: %s.",
        enumerate(sprintf("%s (%s)", not_compared$column, not_compared$reason))
      ),
      "nivalto_message_columns"
    )
  }
}
