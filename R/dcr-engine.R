# dcr()'s engines: from compared frames to distances, one per metric.
#
# An engine is a list made once per call from the compared frames
# (`original`, `released` and perhaps `holdout`, see compare_frames()):
# - `columns`: the columns it compares; `dropped`: a data frame (`column`,
#   `reason`) of those it had to leave out, or NULL;
# - `scale`: the data's scale, which the default tolerance multiplies;
# - `why_missing`: per data set (`released`, `holdout`), why its rows without
#   a distance have none;
# - `prepared`: the data as given to the routines, for closest_records();
# - `to_original(part, rows = NULL)`: each row's distance to the closest
#   original row (among `rows` of the original when given);
# - `released_to_holdout(rows = NULL)`: each released row's distance to the
#   closest holdout row (among `rows`), on the original's scale, with an
#   attribute "widened" when some were not (Gower);
# - `random_rows(n, seed)`: `n` random records, as the routine takes them;
# - `baseline(random, found = NULL)`: the distances of those records;
# - `searches(random, holdout)`: the searches behind the distances above
#   (see launch_searches()), with those to the holdout when `holdout`;
#   `found` in the functions above is such a search's result, made already;
# - `ahead()`: work of the engine that needs no distance, done while the
#   searches run on the workers;
# - `exact(distance, part, tolerance, min_columns)`: whether each row of
#   `part` is an exact match;
# - `sample_distance(part, rows, within)`: the distances of the rows `rows`
#   of `part` to the closest of the original rows `within`;
#   `usable_within(part, rows, within)`: whether they can have one there (a
#   row with a distance to the whole original may have none to some rows);
# - `nearest_rows(selected, against, rows = NULL, known = NULL)`: for the
#   released rows `selected`, the row number of their closest row (the first
#   of ties) in `against` ("original" or "holdout"), among its rows `rows`
#   when given; NA for a row without a distance. `known`, when given, are
#   their distances there, which spare most of the search.
# A distance is NA for a row without one. Everything else of dcr() is the
# same for every metric.

# What each metric brings: its engine, the routine of its nearest-row
# search, whether it compares numbers only, the routines for the nearest and
# the pairwise distances (numeric metrics), the search behind
# closest_records(), the weight of each column in the data's scale, and the
# words print() and plot() use for its distances (`scale` takes whether the
# columns were standardised).
dcr_metrics <- list(
  gower = list(
    numeric_only = FALSE,
    engine = function(compared, options) gower_engine(compared, options$na),
    routine = "_nivalto_min_gower_rcpp",
    closest = function(prepared, selected, metric, known) {
      gower_closest(prepared, selected, known = known)
    },
    scale = function(standardise) "scaled by the ranges of 'original'",
    axis = "Gower distance (1 - similarity)"
  ),
  euclidean = list(
    numeric_only = TRUE,
    engine = function(compared, options) {
      numeric_engine(compared, "euclidean", options$standardise, NULL)
    },
    routine = "_nivalto_euc_dist_min",
    nearest = function(x, y, cov) euc_dist_min(x, y),
    pairwise = function(x, y, cov) euc_dist(x, y),
    closest = function(prepared, selected, metric, known) {
      numeric_closest(prepared, selected, metric)
    },
    weight = function(cov, p) rep(1, p),
    scale = function(standardise) {
      if (standardise) {
        "on the original's centre, spread (standardised)"
      } else {
        "in the units of the data"
      }
    },
    axis = "distance"
  ),
  mahalanobis = list(
    numeric_only = TRUE,
    engine = function(compared, options) {
      numeric_engine(compared, "mahalanobis", options$standardise, options$cov)
    },
    routine = "_nivalto_mah_dist_min",
    nearest = function(x, y, cov) singular_as_error(mah_dist_min(x, y, cov), cov),
    pairwise = function(x, y, cov) mah_dist(x, y, cov),
    closest = function(prepared, selected, metric, known) {
      numeric_closest(prepared, selected, metric)
    },
    # a column weighs by the diagonal of the inverse covariance
    weight = function(cov, p) {
      tryCatch(pmax(diag(solve(cov)), 0), error = function(e) rep(1, p))
    },
    scale = function(standardise) {
      if (standardise) {
        "on the original's centre, spread and covariance (standardised)"
      } else {
        "in the units of the data"
      }
    },
    axis = "distance"
  )
)

dcr_metric <- function(metric) dcr_metrics[[metric]]

# The routines' side of dcr() for Gower: frames, distances, exact matches.
gower_engine <- function(compared, na) {
  coding <- gower_coding(compared, na)
  reference <- gower_frame(compared$original, coding, "reference")
  queries <- lapply(compared, gower_frame, coding = coding, role = "query")
  observed <- observed_columns(reference)
  scale <- vapply(coding$numeric, function(column) {
    values <- abs(compared$original[[column]])
    values <- values[is.finite(values)]
    range <- coding$ranges[[column]]
    if (length(values) && is.finite(range) && range > 0) max(values) / range else 1
  }, numeric(1))
  exact_search <- list(
    reference = reference, complete = !anyNA(compared$original), p = length(compared$original),
    observed = observed_per_row(compared$original)
  )
  # the search against the whole holdout, prepared once for both the batch
  # and the distances to the holdout; the original with the rows of its
  # extremes, made when first needed
  whole_holdout <- NULL
  extended <- NULL
  holdout_search <- function() {
    if (is.null(whole_holdout)) {
      whole_holdout <<- gower_holdout_search(compared$holdout, queries$released, coding)
    }
    whole_holdout
  }
  list(
    columns = names(compared$original),
    dropped = NULL,
    scale = max(c(1, scale)),
    why_missing = c(
      released = "no column observed in both", holdout = "no column observed in both"
    ),
    prepared = list(
      coding = coding, original = reference, released = queries$released,
      holdout = queries$holdout
    ),
    to_original = function(part, rows = NULL, found = NULL) {
      if (is.null(rows)) {
        return(gower_nearest(reference, queries[[part]], observed, na, found))
      }
      # a subsample keeps the original's ranges through the extreme rows
      sample <- reference[rows, , drop = FALSE]
      gower_nearest(
        gower_reference(sample, coding), gower_query(queries[[part]], coding),
        observed_columns(sample), na
      )
    },
    released_to_holdout = function(rows = NULL, found = NULL) {
      search <- if (is.null(rows)) {
        holdout_search()
      } else {
        gower_holdout_search(compared$holdout[rows, , drop = FALSE], queries$released, coding)
      }
      pairs <- if (is.null(rows)) whole_holdout$pairs
      gower_to_holdout(compared$released, queries$released, search, coding, found, pairs)
    },
    ahead = function() {
      # the pairs summed in R while the workers search, when they are few
      # enough to hold
      if (!is.null(compared$holdout)) {
        search <- holdout_search()
        n <- sum(search$beyond) * as.double(nrow(compared$released))
        if (n > 0 && n <= min(getOption("nivalto.dcr_pairs", 5e7), 5e6)) {
          whole_holdout$pairs <<- gower_beyond_pairs(compared$released, search, coding)
        }
      }
      invisible()
    },
    random_rows = function(n, seed) {
      gower_frame(random_frame(compared$original, n, seed), coding, "query")
    },
    baseline = function(random, found = NULL) {
      gower_nearest(reference, random, observed, na, found)
    },
    searches = function(random, holdout) {
      search <- function(query, against = reference) {
        search_spec(dcr_metric("gower")$routine, min_gower, list(against, query), 2L)
      }
      to_holdout <- if (holdout) holdout_search()$args
      list(
        released = search(queries$released),
        holdout = if (holdout) search(queries$holdout),
        released_to_holdout = if (!is.null(to_holdout)) search(to_holdout[[2L]], to_holdout[[1L]]),
        baseline = search(random)
      )
    },
    exact = function(distance, part, tolerance, min_columns) {
      gower_exact(
        distance, queries[[part]], observed_per_row(compared[[part]]), exact_search,
        coding, tolerance, min_columns
      )
    },
    sample_distance = function(part, rows, within) {
      n <- nrow(reference)
      if (is.null(extended)) extended <<- gower_reference(reference, coding)
      # as gower_reference() of the rows `within`: those and the extremes' rows
      query <- frame_subset(queries[[part]], rows)
      # where the routine would compare many pairs one by one, most rows are
      # answered by the rows that share their categories
      distance <- rep(NA_real_, length(rows))
      if (length(rows) * as.double(length(within)) > gower_keyed_pairs_above) {
        distance <- gower_keyed_smallest(reference, query, within, coding)
      }
      left <- which(is.na(distance))
      if (length(left)) {
        sample <- frame_subset(extended, c(within, n + 1L, n + 2L))
        distance[left] <- 1 - gower_similarities(
          sample, gower_query(frame_subset(query, left), coding)
        )
      }
      distance[!gower_usable(query, observed_columns(frame_subset(reference, within)), na)] <-
        NA_real_
      distance
    },
    usable_within = function(part, rows, within) {
      gower_usable(
        frame_subset(queries[[part]], rows), observed_columns(frame_subset(reference, within)), na
      )
    },
    nearest_rows = function(selected, against, rows = NULL, known = NULL) {
      frame <- if (against == "original") reference else holdout_search()$reference
      if (is.null(rows)) rows <- seq_len(nrow(frame))
      query <- frame_subset(queries$released, selected)
      probe <- gower_query(query, coding)
      n <- nrow(frame)
      # the rows of the original's extremes once, each block taking its rows
      # and those two
      extended <- gower_reference(frame, coding)
      nearest <- function(q, r) {
        1 - gower_similarities(
          frame_subset(extended, c(r, n + 1L, n + 2L)), frame_subset(probe, q)
        )
      }
      pairwise <- function(q, r) {
        gower_pair_matrix(frame_subset(frame, r), frame_subset(query, q), coding)
      }
      # few routine calls for the blocks, few pairs summed in R within one
      block <- max(256L, ceiling(length(rows) / 64))
      if (is.null(known)) {
        return(blocked_nearest(length(selected), rows, nearest, pairwise, block))
      }
      gower_known_rows(
        frame, query, rows, known, coding, nearest, pairwise, block,
        against == "holdout", nrow(queries$released)
      )
    }
  )
}

# Whether each column of a routine frame is observed in some row.
observed_columns <- function(frame) {
  vapply(frame, function(col) !all(is.na(col)), logical(1))
}

# A query row has a Gower distance when one of its observed columns is
# observed in the reference (`reference_observed`); with missing as a
# category every row has one.
gower_usable <- function(query, reference_observed, na) {
  if (na == "category") {
    return(rep(TRUE, nrow(query)))
  }
  columns <- names(reference_observed)[reference_observed]
  observed_per_row(query[columns]) > 0
}

# Distance of each query row to the closest reference row, from the closest
# similarities when `similarity` has them already.
gower_nearest <- function(reference, query, reference_observed, na, similarity = NULL) {
  if (is.null(similarity)) similarity <- min_gower(reference, query)
  distance <- 1 - similarity
  distance[!gower_usable(query, reference_observed, na)] <- NA_real_
  distance
}

# Distances of the released rows to the closest holdout row on the
# original's ranges. Holdout rows within those ranges go to the routine as
# reference; the few beyond them are summed pair by pair in R, with the query
# and reference roles swapped (the terms are symmetric); when those pairs
# are too many for R, to the routine on ranges widened just enough to hold
# them, which the attribute "widened" names. `search` is the holdout's side
# (gower_holdout_search()); `similarity`, when given, the routine's result
# over the rows within the ranges, and `pairs` the distances of the rows
# beyond them (gower_beyond_pairs()).
gower_to_holdout <- function(released, released_query, search, coding, similarity = NULL,
                             pairs = NULL) {
  holdout_reference <- search$reference
  beyond <- search$beyond
  distance <- rep(Inf, nrow(released_query))
  if (!is.null(search$args)) {
    if (is.null(similarity)) similarity <- do.call(min_gower, search$args)
    distance <- 1 - similarity
  }
  widened <- NULL
  pairs_in_r <- sum(beyond) * as.double(nrow(released_query))
  if (any(beyond) && pairs_in_r <= getOption("nivalto.dcr_pairs", 5e7)) {
    if (is.null(pairs)) pairs <- gower_beyond_pairs(released, search, coding)
    # folded in the holdout's row order, after the routine's distances
    for (each in pairs) distance <- pmin(distance, each, na.rm = TRUE)
  } else if (any(beyond)) {
    wide <- gower_reference(holdout_reference[beyond, , drop = FALSE], coding)
    distance <- pmin(distance, 1 - min_gower(wide, gower_query(released_query, coding)))
    ranges <- vapply(coding$numeric, function(column) gower_range(wide[[column]]), numeric(1))
    changed <- !mapply(identical, ranges, coding$ranges)
    widened <- data.frame(
      column = coding$numeric[changed], original = coding$ranges[changed],
      used = ranges[changed], rows = sum(beyond), row.names = NULL
    )
  }
  usable <- gower_usable(released_query, search$observed, coding$na)
  distance[!usable | is.infinite(distance)] <- NA_real_
  attr(distance, "widened") <- widened
  distance
}

# The distances of each holdout row beyond the original's ranges to every
# released row, summed in R, in the holdout's row order.
gower_beyond_pairs <- function(released, search, coding) {
  released_reference <- gower_frame(released, coding, "reference")
  holdout_query <- gower_frame(search$holdout, coding, "query")
  lapply(which(search$beyond), function(i) {
    gower_row_distances(released_reference, holdout_query, i, coding)$distance
  })
}

# The holdout's side of gower_to_holdout(): its reference frame, the columns
# observed in it, its rows beyond the original's ranges and the arguments of
# the routine over the others (NULL when there are none).
gower_holdout_search <- function(holdout, released_query, coding) {
  holdout_reference <- gower_frame(holdout, coding, "reference")
  beyond <- outside_original_range(holdout_reference, coding)
  inside <- which(!beyond)
  list(
    holdout = holdout, reference = holdout_reference,
    observed = observed_columns(holdout_reference), beyond = beyond,
    args = if (length(inside)) {
      list(
        gower_reference(holdout_reference[inside, , drop = FALSE], coding),
        gower_query(released_query, coding)
      )
    }
  )
}

# Whether each query row is an exact match: at most `tolerance` from an
# original row compared on at least the share `min_columns` of the columns,
# or on every column that either row observes (the same missing cells: a
# copy, however few columns it has). `observed` counts the row's observed
# values; `search` holds the original frame, whether it is complete, the
# number of columns and the original rows' observed values.
gower_exact <- function(distance, query, observed, search, coding, tolerance, min_columns) {
  candidate <- !is.na(distance) & distance <= tolerance
  if (coding$na == "category") {
    return(candidate)
  }
  needed <- min_columns * search$p
  # against a complete original a pair is compared on every column the row
  # observes, so a row with a missing value is no copy
  if (search$complete) {
    return(candidate & observed >= needed)
  }
  # a copy with the same missing cells settles it; the rest are checked
  # pair by pair
  values <- gower_value_columns(coding)
  check <- which(candidate)
  exact <- rep(FALSE, length(candidate))
  if (length(check)) {
    codes <- row_codes(list(
      query = query[check, values, drop = FALSE], reference = search$reference[values]
    ))
    copied <- codes$query %in% codes$reference
    exact[check[copied]] <- TRUE
    check <- check[!copied]
  }
  if (length(check) == 0L) {
    return(exact)
  }
  rows <- query[check, , drop = FALSE]
  searched <- gower_blocks(search$reference, rows, coding)
  for (i in seq_along(check)) {
    found <- FALSE
    for (b in which(searched$best[i, ] <= tolerance)) {
      block <- searched$blocks[[b]]
      pairs <- gower_row_distances(search$reference[block, , drop = FALSE], rows, i, coding)
      close <- !is.na(pairs$distance) & pairs$distance <= tolerance
      alike <- pairs$count == observed[[check[[i]]]] & search$observed[block] == pairs$count
      found <- found || any(close & (pairs$count >= needed | alike))
    }
    exact[[check[[i]]]] <- found
  }
  exact
}

# The routines' side of dcr() for Euclidean and Mahalanobis distances. A row
# with an infinite value has no distance: its distance to every finite row
# would be infinite, and to a row with the same infinity undefined.
numeric_engine <- function(compared, metric, standardise, cov) {
  entry <- dcr_metric(metric)
  mahalanobis <- metric == "mahalanobis"
  prepared <- prepare_numeric(compared, standardise, mahalanobis, cov)
  matrices <- prepared$matrices
  columns <- colnames(matrices$original)
  flags <- lapply(matrices, row_flags)
  infinite <- lapply(flags, `[[`, "infinite")
  nearest <- function(x, y, part, distance = NULL) {
    if (is.null(distance)) distance <- entry$nearest(x, y, prepared$cov)
    distance[infinite[[part]]] <- NA_real_
    distance
  }
  # infinite original rows are never the closest
  finite_rows <- function(part, rows) {
    if (is.null(rows)) rows <- seq_len(nrow(matrices[[part]]))
    rows[!infinite[[part]][rows]]
  }
  # the reference matrix of `part` without its infinite rows, not copied
  # when it has none
  reference_rows <- function(part, rows) {
    if (is.null(rows) && !any(infinite[[part]])) {
      return(matrices[[part]])
    }
    matrices[[part]][finite_rows(part, rows), , drop = FALSE]
  }
  magnitude <- prepared$largest[columns] / prepared$spread[columns]
  weight <- entry$weight(prepared$cov, length(columns))
  list(
    columns = columns,
    dropped = prepared$dropped,
    scale = sqrt(sum(magnitude^2 * weight)),
    why_missing = vapply(flags[-1L], missing_reason, character(1)),
    prepared = list(
      original = matrices$original, released = matrices$released,
      holdout = matrices$holdout, cov = prepared$cov,
      centre = prepared$centre, spread = prepared$spread
    ),
    to_original = function(part, rows = NULL, found = NULL) {
      nearest(matrices[[part]], reference_rows("original", rows), part, found)
    },
    released_to_holdout = function(rows = NULL, found = NULL) {
      nearest(matrices$released, reference_rows("holdout", rows), "released", found)
    },
    ahead = function() invisible(),
    random_rows = function(n, seed) {
      random <- random_frame(compared$original, n, seed)
      random <- standardised_matrix(random, prepared$centre, prepared$spread)
      random[, columns, drop = FALSE]
    },
    baseline = function(random, found = NULL) {
      if (!is.null(found)) {
        return(found)
      }
      entry$nearest(random, reference_rows("original", NULL), prepared$cov)
    },
    searches = function(random, holdout) {
      search <- function(x, part) {
        args <- list(x, reference_rows(part, NULL), prepared$cov)
        search_spec(entry$routine, entry$nearest, args, 1L)
      }
      list(
        released = search(matrices$released, "original"),
        holdout = if (holdout) search(matrices$holdout, "original"),
        released_to_holdout = if (holdout) search(matrices$released, "holdout"),
        baseline = search(random, "original")
      )
    },
    exact = function(distance, part, tolerance, min_columns) {
      exact <- !is.na(distance) & distance <= tolerance
      # a row without a distance (a missing or infinite value) is exact when
      # an original row holds the same values and the same missing cells
      lost <- which(is.na(distance))
      if (length(lost)) {
        # such a row has a missing or infinite value, or no original row is
        # finite: an original row that holds the same values is one of those
        # that are not finite
        unfinished <- which(flags$original$infinite | flags$original$missing)
        codes <- row_codes(list(
          query = compared[[part]][lost, columns, drop = FALSE],
          reference = frame_subset(compared$original[columns], unfinished)
        ))
        exact[lost] <- codes$query %in% codes$reference
      }
      exact
    },
    sample_distance = function(part, rows, within) {
      distance <- entry$nearest(
        matrices[[part]][rows, , drop = FALSE], reference_rows("original", within), prepared$cov
      )
      distance[infinite[[part]][rows]] <- NA_real_
      distance
    },
    # a row without a distance has none among any original rows
    usable_within = function(part, rows, within) rep(TRUE, length(rows)),
    nearest_rows = function(selected, against, rows = NULL, known = NULL) {
      query <- matrices$released[selected, , drop = FALSE]
      reference <- matrices[[against]]
      nearest <- function(q, r) {
        entry$nearest(query[q, , drop = FALSE], reference[r, , drop = FALSE], prepared$cov)
      }
      pairwise <- function(q, r) {
        entry$pairwise(reference[r, , drop = FALSE], query[q, , drop = FALSE], prepared$cov)
      }
      rows <- finite_rows(against, rows)
      if (is.null(known)) {
        return(blocked_nearest(length(selected), rows, nearest, pairwise, 4096L))
      }
      known_nearest(length(selected), rows, known, nearest, pairwise, 8192L,
        first_at = run_first_at(nearest, pairwise, 512L)
      )
    }
  )
}

# Which rows of a compared matrix hold an infinite value, and which a missing
# one. A row with a finite sum holds neither, so only the others are looked
# at value by value.
row_flags <- function(m) {
  suspect <- which(!is.finite(rowSums(m)))
  values <- m[suspect, , drop = FALSE]
  infinite <- missing <- logical(nrow(m))
  infinite[suspect] <- rowSums(is.infinite(values)) > 0
  missing[suspect] <- rowSums(is.na(values)) > 0
  list(infinite = infinite, missing = missing)
}

# Why the rows of a compared matrix that lose their distance lose it, from
# its row_flags().
missing_reason <- function(flags) {
  infinite <- sum(flags$infinite)
  missing <- sum(flags$missing)
  if (infinite == 0L) {
    "a compared value is missing"
  } else if (missing == 0L) {
    "a compared value is infinite"
  } else {
    rows <- function(n) sprintf("%d row%s", n, if (n == 1L) "" else "s")
    sprintf("a compared value is missing (%s) or infinite (%s)", rows(missing), rows(infinite))
  }
}

# R's solve() fails on a singular covariance with Lapack's terse message, in
# the session's language: whether the covariance is singular is read from
# the matrix, as solve() decides it (reciprocal condition number below
# machine precision).
singular_as_error <- function(expr, cov) {
  tryCatch(expr, error = function(e) {
    condition <- tryCatch(rcond(cov), error = function(e) 0)
    if (is.finite(condition) && condition >= .Machine$double.eps) stop(e)
    abort_input(
      sprintf(paste0(
        "'cov' cannot be inverted over the compared columns %s (it is ",
        "singular); leave out constant or redundant columns with ",
        "'columns =' or 'exclude ='."
      ), enumerate(colnames(cov))),
      "nivalto_error_cov"
    )
  })
}
