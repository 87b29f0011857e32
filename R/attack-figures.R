#' Figures of an attack
#'
#' `summary()` gives the figures of [inference_risk()], [linkage_risk()] or
#' another attack of the package as a data frame, one row per attack, for a
#' reviewer's own report; `print()` shows them with a fixed number of digits
#' and one sentence per attack on what they say. Neither makes a pass or
#' fail claim: the reviewer decides what risk is acceptable.
#'
#' @section Rates:
#' Each attack's success on a target is a chance from 0 to 1 (1 or 0 for a
#' guess without ties, a share for a tie counted fairly). A rate is the
#' mean over the `n_attacks` targets, with the Wilson score interval of
#' that many trials at the attack's confidence level.
#'
#' @section Risk and its interval:
#' The risk is \eqn{(r_{main} - r_{control}) / (1 - r_{control})}{(main -
#' control) / (1 - control)}: 0 when the release tells no more about the
#' people in `original` than about anyone else, 1 when every target that
#' the control does not get is exposed. It can be negative (the control
#' doing better) and is at most 1. Its interval is the delta method's, on
#' the two rates as independent means: the variance of each rate is that of
#' its per-target successes, with one success and one failure added so
#' that a rate of 0 or 1 still has a spread (as Agresti and Caffo do for
#' two proportions), and the variance of the risk is
#' \eqn{v_m / (1 - c)^2 + (1 - m)^2 v_c / (1 - c)^4}{v_m / (1 - c)^2 + (1 -
#' m)^2 v_c / (1 - c)^4}. The interval is centred on the risk, its upper
#' end capped at 1. On fresh releases of three real data sets (200 runs per
#' attack, metric and data set) its lower end lay above 0 in 2.2% of runs
#' at the level 0.95, in at most 4.5% of any attack's runs on one data set,
#' and it flagged releases with 5% copies as often as the plain delta method
#' on binomial rates (the package's calibration benchmark,
#' `bench/calibration-attacks.R`).
#'
#' [singling_out_risk()] is the exception: its predicates are not
#' independent trials (many of them match the same original and holdout
#' rows), and a variance per predicate made its interval far too narrow
#' (15% false alarms on fresh releases of diamonds). Its interval is the
#' risk less the upper and lower quantiles of the risk over random
#' re-splits of the pooled original and holdout rows (the result's
#' `resplits`), a permutation test when read against 0: on the same fresh
#' releases its lower end lay above 0 in 1.8% of runs, in at most 2.5% on
#' one data set and mode. Its help says how, and what else it measured.
#' Its rates keep the Wilson interval of as many predicates, which can be
#' narrower than their spread (on diamonds, half of it).
#'
#' @section Reading:
#' - An interval above 0: the release tells an attacker more about the
#'   people in it than about others.
#' - An interval that covers 0: no evidence of risk at `n_attacks` attacks.
#'   It does not show that the release is safe; more attacks, or other
#'   attacks, may find a risk.
#' - An interval below 0: the control does better than the main attack, a
#'   sign of a holdout unlike the original rather than of a leak.
#' - `risk = NA` with a `reason`: the attack cannot be made (nothing could
#'   be guessed, no released value to guess from, no control without a
#'   holdout, a control that always succeeds).
#'
#' @param object,x An attack result (class `"nivalto_attack"`) or a set of
#'   them (`"nivalto_attacks"`).
#' @param ... Unused.
#' @return `summary()`: a data frame of class `"summary.nivalto_attack"`,
#'   one row per attack, with the columns `attack` (`"inference"`,
#'   `"linkage"`, ...), `secret`, `columns` (the compared columns,
#'   comma-separated; for linkage the two sets, separated by `" | "`), `k`,
#'   `mode` and `metric` (`NA` where an attack has none), so that bound
#'   summaries can be told apart; `risk`, `lower`, `upper` (the risk and
#'   its interval), `main_rate`, `main_lower`, `main_upper`,
#'   `control_rate`, `control_lower`, `control_upper`, `naive_rate`,
#'   `naive_lower`, `naive_upper` (each rate and its interval),
#'   `identified` (the share of main targets that the attack singles out
#'   without a random choice among tied rows, see the attack's help),
#'   `n_attacks`, `confidence` and `reason` (why there is no risk, or
#'   `NA`). Summaries bound with [rbind()] print as one table. `print()`
#'   returns its argument invisibly.
#' @seealso [plot.nivalto_attack()], [c.nivalto_attack()].
#' @examples
#' original <- mtcars[1:20, ]
#' holdout <- mtcars[21:32, ]
#' res <- inference_risk(original, original, holdout, secret = "cyl", n_attacks = 12)
#' summary(res)
#' @name summary.nivalto_attack
#' @export
summary.nivalto_attack <- function(object, ...) {
  level <- object$confidence
  rates <- lapply(object$success[c("main", "control", "naive")], function(success) {
    if (is.null(success)) {
      return(c(rate = NA_real_, lower = NA_real_, upper = NA_real_))
    }
    c(rate = mean(success), attack_interval(sum(success), length(success), level))
  })
  names(rates) <- c("main", "control", "naive")
  reason <- attack_reason(object)
  risk <- if (is.na(reason)) {
    attack_risk(object$success$main, object$success$control, level, object$resplits)
  } else {
    c(risk = NA_real_, lower = NA_real_, upper = NA_real_)
  }
  identified <- if (length(object$identified)) mean(object$identified) else NA_real_
  out <- data.frame(
    summary_fields(object),
    risk = risk[["risk"]], lower = risk[["lower"]], upper = risk[["upper"]],
    main_rate = rates$main[["rate"]], main_lower = rates$main[["lower"]],
    main_upper = rates$main[["upper"]],
    control_rate = rates$control[["rate"]], control_lower = rates$control[["lower"]],
    control_upper = rates$control[["upper"]],
    naive_rate = rates$naive[["rate"]], naive_lower = rates$naive[["lower"]],
    naive_upper = rates$naive[["upper"]],
    identified = identified,
    n_attacks = length(object$success$main), confidence = level,
    reason = reason,
    stringsAsFactors = FALSE
  )
  class(out) <- c("summary.nivalto_attack", "data.frame")
  out
}

#' @rdname summary.nivalto_attack
#' @export
summary.nivalto_attacks <- function(object, ...) {
  rows <- lapply(object$attacks, summary.nivalto_attack)
  out <- do.call(rbind, lapply(rows, plain_frame))
  rownames(out) <- NULL
  class(out) <- c("summary.nivalto_attack", "data.frame")
  out
}

plain_frame <- function(x) {
  class(x) <- "data.frame"
  x
}

# What tells one attack from another in a table of several: the kind,
# secret, columns, k, mode and metric, NA where an attack has none.
summary_fields <- function(object) {
  field <- function(name, empty) {
    value <- object[[name]]
    if (length(value) == 1L && !is.na(value)) value else empty
  }
  columns <- if (identical(object$attack, "linkage")) {
    paste(toString(object$columns_a), toString(object$columns_b), sep = " | ")
  } else {
    toString(object$columns)
  }
  data.frame(
    attack = object$attack,
    secret = field("secret", NA_character_),
    columns = columns,
    k = as.integer(field("k", NA_integer_)),
    mode = field("mode", NA_character_),
    metric = field("metric", NA_character_),
    stringsAsFactors = FALSE
  )
}

# A short name of an attack, from its summary row.
attack_label <- function(row) {
  switch(row$attack,
    inference = sprintf("inference of '%s'", row$secret),
    linkage = sprintf("linkage, k = %d: %s", row$k, row$columns),
    singling_out = if (is.na(row$mode)) "singling out" else sprintf("singling out, %s", row$mode),
    row$attack
  )
}

# Why an attack gives no risk, or NA.
attack_reason <- function(object) {
  if (length(object$reason) == 1L && !is.na(object$reason)) {
    return(object$reason)
  }
  success <- object$success
  if (is.null(success$control)) {
    return("no holdout, so no control attack")
  }
  if (all(success$main == 0) && all(success$control == 0) && all(success$naive == 0)) {
    return("no attack succeeded, not even the naive one: nothing could be guessed")
  }
  if (mean(success$control) >= 1) {
    return("the control attack succeeds on every target")
  }
  NA_character_
}

# Wilson score interval of `count` successes (a sum of chances) in `n`
# trials at `level`.
attack_interval <- function(count, n, level) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  share <- count / n
  centre <- (share + z^2 / (2 * n)) / (1 + z^2 / n)
  half <- z * sqrt(share * (1 - share) / n + z^2 / (4 * n^2)) / (1 + z^2 / n)
  # at 0 or n successes the interval ends at 0 or 1, not at a rounding of it
  c(
    lower = if (count == 0) 0 else max(0, centre - half),
    upper = if (count == n) 1 else min(1, centre + half)
  )
}

# The risk from the per-target successes of the main and control attacks,
# with the delta method's interval at `level`, or, given `resplits` (the
# rates over random re-splits of the rows the attacks were tried on, see
# resplit_rates()), the re-splits' interval.
attack_risk <- function(main, control, level, resplits = NULL) {
  m <- mean(main)
  c <- mean(control)
  risk <- (m - c) / (1 - c)
  if (!is.null(resplits)) {
    return(c(risk = risk, resplit_interval(risk, resplits, level)))
  }
  # the spread of a mean, with one success and one failure added
  spread <- function(x) {
    y <- c(x, 0, 1)
    mean((y - mean(y))^2) / length(y)
  }
  variance <- spread(main) / (1 - c)^2 + (1 - m)^2 * spread(control) / (1 - c)^4
  half <- stats::qnorm(1 - (1 - level) / 2) * sqrt(variance)
  c(risk = risk, lower = risk - half, upper = min(1, risk + half))
}

# How an attack's risk interval is made, as print() says it.
interval_method <- function(attack) {
  if (identical(attack, "singling_out")) {
    "from random re-splits of the pooled original and holdout rows"
  } else {
    "by the delta method from the per-target successes of both attacks"
  }
}

# The same for a table of attacks, which may mix both.
interval_methods <- function(attacks) {
  resplit <- attacks == "singling_out"
  if (all(resplit)) {
    return("from random re-splits of the pooled original and holdout rows")
  }
  paste0(
    "by the delta method",
    if (any(resplit)) " (singling out: from random re-splits of the original and holdout rows)"
  )
}
