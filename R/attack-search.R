# The search for the released rows closest to a target on a set of columns,
# shared by the attacks: the routines' smallest distances over blocks of
# released rows, and the rows themselves pair by pair where a block can hold
# them.

# The search of the released rows closest to targets of `original` and
# `holdout` on the columns `columns`, with dcr()'s scaling: Gower on the
# original's ranges, Euclidean and Mahalanobis on its centre and spread.
attack_searcher <- function(compared, columns, metric, na, standardise, cov) {
  compared <- lapply(compared, function(frame) frame[columns])
  if (!dcr_metric(metric)$numeric_only) {
    coding <- gower_coding(compared, na)
    reference <- gower_frame(compared$released, coding, "reference")
    queries <- lapply(compared, gower_frame, coding = coding, role = "query")
    codes <- gower_codes(reference, queries)
    # the routine's frame of a block, made once for both attacks
    block_frames <- new.env(parent = emptyenv()) # nolint: object_usage_linter. Filled below.
    return(list(
      columns = columns, dropped = NULL, n = nrow(reference),
      usable = attack_usable(reference, queries, na),
      query = function(part, targets) {
        list(
          frame = gower_query(queries[[part]][targets, , drop = FALSE], coding),
          codes = lapply(codes[[part]], `[`, targets)
        )
      },
      bounds = function(query, rows) {
        key <- paste(rows[[1L]], length(rows))
        if (is.null(block_frames[[key]])) {
          block_frames[[key]] <- gower_block(reference, rows, coding)
        }
        gower_bounds(block_frames[[key]], query$frame)
      },
      pairs = function(query, who, rows) {
        gower_pairs(
          lapply(codes$reference, `[`, rows),
          lapply(query$codes, `[`, who), coding
        )
      }
    ))
  }
  routines <- dcr_metric(metric)
  prepared <- prepare_numeric(compared, standardise, metric == "mahalanobis", cov)
  m <- prepared$matrices
  used <- colnames(m$original)
  list(
    columns = used, dropped = prepared$dropped, n = nrow(m$released),
    # as in dcr(), a target with a missing or infinite value has no distance
    usable = lapply(m, function(x) is.finite(rowSums(x))),
    query = function(part, targets) m[[part]][targets, , drop = FALSE],
    bounds = function(query, rows) {
      routines$nearest(query, m$released[rows, , drop = FALSE], prepared$cov)
    },
    pairs = function(query, who, rows) {
      routines$pairwise(m$released[rows, , drop = FALSE], query[who, , drop = FALSE], prepared$cov)
    }
  )
}

# Targets with a distance to some released row: for Gower, those with an
# observed column that the released data observe too.
attack_usable <- function(reference, queries, na) {
  observed <- names(reference)[vapply(reference, function(col) !all(is.na(col)), logical(1))]
  lapply(queries, function(query) {
    if (na == "category" || length(observed) == 0L) {
      return(rep(na == "category", nrow(query)))
    }
    Reduce(`|`, lapply(query[observed], Negate(is.na)))
  })
}

# The routine's frame of the rows `rows` of `reference`, on the original's
# ranges, held by two extra rows. Released values beyond those ranges widen
# a range, which can only shrink every term, so the routine's smallest
# distance is still a bound from below; where the widened range would not
# bound the terms (a range of 0 or a missing one), the block is marked so
# that its bound is 0.
gower_block <- function(reference, rows, coding) {
  block <- gower_reference(reference[rows, , drop = FALSE], coding)
  bounded <- TRUE
  for (column in coding$numeric) {
    used <- gower_range(block[[column]])
    original <- coding$ranges[[column]]
    if (!identical(used, original) && !(isTRUE(original > 0) && !is.na(used))) {
      bounded <- FALSE
    }
  }
  attr(block, "bounded") <- bounded
  block
}

# Lower bounds of the Gower distances of the targets `query` (with the
# sentinel of gower_query()) to the rows of a block from gower_block(): the
# routine's smallest distance.
gower_bounds <- function(block, query) {
  if (!attr(block, "bounded")) {
    return(rep(0, nrow(query)))
  }
  # the routine as min_gower() calls it, without checking frames made here
  1 - by_row_chunks("_nivalto_min_gower_rcpp", block, query, 1L, split = 2L)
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
# compared pair by pair. The blocks with the smallest bound come first; then,
# until nothing changes, every block whose bound is below the k-th smallest
# distance found, or equal to it: with `ties`, so that every row at that
# distance is found; otherwise only blocks before the last one that holds
# the k closest rows so far, since ties are taken in the order of `released`
# and the blocks are runs of it.
# Returns, per target, the rows at or below the k-th smallest distance in
# order of distance, then position (with `ties` all of them, otherwise the
# first k), and their distances. The block size is an internal option, so
# that tests can search small data in many blocks.
closest_released <- function(searcher, part, targets, k, ties,
                             size = getOption("nivalto.attack_rows", 1024L)) {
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
  query <- searcher$query(part, targets[searched])
  bound <- vapply(blocks, function(rows) searcher$bounds(query, rows), numeric(length(searched)))
  bound <- matrix(bound, nrow = length(searched))
  bound[is.na(bound)] <- Inf
  found <- list(
    rows = replicate(length(searched), integer(0), FALSE),
    distance = replicate(length(searched), numeric(0), FALSE)
  )
  kth <- function(d) {
    if (length(d) < k) Inf else if (k == 1L) min(d) else sort(d, partial = k)[[k]]
  }
  # adds to `found` the rows of the blocks `wanted` (targets by blocks) that
  # are within `limit` of their target
  explore <- function(found, wanted, limit) {
    for (b in which(colSums(wanted) > 0)) {
      who <- which(wanted[, b])
      pairs <- searcher$pairs(query, who, blocks[[b]])
      pairs[is.na(pairs)] <- Inf
      for (j in seq_along(who)) {
        d <- pairs[, j]
        # a block's own k-th distance bounds what it adds to the k closest
        keep <- which(d <= min(limit[[who[[j]]]], kth(d)) & is.finite(d))
        found$rows[[who[[j]]]] <- c(found$rows[[who[[j]]]], blocks[[b]][keep])
        found$distance[[who[[j]]]] <- c(found$distance[[who[[j]]]], d[keep])
      }
    }
    found
  }
  lowest <- bound == apply(bound, 1L, min) & is.finite(bound)
  if (!ties) lowest <- lowest & col(lowest) == max.col(lowest, ties.method = "first")
  found <- explore(found, lowest, rep(Inf, length(searched)))
  explored <- lowest
  block_of <- function(rows) (rows - 1L) %/% size + 1L
  repeat {
    ranked <- lapply(seq_along(searched), function(j) {
      order(found$distance[[j]], found$rows[[j]])[seq_len(min(k, length(found$rows[[j]])))]
    })
    limit <- vapply(seq_along(searched), function(j) {
      if (length(ranked[[j]]) < k) Inf else found$distance[[j]][[ranked[[j]][[k]]]]
    }, numeric(1))
    wanted <- !explored & bound < limit
    if (ties) {
      wanted <- wanted | (!explored & bound == limit)
    } else {
      last <- vapply(seq_along(searched), function(j) {
        if (length(ranked[[j]]) < k) Inf else max(block_of(found$rows[[j]][ranked[[j]]]))
      }, numeric(1))
      wanted <- wanted | (!explored & bound == limit & col(bound) < last)
    }
    if (!any(wanted)) break
    found <- explore(found, wanted, limit)
    explored <- explored | wanted
  }
  for (j in seq_along(searched)) {
    d <- found$distance[[j]]
    rows <- found$rows[[j]]
    kept <- order(d, rows)
    kept <- if (ties) kept[d[kept] <= limit[[j]]] else kept[seq_len(min(k, length(kept)))]
    out$rows[[searched[[j]]]] <- rows[kept]
    out$distance[[searched[[j]]]] <- d[kept]
  }
  out
}
