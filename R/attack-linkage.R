#' Linkage risk of a released data set
#'
#' Measures how well an attacker who holds two pieces of a person's record,
#' as if from two different sources, can use the released data to tell that
#' the pieces belong together, beyond what the release tells about the
#' population in general. For each target the attacker takes the `k`
#' released rows closest to it on `columns_a` and the `k` closest on
#' `columns_b`; a link is claimed, and the attack succeeds, when the two
#' sets share a row. The attack is made on targets drawn from `original`
#' (main) and from `holdout` (control), and the risk is the share of the
#' main attack's successes that the control does not explain. Several
#' column splits, or several `k`, give one attack each, in one call.
#'
#' @section Definitions:
#' - The `k` closest rows on a column set are the rows below the `k`-th
#'   smallest distance and, of the rows tied at it, as many as are needed,
#'   drawn at random. A target's success is the exact chance that the two
#'   sets so drawn share a row (a hypergeometric sum over the tied rows), a
#'   number from 0 to 1, so no figure depends on the order of the rows of
#'   `released`. A target without a distance on a column set (its values
#'   there are missing) has no neighbours there: its attack fails.
#' - `identified` (a column of the summary) is the share of main targets
#'   whose two pieces each give their `k` closest rows without a random
#'   choice among tied rows; on a release of copies it is the share of the
#'   people the two pieces single out, and the risk follows it.
#' - Targets are drawn with `seed`, without replacement, from `original` and
#'   from `holdout`; the caller's random number generator is left as it was.
#'   `n_attacks` is capped, with a message, at the smaller number of rows.
#'   Every split and `k` of a call attacks the same targets.
#' - The naive attack draws two sets of `k` of the `N` released rows at
#'   random; its success is the exact chance that they share a row,
#'   \eqn{1 - \binom{N-k}{k} / \binom{N}{k}}{1 - choose(N - k, k) /
#'   choose(N, k)}. A warning of class `"nivalto_warning_attack_k"` says
#'   when that chance exceeds one half: `k` is then too large for the
#'   release to tell linked pieces from chance (at \eqn{2k > N}{2k > N}
#'   every attack succeeds).
#' - The figures, the risk, its interval and the words that read them are
#'   defined on [summary.nivalto_attack()]; the warnings of
#'   [inference_risk()] (a holdout that holds original rows, a main attack
#'   that does not beat the naive one, an attack that cannot be made) apply
#'   here too.
#'
#' @section Columns and distances:
#' `columns_a` and `columns_b` are disjoint sets of columns of `original`
#' that all three data sets have; each set is scaled and compared as by
#' [dcr()] (Gower on the original's ranges, Euclidean and Mahalanobis on its
#' centre and spread and, for Euclidean and Mahalanobis, on its numeric
#' columns only), and a message of class `"nivalto_message_columns"` lists
#' the columns left out. Each distinct column set is searched once per call,
#' for every split and `k` that uses it. The closest rows come from the
#' package's routines exactly, as described for [inference_risk()], and are
#' the same on every future plan.
#'
#' @inheritParams inference_risk
#' @param columns_a,columns_b The two disjoint sets of column names that the
#'   attacker holds. For several splits, two lists of such sets, paired by
#'   position, or `columns_a` alone as a list of pairs (each a list of two
#'   sets).
#' @param k Number of closest released rows taken on each column set; several
#'   numbers for one attack each.
#' @param keep_data Accepted for the same interface as [inference_risk()]:
#'   the linkage table holds no value of the data (row numbers and identities
#'   only) either way.
#' @return For one split and one `k`, an object of class `"nivalto_attack"`,
#'   a list with
#'   - `attack`: `"linkage"`; `columns_a`, `columns_b` (the columns
#'     compared), `columns` (both), `not_compared`, `k`, `metric`,
#'     `confidence`, `seed`, `n_attacks` and `n_released`;
#'   - `success`: a list of three numeric vectors (`main`, `control`,
#'     `naive`), one element per attack, each the chance from 0 to 1 that
#'     the attack on that target succeeds;
#'   - `identified`, per main target (see Definitions), and `reason`: why
#'     the attack cannot be made, or `NA`;
#'   - `targets`: the per-target table, a data frame with one row per
#'     attack of the main and control attacks: `attack` (`"main"` or
#'     `"control"`), `target` and `target_index` (as for
#'     [inference_risk()]), `closest_a_index` and `closest_b_index` (lists
#'     of the row numbers in `released` of the rows at or below the `k`-th
#'     distance on each set, ties included, by distance then position),
#'     `closest_a` and `closest_b` (their identities, comma-separated, the
#'     first 20), `linked` (the identities of the rows both lists hold) and
#'     `success`;
#'   - `conditions` and `inputs`, as for [inference_risk()].
#'
#'   For several splits or `k`, an object of class `"nivalto_attacks"` whose
#'   `attacks` holds one `"nivalto_attack"` per split and `k`, splits first.
#' @seealso [inference_risk()], [summary.nivalto_attack()].
#' @examples
#' aq <- airquality
#' aq$Month <- factor(month.abb[aq$Month])
#' set.seed(1)
#' rows <- sample(nrow(aq))
#' original <- aq[rows[1:100], ]
#' holdout <- aq[rows[101:153], ]
#' leaky <- original[sample(100), ]
#'
#' # one source knows the weather, the other the date
#' res <- linkage_risk(original, leaky, holdout,
#'   columns_a = c("Wind", "Temp"), columns_b = c("Month", "Day"),
#'   n_attacks = 50
#' )
#' res
#' head(res$targets)
#'
#' # two splits and two k in one call: four attacks, three searches
#' summary(linkage_risk(original, leaky, holdout,
#'   columns_a = list(c("Wind", "Temp"), c("Wind", "Temp")),
#'   columns_b = list(c("Month", "Day"), c("Ozone", "Solar.R")),
#'   k = c(1, 3), n_attacks = 50
#' ))
#' @export
linkage_risk <- function(original, released, holdout, columns_a, columns_b, k = 1,
                         n_attacks = 2000, metric = c("gower", "euclidean", "mahalanobis"),
                         exclude = NULL, id = NULL, na = c("ignore", "category"),
                         ordered = c("rank", "category"), standardise = TRUE,
                         cov = NULL, confidence = 0.95, seed = 1L, keep_data = FALSE) {
  labels <- argument_labels(match.call(), c("original", "released", "holdout"))
  if (missing(holdout)) abort_missing_holdout()
  if (missing(columns_a)) columns_a <- NULL
  if (missing(columns_b)) columns_b <- NULL
  record_attack(
    linkage_attacks(
      original, released, holdout, columns_a, columns_b, k, n_attacks, metric,
      exclude, id, na, ordered, standardise, cov, confidence, seed, keep_data
    ),
    list(original = original, released = released, holdout = holdout), labels
  )
}

linkage_attacks <- function(original, released, holdout, columns_a, columns_b, k,
                            n_attacks, metric, exclude, id, na, ordered, standardise,
                            cov, confidence, seed, keep_data) {
  metric <- match_choice(metric, "metric", c("gower", "euclidean", "mahalanobis"))
  na <- match_choice(na, "na", c("ignore", "category"))
  ordered <- match_choice(ordered, "ordered", c("rank", "category"))
  check_confidence(confidence)
  seed <- check_seed(seed)
  check_flag(keep_data, "keep_data")
  splits <- linkage_splits(columns_a, columns_b)
  if (!is.numeric(k) || length(k) == 0L || anyNA(k) || any(k < 1) ||
    any(k >= .Machine$integer.max)) {
    abort_input("'k' must be one positive number, or several.", "nivalto_error_input")
  }
  k <- unique(as.integer(floor(k)))
  if (is.data.frame(original) || is.matrix(original)) {
    for (split in splits) {
      check_attack_columns(split$a, "columns_a", original)
      check_attack_columns(split$b, "columns_b", original)
    }
  }
  prepared <- attack_frames(
    original, released, holdout, metric, unique(unlist(splits, use.names = FALSE)),
    exclude, id, ordered,
    chosen = TRUE
  )
  # one searcher per distinct set of compared columns
  sets <- list()
  for (i in seq_along(splits)) {
    for (side in c("a", "b")) {
      used <- intersect(prepared$selection$columns, splits[[i]][[side]])
      if (length(used) == 0L) {
        abort_input(
          sprintf(
            "None of 'columns_%s'%s can be compared (see the message above).", side,
            if (length(splits) > 1L) sprintf(" of split %d", i) else ""
          ),
          "nivalto_error_columns"
        )
      }
      key <- paste(used, collapse = "\r")
      splits[[i]][[paste0(side, "_key")]] <- key
      if (is.null(sets[[key]])) sets[[key]] <- used
    }
  }
  searchers <- lapply(sets, function(used) {
    attack_searcher(prepared$compared, used, metric, na, standardise, cov)
  })
  dropped <- unique(do.call(rbind, lapply(searchers, `[[`, "dropped")))
  not_compared <- rbind(prepared$selection$skipped, dropped)
  rownames(not_compared) <- NULL
  inform_columns(not_compared)
  warn_holdout_reuse(prepared$compared)

  frames <- prepared$frames
  eligible <- lapply(frames[c("original", "holdout")], function(frame) seq_len(nrow(frame)))
  n_attacks <- check_attacks(n_attacks, eligible)
  n_released <- nrow(frames$released)
  draws <- with_seed(seed, list(
    original = draw_rows(eligible$original, n_attacks),
    holdout = draw_rows(eligible$holdout, n_attacks)
  ))
  naive <- stats::setNames(lapply(k, naive_link_chance, n = n_released), k)
  warn_large_k(k, n_released, naive)
  parts <- c(main = "original", control = "holdout")
  progress <- attack_progress("linkage", length(searchers) * length(parts))
  found <- lapply(searchers, function(searcher) {
    lapply(parts, function(part) {
      closest_released(searcher, part, draws[[part]], max(k), ties = TRUE, progress = progress)
    })
  })
  attacks <- list()
  for (split in splits) {
    for (kk in k) {
      attacks[[length(attacks) + 1L]] <- linkage_attack(
        split, kk, found, draws, searchers, prepared, naive[[as.character(kk)]],
        list(
          metric = metric, not_compared = not_compared, confidence = confidence,
          seed = seed, n_attacks = n_attacks, n_released = n_released,
          keep_data = keep_data
        )
      )
    }
  }
  attack_result(attacks)
}

# The column splits as a list of pairs list(a =, b =), from two sets, two
# lists of sets paired by position, or a list of pairs.
linkage_splits <- function(columns_a, columns_b) {
  if (is.list(columns_a) && is.null(columns_b)) {
    pairs <- lapply(columns_a, function(pair) {
      if (!is.list(pair) || length(pair) != 2L) {
        abort_input(
          "A list of pairs in 'columns_a' must hold lists of two sets of column names.",
          "nivalto_error_input"
        )
      }
      list(a = pair[[1L]], b = pair[[2L]])
    })
  } else if (is.list(columns_a) || is.list(columns_b)) {
    if (!is.list(columns_a) || !is.list(columns_b) || length(columns_a) != length(columns_b)) {
      abort_input(
        "'columns_a' and 'columns_b' must be two sets, or two lists of sets of one length.",
        "nivalto_error_input"
      )
    }
    pairs <- Map(function(a, b) list(a = a, b = b), columns_a, columns_b)
  } else {
    pairs <- list(list(a = columns_a, b = columns_b))
  }
  if (length(pairs) == 0L) {
    abort_input("'columns_a' holds no split.", "nivalto_error_input")
  }
  for (i in seq_along(pairs)) {
    where <- if (length(pairs) > 1L) sprintf(" (split %d)", i) else ""
    for (side in c("a", "b")) {
      value <- pairs[[i]][[side]]
      if (!is.character(value) || length(value) == 0L || anyNA(value)) {
        abort_input(
          sprintf("'columns_%s'%s must be a character vector of column names.", side, where),
          "nivalto_error_input"
        )
      }
    }
    shared <- intersect(pairs[[i]]$a, pairs[[i]]$b)
    if (length(shared)) {
      abort_input(
        sprintf(
          "'columns_a' and 'columns_b'%s must not overlap; both hold %s.",
          where, enumerate(shared)
        ),
        "nivalto_error_input"
      )
    }
  }
  unname(pairs)
}

# The attack of one split and one k, from the searches of the call.
linkage_attack <- function(split, k, found, draws, searchers, prepared, naive, about) {
  ids <- prepared$ids$released
  parts <- c(main = "original", control = "holdout")
  tables <- lapply(names(parts), function(attack) {
    part <- parts[[attack]]
    near_a <- found[[split$a_key]][[attack]]
    near_b <- found[[split$b_key]][[attack]]
    a <- lapply(seq_along(near_a$rows), within_kth, closest = near_a, k = k)
    b <- lapply(seq_along(near_b$rows), within_kth, closest = near_b, k = k)
    chance <- mapply(link_chance, a, b, MoreArgs = list(k = k))
    a_rows <- lapply(a, `[[`, "rows")
    b_rows <- lapply(b, `[[`, "rows")
    linked <- Map(intersect, a_rows, b_rows)
    targets <- draws[[part]]
    out <- data.frame(
      attack = attack,
      target = prepared$ids[[part]][targets],
      target_index = targets,
      closest_a = vapply(a_rows, function(r) shown_ids(ids[r]), character(1)),
      closest_b = vapply(b_rows, function(r) shown_ids(ids[r]), character(1)),
      linked = vapply(linked, function(r) shown_ids(ids[r]), character(1)),
      success = as.numeric(chance)
    )
    out$closest_a_index <- a_rows
    out$closest_b_index <- b_rows
    list(table = out, certain = mapply(function(x, y) x$certain && y$certain, a, b))
  })
  targets <- do.call(rbind, lapply(tables, `[[`, "table"))
  targets <- targets[c(
    "attack", "target", "target_index", "closest_a_index", "closest_a",
    "closest_b_index", "closest_b", "linked", "success"
  )]
  rownames(targets) <- NULL
  lost <- lengths(targets$closest_a_index) == 0L | lengths(targets$closest_b_index) == 0L
  inform_no_distance(
    c(
      original = sum(lost[targets$attack == "main"]),
      holdout = sum(lost[targets$attack == "control"])
    ),
    about$n_attacks
  )
  columns_a <- searchers[[split$a_key]]$columns
  columns_b <- searchers[[split$b_key]]$columns
  main <- targets$attack == "main"
  structure(c(
    list(
      attack = "linkage", columns_a = columns_a, columns_b = columns_b,
      columns = c(columns_a, columns_b), k = k,
      success = list(
        main = targets$success[main], control = targets$success[!main],
        naive = rep(naive, about$n_attacks)
      ),
      identified = tables[[1L]]$certain & !lost[main],
      reason = if (all(lost)) {
        "no target has a distance to a released row on both column sets"
      } else {
        NA_character_
      },
      targets = targets
    ),
    about
  ), class = "nivalto_attack")
}

# Of target i's rows from closest_released(..., ties = TRUE) at a larger k,
# those at or below its k-th distance: the rows below it (`sure`), the rows
# at it (`tied`) and how many of those are drawn (`take`).
within_kth <- function(i, closest, k) {
  rows <- closest$rows[[i]]
  d <- closest$distance[[i]]
  if (length(rows) <= k) {
    return(list(rows = rows, sure = rows, tied = integer(0), take = 0L, certain = TRUE))
  }
  kth <- d[[k]]
  kept <- d <= kth
  sure <- rows[d < kth]
  tied <- rows[kept & d == kth]
  take <- k - length(sure)
  list(
    rows = rows[kept], sure = sure, tied = tied, take = take,
    certain = take == length(tied)
  )
}

# The chance that the k closest rows on both sides share a row, when each
# side draws the `take` rows it needs among its tied rows at random.
link_chance <- function(a, b, k) {
  if (length(a$rows) == 0L || length(b$rows) == 0L) {
    return(0)
  }
  if (any(a$sure %in% b$sure)) {
    return(1)
  }
  # A's draw must avoid B's sure rows, B's draw A's sure rows, and the two
  # draws each other among the rows tied on both sides
  avoid_a <- sum(a$tied %in% b$sure)
  avoid_b <- sum(b$tied %in% a$sure)
  common <- sum(a$tied %in% b$tied)
  n_a <- length(a$tied)
  n_b <- length(b$tied)
  j <- 0:min(a$take, common)
  in_common <- exp(
    lchoose(common, j) + lchoose(n_a - avoid_a - common, a$take - j) - lchoose(n_a, a$take)
  )
  apart <- exp(lchoose(n_b - avoid_b - j, b$take) - lchoose(n_b, b$take))
  min(1, max(0, 1 - sum(in_common * apart)))
}

# The chance that two sets of k of n rows drawn at random share a row.
naive_link_chance <- function(k, n) {
  if (2 * k > n) {
    return(1)
  }
  1 - exp(lchoose(n - k, k) - lchoose(n, k))
}

warn_large_k <- function(k, n, naive) {
  large <- vapply(naive, function(p) p > 0.5, logical(1))
  for (kk in k[large]) {
    warn(
      sprintf(
        paste0(
          "k = %d of %d released rows: two sets of %d rows drawn at random share ",
          "a row with a chance of %s, so the attack cannot tell linked pieces ",
          "from chance; choose a smaller k."
        ),
        kk, n, kk, format_percent(naive[[as.character(kk)]])
      ),
      "nivalto_warning_attack_k"
    )
  }
}
