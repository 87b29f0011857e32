#' Attribute-inference risk of a released data set
#'
#' Measures how well an attacker who knows some columns of a person's record
#' can guess a secret column from the released data, beyond what the release
#' tells about the population in general. Each attack takes a target record,
#' finds the released rows closest to it on the `known` columns and guesses
#' a secret they hold. The attack is made on targets drawn from `original`
#' (the main attack) and from `holdout`, records of the same population that
#' the release never saw (the control attack); the risk is the share of the
#' main attack's successes that the control does not explain. Several
#' secrets give one attack each, in one call.
#'
#' @section Definitions:
#' - A guess of a category (text, factor, logical) is right when it equals
#'   the target's value; a guess of a number (dates and times as seconds)
#'   when \eqn{|guess - value| \le tolerance \cdot |value|}{|guess - value| <=
#'   tolerance * |value|}, so a value of 0 must be guessed exactly.
#' - Ties are counted fairly: the attacker picks one of the closest released
#'   rows that hold an observed secret at random, so a target's success is
#'   the share of those rows whose secret is right, a number from 0 to 1.
#'   No figure depends on the order of the rows of `released`. A target
#'   whose closest rows hold no observed secret, or that has no distance to
#'   any released row (its known values are missing), gets no guess: its
#'   attack fails.
#' - Targets are drawn with `seed`, without replacement, among the rows of
#'   `original` and of `holdout` whose secret is observed; the caller's
#'   random number generator is left as it was. `n_attacks` is capped, with
#'   a message, at the smaller number of such rows. Each secret's targets
#'   are those a call with that secret alone draws.
#' - The naive attack guesses, for each main target, the secret of a
#'   released row drawn at random, without looking at the known columns; its
#'   success is the exact chance of that, the share of the observed released
#'   secrets that are right for the target.
#' - The figures, the risk, its interval and the words that read them are
#'   defined on [summary.nivalto_attack()].
#'
#' @section Warnings and attacks that cannot be made:
#' An attack that cannot be made (no released row with an observed secret,
#' no value of a categorical secret shared by the release and the targets,
#' no target with a distance) gives no risk: its summary has `risk = NA` and
#' a `reason`, and a warning of class `"nivalto_warning_attack"` says so. A
#' warning of class `"nivalto_warning_naive"` says when the main attack does
#' not beat the naive one, and one of class `"nivalto_warning_holdout"` when
#' more holdout rows are identical to original rows than the original's own
#' duplicates explain (the check of [dcr()]): a holdout that holds rows of
#' the original lowers the risk.
#'
#' @section Columns and distances:
#' Columns are chosen, scaled and compared as by [dcr()] (see its sections
#' Columns, Metrics and scale, and Missing values): the known columns are
#' those of `original` shared by all three data sets, less `exclude`, `id`
#' and the secrets, or those given in `known`; messages of class
#' `"nivalto_message_columns"` list the columns left out. Gower distances
#' are on the original's ranges, Euclidean and Mahalanobis ones on its
#' centre and spread. The secret may be of any kind whatever the metric.
#' Secrets with the same known columns share one search.
#'
#' The closest released rows are found exactly: the released rows are
#' grouped in a tree whose groups' ranges of values bound their distances
#' to a target from below, so that only the rows that can be among the
#' closest are compared pair by pair, by [euc_dist()] or [mah_dist()], or
#' for Gower in R, summed in the order of [min_gower()]. A distance of the
#' per-target table is so identical to what the routine gives for that
#' pair. The search runs in this R session whatever the future plan (see
#' [nivalto-parallel]), so the results are the same on every plan; an
#' attack that runs for more than a few seconds reports its progress
#' through progressr, labelled with its name, when the user asks for it
#' (see [progressr::handlers()]).
#'
#' @inheritParams dcr
#' @param original The records the release was made from: a data frame (or
#'   a matrix).
#' @param released The released data, in the same form.
#' @param holdout Rows of the original population that are not in
#'   `original` and were not used to make `released`, in the same form:
#'   the targets of the control attack.
#' @param secret Name of the column the attacker wants to learn, or several
#'   names for one attack each.
#' @param known Names of the columns the attacker knows; by default every
#'   compared column but the secrets.
#' @param n_attacks Number of targets of the main and of the control attack.
#' @param metric `"gower"`, `"euclidean"` or `"mahalanobis"` (these two on
#'   the numeric known columns).
#' @param tolerance For a numeric secret: the largest relative error of a
#'   right guess.
#' @param columns Names of the columns of `original` the known columns are
#'   chosen from when `known` is not given; by default every column.
#' @param exclude Names of columns never compared (an identifier, say).
#' @param id Optional name of a column that identifies the rows (never
#'   compared); its values name the targets and released rows of the
#'   per-target table. Without it, rows are named by their row names.
#' @param confidence Level of the confidence intervals.
#' @param seed Seed of the draws of targets.
#' @param keep_data Whether the per-target table keeps the values of the
#'   original and holdout (each target's secret and the guess). By default
#'   the result holds no value of `original` or `holdout`, so it can be
#'   saved and shared.
#' @return For one secret, an object of class `"nivalto_attack"`, a list
#'   with
#'   - `attack`: `"inference"`; `secret`, `columns` (the known columns
#'     compared), `not_compared`, `metric`, `tolerance`, `confidence`,
#'     `seed`, `n_attacks`, `n_released` and `keep_data`;
#'   - `success`: a list of three numeric vectors (`main`, `control`,
#'     `naive`), one element per attack, each the chance from 0 to 1 that
#'     the attack on that target succeeds;
#'   - `identified`: per main target, whether its closest rows hold one
#'     secret value (a guess without a random choice);
#'   - `reason`: why the attack cannot be made, or `NA`;
#'   - `targets`: the per-target table, a data frame with one row per
#'     attack of the main and control attacks: `attack` (`"main"` or
#'     `"control"`), `target` (the row's identity, its row name or `id`
#'     value) and `target_index` (its row number in `original` or
#'     `holdout`), `closest_index` (a list of the row numbers in `released`
#'     of every closest row) and `closest` (their identities,
#'     comma-separated, the first 20), `distance` (to the closest rows),
#'     `candidates` (how many closest rows hold an observed secret) and
#'     `success`; with `keep_data = TRUE` also `guess` (the value most of
#'     the candidates hold, the smallest among equally frequent ones) and
#'     `value` (the target's secret, as compared);
#'   - `conditions`: every warning and message raised while it ran, and
#'     `inputs`: the data sets it ran on (names given, rows, columns and a
#'     SHA-256 of each), as for [dcr()].
#'
#'   For several secrets, an object of class `"nivalto_attacks"`: a list
#'   with `attacks` (one `"nivalto_attack"` per secret, named by it),
#'   `conditions` and `inputs`. [summary()] gives the figures as a data
#'   frame, one row per attack; `print()` shows them and [plot()] draws them.
#' @seealso [linkage_risk()], [summary.nivalto_attack()],
#'   [plot.nivalto_attack()], [dcr()].
#' @examples
#' aq <- airquality
#' aq$Month <- factor(month.abb[aq$Month])
#' set.seed(1)
#' rows <- sample(nrow(aq))
#' original <- aq[rows[1:100], ]
#' holdout <- aq[rows[101:153], ]
#'
#' # a leaky release: the original itself, with its rows shuffled
#' leaky <- original[sample(100), ]
#' inference_risk(original, leaky, holdout, secret = "Ozone", n_attacks = 50)
#'
#' # two secrets, one attack each, from one search
#' res <- inference_risk(original, leaky, holdout,
#'   secret = c("Month", "Temp"), n_attacks = 50
#' )
#' summary(res)
#' head(res$attacks$Temp$targets)
#' @export
inference_risk <- function(original, released, holdout, secret, known = NULL,
                           n_attacks = 2000, metric = c("gower", "euclidean", "mahalanobis"),
                           tolerance = 0.05, columns = NULL, exclude = NULL, id = NULL,
                           na = c("ignore", "category"), ordered = c("rank", "category"),
                           standardise = TRUE, cov = NULL, confidence = 0.95, seed = 1L,
                           keep_data = FALSE) {
  labels <- argument_labels(match.call(), c("original", "released", "holdout"))
  if (missing(holdout)) abort_missing_holdout()
  if (missing(secret)) secret <- NULL
  record_attack(
    inference_attacks(
      original, released, holdout, secret, known, n_attacks, metric, tolerance,
      columns, exclude, id, na, ordered, standardise, cov, confidence, seed, keep_data
    ),
    list(original = original, released = released, holdout = holdout), labels
  )
}

inference_attacks <- function(original, released, holdout, secret, known, n_attacks,
                              metric, tolerance, columns, exclude, id, na, ordered,
                              standardise, cov, confidence, seed, keep_data) {
  metric <- match_choice(metric, "metric", c("gower", "euclidean", "mahalanobis"))
  na <- match_choice(na, "na", c("ignore", "category"))
  ordered <- match_choice(ordered, "ordered", c("rank", "category"))
  check_confidence(confidence)
  seed <- check_seed(seed)
  check_flag(keep_data, "keep_data")
  if (!is.numeric(tolerance) || length(tolerance) != 1L || is.na(tolerance) ||
    tolerance < 0) {
    abort_input("'tolerance' must be one number at least 0.", "nivalto_error_input")
  }
  if (!is.character(secret) || length(secret) == 0L || anyNA(secret) ||
    anyDuplicated(secret)) {
    abort_input(
      "'secret' must be the name of a column, or several distinct names.",
      "nivalto_error_input"
    )
  }
  if (!is.null(known) && (!is.character(known) || anyNA(known))) {
    abort_input("'known' must be a character vector of column names.", "nivalto_error_input")
  }
  if (any(secret %in% known)) {
    abort_input(
      sprintf("'secret' (%s) is among the 'known' columns.", enumerate(intersect(secret, known))),
      "nivalto_error_input"
    )
  }
  if (!is.null(id) && id %in% secret) {
    abort_input(sprintf("'secret' ('%s') is the 'id' column.", id), "nivalto_error_input")
  }
  if (is.data.frame(original) || is.matrix(original)) {
    check_attack_columns(secret, "secret", original)
    check_attack_columns(known, "known", original)
  }
  prepared <- attack_frames(
    original, released, holdout, metric, if (is.null(known)) columns else known,
    exclude, id, ordered,
    keep = secret, chosen = !is.null(known)
  )
  check_known_compared(known, prepared$selection)
  secrets <- lapply(stats::setNames(secret, secret), secret_values,
    frames = prepared$frames, ordered = ordered
  )
  searcher <- attack_searcher(
    prepared$compared, prepared$selection$columns, metric, na,
    standardise, cov
  )
  not_compared <- rbind(prepared$selection$skipped, searcher$dropped)
  inform_columns(not_compared)
  warn_holdout_reuse(prepared$compared)

  several <- length(secret) > 1L
  draws <- lapply(secrets, function(s) {
    eligible <- list(
      original = which(!is.na(s$values$original)),
      holdout = which(!is.na(s$values$holdout))
    )
    n <- check_attacks(n_attacks, eligible, if (several) s$name)
    with_seed(seed, list(
      n = n,
      original = draw_rows(eligible$original, n),
      holdout = draw_rows(eligible$holdout, n)
    ))
  })
  # one search per part for the targets of every secret
  parts <- c(main = "original", control = "holdout")
  progress <- attack_progress("inference", length(parts))
  found <- lapply(parts, function(part) {
    wanted <- sort(unique(unlist(lapply(draws, `[[`, part), use.names = FALSE)))
    list(
      targets = wanted,
      closest = closest_released(searcher, part, wanted, 1L, TRUE, progress = progress)
    )
  })
  attacks <- lapply(secrets, function(s) {
    inference_attack(
      s, draws[[s$name]], found, prepared, tolerance, keep_data,
      list(
        metric = metric, columns = searcher$columns, not_compared = not_compared,
        confidence = confidence, seed = seed
      )
    )
  })
  attack_result(attacks)
}

# A secret's kind and its values in every data set, as compared.
secret_values <- function(secret, frames, ordered) {
  for (part in names(frames)) {
    if (!secret %in% names(frames[[part]])) {
      abort_input(
        sprintf("'secret' names the column '%s', which '%s' has not.", secret, part),
        "nivalto_error_columns"
      )
    }
  }
  kinds <- vapply(frames, function(frame) compared_kind(frame[[secret]]), character(1))
  if (length(unique(kinds)) > 1L) {
    abort_input(
      sprintf(
        "Column '%s' is numeric in %s but not in %s.", secret,
        quoted_names(frames[kinds == "number"]), quoted_names(frames[kinds != "number"])
      ),
      "nivalto_error_columns"
    )
  }
  kind <- kinds[["original"]]
  if (ordered == "rank" && is.ordered(frames$original[[secret]])) kind <- "text"
  values <- lapply(frames, function(frame) {
    compare_column(frame[[secret]], kind, frames$original[[secret]], secret)
  })
  list(name = secret, kind = kind, values = values)
}

check_known_compared <- function(known, selection) {
  lost <- setdiff(known, selection$columns)
  if (length(lost)) {
    skipped <- selection$skipped
    abort_input(
      sprintf(
        "'known' names columns that cannot be compared: %s.",
        enumerate(sprintf("%s (%s)", lost, skipped$reason[match(lost, skipped$column)]))
      ),
      "nivalto_error_columns"
    )
  }
}

# The attack on one secret, from the closest rows found for every target.
inference_attack <- function(s, draws, found, prepared, tolerance, keep_data, about) {
  released <- s$values$released
  right <- function(guess, value) {
    if (s$kind == "number") {
      !is.na(guess) & abs(guess - value) <= tolerance * abs(value)
    } else {
      !is.na(guess) & guess == value
    }
  }
  parts <- c(main = "original", control = "holdout")
  tables <- lapply(names(parts), function(attack) {
    part <- parts[[attack]]
    targets <- draws[[part]]
    at <- match(targets, found[[attack]]$targets)
    rows <- found[[attack]]$closest$rows[at]
    distance <- found[[attack]]$closest$distance[at]
    value <- s$values[[part]][targets]
    # the closest rows with an observed secret, one of which the attacker picks
    held <- lapply(rows, function(r) r[!is.na(released[r])])
    candidates <- lengths(held)
    hits <- which(right(released[unlist(held)], rep(value, candidates)))
    hit_count <- tabulate(rep(seq_along(held), candidates)[hits], length(held))
    out <- data.frame(
      attack = attack,
      target = prepared$ids[[part]][targets],
      target_index = targets,
      closest_index = I(rows),
      closest = vapply(rows, function(r) shown_ids(prepared$ids$released[r]), character(1)),
      distance = vapply(distance, first_or_na, numeric(1)),
      candidates = candidates,
      success = ifelse(candidates > 0L, hit_count / pmax(candidates, 1L), 0)
    )
    if (keep_data) {
      out$guess <- majority_guess(held, released)
      out$value <- value
    }
    list(table = out, held = held)
  })
  targets <- do.call(rbind, lapply(tables, `[[`, "table"))
  targets$closest_index <- unclass(targets$closest_index)
  rownames(targets) <- NULL
  n <- draws$n
  inform_no_distance(
    c(
      original = sum(lengths(targets$closest_index[targets$attack == "main"]) == 0L),
      holdout = sum(lengths(targets$closest_index[targets$attack == "control"]) == 0L)
    ),
    n, s$name
  )
  main_values <- s$values$original[draws$original]
  success <- list(
    main = tables[[1L]]$table$success,
    control = tables[[2L]]$table$success,
    naive = naive_guess_chance(main_values, released, right, s$kind, tolerance)
  )
  identified <- vapply(tables[[1L]]$held, function(r) {
    length(r) > 0L && length(unique(released[r])) == 1L
  }, logical(1))
  reason <- inference_reason(s, draws, targets)
  out <- c(
    list(attack = "inference", secret = s$name),
    about,
    list(
      success = success, identified = identified, reason = reason,
      targets = targets, n_attacks = n,
      tolerance = if (s$kind == "number") tolerance,
      n_released = length(released), keep_data = keep_data
    )
  )
  structure(out, class = "nivalto_attack")
}

# Why no guess of the secret can be right, or NA.
inference_reason <- function(s, draws, targets) {
  released <- s$values$released[!is.na(s$values$released)]
  if (length(released) == 0L) {
    return(sprintf("no released row has a value of '%s'", s$name))
  }
  if (all(lengths(targets$closest_index) == 0L)) {
    return("no target has a distance to a released row (its known values are missing)")
  }
  if (s$kind != "number") {
    wanted <- c(s$values$original[draws$original], s$values$holdout[draws$holdout])
    if (!any(unique(released) %in% wanted)) {
      return(sprintf("no value of '%s' in the release is a value of a target", s$name))
    }
  }
  NA_character_
}

# The chance, per target, that the secret of a released row drawn at random
# (among those with an observed secret) is right.
naive_guess_chance <- function(value, released, right, kind, tolerance) {
  observed <- released[!is.na(released)]
  if (length(observed) == 0L) {
    return(numeric(length(value)))
  }
  if (kind != "number") {
    distinct <- unique(observed)
    counts <- tabulate(match(observed, distinct), length(distinct))
    chance <- counts[match(value, distinct)] / length(observed)
    chance[is.na(chance)] <- 0
    return(chance)
  }
  # counted on the sorted values: those certainly within the tolerance by
  # position, those at the edges by the test itself
  sorted <- sort(observed)
  n <- length(sorted)
  vapply(value, function(v) {
    if (!is.finite(v)) {
      return(mean(right(sorted, v)))
    }
    reach <- tolerance * abs(v)
    slack <- 4 * .Machine$double.eps * (abs(v) + reach)
    outer_lo <- findInterval(v - reach - slack, sorted, left.open = TRUE) + 1L
    outer_hi <- findInterval(v + reach + slack, sorted)
    if (outer_hi < outer_lo) {
      return(0)
    }
    inner_lo <- findInterval(v - reach + slack, sorted, left.open = TRUE) + 1L
    inner_hi <- findInterval(v + reach - slack, sorted)
    edge <- setdiff(outer_lo:outer_hi, if (inner_hi >= inner_lo) inner_lo:inner_hi)
    inside <- if (inner_hi >= inner_lo) inner_hi - inner_lo + 1L else 0L
    (inside + sum(right(sorted[edge], v))) / n
  }, numeric(1), USE.NAMES = FALSE)
}

first_or_na <- function(d) if (length(d)) d[[1L]] else NA_real_

# The value most of the rows hold, the smallest among equally frequent
# ones, so that it does not depend on the order of the rows; NA without a
# row.
majority_guess <- function(rows, values) {
  out <- values[rep(NA_integer_, length(rows))]
  for (i in seq_along(rows)) {
    held <- values[rows[[i]]]
    if (length(held) == 0L) next
    distinct <- sort(unique(held))
    counts <- tabulate(match(held, distinct), length(distinct))
    out[[i]] <- distinct[[which.max(counts)]]
  }
  out
}
