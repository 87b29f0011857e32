# dcr()'s engines: from compared frames to distances, one function per metric.
#
# The routines' side of dcr() for Gower: frames, distances, exact matches.
gower_engine <- function(compared, na) {
  coding <- gower_coding(compared, na)
  reference <- gower_frame(compared$original, coding, "reference")
  queries <- lapply(compared, gower_frame, coding = coding, role = "query")
  observed_somewhere <- vapply(reference, function(col) !all(is.na(col)), logical(1))
  # A row has no distance when none of its observed columns is observed in
  # the reference; with missing as a category this never happens.
  usable <- function(query, reference_observed) {
    if (na == "category") {
      return(rep(TRUE, nrow(query)))
    }
    observed_per_row(query[names(reference_observed)[reference_observed]]) > 0
  }
  nearest <- function(reference, query, reference_observed) {
    distance <- 1 - min_gower(reference, query)
    distance[!usable(query, reference_observed)] <- NA_real_
    distance
  }
  full_holdout_reference <- if (!is.null(compared$holdout)) {
    gower_frame(compared$holdout, coding, "reference")
  }
  scale <- vapply(coding$numeric, function(column) {
    values <- abs(compared$original[[column]])
    values <- values[is.finite(values)]
    range <- coding$ranges[[column]]
    if (length(values) && is.finite(range) && range > 0) max(values) / range else 1
  }, numeric(1))
  p <- length(compared$original)
  reference_complete <- !anyNA(reference)
  list(
    columns = names(compared$original),
    dropped = NULL,
    scale = max(c(1, scale)),
    why_missing = "no column observed in both",
    prepared = list(
      coding = coding, original = reference, released = queries$released,
      holdout = queries$holdout
    ),
    to_original = function(part, rows = NULL) {
      if (is.null(rows)) {
        return(nearest(reference, queries[[part]], observed_somewhere))
      }
      # a subsample keeps the original's ranges through the extreme rows
      sample <- reference[rows, , drop = FALSE]
      nearest(
        gower_reference(sample, coding), gower_query(queries[[part]]),
        vapply(sample, function(col) !all(is.na(col)), logical(1))
      )
    },
    released_to_holdout = function(rows = NULL) {
      holdout_reference <- full_holdout_reference
      holdout <- compared$holdout
      if (!is.null(rows)) {
        holdout_reference <- holdout_reference[rows, , drop = FALSE]
        holdout <- holdout[rows, , drop = FALSE]
      }
      observed <- vapply(holdout_reference, function(col) !all(is.na(col)), logical(1))
      # Holdout rows within the original's ranges go to the routine with the
      # original's ranges; the few beyond them are summed pair by pair in R,
      # with the query and reference roles swapped (the terms are symmetric).
      beyond <- outside_original_range(holdout_reference, coding)
      distance <- rep(Inf, nrow(queries$released))
      inside <- which(!beyond)
      if (length(inside)) {
        distance <- 1 - min_gower(
          gower_reference(holdout_reference[inside, , drop = FALSE], coding),
          gower_query(queries$released)
        )
      }
      widened <- NULL
      pairs_in_r <- sum(beyond) * as.double(nrow(queries$released))
      if (any(beyond) && pairs_in_r <= getOption("nivalto.dcr_pairs", 5e7)) {
        released_reference <- gower_frame(compared$released, coding, "reference")
        holdout_query <- gower_frame(holdout, coding, "query")
        for (i in which(beyond)) {
          pairs <- gower_row_distances(released_reference, holdout_query, i, coding)$distance
          distance <- pmin(distance, pairs, na.rm = TRUE)
        }
      } else if (any(beyond)) {
        # Too many pairs for R: these rows go to the routine on ranges
        # widened just enough to hold them, which the report then names.
        wide <- gower_reference(holdout_reference[beyond, , drop = FALSE], coding)
        distance <- pmin(distance, 1 - min_gower(wide, gower_query(queries$released)))
        ranges <- vapply(
          coding$numeric, function(column) gower_range(wide[[column]]),
          numeric(1)
        )
        changed <- !mapply(identical, ranges, coding$ranges)
        widened <- data.frame(
          column = coding$numeric[changed], original = coding$ranges[changed],
          used = ranges[changed], rows = sum(beyond), row.names = NULL
        )
      }
      distance[!usable(queries$released, observed) | is.infinite(distance)] <- NA_real_
      attr(distance, "widened") <- widened
      distance
    },
    baseline = function(n, seed) {
      random <- gower_frame(random_frame(compared$original, n, seed), coding, "query")
      nearest(reference, random, observed_somewhere)
    },
    exact = function(distance, part, tolerance, min_columns) {
      query <- queries[[part]]
      candidate <- !is.na(distance) & distance <= tolerance
      if (na == "category") {
        return(candidate)
      }
      needed <- min_columns * p
      observed <- observed_per_row(query[names(compared$original)])
      candidate <- candidate & observed >= needed
      if (reference_complete) {
        return(candidate)
      }
      # Against an original with missing values a pair may be compared on
      # fewer columns than the row has: a copy with the same missing cells
      # settles it, the rest are checked pair by pair.
      codes <- row_codes(list(reference = reference, query = query[names(reference)]))
      check <- which(candidate & !codes$query %in% codes$reference)
      if (length(check) == 0L) {
        return(candidate)
      }
      rows <- query[check, , drop = FALSE]
      searched <- gower_blocks(reference, rows, coding)
      for (i in seq_along(check)) {
        found <- FALSE
        for (b in which(searched$best[i, ] <= tolerance)) {
          pairs <- gower_row_distances(
            reference[searched$blocks[[b]], , drop = FALSE],
            rows, i, coding
          )
          close <- !is.na(pairs$distance) & pairs$distance <= tolerance
          found <- found || any(pairs$count[close] >= needed)
        }
        candidate[[check[[i]]]] <- found
      }
      candidate
    }
  )
}

# The routines' side of dcr() for Euclidean and Mahalanobis distances.
numeric_engine <- function(compared, metric, standardise, cov) {
  mahalanobis <- metric == "mahalanobis"
  prepared <- prepare_numeric(compared, standardise, mahalanobis, cov)
  matrices <- prepared$matrices
  columns <- colnames(matrices$original)
  nearest <- function(x, y) {
    if (!mahalanobis) {
      return(euc_dist_min(x, y))
    }
    singular_as_error(mah_dist_min(x, y, prepared$cov), columns)
  }
  magnitude <- vapply(columns, function(column) {
    values <- abs(compared$original[[column]])
    values <- values[is.finite(values)]
    if (length(values)) max(values) / prepared$spread[[column]] else 0
  }, numeric(1))
  weight <- if (mahalanobis) {
    tryCatch(pmax(diag(solve(prepared$cov)), 0), error = function(e) rep(1, length(columns)))
  } else {
    rep(1, length(columns))
  }
  list(
    columns = columns,
    dropped = prepared$dropped,
    scale = sqrt(sum(magnitude^2 * weight)),
    why_missing = "a compared value is missing",
    prepared = list(
      original = matrices$original, released = matrices$released,
      holdout = matrices$holdout, cov = prepared$cov,
      centre = prepared$centre, spread = prepared$spread
    ),
    to_original = function(part, rows = NULL) {
      if (is.null(rows)) rows <- seq_len(nrow(matrices$original))
      nearest(matrices[[part]], matrices$original[rows, , drop = FALSE])
    },
    released_to_holdout = function(rows = NULL) {
      if (is.null(rows)) rows <- seq_len(nrow(matrices$holdout))
      nearest(matrices$released, matrices$holdout[rows, , drop = FALSE])
    },
    baseline = function(n, seed) {
      random <- as.matrix(random_frame(compared$original, n, seed))
      random <- t((t(random) - prepared$centre) / prepared$spread)[, columns, drop = FALSE]
      nearest(random, matrices$original)
    },
    exact = function(distance, part, tolerance, min_columns) {
      !is.na(distance) & distance <= tolerance
    }
  )
}

# R's solve() fails on a singular covariance with Lapack's terse message.
singular_as_error <- function(expr, columns) {
  tryCatch(expr, error = function(e) {
    if (!grepl("singular", conditionMessage(e), fixed = TRUE)) stop(e)
    abort_input(
      sprintf(paste0(
        "'cov' cannot be inverted over the compared columns %s (it is ",
        "singular); leave out constant or redundant columns with ",
        "'columns =' or 'exclude ='."
      ), enumerate(columns)),
      "nivalto_error_cov"
    )
  })
}
