# The ground a review stands on: a holdout that shares no records with the
# original and comes from its population, columns that can match at all, and
# enough rows with a distance. Each check that fails raises a warning of its
# own class; review_validity() reads them back from the review's record, so
# that the verdict says why a review is invalid or incomplete.

# The classes of the warnings that make a review invalid, and of those that
# leave it incomplete.
invalid_warnings <- c(
  "nivalto_warning_identifier", "nivalto_warning_saturation", "nivalto_warning_holdout",
  "nivalto_warning_population"
)
incomplete_warnings <- "nivalto_warning_coverage"

# Level of the holdout's checks: each fires on at most this share of holdouts
# drawn at random from the original's population.
holdout_check_level <- 0.01

# Original rows identical to another original row, and holdout rows
# identical to an original row, on the compared columns. `groups` gives, for
# every set of at least two identical rows of the original and the holdout
# pooled, how many of them each holds: what the overlap test needs. `codes`,
# when given, are the row_codes() of the original and the whole holdout.
# (`holdout_distance` is no longer needed: every holdout row is coded.)
duplicate_rows <- function(compared, holdout_distance = NULL, codes = NULL) {
  parts <- intersect(c("original", "holdout"), names(compared))
  if (is.null(codes)) codes <- row_codes(compared[parts])
  # a code is the position of the first row like it, in the pooled rows
  original <- codes$original
  n <- length(original)
  pooled <- c(original, codes$holdout)
  size <- tabulate(pooled, length(pooled))
  in_original <- tabulate(original, length(pooled))
  repeated <- in_original[original] > 1L
  out <- list(rows = sum(repeated), rate = mean(repeated), n_original = n)
  if (!is.null(codes$holdout)) {
    out$holdout_rows <- sum(in_original[codes$holdout] > 0L)
    shared <- which(size > 1L)
    out$groups <- data.frame(original = in_original[shared], holdout = (size - in_original)[shared])
  }
  out
}

# Without a holdout, the exact matches of the released rows are set against
# the data's own duplicates in the same way as a holdout's: were the released
# rows new records like the original's, each row of a set of identical
# original and released rows would be a released row with the same chance.
# Returns the p-value of `exact` (whether each released row is an exact
# match) on the compared `columns`.
released_copies_p <- function(compared, columns, exact) {
  codes <- row_codes(list(
    original = compared$original[columns], released = compared$released[columns]
  ))
  groups <- duplicate_rows(NULL, codes = list(original = codes$original, holdout = codes$released))
  n <- length(exact)
  shared_rows_p(groups$groups, n / (n + length(codes$original)), sum(exact))
}

# A holdout row identical to an original row is no evidence by itself: data
# have natural duplicates. Were the holdout rows drawn from the same rows as
# the original's, each row of a set of identical ones would be a holdout row
# with the same chance whatever the others are; the warning says when more
# holdout rows have an identical original row than that explains
# (shared_rows_p() at `holdout_check_level`). Returns whether it warned.
warn_shared_holdout <- function(duplicates, n_holdout) {
  shared <- duplicates$holdout_rows
  if (is.null(shared) || shared == 0L) {
    return(invisible(FALSE))
  }
  share <- n_holdout / (n_holdout + duplicates$n_original)
  p <- shared_rows_p(duplicates$groups, share, shared)
  if (p > holdout_check_level) {
    return(invisible(FALSE))
  }
  warn(
    sprintf(paste0(
      "%d of the %d holdout rows are identical to rows of 'original' on the ",
      "compared columns, more than the data's own duplicates explain (%s of the ",
      "original's rows are identical to another; %s); a holdout should hold ",
      "records left out of 'original'."
    ), shared, n_holdout, format_percent(duplicates$rate), p_text(p)),
    "nivalto_warning_holdout"
  )
  invisible(TRUE)
}

# P(at least `observed` holdout rows identical to an original row) when each
# row of the sets of identical rows (`groups`: their original and holdout
# counts) is a holdout row with chance `share`, independently: a set of g
# rows with h holdout rows adds h unless h = g. Independent draws vary more
# than a split of fixed sizes, so the p-value errs large. Exact by
# convolution while the sets are small enough, by a normal approximation
# beyond.
shared_rows_p <- function(groups, share, observed, exact_up_to = 20000) {
  sizes <- groups$original + groups$holdout
  if (sum(sizes) <= exact_up_to) {
    law <- 1
    for (size in unique(sizes)) {
      one <- stats::dbinom(0:size, size, share)
      one[[1L]] <- one[[1L]] + one[[size + 1L]]
      one <- one[-(size + 1L)]
      for (k in seq_len(sum(sizes == size))) law <- convolve_laws(law, one)
    }
    return(min(1, sum(law[seq_along(law) > observed])))
  }
  # moments of h * (h < g) for h ~ binomial(g, share)
  all_in <- share^sizes
  mean <- sizes * share - sizes * all_in
  second <- sizes * share * (1 - share) + (sizes * share)^2 - sizes^2 * all_in
  spread <- sqrt(sum(second - mean^2))
  stats::pnorm((observed - 0.5 - sum(mean)) / spread, lower.tail = FALSE)
}

p_text <- function(p) if (p < 0.001) "p < 0.001" else sprintf("p = %.3f", p)

# The law of the sum of two independent counts from theirs (from 0 up).
convolve_laws <- function(a, b) {
  out <- numeric(length(a) + length(b) - 1L)
  for (j in seq_along(b)) {
    at <- seq_along(a) + j - 1L
    out[at] <- out[at] + a * b[[j]]
  }
  out
}

# Whether the holdout comes from the original's population. The original is
# split at random (with `seed`) into `m` rows and the rest; `m` holdout rows
# and those `m` original rows are searched in the rest. Were the holdout drawn
# like the original, the two sets of distances would be two samples of one
# law (both are new to the rest), so a two-sided rank-sum test of them is
# exact whatever the data. `engine$sample_distance()` gives the distances.
holdout_population <- function(engine, compared, n_original, n_holdout, seed,
                               holdout_distance) {
  m <- min(n_holdout, n_original %/% 2L, 1000L)
  if (m < 10L) {
    return(NULL)
  }
  drawn <- with_seed(seed, list(
    original = sample.int(n_original, m), holdout = sample.int(n_holdout, m)
  ))
  rest <- seq_len(n_original)[-drawn$original]
  original <- engine$sample_distance("original", sort(drawn$original), rest)
  holdout <- rest_distance(
    engine, sort(drawn$holdout), sort(drawn$original), rest,
    holdout_distance
  )
  original <- original[!is.na(original)]
  holdout <- holdout[!is.na(holdout)]
  if (min(length(original), length(holdout)) < 10L) {
    return(NULL)
  }
  p <- stats::wilcox.test(holdout, original, exact = FALSE)$p.value
  if (is.na(p)) p <- 1
  list(
    rows = m, p_value = p,
    median_holdout = stats::median(holdout), median_original = stats::median(original),
    columns = shifted_columns(compared)
  )
}

# The distances of the holdout rows `rows` to the closest original row among
# `rest` (all rows but `drawn`), from their distances to the whole original
# (`holdout_distance`, all holdout rows): a row whose closest original row
# is not among those drawn has the same distance to the rest, and only the
# rows closest to a drawn row (few) are searched again.
rest_distance <- function(engine, rows, drawn, rest, holdout_distance) {
  whole <- holdout_distance[rows]
  among_drawn <- engine$sample_distance("holdout", rows, drawn)
  again <- which(!is.na(whole) & !is.na(among_drawn) & among_drawn <= whole)
  out <- whole
  out[!engine$usable_within("holdout", rows, rest)] <- NA_real_
  if (length(again)) out[again] <- engine$sample_distance("holdout", rows[again], rest)
  out
}

# The compared columns whose values differ most between the holdout and the
# original, by the largest gap between their distribution functions
# (numbers) or half the summed gaps of their frequencies (text): those at
# least half the largest gap, at most three.
shifted_columns <- function(compared) {
  gap <- vapply(names(compared$original), function(column) {
    a <- compared$original[[column]]
    b <- compared$holdout[[column]]
    a <- a[!is.na(a)]
    b <- b[!is.na(b)]
    if (!length(a) || !length(b)) {
      return(0)
    }
    if (is.numeric(a)) {
      return(ecdf_gap(a, b))
    }
    levels <- unique(c(a, b))
    # the counts table(factor(x, levels)) gives
    counts <- function(x) tabulate(match(x, levels), length(levels))
    sum(abs(counts(a) / length(a) - counts(b) / length(b))) / 2
  }, numeric(1))
  ranked <- names(sort(gap[gap > 0], decreasing = TRUE))
  utils::head(ranked[gap[ranked] >= max(gap) / 2], 3L)
}

# The largest gap between the distribution functions of `a` and `b` (no
# missing values) over the values of either, each as stats::ecdf() gives it
# (the count at or below a value over n), from one ordering of both.
ecdf_gap <- function(a, b) {
  pooled <- c(a, b)
  o <- order(pooled, method = "radix")
  sorted <- pooled[o]
  from_a <- cumsum(o <= length(a))
  last <- c(sorted[-1L] != sorted[-length(sorted)], TRUE)
  gap <- from_a[last] / length(a) - (which(last) - from_a[last]) / length(b)
  max(abs(gap))
}

warn_population <- function(population) {
  if (is.null(population) || population$p_value > holdout_check_level) {
    return(invisible(FALSE))
  }
  direction <- if (population$median_holdout > population$median_original) "farther" else "nearer"
  warn(
    sprintf(
      paste0(
        "The holdout does not look drawn from the original's population: its rows ",
        "lie %s from the original than the original's own rows do (median distance ",
        "%s against %s, %d rows each; %s)%s. A holdout from another subgroup ",
        "(other years, the other sex) makes every figure against it meaningless; ",
        "draw it at random from the same records as 'original'."
      ),
      direction, format_fixed(population$median_holdout, 3),
      format_fixed(population$median_original, 3), population$rows,
      p_text(population$p_value),
      if (length(population$columns)) {
        sprintf(", most of all in %s", enumerate(paste0("'", population$columns, "'")))
      } else {
        ""
      }
    ),
    "nivalto_warning_population"
  )
  invisible(TRUE)
}

# A column whose released values never meet the original's (no released text
# among the original's, or every released number beyond the original's
# range) puts every released row at a distance that no copy could shorten:
# the review could not find a copy. Judged on at least `min_rows` released
# values; columns already flagged as row identities (`skip`) are not named
# again.
warn_saturated_columns <- function(compared, skip = NULL, min_rows = 10L) {
  saturated <- Filter(function(column) {
    original <- compared$original[[column]]
    released <- compared$released[[column]]
    released <- released[!is.na(released)]
    original <- original[!is.na(original)]
    if (length(released) < min_rows || !length(original)) {
      return(FALSE)
    }
    if (is.numeric(released)) {
      span <- range(original)
      return(!any(released >= span[[1L]] & released <= span[[2L]]))
    }
    # few distinct values are matched sooner than every row
    !any(unique(released) %in% unique(original))
  }, setdiff(names(compared$original), skip))
  if (length(saturated)) {
    warn(sprintf(
      paste(
        "%s no released value that 'original' has (or, for numbers, within its",
        "range), so every released row differs there from every original row and",
        "no copy could count as one. Check that the column is coded alike in",
        "both (levels, units), or leave it out with exclude = \"%s\"."
      ),
      columns_verb(saturated, "has", "have"), saturated[[1L]]
    ), "nivalto_warning_saturation")
  }
  invisible(saturated)
}

# Released and holdout figures over rows of different coverage compare
# different sub-populations.
warn_coverage <- function(distance, holdout_distance) {
  if (is.null(holdout_distance)) {
    return(invisible())
  }
  released <- mean(!is.na(distance))
  holdout <- mean(!is.na(holdout_distance))
  if (abs(released - holdout) > coverage_gap) {
    warn(
      sprintf(paste0(
        "%s of the released rows but %s of the holdout rows have a distance: ",
        "the figures compare different sub-populations."
      ), format_percent(released), format_percent(holdout)),
      "nivalto_warning_coverage"
    )
  }
}

# Whether the review can be signed: "invalid" when a warning above says its
# ground is broken, "incomplete" when too few released rows have a distance
# or the coverage of released and holdout rows differs, "valid" otherwise;
# `reasons` are the warnings' messages and the coverage's.
review_validity <- function(conditions, distance, coverage = NULL) {
  reasons <- function(classes) conditions$message[conditions$class %in% classes]
  invalid <- reasons(invalid_warnings)
  incomplete <- reasons(incomplete_warnings)
  covered <- if (is.null(coverage)) {
    mean(!is.na(distance))
  } else {
    coverage$share[coverage$data == "released"]
  }
  if (covered < complete_share) {
    incomplete <- c(sprintf(
      paste0(
        "Only %s of the released rows have a distance, fewer than the %s an ",
        "all-clear needs."
      ),
      format_percent(covered), format_percent(complete_share)
    ), incomplete)
  }
  status <- if (length(invalid)) "invalid" else if (length(incomplete)) "incomplete" else "valid"
  list(status = status, reasons = as.character(c(invalid, incomplete)))
}

inform_missing <- function(distance, holdout_distance, why) {
  lost <- sum(is.na(distance))
  lost_holdout <- sum(is.na(holdout_distance))
  lost_in <- c(released = lost, holdout = lost_holdout)[names(why)]
  if (lost + lost_holdout == 0L) {
    return(invisible())
  }
  holdout_part <- if (!is.null(holdout_distance)) {
    sprintf(" and %d of %d holdout rows", lost_holdout, length(holdout_distance))
  } else {
    ""
  }
  inform(
    sprintf(paste0(
      "%d of %d released rows%s have no distance: %s. ",
      "metric = \"gower\" compares such rows on their observed columns."
    ), lost, length(distance), holdout_part, enumerate(unique(why[lost_in > 0]))),
    "nivalto_message_missing"
  )
}

no_distance_table <- function(distance, holdout_distance, why) {
  parts <- Filter(Negate(is.null), list(released = distance, holdout = holdout_distance))
  out <- data.frame(
    data = names(parts),
    rows = lengths(parts),
    no_distance = vapply(parts, function(d) sum(is.na(d)), integer(1)),
    reason = unname(why[names(parts)])
  )
  out$reason[out$no_distance == 0L] <- ""
  rownames(out) <- NULL
  out
}
