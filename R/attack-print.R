# How an attack's figures read: the console tables, the sentence that says
# what they show (one internal function, so that a report uses the same
# words) and the Markdown of knitr.

#' @rdname summary.nivalto_attack
#' @export
print.summary.nivalto_attack <- function(x, ...) {
  local_decimal_point()
  if (!whole_summary(x)) {
    # some columns only: the plain table
    print.data.frame(x, ...)
    return(invisible(x))
  }
  rows <- lapply(seq_len(nrow(x)), function(i) x[i, , drop = FALSE])
  if (nrow(x) == 1L) {
    print.data.frame(figure_table(x), row.names = FALSE, right = FALSE)
    cat(strwrap(figure_notes(x), prefix = "  ", initial = "  "), sep = "\n")
    cat("", strwrap(attack_sentence(x)), sep = "\n")
    return(invisible(x))
  }
  print.data.frame(attacks_table(x), row.names = FALSE, right = FALSE)
  cat(strwrap(
    paste0(
      "risk = (main - control) / (1 - control), its ", interval_name(x$confidence[[1L]]),
      " ", interval_methods(x$attack), "."
    ),
    prefix = "  ", initial = "  "
  ), sep = "\n")
  for (i in seq_along(rows)) {
    cat("", strwrap(
      sprintf("%d. %s", i, attack_sentence(rows[[i]])),
      exdent = 3L
    ), sep = "\n")
  }
  invisible(x)
}

# Whether `x` holds every column the figures are read from (a summary cut to
# some columns prints as a plain table).
whole_summary <- function(x) {
  needed <- c(
    "attack", "secret", "columns", "k", "mode", "metric", "risk", "lower", "upper",
    "main_rate", "main_lower", "main_upper", "control_rate", "control_lower",
    "control_upper", "naive_rate", "naive_lower", "naive_upper", "n_attacks",
    "confidence", "reason"
  )
  nrow(x) > 0L && all(needed %in% names(x))
}

interval_name <- function(level) sprintf("%s%% CI", format(100 * level))

# One attack's figures: estimate and interval of the risk and of each rate.
figure_table <- function(x) {
  shown <- data.frame(
    figure = c("risk", "main attack", "control attack", "naive attack"),
    estimate = c(
      fixed_share(x$risk),
      format_percent(c(x$main_rate, x$control_rate, x$naive_rate))
    ),
    ci = c(
      share_range(x$lower, x$upper),
      percent_range(x$main_lower, x$main_upper),
      percent_range(x$control_lower, x$control_upper),
      percent_range(x$naive_lower, x$naive_upper)
    )
  )
  names(shown) <- c("", "estimate", interval_name(x$confidence))
  shown
}

# Several attacks, one line each.
attacks_table <- function(x) {
  rows <- lapply(seq_len(nrow(x)), function(i) x[i, , drop = FALSE])
  shown <- data.frame(
    attack = vapply(rows, attack_label, character(1)),
    risk = fixed_share(x$risk),
    ci = share_range(x$lower, x$upper),
    main = format_percent(x$main_rate),
    control = format_percent(x$control_rate),
    naive = format_percent(x$naive_rate),
    n = x$n_attacks,
    stringsAsFactors = FALSE
  )
  if (length(unique(x$metric)) > 1L) shown$metric <- x$metric
  names(shown)[[3L]] <- interval_name(x$confidence[[1L]])
  shown
}

figure_notes <- function(x) {
  c(
    paste0(
      "risk = (main - control) / (1 - control), its interval ",
      interval_method(x$attack), "."
    ),
    if ("identified" %in% names(x) && !is.na(x$identified)) {
      sprintf(
        "%s of the main targets are attacked without a random choice among tied rows.",
        format_percent(x$identified)
      )
    }
  )
}

capitalised <- function(text) paste0(toupper(substr(text, 1L, 1L)), substring(text, 2L))

fixed_share <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))

share_range <- function(lower, upper) {
  ifelse(is.na(lower), "", sprintf("%s to %s", fixed_share(lower), fixed_share(upper)))
}

percent_range <- function(lower, upper) {
  ifelse(is.na(lower), "", sprintf("%s to %s", format_percent(lower), format_percent(upper)))
}

# What one attack's figures say, from its summary row: the sentence print(),
# knit_print() and reports show. It never reads an interval that covers 0 as
# safety.
attack_sentence <- function(row) {
  local_decimal_point()
  label <- attack_label(row)
  n <- row$n_attacks
  # a singling-out attack is made with predicates, the others on targets
  units <- if (identical(row$attack, "singling_out")) "predicates" else "targets"
  if (n == 0L) {
    return(sprintf(
      "%s: no attack could be made (no %s), so there is no risk to give.",
      capitalised(label), units
    ))
  }
  if (!is.na(row$reason) && is.na(row$control_rate)) {
    return(sprintf(
      paste0(
        "%s: without a holdout there is no control attack, so no risk. The main ",
        "attack succeeds on %s of the %d %s against %s for the naive ",
        "attack, which says how far it beats chance but not whether the ",
        "release tells more about the people in it than about others."
      ),
      capitalised(label), format_percent(row$main_rate), n, units,
      format_percent(row$naive_rate)
    ))
  }
  if (!is.na(row$reason)) {
    return(sprintf(
      "%s: the attack cannot be made (%s), so it gives no risk.", capitalised(label), row$reason
    ))
  }
  rates <- sprintf(
    "%s: the main attack succeeds on %s of the %d %s against %s for the control (%s naive)",
    capitalised(label), format_percent(row$main_rate), n, units, format_percent(row$control_rate),
    format_percent(row$naive_rate)
  )
  interval <- sprintf(
    "risk %s, %s %s", fixed_share(row$risk), interval_name(row$confidence),
    share_range(row$lower, row$upper)
  )
  reading <- if (row$lower > 0) {
    sprintf(
      paste0(
        "the risk's interval lies above 0 (%s): the release tells an attacker ",
        "more about the people in it than about others."
      ),
      interval
    )
  } else if (row$upper < 0) {
    sprintf(
      paste0(
        "the risk's interval lies below 0 (%s): the control does better than ",
        "the main attack, which points to a holdout unlike the original ",
        "rather than to a leak."
      ),
      interval
    )
  } else {
    sprintf(
      paste0(
        "the risk's interval covers 0 (%s): no evidence of risk at %d attacks. ",
        "This does not show that the release is safe: a risk up to %s would ",
        "go unseen at this number of attacks."
      ),
      interval, n, fixed_share(row$upper)
    )
  }
  naive <- if (row$main_rate <= row$naive_rate) {
    " The main attack does not beat the naive one, so the attack says little about this release."
  } else {
    ""
  }
  paste0(rates, "; ", reading, naive)
}

#' @rdname summary.nivalto_attack
#' @export
print.nivalto_attack <- function(x, ...) {
  local_decimal_point()
  cat(attack_heading(x), "\n", sep = "")
  if (!is.null(x$not_compared) && nrow(x$not_compared)) {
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

#' @rdname summary.nivalto_attack
#' @export
print.nivalto_attacks <- function(x, ...) {
  local_decimal_point()
  cat(sprintf("%d attacks\n", length(x$attacks)))
  for (attack in x$attacks) {
    lines <- strsplit(attack_heading(attack), "\n", fixed = TRUE)[[1L]]
    cat(paste0(c("- ", rep("  ", length(lines) - 1L)), lines), sep = "\n")
  }
  cat("\n")
  print(summary(x))
  invisible(x)
}

# The attack's kind, columns and release, as a few lines of text.
attack_heading <- function(x) {
  released <- if (!is.null(x$n_released)) sprintf(", %d released rows", x$n_released) else ""
  lines <- switch(x$attack,
    singling_out = if (!is.null(x$tried)) singling_heading(x) else attack_lines(x, released),
    inference = c(
      sprintf(
        "Inference attack on '%s': %s on %d known columns%s", x$secret, x$metric,
        length(x$columns), released
      ),
      strwrap(toString(x$columns), prefix = "  ", initial = "  "),
      if (!is.null(x$tolerance)) {
        sprintf("  A guess is right within a relative error of %s.", format(x$tolerance))
      }
    ),
    linkage = c(
      sprintf(
        "Linkage attack, %d closest row%s on each side: %s%s",
        x$k, if (x$k == 1L) "" else "s", x$metric, released
      ),
      strwrap(sprintf("A: %s", toString(x$columns_a)), prefix = "  ", initial = "  "),
      strwrap(sprintf("B: %s", toString(x$columns_b)), prefix = "  ", initial = "  ")
    ),
    attack_lines(x, released)
  )
  paste(lines, collapse = "\n")
}

# The heading of an attack of another kind: its label and columns.
attack_lines <- function(x, released) {
  c(
    sprintf(
      "%s attack%s%s", attack_label(summary_fields(x)),
      if (length(x$columns)) sprintf(" on %d columns", length(x$columns)) else "",
      released
    ),
    if (length(x$columns)) strwrap(toString(x$columns), prefix = "  ", initial = "  ")
  )
}

#' @rdname plot.nivalto_attack
#' @param options For `knit_print()`: what knitr passes; unused.
#' @exportS3Method knitr::knit_print
knit_print.nivalto_attack <- function(x, options, ...) {
  knit_print.summary.nivalto_attack(summary(x), options, ...)
}

#' @rdname plot.nivalto_attack
#' @exportS3Method knitr::knit_print
knit_print.nivalto_attacks <- function(x, options, ...) {
  knit_print.summary.nivalto_attack(summary(x), options, ...)
}

#' @rdname plot.nivalto_attack
#' @exportS3Method knitr::knit_print
knit_print.summary.nivalto_attack <- function(x, options, ...) {
  if (!whole_summary(x)) {
    return(knitr::knit_print(structure(x, class = "data.frame"), options, ...))
  }
  knitr::asis_output(paste(c("", attack_markdown(x), ""), collapse = "\n"))
}

# The figures as a Markdown table, one row per attack, and each attack's
# sentence.
attack_markdown <- function(x) {
  local_decimal_point()
  rows <- lapply(seq_len(nrow(x)), function(i) x[i, , drop = FALSE])
  level <- interval_name(x$confidence[[1L]])
  table <- data.frame(
    attack = vapply(rows, attack_label, character(1)),
    metric = x$metric,
    risk = fixed_share(x$risk),
    ci = share_range(x$lower, x$upper),
    main = sprintf("%s (%s)", format_percent(x$main_rate), percent_range(
      x$main_lower,
      x$main_upper
    )),
    control = ifelse(
      is.na(x$control_rate), "none",
      sprintf("%s (%s)", format_percent(x$control_rate), percent_range(
        x$control_lower,
        x$control_upper
      ))
    ),
    naive = format_percent(x$naive_rate),
    attacks = as.character(x$n_attacks),
    stringsAsFactors = FALSE
  )
  names(table) <- c("attack", "metric", "risk", level, "main", "control", "naive", "attacks")
  sentences <- vapply(rows, attack_sentence, character(1))
  c(
    md_table(table), "",
    if (length(rows) == 1L) {
      md_escape(sentences)
    } else {
      paste0(
        seq_along(rows), ". ",
        md_escape(sentences)
      )
    }
  )
}
