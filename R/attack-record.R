# What every attack does around its own computation: refuse a missing
# holdout, warn of a holdout that holds original rows and of attacks whose
# figures cannot be read, and keep the record of the run (the conditions
# raised and the data it ran on). Also the set of several attacks that one
# call, or c(), makes.

abort_missing_holdout <- function() {
  abort_input(
    paste0(
      "'holdout' is missing: the control attack runs on records of the same ",
      "population that the release never saw (rows left out of 'original' ",
      "before the release was made)."
    ),
    "nivalto_error_input"
  )
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    abort_input(sprintf("'%s' must be TRUE or FALSE.", arg), "nivalto_error_input")
  }
}

# A holdout that holds rows of the original makes the control succeed like
# the main attack and lowers the risk: dcr()'s check of the compared columns.
warn_holdout_reuse <- function(compared) {
  n_holdout <- nrow(compared$holdout)
  if (n_holdout == 0L) {
    return(invisible())
  }
  # every holdout row is a candidate: there are no distances to go by
  duplicates <- duplicate_rows(compared, rep(NA_real_, n_holdout))
  warn_shared_holdout(duplicates, n_holdout)
}

# Up to `n` identities, comma-separated, and how many there are beyond.
shown_ids <- function(ids, n = 20L) {
  if (length(ids) <= n) {
    return(toString(ids))
  }
  sprintf("%s, ... (%d rows)", toString(ids[seq_len(n)]), length(ids))
}

# One attack as it is, several as a set named by their labels; every attack
# whose figures cannot be read says so.
attack_result <- function(attacks) {
  for (attack in attacks) warn_unreadable(attack)
  if (length(attacks) == 1L) {
    return(attacks[[1L]])
  }
  names(attacks) <- vapply(attacks, function(a) attack_label(summary_fields(a)), character(1))
  structure(list(attacks = attacks), class = "nivalto_attacks")
}

warn_unreadable <- function(attack) {
  what <- attack_label(summary_fields(attack))
  reason <- attack_reason(attack)
  # without a holdout there is no risk by design, which the summary says
  if (is.null(attack$success$control)) {
    return(invisible())
  }
  if (!is.na(reason)) {
    warn(
      sprintf("%s: the attack cannot be made (%s); it gives no risk.", capitalised(what), reason),
      "nivalto_warning_attack"
    )
    return(invisible())
  }
  main <- mean(attack$success$main)
  naive <- mean(attack$success$naive)
  if (main <= naive) {
    warn(
      sprintf(
        paste0(
          "%s: the main attack does not beat the naive one (%s against %s): ",
          "it does no better than guessing without the release, and its ",
          "risk says little."
        ),
        capitalised(what), format_percent(main), format_percent(naive)
      ),
      "nivalto_warning_naive"
    )
  }
}

# Runs an attack, keeping every condition it raised and the identities of
# the data sets it ran on, in the result and in each attack of a set.
record_attack <- function(expr, data, labels) {
  value <- record_conditions(expr)
  inputs <- input_table(data, labels)
  value$inputs <- inputs
  if (inherits(value, "nivalto_attacks")) {
    for (i in seq_along(value$attacks)) {
      value$attacks[[i]]$conditions <- value$conditions
      value$attacks[[i]]$inputs <- inputs
    }
  }
  value
}

#' Several attacks as one set
#'
#' `c()` joins attack results (of [inference_risk()], [linkage_risk()] or
#' other attacks of the package, and sets of them) into one set of class
#' `"nivalto_attacks"`, whose [summary()] has one row per attack and whose
#' [plot()] draws them side by side. The set keeps every attack's
#' conditions and inputs, one after the other.
#'
#' @param ... Attack results or sets.
#' @return An object of class `"nivalto_attacks"`: a list with `attacks`
#'   (the attacks, named by a short label), `conditions` and `inputs`.
#' @examples
#' original <- mtcars[1:20, ]
#' holdout <- mtcars[21:32, ]
#' inference <- inference_risk(original, original, holdout, "cyl", n_attacks = 12)
#' linkage <- linkage_risk(original, original, holdout, c("mpg", "wt"), c("qsec", "hp"),
#'   n_attacks = 12
#' )
#' summary(c(inference, linkage))
#' @export
c.nivalto_attack <- function(...) {
  # errors name the generic that the user called
  call <- sys.call()
  call[[1L]] <- quote(c)
  parts <- list(...)
  attacks <- list()
  for (part in parts) {
    if (inherits(part, "nivalto_attacks")) {
      attacks <- c(attacks, part$attacks)
    } else if (inherits(part, "nivalto_attack")) {
      attacks[[length(attacks) + 1L]] <- part
    } else {
      abort_input(
        "Only attack results (and sets of them) can be joined with c().",
        "nivalto_error_input", call
      )
    }
  }
  names(attacks) <- make.unique(vapply(attacks, function(a) {
    attack_label(summary_fields(a))
  }, character(1)))
  bound <- function(field) {
    tables <- lapply(parts, `[[`, field)
    out <- do.call(rbind, Filter(Negate(is.null), tables))
    if (!is.null(out)) rownames(out) <- NULL
    out
  }
  structure(
    list(attacks = attacks, conditions = bound("conditions"), inputs = unique(bound("inputs"))),
    class = "nivalto_attacks"
  )
}

#' @rdname c.nivalto_attack
#' @export
c.nivalto_attacks <- c.nivalto_attack
