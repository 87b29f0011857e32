#' Linkage risk of a released data set
#'
#' Measures how well an attacker who holds two pieces of a person's record,
#' as if from two different sources, can use the released data to tell that
#' the pieces belong together, beyond what the release tells about the
#' population in general. For each target the attacker finds the `k`
#' released rows closest to it on `columns_a` and the `k` closest on
#' `columns_b`; a link is claimed, and the attack succeeds, when the two
#' sets share a row. The attack is made on targets drawn from `original`
#' (main) and from `holdout` (control), and the risk is the share of the
#' main attack's successes that the control does not explain.
#'
#' @section Definitions:
#' - The `k` closest rows of a target are those at the smallest distances,
#'   rows at equal distance taken in their order in `released`. A target
#'   without a distance on a column set (its values there are missing) has
#'   no neighbours there: its attack fails.
#' - Targets are drawn with `seed`, without replacement, from `original` and
#'   from `holdout`; the caller's random number generator is left as it was.
#'   `n_attacks` is capped, with a message, at the smaller number of rows.
#' - The naive attack draws, for each target, two sets of `k` released rows
#'   at random (with `seed`) and succeeds when they share a row; its
#'   expected rate is about \eqn{1 - (1 - k/N)^k}{1 - (1 - k/N)^k} for `N`
#'   released rows.
#' - Rates, risk and intervals are defined as in [inference_risk()] (see its
#'   Definitions): Wilson intervals at level `confidence`, risk
#'   \eqn{(r_{main} - r_{control}) / (1 - r_{control})}{(main - control) /
#'   (1 - control)} with an interval that combines the bounds of both rates.
#'
#' @section Columns and distances:
#' `columns_a` and `columns_b` are disjoint sets of columns of `original`
#' that all three data sets have; each set is scaled and compared as by
#' [dcr()] (Gower on the original's ranges, Euclidean and Mahalanobis on its
#' centre and spread and, for Euclidean and Mahalanobis, on its numeric
#' columns only), and a message of class `"nivalto_message_columns"` lists
#' the columns left out. The closest rows come from the package's routines
#' exactly, as described for [inference_risk()], and are the same on every
#' future plan.
#'
#' @inheritParams inference_risk
#' @param columns_a,columns_b The two disjoint sets of column names that the
#'   attacker holds.
#' @param k Number of closest released rows taken on each column set.
#' @return An object of class `"nivalto_attack"`, a list with
#'   - `attack`: `"linkage"`; `columns_a`, `columns_b` (the columns
#'     compared), `columns` (both), `not_compared`, `k`, `metric`,
#'     `confidence`, `seed` and `n_attacks`;
#'   - `success`: a list of three logical vectors (`main`, `control`,
#'     `naive`), one element per attack;
#'   - `targets`: the per-target table, a data frame with one row per
#'     attack of the main and control attacks: `attack` (`"main"` or
#'     `"control"`), `target` and `target_index` (as for
#'     [inference_risk()]), `closest_a_index` and `closest_b_index` (lists
#'     of the row numbers in `released` of the `k` closest rows on each
#'     set), `closest_a` and `closest_b` (their identities, comma-separated),
#'     `linked` (the identities of the rows both sets share) and `success`.
#'
#'   [summary()] gives the figures as a data frame; `print()` shows them.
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
#' @export
linkage_risk <- function(original, released, holdout, columns_a, columns_b, k = 1,
                         n_attacks = 2000, metric = c("gower", "euclidean", "mahalanobis"),
                         exclude = NULL, id = NULL, na = c("ignore", "category"),
                         ordered = c("rank", "category"), standardise = TRUE,
                         cov = NULL, confidence = 0.95, seed = 1L) {
  metric <- match_choice(metric, "metric", c("gower", "euclidean", "mahalanobis"))
  na <- match_choice(na, "na", c("ignore", "category"))
  ordered <- match_choice(ordered, "ordered", c("rank", "category"))
  check_confidence(confidence)
  check_seed(seed)
  if (missing(columns_a)) columns_a <- NULL
  if (missing(columns_b)) columns_b <- NULL
  for (arg in c("columns_a", "columns_b")) {
    value <- if (arg == "columns_a") columns_a else columns_b
    if (!is.character(value) || length(value) == 0L || anyNA(value)) {
      abort_input(
        sprintf("'%s' must be a character vector of column names.", arg),
        "nivalto_error_input"
      )
    }
  }
  shared <- intersect(columns_a, columns_b)
  if (length(shared)) {
    abort_input(
      sprintf(
        "'columns_a' and 'columns_b' must not overlap; both hold %s.",
        enumerate(shared)
      ),
      "nivalto_error_input"
    )
  }
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 1) {
    abort_input("'k' must be one positive number.", "nivalto_error_input")
  }
  k <- as.integer(floor(k))
  if (is.data.frame(original) || is.matrix(original)) {
    check_attack_columns(columns_a, "columns_a", original)
    check_attack_columns(columns_b, "columns_b", original)
  }
  prepared <- attack_frames(
    original, released, holdout, metric, c(columns_a, columns_b),
    exclude, id, ordered,
    chosen = TRUE
  )
  sets <- list(a = columns_a, b = columns_b)
  searchers <- lapply(names(sets), function(set) {
    used <- intersect(prepared$selection$columns, sets[[set]])
    if (length(used) == 0L) {
      abort_input(
        sprintf("None of 'columns_%s' can be compared (see the message above).", set),
        "nivalto_error_columns"
      )
    }
    attack_searcher(prepared$compared, used, metric, na, standardise, cov)
  })
  names(searchers) <- names(sets)
  inform_columns(rbind(
    prepared$selection$skipped, searchers$a$dropped,
    searchers$b$dropped
  ))
  frames <- prepared$frames
  eligible <- lapply(frames[c("original", "holdout")], function(frame) seq_len(nrow(frame)))
  n_attacks <- check_attacks(n_attacks, eligible)
  n_released <- nrow(frames$released)
  taken <- min(k, n_released)
  draws <- with_seed(seed, list(
    original = draw_rows(eligible$original, n_attacks),
    holdout = draw_rows(eligible$holdout, n_attacks),
    naive = vapply(seq_len(n_attacks), function(i) {
      length(intersect(sample.int(n_released, taken), sample.int(n_released, taken))) > 0L
    }, logical(1))
  ))
  ids <- prepared$ids$released
  parts <- c(main = "original", control = "holdout")
  progress <- attack_progress("linkage", 2L * length(parts))
  tables <- lapply(names(parts), function(attack) {
    part <- parts[[attack]]
    targets <- draws[[part]]
    a <- closest_released(searchers$a, part, targets, k, ties = FALSE, progress = progress)$rows
    b <- closest_released(searchers$b, part, targets, k, ties = FALSE, progress = progress)$rows
    linked <- Map(intersect, a, b)
    out <- data.frame(
      attack = attack,
      target = prepared$ids[[part]][targets],
      target_index = targets,
      closest_a = vapply(a, function(r) toString(ids[r]), character(1)),
      closest_b = vapply(b, function(r) toString(ids[r]), character(1)),
      linked = vapply(linked, function(r) toString(ids[r]), character(1)),
      success = lengths(linked) > 0L
    )
    out$closest_a_index <- a
    out$closest_b_index <- b
    out
  })
  targets <- do.call(rbind, tables)
  targets <- targets[c(
    "attack", "target", "target_index", "closest_a_index", "closest_a",
    "closest_b_index", "closest_b", "linked", "success"
  )]
  rownames(targets) <- NULL
  missing_a <- lengths(targets$closest_a_index) == 0L
  missing_b <- lengths(targets$closest_b_index) == 0L
  lost <- missing_a | missing_b
  inform_no_distance(
    c(
      original = sum(lost[targets$attack == "main"]),
      holdout = sum(lost[targets$attack == "control"])
    ),
    n_attacks
  )
  structure(list(
    attack = "linkage",
    columns_a = searchers$a$columns,
    columns_b = searchers$b$columns,
    columns = c(searchers$a$columns, searchers$b$columns),
    k = k,
    success = list(
      main = tables[[1L]]$success, control = tables[[2L]]$success,
      naive = draws$naive
    ),
    targets = targets,
    n_attacks = n_attacks,
    metric = metric,
    not_compared = rbind(
      prepared$selection$skipped, searchers$a$dropped,
      searchers$b$dropped
    ),
    confidence = confidence,
    seed = seed,
    n_released = n_released
  ), class = "nivalto_attack")
}
