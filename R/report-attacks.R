# The attacks in the report. What differs between kinds of attack lives in
# `attack_kinds`: the title, the columns the attacker used and the readings
# of the main and naive attacks; an attack of a kind not listed is reported
# with the defaults. The figures come from summary() and the reading
# sentence from attack_sentence() (R/attack-report.R).

attack_kinds <- list(
  inference = list(
    title = function(a) {
      sprintf("Inference attack on %s", enumerate(sprintf("'%s'", a$secret)))
    },
    columns = function(a) list(Secret = a$secret, Known = a$columns),
    main = paste(
      "the share of targets from the original whose secret the attacker guesses",
      "right from the released rows closest to them on the known columns."
    ),
    naive = "the same guesses from released rows drawn at random, without the known columns."
  ),
  linkage = list(
    title = function(a) {
      sprintf("Linkage attack, %d closest row%s on each side", a$k, if (a$k == 1L) "" else "s")
    },
    columns = function(a) list(`Columns A` = a$columns_a, `Columns B` = a$columns_b),
    main = paste(
      "the share of targets from the original whose two pieces (columns A and",
      "columns B) lead to a common row among the closest released rows: the",
      "attacker links the pieces to one person."
    ),
    naive = "the same links made with released rows drawn at random."
  ),
  singling_out = list(
    title = function(a) {
      paste0("Singling-out attack", if (!is.null(a$mode)) sprintf(" (%s)", toString(a$mode)))
    },
    columns = function(a) list(Compared = a$columns),
    main = paste(
      "the share of conditions built from the released rows that match exactly one",
      "row of the original: the attacker singles out a person."
    ),
    naive = "the same share for conditions built without the release."
  )
)

attack_default <- list(
  title = function(a) sprintf("Attack: %s", toString(a$attack)),
  columns = function(a) list(Compared = a$columns),
  main = "the share of attacks on targets from the original that succeed.",
  naive = "the share of the same attacks made without the release that succeed."
)

attack_kind <- function(a) {
  kind <- attack_kinds[[a$attack[[1L]]]]
  if (is.null(kind)) attack_default else kind
}

attack_sections <- function() {
  list(
    report_section("Figures", content = function(review, a) {
      figures <- summary(a)
      sentences <- vapply(seq_len(nrow(figures)), function(i) {
        attack_sentence(figures[i, , drop = FALSE])
      }, character(1))
      kind <- attack_kind(a)
      c(
        lapply(sentences, block_paragraph, strong = TRUE),
        list(block_table(attack_figures_table(figures))),
        unname(Map(block_term, c("risk", "main attack", "control attack", "naive attack"), c(
          paste(
            "(main - control) / (1 - control), the part of the main attack's success",
            "that the control does not explain: 0 when the release tells an attacker no",
            "more about the people in the original than about anyone else, 1 when every",
            "target the control misses is exposed. An interval that covers 0 is no",
            "evidence of risk at this number of attacks, not a proof of safety."
          ),
          kind$main,
          paste(
            "the same attack on targets from the holdout, whom the release never saw:",
            "what the release tells about the population in general."
          ),
          kind$naive
        )))
      )
    }),
    report_section("Plot", content = function(review, a) {
      if (!has_plot_method(a)) {
        return(list(block_paragraph("No plot: this version of nivalto draws none for it.")))
      }
      list(plot_block(function() graphics::plot(a), attack_kind(a)$title(a)))
    }),
    report_section("Parameters", content = function(review, a) {
      list(block_table(parameter_table(attack_parameters(a))))
    }),
    report_section("Data", content = function(review, a) {
      rows <- c(released = a$n_released)
      data_blocks(a, rows[!vapply(rows, is.null, logical(1))], attack_kind(a)$columns(a))
    }),
    report_section("Warnings and messages", content = function(review, a) condition_blocks(a))
  )
}

# The figures of each summary row: the risk and the three rates, with their
# intervals; with several rows, each labelled by what tells them apart.
attack_figures_table <- function(s) {
  level <- sprintf("%s%% CI", format(100 * s$confidence[[1L]]))
  share <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))
  interval <- function(lower, upper, format) {
    ifelse(is.na(lower) | is.na(upper), "", paste(format(lower), "to", format(upper)))
  }
  labels <- summary_labels(s)
  rows <- lapply(seq_len(nrow(s)), function(i) {
    r <- s[i, , drop = FALSE]
    out <- data.frame(
      figure = c("risk", "main attack", "control attack", "naive attack"),
      estimate = c(share(r$risk), format_percent(c(r$main_rate, r$control_rate, r$naive_rate))),
      ci = c(
        interval(r$lower, r$upper, share),
        interval(r$main_lower, r$main_upper, format_percent),
        interval(r$control_lower, r$control_upper, format_percent),
        interval(r$naive_lower, r$naive_upper, format_percent)
      ),
      attacks = as.character(r$n_attacks),
      stringsAsFactors = FALSE
    )
    if (!is.null(labels)) out <- cbind(attack = labels[[i]], out)
    out
  })
  out <- do.call(rbind, rows)
  names(out)[names(out) == "ci"] <- level
  out
}

# With several summary rows, a label per row from the columns that differ
# between them (secret, columns, k, ...); NULL for one row.
summary_labels <- function(s) {
  if (nrow(s) < 2L) {
    return(NULL)
  }
  candidates <- intersect(
    c("attack", "secret", "columns", "columns_a", "columns_b", "k", "metric", "mode"), names(s)
  )
  varying <- Filter(function(name) length(unique(s[[name]])) > 1L, candidates)
  if (!length(varying)) {
    return(as.character(seq_len(nrow(s))))
  }
  apply(
    vapply(
      varying, function(name) paste0(name, " ", vapply(s[[name]], toString, character(1))),
      character(nrow(s))
    ),
    1L, paste,
    collapse = ", "
  )
}

attack_parameters <- function(a) {
  result_parameters(a, list(
    attack = a$attack, metric = a$metric, secret = a$secret, mode = a$mode,
    n_cols = a$n_cols, k = a$k, n_attacks = a$n_attacks, tolerance = a$tolerance,
    confidence = a$confidence, seed = a$seed, `released rows` = a$n_released
  ), skip = c("n_released", "reason"))
}

# Whether the package draws a plot for this kind of result.
has_plot_method <- function(x) {
  namespace <- asNamespace("nivalto")
  any(vapply(class(x), function(cls) {
    !is.null(get0(paste0("plot.", cls), envir = namespace, mode = "function"))
  }, logical(1)))
}
