#' Singling-out risk of a released data set
#'
#' Measures how often conditions that single out one person in the released
#' data also single out one person of the original data, beyond what they do
#' for people the release never saw. The attacker writes predicates,
#' conditions on column values joined by "and", that match exactly one
#' released row, and wins when a predicate matches exactly one row of
#' `original` (the main attack). The same predicates tried on `holdout`,
#' records of the same population that were not used to make the release,
#' are the control: what singles out someone there comes from the
#' population, not from the people in the release. The risk is the share of
#' the main attack's successes that the control does not explain.
#'
#' @section Predicates:
#' A predicate is one or more conditions on the compared columns, each of
#' the form `column == level` (a category), `column >= value` or
#' `column <= value` (a number, a date, a time or a rank), or `column is
#' missing`; a row matches it when it meets every condition (a missing value
#' meets only "is missing"). Predicates come from the released rows:
#' - `mode = "univariate"`: every level that one released row alone holds
#'   in a category, every numeric column's minimum and maximum that one row
#'   alone holds (as `<= minimum` and `>= maximum`), and, with `na =
#'   "category"`, a column's only missing value. When there are more than
#'   `n_attacks` of them, `n_attacks` are drawn at random.
#' - `mode = "multivariate"`: a released row drawn at random, `n_cols` of
#'   its columns drawn at random (with `na = "ignore"`, among those it
#'   observes), and one condition per column on the row's value: equal for
#'   a category, "is missing" for a missing value, `>= value` for a number
#'   above the column's released median and `<= value` otherwise. Rows and
#'   columns are drawn again until `n_attacks` distinct predicates that
#'   match exactly one released row are found, or `100 * n_attacks` have
#'   been tried (at most five per row and set of columns there are to
#'   draw); a message says when fewer were found (a larger `n_cols`
#'   isolates more rows). A released row identical to another on the
#'   compared columns shares every predicate with it and is never drawn.
#'
#' Every predicate kept matches exactly one released row: the row it was
#' built from. Rows are drawn from the released rows sorted by their values,
#' so that the same released rows in another order give the same
#' predicates and the same figures. Draws use `seed`; the caller's random
#' number generator is left as it was.
#'
#' @section Main, control and naive attacks:
#' The chance that a predicate matches exactly one row grows and then falls
#' with the number of rows it is tried on, so the main and control attacks
#' are measured at the same number of rows, `n`, the smaller of `original`
#' and `holdout`. A predicate that matches `m` of the `N` rows of the larger
#' data set succeeds there with the share of its subsets of `n` rows in
#' which it matches exactly one row, the hypergeometric probability
#' \eqn{m \binom{N - m}{n - 1} / \binom{N}{n}}{m choose(N - m, n - 1) /
#' choose(N, n)}; on the smaller one it succeeds when `m` is 1. This is the
#' average over every random subset of `n` rows, so it carries no error of
#' its own. Measured on flights (original and fresh release of 4,000 rows,
#' holdout of 2,000, 500 predicates of 3 conditions, 40 rounds; see
#' bench/bench-attacks.R): averages over 5 random subsets scattered the
#' main rate by 0.9 to 1.1 points around this share, and trying the
#' predicates on the whole original instead put the risk of fresh releases
#' at 0.048 (standard deviation 0.031) rather than -0.001 (0.022). A given
#' row is in half of the subsets of half the rows, so with an original
#' larger than the holdout even a release of copies stays well below a risk
#' of 1 (0.37 at twice the holdout's size): a holdout as large as the
#' original gives the risk its whole range.
#'
#' The naive attack writes as many predicates without the released rows:
#' columns drawn at random (one, or `n_cols`), for a category a level drawn
#' at random among those of the released column, for a number a bound drawn
#' uniformly within the released range (on whole days, seconds or numbers
#' where the column holds such) with `>=` or `<=` at random; "is missing"
#' is one more choice where `na = "category"` and the released column has
#' missing values. They are tried on `original` at the same `n` rows.
#'
#' @section The risk:
#' `success` holds, per predicate, the main, control and naive successes
#' (fractions where the size is matched by subsets); [summary()] turns them
#' into the rates, each with its interval at level `confidence`, and the
#' risk \eqn{(r_{main} - r_{control}) / (1 - r_{control})}{(main - control)
#' / (1 - control)} with its interval: an interval above 0 means the
#' predicates single out people of the original more often than people the
#' release never saw; one that covers 0 means these predicates found no
#' evidence of that, not that the release is safe. Without a holdout there
#' is no control: the function says so with a message of class
#' `"nivalto_message_holdout"`, `control` is `NULL` and the summary gives no
#' risk. A warning of class `"nivalto_warning_holdout"` tells when more
#' holdout rows are identical to original rows than the original's own
#' duplicates explain (as for [dcr()]).
#'
#' @section The risk's interval:
#' The predicates are not independent trials: they come from the same
#' released rows, and many of them match the same original and holdout
#' rows (an outlying row meets every predicate written around it; on
#' diamonds, 2,000 predicates of 3 conditions isolate about 390 distinct
#' released rows). An interval from the spread of the per-predicate
#' successes counts far more trials than there are: it flagged 15% of fresh
#' releases of diamonds at the level 0.95. The interval comes instead from
#' re-splits: the rows of `original` and `holdout` are pooled and split
#' again at random, `permutations` times, into as many rows as each held;
#' the predicates stay as they are, and each split gives a main and a
#' control rate, measured as the attack measures them, and so a risk. When
#' the release tells nothing of the people in `original`, the two data sets
#' are exchangeable and the observed split is one of these. The interval is
#' the risk less the re-splits' upper and lower quantiles at `confidence`
#' (of the \eqn{B} re-splits sorted, the values at \eqn{k = \lceil (B +
#' 1)(1 + confidence) / 2 \rceil}{k = ceiling((B + 1) (1 + confidence) / 2)}
#' and \eqn{B + 1 - k}{B + 1 - k}), its upper end capped at 1. Its lower end
#' lies above 0 exactly when at most a share \eqn{(1 - confidence) /
#' 2}{(1 - confidence) / 2} of the re-splits, the observed split counted
#' among them, reach the observed risk: a permutation test. Only the rows
#' that some predicate matches are placed in each split; a predicate that
#' matches so many pooled rows that a random split leaves one of them on a
#' side with a chance below \eqn{10^{-12}} fails in every split. The
#' re-splits are drawn with `seed` and kept in the result as rates
#' (`resplits`), so that [summary()] can give the interval at the result's
#' `confidence`.
#'
#' Measured by the package's calibration benchmark
#' (`bench/calibration-attacks.R`) on diamonds, flights and NHANES, 2,000
#' rows each of original, holdout and release: on fresh releases (200 runs
#' per data set and mode) the lower end lay above 0 in 1.8% of the runs at
#' the level 0.95, in 2.5% at most for one data set and mode. With the
#' release and its predicates fixed and original and holdout drawn afresh,
#' the re-splits' spread of the risk came within 7% of the risk's own
#' spread over the draws (standard deviations 0.037 against 0.039 on
#' diamonds, 0.020 against 0.022 on flights, 0.021 against 0.022 on
#' NHANES). Releases with 20% copies were flagged in 60% (diamonds) to
#' 97.5% (flights) of multivariate runs: where few released
#' rows can be singled out, the predicates hinge on few original rows and
#' the risk is uncertain. More conditions isolate more rows: on diamonds
#' 20% copies were flagged in 45% of runs at 3 conditions, 82.5% at 4 and
#' 92.5% at 5 (at most 3.5% false alarms). Univariate predicates, 9 to 15
#' of them on these data, flag little short of a release of copies. A
#' bootstrap over the rows of original and holdout (Poisson weights, the
#' predicates held fixed) raised up to 11.5% false alarms in a data set and
#' mode: a predicate that matches no row of a data set never varies there,
#' whatever rows the population could have given it.
#'
#' @section Columns:
#' Columns are chosen as by [dcr()] with the Gower metric (`columns`,
#' `exclude`, `id`; messages of class `"nivalto_message_columns"` list those
#' left out). Numbers, dates, times and durations get bounds (dates and
#' times compared as seconds, as [dcr()] does, and written as dates and
#' times); logicals, factors and text are categories; ordered factors are
#' compared by the rank of their levels (`ordered = "rank"`), so that they
#' get bounds, or as categories. In the text of a predicate, names that are
#' not syntactic are written between backticks and text values between
#' double quotes, both with R's escapes, and numbers with the digits that
#' give back the same value.
#'
#' @inheritParams inference_risk
#' @param holdout Rows of the original population that are not in
#'   `original` and were not used to make `released`, in the same form; the
#'   control attack. Without it (`NULL`) there is no risk.
#' @param n_attacks Largest number of predicates.
#' @param columns,exclude Names of the columns of `original` to write
#'   predicates on, and of columns to leave out (an identifier, say). By
#'   default every column.
#' @param id Optional name of a column that identifies the rows (never in a
#'   predicate); its values name the rows of the per-predicate table.
#'   Without it, rows are named by their row names.
#' @param mode `"univariate"` or `"multivariate"`: predicates of one
#'   condition, or of `n_cols` conditions (see Predicates).
#' @param n_cols For `"multivariate"`: the number of conditions of a
#'   predicate, at most the number of compared columns.
#' @param na `"category"` to write conditions on missing values ("is
#'   missing"), or `"ignore"` to leave them out: missing values then enter
#'   no predicate. Either way a row missing a column's value meets no other
#'   condition on that column.
#' @param ordered Compare ordered factors by `"rank"` or as a `"category"`.
#' @param permutations Number of random re-splits of the pooled original
#'   and holdout rows behind the risk's interval (see The risk's interval),
#'   at least \eqn{2 / (1 - confidence) - 1}{2 / (1 - confidence) - 1}.
#' @param seed Seed of the draws of predicates and of the re-splits.
#' @param keep_data `TRUE` to keep, for each predicate that matches one row
#'   of `original` or `holdout`, that row's values on the predicate's
#'   columns; by default the result holds no value of either.
#' @return An object of class `"nivalto_attack"`, a list with
#'   - `attack`: `"singling_out"`; `mode`, `n_cols` (conditions per
#'     multivariate predicate), `columns` (the columns compared),
#'     `not_compared`, `na`, `confidence`, `seed`, `n_attacks` (the
#'     predicates made) and `tried` (candidates tried), `n_released`,
#'     `n_original`, `n_holdout` and `n_rows` (the rows main and control are
#'     measured at);
#'   - `success`: a list of three numeric vectors (`main`, `control`,
#'     `naive`), one element per predicate, each in \[0, 1\]; `control` is
#'     `NULL` without a holdout;
#'   - `permutations` and `resplits`: the number of re-splits and the main
#'     and control rates of each (a list of two numeric vectors), `NULL`
#'     without a holdout or without predicates;
#'   - `predicates`: the per-predicate table: `predicate` (its text),
#'     `released` and `released_index` (the identity and row number of the
#'     released row it isolates), `original_rows` and `holdout_rows` (how
#'     many rows of each it matches), `original_match` and `holdout_match`
#'     (the identity of the row it isolates, `NA` unless it matches exactly
#'     one), `main` and `control` (its successes, as in `success`) and, with
#'     `keep_data`, `original_values` and `holdout_values`;
#'   - `clauses`: one row per condition: `predicate` (the row of
#'     `predicates`), `column`, `operator` (`"=="`, `">="`, `"<="` or `"is
#'     missing"`), `value` and `text` (as written in the predicate);
#'   - `naive` and `naive_clauses`: the same for the naive predicates
#'     (`predicate`, `original_rows`, `success`);
#'   - `conditions`: the warnings and messages raised while it ran (`type`,
#'     `class`, `message`), and `inputs`: per data set, the expression given,
#'     its rows and columns and the SHA-256 of the object.
#'
#'   [summary()] gives the figures as a data frame; `print()` shows them.
#' @seealso [inference_risk()], [linkage_risk()], [summary.nivalto_attack()].
#' @examples
#' aq <- airquality
#' aq$Month <- factor(month.abb[aq$Month])
#' set.seed(1)
#' rows <- sample(nrow(aq))
#' original <- aq[rows[1:51], ]
#' holdout <- aq[rows[52:102], ]
#' fresh <- aq[rows[103:153], ]
#'
#' # a leaky release: the original itself, with its rows shuffled
#' leaky <- original[sample(51), ]
#' res <- singling_out_risk(original, leaky, holdout,
#'   mode = "multivariate", n_cols = 2, n_attacks = 100
#' )
#' res
#' head(res$predicates[c("predicate", "original_rows", "holdout_rows")])
#'
#' # other days of the same summer single out no one in particular
#' summary(singling_out_risk(original, fresh, holdout,
#'   mode = "multivariate", n_cols = 2, n_attacks = 100
#' ))
#' @export
singling_out_risk <- function(original, released, holdout = NULL, n_attacks = 2000,
                              mode = c("univariate", "multivariate"), n_cols = 3,
                              columns = NULL, exclude = NULL, id = NULL,
                              na = c("category", "ignore"), ordered = c("rank", "category"),
                              confidence = 0.95, permutations = 999L, seed = 1L,
                              keep_data = FALSE) {
  mode <- match_choice(mode, "mode", c("univariate", "multivariate"))
  na <- match_choice(na, "na", c("category", "ignore"))
  ordered <- match_choice(ordered, "ordered", c("rank", "category"))
  n_attacks <- check_count(n_attacks, "n_attacks")
  n_cols <- check_count(n_cols, "n_cols")
  check_confidence(confidence)
  permutations <- check_permutations(permutations, confidence)
  seed <- check_seed(seed)
  if (!is.logical(keep_data) || length(keep_data) != 1L || is.na(keep_data)) {
    abort_input("'keep_data' must be TRUE or FALSE.", "nivalto_error_input")
  }
  labels <- argument_labels(match.call(), c("original", "released", "holdout"))
  out <- record_conditions(singling_out_attack(
    original, released, holdout, n_attacks, mode, n_cols, columns, exclude, id, na,
    ordered, confidence, permutations, seed, keep_data
  ))
  out$inputs <- input_table(
    list(original = original, released = released, holdout = holdout), labels
  )
  out
}

singling_out_attack <- function(original, released, holdout, n_attacks, mode, n_cols,
                                columns, exclude, id, na, ordered, confidence, permutations,
                                seed, keep_data) {
  frames <- list(
    original = as_dcr_frame(original, "original"),
    released = as_dcr_frame(released, "released")
  )
  if (!is.null(holdout)) frames$holdout <- as_dcr_frame(holdout, "holdout")
  selection <- select_columns(frames, "gower", columns, exclude, id, ordered)
  inform_columns(selection$skipped)
  compared <- compare_frames(frames, selection)
  ids <- lapply(frames, frame_ids, id)
  sizes <- vapply(frames, nrow, integer(1))
  if (is.null(holdout)) {
    inform(
      paste0(
        "No 'holdout': there is no control attack, so no risk. The main ",
        "attack alone cannot tell what the release shows of the people in it ",
        "from what it shows of anyone."
      ),
      "nivalto_message_holdout"
    )
  } else {
    warn_shared_holdout(
      duplicate_rows(compared[c("original", "holdout")], rep(NA_real_, sizes[["holdout"]])),
      sizes[["holdout"]]
    )
  }
  layout <- predicate_layout(compared, frames, selection)
  stores <- lapply(compared, predicate_store, layout = layout)
  rm(compared)
  width <- if (mode == "univariate") 1L else min(n_cols, length(layout$columns))

  # a step per predicate found, one per data set the predicates are tried on
  # and one for the re-splits
  progress <- singling_progress(n_attacks + length(sizes) + 1L)
  drawn <- with_seed(seed, {
    made <- if (mode == "univariate") {
      univariate_draw(stores$released, layout, n_attacks, na)
    } else {
      multivariate_predicates(
        stores$released, layout, n_attacks, width, na,
        tries = getOption("nivalto.singling_tries", 100) * n_attacks, progress = progress
      )
    }
    made$n <- length(made$source)
    if (made$n) made$naive <- naive_predicates(stores$released, layout, made$n, width, na)
    # the re-splits' own stream, so that they do not reuse the predicates' draws
    made$resplit_seed <- sample.int(.Machine$integer.max, 1L)
    made
  })
  inform_predicates(drawn$n, n_attacks, mode, drawn$tried)

  n_rows <- min(sizes[names(sizes) != "released"])
  parts <- intersect(c("original", "holdout"), names(stores))
  cap <- if (!is.null(holdout)) resplit_cap(sizes[["original"]], sizes[["holdout"]], n_rows) else 0
  progress(n_attacks - drawn$n)
  on <- lapply(stats::setNames(parts, parts), function(part) {
    progress(1)
    if (drawn$n) predicate_matches(stores[[part]], drawn$predicates, few = cap)
  })
  progress(1)
  naive <- if (drawn$n) predicate_matches(stores$original, drawn$naive)
  share <- function(found, part) {
    if (is.null(found)) numeric(0) else isolation_share(found$count, sizes[[part]], n_rows)
  }
  success <- list(
    main = share(on$original, "original"),
    control = if (!is.null(holdout)) share(on$holdout, "holdout"),
    naive = share(naive, "original")
  )
  tables <- singling_tables(drawn, on, naive, success, layout, stores, ids, keep_data)
  progress(1)
  resplits <- if (!is.null(holdout) && drawn$n) {
    with_seed(drawn$resplit_seed, resplit_rates(
      on$original, on$holdout, sizes[["original"]], sizes[["holdout"]], n_rows, permutations, cap
    ))
  }
  structure(list(
    attack = "singling_out",
    mode = mode,
    n_cols = width,
    columns = layout$columns,
    not_compared = selection$skipped,
    na = na,
    success = success,
    # the main and control rates over random splits of the pooled rows
    permutations = if (!is.null(resplits)) permutations,
    resplits = resplits,
    predicates = tables$predicates,
    clauses = tables$clauses,
    naive = tables$naive,
    naive_clauses = tables$naive_clauses,
    n_attacks = drawn$n,
    tried = drawn$tried,
    confidence = confidence,
    seed = seed,
    n_released = sizes[["released"]],
    n_original = sizes[["original"]],
    n_holdout = if (!is.null(holdout)) sizes[["holdout"]],
    n_rows = n_rows
  ), class = "nivalto_attack")
}

# A function that reports `amount` steps of the attack's progress through
# progressr, when it is installed and the user asked for progress; it
# leaves the random number generator's state as it was, so that a handler
# that draws cannot change the predicates drawn.
singling_progress <- function(steps) {
  if (!requireNamespace("progressr", quietly = TRUE)) {
    return(function(amount) invisible())
  }
  report <- progressr::progressor(steps = steps, label = "singling out", envir = parent.frame())
  function(amount) {
    saved <- if (has_seed()) get(".Random.seed", globalenv(), inherits = FALSE)
    report(amount = amount)
    if (!is.null(saved)) {
      assign(".Random.seed", saved, envir = globalenv()) # nolint: object_name_linter. R's own name.
    }
    invisible()
  }
}

# The univariate predicates, all of them or `n` drawn at random (kept in
# their own order), with the released row each isolates.
univariate_draw <- function(store, layout, n, na) {
  candidates <- univariate_predicates(store, layout, na)
  total <- nrow(candidates$col)
  pick <- if (total > n) sort(sample.int(total, n)) else seq_len(total)
  predicates <- subset_predicates(candidates, pick)
  list(
    predicates = predicates, tried = total,
    source = as.integer(predicate_matches(store, predicates)$row)
  )
}

# The share of the subsets of `n` of `size` rows in which a predicate that
# matches `count` of them matches exactly one: 1 or 0 on all the rows.
isolation_share <- function(count, size, n) {
  if (size == n) {
    return(as.double(count == 1))
  }
  stats::dhyper(1, count, size - count, n)
}

inform_predicates <- function(made, wanted, mode, tried) {
  more <- if (mode == "multivariate") " (a larger 'n_cols' isolates more rows)" else ""
  if (made == 0L) {
    inform(
      sprintf(
        paste0(
          "No predicate matches exactly one released row, so no attack can be ",
          "made and there is no risk to give%s."
        ),
        more
      ),
      "nivalto_message_attacks"
    )
  } else if (made < wanted) {
    inform(
      sprintf(
        paste0(
          "Only %d distinct predicates of the %.0f tried match exactly one ",
          "released row; %d attacks are made%s."
        ),
        made, tried, made, more
      ),
      "nivalto_message_attacks"
    )
  }
}

# The per-predicate tables of the result.
singling_tables <- function(drawn, on, naive, success, layout, stores, ids, keep_data) {
  n <- drawn$n
  clauses <- if (n) predicate_clauses(drawn$predicates, layout) else empty_clauses()
  naive_clauses <- if (n) predicate_clauses(drawn$naive, layout) else empty_clauses()
  count <- function(found) if (is.null(found)) rep(NA_real_, n) else found$count
  match_id <- function(found, part) {
    if (is.null(found)) {
      return(rep(NA_character_, n))
    }
    ifelse(found$count == 1, ids[[part]][found$row], NA_character_)
  }
  predicates <- data.frame(
    predicate = predicate_text(clauses, n),
    released = ids$released[drawn$source],
    released_index = drawn$source,
    original_rows = count(on$original),
    holdout_rows = count(on$holdout),
    original_match = match_id(on$original, "original"),
    holdout_match = match_id(on$holdout, "holdout"),
    main = success$main,
    control = if (is.null(success$control)) rep(NA_real_, n) else success$control,
    stringsAsFactors = FALSE
  )
  if (keep_data) {
    for (part in c("original", "holdout")) {
      predicates[[paste0(part, "_values")]] <- matched_values(
        drawn$predicates, on[[part]], stores[[part]], layout, n
      )
    }
  }
  list(
    predicates = predicates, clauses = clauses,
    naive = data.frame(
      predicate = predicate_text(naive_clauses, n), original_rows = count(naive),
      success = success$naive, stringsAsFactors = FALSE
    ),
    naive_clauses = naive_clauses
  )
}

empty_clauses <- function() {
  data.frame(
    predicate = integer(0), column = character(0), operator = character(0),
    value = character(0), text = character(0), stringsAsFactors = FALSE
  )
}

# The values, on a predicate's columns, of the one row it matches, written
# as in predicates ("column = value, ..."); NA where it matches none or
# several.
matched_values <- function(predicates, found, store, layout, n) {
  out <- rep(NA_character_, n)
  if (is.null(found)) {
    return(out)
  }
  alone <- which(found$count == 1)
  if (length(alone) == 0L) {
    return(out)
  }
  used <- predicates$op[alone, , drop = FALSE] != op_none
  owner <- row(used)[used]
  col <- predicates$col[alone, , drop = FALSE][used]
  x <- rank_values(store, layout, store$values[cbind(found$row[alone][owner], col)], col)
  shown <- rep("missing", length(x))
  for (j in unique(col[!is.na(x)])) {
    here <- which(col == j & !is.na(x))
    shown[here] <- shown_values(x[here], j, layout)
  }
  text <- paste(shown_columns(layout$columns)[col], "=", shown)
  joined <- vapply(split(text, owner), paste, character(1), collapse = ", ")
  out[alone[as.integer(names(joined))]] <- joined
  out
}

# The first lines of print() for a singling-out attack.
singling_heading <- function(x) {
  what <- if (x$mode == "univariate") {
    "univariate predicates"
  } else {
    sprintf("multivariate predicates of %d conditions", x$n_cols)
  }
  head <- c(
    sprintf(
      "Singling-out attack, %s on %d columns, %d released rows",
      what, length(x$columns), x$n_released
    ),
    strwrap(toString(x$columns), prefix = "  ", initial = "  "),
    strwrap(sprintf(
      "%d predicates, each matching exactly one released row, of %d tried, drawn with seed %s.",
      x$n_attacks, x$tried, format(x$seed)
    ), prefix = "  ", initial = "  ")
  )
  sized <- if (is.null(x$n_holdout)) {
    sprintf(
      "Main attack on the %d original rows; no holdout, so no control and no risk.",
      x$n_original
    )
  } else if (x$n_original == x$n_holdout) {
    sprintf(
      "Main attack on the %d original rows, control on the %d holdout rows.",
      x$n_original, x$n_holdout
    )
  } else {
    sprintf(
      paste0(
        "Main attack on %d original rows, control on %d holdout rows, both ",
        "at %d rows (the share of subsets of that size in which a predicate ",
        "matches one row)."
      ),
      x$n_original, x$n_holdout, x$n_rows
    )
  }
  c(head, strwrap(sized, prefix = "  ", initial = "  "))
}
