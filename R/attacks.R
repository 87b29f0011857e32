# What inference_risk() and linkage_risk() share: the data sets prepared as
# dcr() prepares them, the targets, and the search for the released rows
# closest to a target on a set of columns.

# The frames, their row identities and the columns to compare, with dcr()'s
# rules; `keep` names columns that are handled apart (the secret) and so are
# neither compared nor reported as left out; with `chosen`, the columns were
# named by the attacker (known columns, or the two sets) and those not named
# are left out without a word.
attack_frames <- function(original, released, holdout, metric, columns, exclude, id,
                          ordered, keep = NULL, chosen = FALSE) {
  if (is.null(holdout)) {
    abort_input(
      paste0(
        "'holdout' is needed: the control attack runs on records of the ",
        "same population that the release never saw."
      ),
      "nivalto_error_input"
    )
  }
  frames <- list(
    original = as_dcr_frame(original, "original"),
    released = as_dcr_frame(released, "released"),
    holdout = as_dcr_frame(holdout, "holdout")
  )
  selection <- select_columns(frames, metric, columns, c(exclude, keep), id, ordered)
  skipped <- selection$skipped[!selection$skipped$column %in% keep, , drop = FALSE]
  # columns left out by the attacker's own choice are not worth a message
  if (chosen) skipped <- skipped[skipped$reason != "not in 'columns'", , drop = FALSE]
  rownames(skipped) <- NULL
  selection$skipped <- skipped
  list(
    frames = frames, ids = lapply(frames, frame_ids, id), selection = selection,
    compared = compare_frames(frames, selection)
  )
}

# Column names given to an attack must be columns of `original`.
check_attack_columns <- function(x, arg, original) {
  unknown <- setdiff(x, colnames(original))
  if (length(unknown)) {
    abort_input(
      sprintf("'%s' names columns that 'original' has not: %s.", arg, enumerate(unknown)),
      "nivalto_error_input"
    )
  }
}

# The search of the released rows closest to targets of `original` and
# `holdout` on the columns `columns`, with dcr()'s scaling: Gower on the
# original's ranges, Euclidean and Mahalanobis on its centre and spread.
attack_searcher <- function(compared, columns, metric, na, standardise, cov) {
  compared <- lapply(compared, function(frame) frame[columns])
  if (metric == "gower") {
    coding <- gower_coding(compared, na)
    reference <- gower_frame(compared$released, coding, "reference")
    queries <- lapply(compared, gower_frame, coding = coding, role = "query")
    codes <- gower_codes(reference, queries)
    return(list(
      columns = columns, dropped = NULL, n = nrow(reference),
      usable = gower_usable(reference, queries, na),
      bounds = function(part, targets, rows) {
        gower_bounds(reference, queries[[part]][targets, , drop = FALSE], rows, coding)
      },
      pairs = function(part, targets, rows) {
        gower_pairs(
          lapply(codes$reference, `[`, rows),
          lapply(codes[[part]], `[`, targets), coding
        )
      }
    ))
  }
  mahalanobis <- metric == "mahalanobis"
  prepared <- prepare_numeric(compared, standardise, mahalanobis, cov)
  m <- prepared$matrices
  used <- colnames(m$original)
  list(
    columns = used, dropped = prepared$dropped, n = nrow(m$released),
    usable = lapply(m, function(x) !is.na(rowSums(x))),
    bounds = function(part, targets, rows) {
      query <- m[[part]][targets, , drop = FALSE]
      block <- m$released[rows, , drop = FALSE]
      if (mahalanobis) {
        singular_as_error(mah_dist_min(query, block, prepared$cov), used)
      } else {
        euc_dist_min(query, block)
      }
    },
    pairs = function(part, targets, rows) {
      query <- m[[part]][targets, , drop = FALSE]
      block <- m$released[rows, , drop = FALSE]
      if (mahalanobis) mah_dist(block, query, prepared$cov) else euc_dist(block, query)
    }
  )
}

# Targets with a distance to some released row: for Gower, those with an
# observed column that the released data observe too.
gower_usable <- function(reference, queries, na) {
  observed <- vapply(reference, function(col) !all(is.na(col)), logical(1))
  lapply(queries, function(query) {
    if (na == "category") {
      return(rep(TRUE, nrow(query)))
    }
    rowSums(!is.na(as.matrix(query[names(observed)[observed]]))) > 0
  })
}

# Lower bounds of the Gower distances of the targets to the rows `rows` of
# `reference`, from the routine: its smallest distance on the original's
# ranges, held by two extra rows. Released values beyond those ranges widen
# a range, which can only shrink every term, so the routine's smallest
# distance is still a bound from below; where the widened range would not
# bound the terms (a range of 0 or a missing one), the bound is 0.
gower_bounds <- function(reference, query, rows, coding) {
  block <- gower_reference(reference[rows, , drop = FALSE], coding)
  for (column in coding$numeric) {
    used <- gower_range(block[[column]])
    original <- coding$ranges[[column]]
    if (!identical(used, original) && !(isTRUE(original > 0) && !is.na(used))) {
      return(rep(0, nrow(query)))
    }
  }
  1 - min_gower(block, gower_query(query))
}

# The routine's columns as R compares them pair by pair: numbers as they
# are, text as integer codes shared by the released data and the targets,
# so that equal codes are equal texts.
gower_codes <- function(reference, queries) {
  out <- c(list(reference = as.list(reference)), lapply(queries, as.list))
  for (column in names(reference)[!vapply(reference, is.double, logical(1))]) {
    labels <- unique(unlist(lapply(out, function(frame) frame[[column]]), use.names = FALSE))
    for (part in names(out)) {
      text <- out[[part]][[column]]
      out[[part]][[column]] <- ifelse(is.na(text), NA_integer_, match(text, labels))
    }
  }
  out
}

# Gower distances of the rows of `reference` (rows of the matrix) to those of
# `query` (columns), both lists of columns from gower_codes(), summed in the
# routine's order on the original's ranges: numeric terms first, in column
# order, then categorical ones; NA where a pair has no usable column or a
# missing similarity. A term left out of a pair is added as 0, which leaves
# the sum as it was.
gower_pairs <- function(reference, query, coding) {
  n <- length(reference[[1L]])
  m <- length(query[[1L]])
  total <- matrix(0, n, m)
  count <- 0
  numeric_columns <- vapply(reference, is.double, logical(1))
  for (column in names(reference)[order(!numeric_columns)]) {
    a <- reference[[column]]
    b <- query[[column]]
    term <- if (!is.double(a)) {
      outer(a, b, `!=`) + 0
    } else if (isTRUE(coding$ranges[[column]] == 0)) {
      matrix(0, n, m)
    } else {
      abs(outer(a, b, `-`)) / coding$ranges[[column]]
    }
    if (anyNA(a) || anyNA(b)) {
      usable <- outer(!is.na(a), !is.na(b), `&`)
      term[!usable] <- 0
      count <- count + usable
    } else {
      count <- count + 1
    }
    total <- total + term
  }
  similarity <- 1 - total / count
  similarity[count == 0 | is.na(similarity)] <- NA_real_
  1 - pmax(similarity, 0)
}

# The released rows closest to each target, on blocks of released rows: the
# routine gives every block's smallest distance to every target (or a bound
# from below), and only the blocks that can hold the `k` closest rows are
# compared pair by pair. A first round compares the blocks with the smallest
# bound; a second one every block whose bound does not exceed the k-th
# smallest distance found, so that every row at that distance is found.
# Returns, per target, the rows at or below the k-th smallest distance in
# order of distance, then position (ties all kept), and their distances.
# The block size is an internal option, so that tests can search small data
# in many blocks.
closest_released <- function(searcher, part, targets, k,
                             size = getOption("nivalto.attack_rows", 2048L)) {
  n_targets <- length(targets)
  out <- list(
    rows = replicate(n_targets, integer(0), FALSE),
    distance = replicate(n_targets, numeric(0), FALSE)
  )
  usable <- searcher$usable[[part]][targets]
  if (!any(usable) || searcher$n == 0L) {
    return(out)
  }
  searched <- which(usable)
  starts <- seq(1L, searcher$n, by = size)
  blocks <- lapply(starts, function(start) start:min(searcher$n, start + size - 1L))
  bound <- vapply(
    blocks, function(rows) searcher$bounds(part, targets[searched], rows),
    numeric(length(searched))
  )
  bound <- matrix(bound, nrow = length(searched))
  bound[is.na(bound)] <- Inf
  found_rows <- replicate(length(searched), integer(0), FALSE)
  found_distance <- replicate(length(searched), numeric(0), FALSE)
  explored <- matrix(FALSE, nrow(bound), ncol(bound))
  limit <- rep(Inf, length(searched))
  kth <- function(d) {
    if (length(d) < k) Inf else if (k == 1L) min(d) else sort(d, partial = k)[[k]]
  }
  explore <- function(wanted) {
    for (b in which(colSums(wanted) > 0)) {
      who <- which(wanted[, b])
      pairs <- searcher$pairs(part, targets[searched[who]], blocks[[b]])
      pairs[is.na(pairs)] <- Inf
      for (j in seq_along(who)) {
        d <- pairs[, j]
        # a block's own k-th distance bounds what it adds to the k closest
        keep <- which(d <= min(limit[[who[[j]]]], kth(d)) & is.finite(d))
        found_rows[[who[[j]]]] <<- c(found_rows[[who[[j]]]], blocks[[b]][keep])
        found_distance[[who[[j]]]] <<- c(found_distance[[who[[j]]]], d[keep])
      }
    }
    explored <<- explored | wanted
  }
  lowest <- apply(bound, 1L, min)
  explore(bound == lowest & is.finite(bound))
  limit <- vapply(found_distance, kth, numeric(1))
  explore(!explored & bound <= limit)
  limit <- vapply(found_distance, kth, numeric(1))
  for (j in seq_along(searched)) {
    d <- found_distance[[j]]
    rows <- found_rows[[j]]
    order_rows <- order(d, rows)
    kept <- order_rows[d[order_rows] <= limit[[j]]]
    out$rows[[searched[[j]]]] <- rows[kept]
    out$distance[[searched[[j]]]] <- d[kept]
  }
  out
}

# `n` of the rows `rows`, drawn without replacement.
draw_rows <- function(rows, n) rows[sample.int(length(rows), n)]

# n_attacks as given, capped at the rows that can be targets.
check_attacks <- function(n_attacks, eligible) {
  if (!is.numeric(n_attacks) || length(n_attacks) != 1L || is.na(n_attacks) ||
    n_attacks < 1) {
    abort_input("'n_attacks' must be one positive number.", "nivalto_error_input")
  }
  n_attacks <- as.integer(floor(n_attacks))
  available <- min(lengths(eligible))
  if (available == 0L) {
    abort_input(
      "'original' or 'holdout' has no row that can be a target.",
      "nivalto_error_input"
    )
  }
  if (n_attacks > available) {
    inform(
      sprintf(
        paste0(
          "n_attacks = %d is more than the %d rows that can be targets in ",
          "the smaller of 'original' and 'holdout'; %d attacks are made."
        ),
        n_attacks, available, available
      ),
      "nivalto_message_attacks"
    )
    n_attacks <- available
  }
  n_attacks
}

check_confidence <- function(confidence) {
  check_share(confidence, "confidence", open = TRUE)
}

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

inform_no_distance <- function(lost, n) {
  if (any(lost > 0L)) {
    inform(
      sprintf(
        paste0(
          "%d of %d main and %d of %d control targets have no distance to ",
          "any released row (a compared value is missing); their attacks fail."
        ),
        lost[["original"]], n, lost[["holdout"]], n
      ),
      "nivalto_message_missing"
    )
  }
}
