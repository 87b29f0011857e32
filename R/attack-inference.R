#' Attribute-inference risk of a released data set
#'
#' Measures how well an attacker who knows some columns of a person's record
#' can guess a secret column from the released data, beyond what the release
#' tells about the population in general. Each attack takes a target record,
#' finds the released row closest to it on the `known` columns and guesses
#' that row's `secret`. The attack is made on targets drawn from `original`
#' (the main attack) and from `holdout`, records of the same population that
#' the release never saw (the control attack); the risk is the share of the
#' main attack's successes that the control does not explain.
#'
#' @section Definitions:
#' - A guess of a category (text, factor, logical) is right when it equals
#'   the target's value; a guess of a number (dates and times as seconds)
#'   when \eqn{|guess - value| \le tolerance \cdot |value|}{|guess - value| <=
#'   tolerance * |value|}, so a value of 0 must be guessed exactly.
#' - Ties: when several released rows are closest, the guess is the value
#'   most of them hold, and among equally frequent values the one of the
#'   first such row in `released`; missing secrets of released rows are
#'   passed over. A target without a distance to any released row (its known
#'   values are missing) gets no guess: its attack fails.
#' - Targets are drawn with `seed`, without replacement, among the rows of
#'   `original` and of `holdout` whose secret is observed; the caller's
#'   random number generator is left as it was. `n_attacks` is capped, with
#'   a message, at the smaller number of such rows.
#' - The naive attack guesses, for each main target, the secret of a
#'   released row drawn at random (with `seed`), without looking at the
#'   known columns.
#' - Rates are shares of `n_attacks` with Wilson score intervals at the level
#'   `confidence`. The risk is \eqn{(r_{main} - r_{control}) / (1 -
#'   r_{control})}{(main - control) / (1 - control)}: 0 when the release
#'   tells no more about the people in `original` than about anyone else, 1
#'   when every target that the control does not guess is exposed. Its
#'   interval combines the bounds of both rates, conservatively: the lower
#'   end is \eqn{(main_{lower} - control_{upper}) / (1 - control_{upper})}{
#'   (main lower - control upper) / (1 - control upper)}, the upper end
#'   \eqn{(main_{upper} - control_{lower}) / (1 - control_{lower})}{(main
#'   upper - control lower) / (1 - control lower)}. The risk and its ends
#'   can be negative (the control doing better), and are `NA` when the
#'   control's rate (or the bound used) is 1.
#'
#' @section Columns and distances:
#' Columns are chosen, scaled and compared as by [dcr()] (see its sections
#' Columns, Metrics and scale, and Missing values): the known columns are
#' those of `original` shared by all three data sets, less `exclude`, `id`
#' and `secret`, or those given in `known`; messages of class
#' `"nivalto_message_columns"` list the columns left out. Gower distances
#' are on the original's ranges, Euclidean and Mahalanobis ones on its
#' centre and spread. The secret may be of any kind whatever the metric.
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
#' @param holdout Rows of the original population that are not in
#'   `original` and were not used to make `released`, in the same form:
#'   the targets of the control attack.
#' @param secret Name of the column the attacker wants to learn.
#' @param known Names of the columns the attacker knows; by default every
#'   compared column but `secret`.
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
#' @param seed Seed of the draws of targets and of the naive guesses.
#' @return An object of class `"nivalto_attack"`, a list with
#'   - `attack`: `"inference"`; `secret`, `columns` (the known columns
#'     compared), `not_compared`, `metric`, `tolerance`, `confidence`,
#'     `seed` and `n_attacks`;
#'   - `success`: a list of three logical vectors (`main`, `control`,
#'     `naive`), one element per attack;
#'   - `targets`: the per-target table, a data frame with one row per
#'     attack of the main and control attacks: `attack` (`"main"` or
#'     `"control"`), `target` (the row's identity, its row name or `id`
#'     value) and `target_index` (its row number in `original` or
#'     `holdout`), `closest_index` (a list of the row numbers in `released`
#'     of every closest row) and `closest` (their identities,
#'     comma-separated), `distance` (to the closest rows), `guess`, `value`
#'     (the target's secret, as compared) and `success`.
#'
#'   [summary()] gives the figures as a data frame; `print()` shows them.
#' @seealso [linkage_risk()], [summary.nivalto_attack()], [dcr()].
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
#' # a release of other days of the same summer learns nothing particular
#' fresh <- aq[rows[c(101:153, 1:47)], ]
#' res <- inference_risk(original, holdout, fresh[48:100, ],
#'   secret = "Month", n_attacks = 50
#' )
#' summary(res)
#' head(res$targets)
#' @export
inference_risk <- function(original, released, holdout, secret, known = NULL,
                           n_attacks = 2000, metric = c("gower", "euclidean", "mahalanobis"),
                           tolerance = 0.05, columns = NULL, exclude = NULL, id = NULL,
                           na = c("ignore", "category"), ordered = c("rank", "category"),
                           standardise = TRUE, cov = NULL, confidence = 0.95, seed = 1L) {
  metric <- match_choice(metric, "metric", c("gower", "euclidean", "mahalanobis"))
  na <- match_choice(na, "na", c("ignore", "category"))
  ordered <- match_choice(ordered, "ordered", c("rank", "category"))
  check_confidence(confidence)
  check_seed(seed)
  if (!is.numeric(tolerance) || length(tolerance) != 1L || is.na(tolerance) ||
    tolerance < 0) {
    abort_input("'tolerance' must be one number at least 0.", "nivalto_error_input")
  }
  if (missing(secret) || !is.character(secret) || length(secret) != 1L || is.na(secret)) {
    abort_input("'secret' must be the name of one column.", "nivalto_error_input")
  }
  if (!is.null(known) && (!is.character(known) || anyNA(known))) {
    abort_input("'known' must be a character vector of column names.", "nivalto_error_input")
  }
  if (secret %in% known) {
    abort_input(
      sprintf("'secret' ('%s') is among the 'known' columns.", secret),
      "nivalto_error_input"
    )
  }
  if (identical(secret, id)) {
    abort_input(sprintf("'secret' ('%s') is the 'id' column.", secret), "nivalto_error_input")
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
  frames <- prepared$frames
  for (part in names(frames)) {
    if (!secret %in% names(frames[[part]])) {
      abort_input(
        sprintf("'secret' names the column '%s', which '%s' has not.", secret, part),
        "nivalto_error_columns"
      )
    }
  }
  if (!is.null(known)) {
    lost <- setdiff(known, prepared$selection$columns)
    if (length(lost)) {
      skipped <- prepared$selection$skipped
      abort_input(
        sprintf(
          "'known' names columns that cannot be compared: %s.",
          enumerate(sprintf("%s (%s)", lost, skipped$reason[match(lost, skipped$column)]))
        ),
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
  searcher <- attack_searcher(
    prepared$compared, prepared$selection$columns, metric, na,
    standardise, cov
  )
  inform_columns(rbind(prepared$selection$skipped, searcher$dropped))

  eligible <- list(
    original = which(!is.na(values$original)),
    holdout = which(!is.na(values$holdout))
  )
  n_attacks <- check_attacks(n_attacks, eligible)
  observed_released <- which(!is.na(values$released))
  draws <- with_seed(seed, list(
    original = draw_rows(eligible$original, n_attacks),
    holdout = draw_rows(eligible$holdout, n_attacks),
    naive = if (length(observed_released)) {
      observed_released[sample.int(length(observed_released), n_attacks, replace = TRUE)]
    }
  ))
  right <- function(guess, value) {
    if (kind == "number") {
      !is.na(guess) & abs(guess - value) <= tolerance * abs(value)
    } else {
      !is.na(guess) & guess == value
    }
  }
  parts <- c(main = "original", control = "holdout")
  progress <- attack_progress("inference", length(parts))
  tables <- lapply(names(parts), function(attack) {
    part <- parts[[attack]]
    targets <- draws[[part]]
    found <- closest_released(searcher, part, targets, k = 1L, ties = TRUE, progress = progress)
    guess <- majority_guess(found$rows, values$released)
    value <- values[[part]][targets]
    data.frame(
      attack = attack,
      target = prepared$ids[[part]][targets],
      target_index = targets,
      closest_index = I(found$rows),
      closest = vapply(found$rows, function(r) toString(prepared$ids$released[r]), character(1)),
      distance = vapply(found$distance, first_or_na, numeric(1)),
      guess = guess,
      value = value,
      success = right(guess, value)
    )
  })
  targets <- do.call(rbind, tables)
  targets$closest_index <- unclass(targets$closest_index)
  rownames(targets) <- NULL
  inform_no_distance(
    c(
      original = sum(lengths(targets$closest_index[targets$attack == "main"]) == 0L),
      holdout = sum(lengths(targets$closest_index[targets$attack == "control"]) == 0L)
    ),
    n_attacks
  )
  naive_guess <- if (is.null(draws$naive)) {
    rep(values$released[NA_integer_], n_attacks)
  } else {
    values$released[draws$naive]
  }
  structure(list(
    attack = "inference",
    secret = secret,
    success = list(
      main = tables[[1L]]$success, control = tables[[2L]]$success,
      naive = right(naive_guess, tables[[1L]]$value)
    ),
    targets = targets,
    n_attacks = n_attacks,
    metric = metric,
    columns = searcher$columns,
    not_compared = rbind(prepared$selection$skipped, searcher$dropped),
    tolerance = if (kind == "number") tolerance,
    confidence = confidence,
    seed = seed,
    n_released = nrow(frames$released)
  ), class = "nivalto_attack")
}

first_or_na <- function(d) if (length(d)) d[[1L]] else NA_real_

# The value most of the closest rows hold, the first row's among equally
# frequent ones; NA without a row with an observed value.
majority_guess <- function(rows, values) {
  out <- values[rep(NA_integer_, length(rows))]
  for (i in seq_along(rows)) {
    held <- values[rows[[i]]]
    held <- held[!is.na(held)]
    if (length(held) == 0L) next
    if (length(held) == 1L) {
      out[[i]] <- held[[1L]]
      next
    }
    distinct <- unique(held)
    counts <- tabulate(match(held, distinct), length(distinct))
    out[[i]] <- distinct[[which.max(counts)]]
  }
  out
}
