#' Figures of a linkage or inference attack
#'
#' `summary()` gives the figures of [inference_risk()] or [linkage_risk()]
#' as a one-row data frame for a reviewer's own report; `print()` shows them
#' with a fixed number of digits and one sentence on what they say. Neither
#' makes a pass or fail claim: the reviewer decides what risk is acceptable.
#'
#' The rates are shares of the `n_attacks` attacks with Wilson score
#' intervals at the attack's confidence level; the risk is
#' \eqn{(r_{main} - r_{control}) / (1 - r_{control})}{(main - control) / (1 -
#' control)}, its interval combining the bounds of both rates
#' conservatively (see the Definitions of [inference_risk()]).
#'
#' @param object,x An object returned by [inference_risk()] or
#'   [linkage_risk()].
#' @param ... Unused.
#' @return `summary()`: a data frame of class
#'   `"summary.nivalto_attack"` with one row and the columns `attack`,
#'   `risk`, `lower`, `upper` (the risk and its interval), `main_rate`,
#'   `main_lower`, `main_upper`, `control_rate`, `control_lower`,
#'   `control_upper`, `naive_rate`, `naive_lower`, `naive_upper` (each rate
#'   and its interval), `n_attacks` and `confidence`. `print()` returns its
#'   argument invisibly.
#' @examples
#' original <- mtcars[1:20, ]
#' holdout <- mtcars[21:32, ]
#' res <- inference_risk(original, original, holdout, secret = "cyl", n_attacks = 12)
#' summary(res)
#' @name summary.nivalto_attack
#' @export
summary.nivalto_attack <- function(object, ...) {
  level <- object$confidence
  rates <- lapply(object$success, attack_rate, level = level)
  risk <- attack_risk(rates$main, rates$control)
  out <- data.frame(
    attack = object$attack,
    risk = risk[["risk"]], lower = risk[["lower"]], upper = risk[["upper"]],
    main_rate = rates$main[["rate"]], main_lower = rates$main[["lower"]],
    main_upper = rates$main[["upper"]],
    control_rate = rates$control[["rate"]], control_lower = rates$control[["lower"]],
    control_upper = rates$control[["upper"]],
    naive_rate = rates$naive[["rate"]], naive_lower = rates$naive[["lower"]],
    naive_upper = rates$naive[["upper"]],
    n_attacks = object$n_attacks, confidence = level
  )
  class(out) <- c("summary.nivalto_attack", "data.frame")
  out
}

# A rate and its interval; NA for an attack not made (no control without a
# holdout, or no target at all).
attack_rate <- function(success, level) {
  if (length(success) == 0L) {
    return(c(rate = NA_real_, lower = NA_real_, upper = NA_real_))
  }
  c(rate = mean(success), attack_interval(sum(success), length(success), level))
}

# Wilson score interval of `count` successes in `n` trials at `level`.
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

# The risk from the main and control rates, its ends from the bounds that
# make it smallest and largest; NA where a control figure is 1.
attack_risk <- function(main, control) {
  share <- function(m, c) if (!is.na(c) && c < 1) (m - c) / (1 - c) else NA_real_
  c(
    risk = share(main[["rate"]], control[["rate"]]),
    lower = share(main[["lower"]], control[["upper"]]),
    upper = share(main[["upper"]], control[["lower"]])
  )
}

#' @rdname summary.nivalto_attack
#' @export
print.summary.nivalto_attack <- function(x, ...) {
  local_decimal_point()
  needed <- c(
    "risk", "lower", "upper", "main_rate", "main_lower", "main_upper", "control_rate",
    "control_lower", "control_upper", "naive_rate", "naive_lower", "naive_upper",
    "n_attacks", "confidence"
  )
  if (nrow(x) != 1L || !all(needed %in% names(x))) {
    # several summaries bound together, or some columns only: the plain table
    print.data.frame(x, ...)
    return(invisible(x))
  }
  level <- sprintf("%s%% CI", format(100 * x$confidence))
  shown <- data.frame(
    figure = c("risk", "main attack", "control attack", "naive attack"),
    estimate = c(fixed_share(x$risk), format_percent(c(x$main_rate, x$control_rate, x$naive_rate))),
    ci = c(
      sprintf("%s to %s", fixed_share(x$lower), fixed_share(x$upper)),
      sprintf("%s to %s", format_percent(x$main_lower), format_percent(x$main_upper)),
      sprintf("%s to %s", format_percent(x$control_lower), format_percent(x$control_upper)),
      sprintf("%s to %s", format_percent(x$naive_lower), format_percent(x$naive_upper))
    )
  )
  names(shown) <- c("", "estimate", level)
  print.data.frame(shown, row.names = FALSE, right = FALSE)
  cat(strwrap(
    paste0(
      "risk = (main - control) / (1 - control); its interval from the ",
      "bounds of both rates that make it smallest and largest."
    ),
    prefix = "  ", initial = "  "
  ), sep = "\n")
  cat("", strwrap(attack_sentence(x)), sep = "\n")
  invisible(x)
}

fixed_share <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))

attack_sentence <- function(x) {
  if (x$n_attacks == 0L) {
    return("No attack could be made, so there is no risk to give.")
  }
  if (is.na(x$control_rate)) {
    return(sprintf(
      paste0(
        "The main attack succeeds on %s of the %d %s; without a holdout there ",
        "is no control attack, so no risk is given."
      ),
      format_percent(x$main_rate), x$n_attacks,
      if (x$attack == "singling_out") "predicates" else "targets"
    ))
  }
  if (is.na(x$lower) || is.na(x$upper)) {
    return("The control attack succeeds so often that the risk is not defined.")
  }
  sprintf(
    paste0(
      "The main attack succeeds on %s of the %d %s against %s for the ",
      "control; the risk's interval %s."
    ),
    format_percent(x$main_rate), x$n_attacks,
    if (x$attack == "singling_out") "predicates" else "targets",
    format_percent(x$control_rate),
    if (x$lower > 0) {
      "lies above 0: the release tells more about the people in it than about others"
    } else if (x$upper < 0) {
      "lies below 0"
    } else {
      "covers 0: these attacks do not tell the people in the release from others"
    }
  )
}

#' @rdname summary.nivalto_attack
#' @export
print.nivalto_attack <- function(x, ...) {
  local_decimal_point()
  if (x$attack == "singling_out") {
    print_singling_header(x)
  } else if (x$attack == "inference") {
    cat(sprintf(
      "Inference attack on '%s': %s on %d known columns, %d released rows\n",
      x$secret, x$metric, length(x$columns), x$n_released
    ))
    cat(strwrap(toString(x$columns), prefix = "  ", initial = "  "), sep = "\n")
    if (!is.null(x$tolerance)) {
      cat(sprintf("  A guess is right within a relative error of %s.\n", format(x$tolerance)))
    }
  } else {
    cat(sprintf(
      "Linkage attack, %d closest row%s on each side: %s, %d released rows\n",
      x$k, if (x$k == 1L) "" else "s", x$metric, x$n_released
    ))
    cat(strwrap(sprintf("A: %s", toString(x$columns_a)), prefix = "  ", initial = "  "),
      sep = "\n"
    )
    cat(strwrap(sprintf("B: %s", toString(x$columns_b)), prefix = "  ", initial = "  "),
      sep = "\n"
    )
  }
  if (nrow(x$not_compared)) {
    cat(strwrap(
      sprintf("Not compared: %s.", enumerate(sprintf(
        "%s (%s)", x$not_compared$column, x$not_compared$reason
      ))),
      prefix = "  ", initial = "  "
    ), sep = "\n")
  }
  if (x$attack != "singling_out") {
    cat(sprintf(
      "  %d attacks each, targets drawn with seed %s.\n", x$n_attacks,
      format(x$seed)
    ))
  }
  cat("\n")
  print(summary(x))
  invisible(x)
}
