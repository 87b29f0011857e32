# What the report holds, in order: one table of sections, each with its
# title, the condition for it to appear and its content as blocks (see
# R/report-blocks.R), written as Markdown or HTML by the same renderers. A
# figure or an attack is added to the report here, or in the tables of
# readings and attacks below and in R/report-attacks.R.
#
# `review` (from report_review()) holds the dcr() result (`dcr`), its
# summary (`summary`), the attack results (`attacks`), the parts that are
# not valid (`validity`) and the writer's choices (`title`, `n`, `values`).

report_sections <- function() {
  list(
    report_section(
      function(review, part) review$title,
      level = 1L, content = front_blocks
    ),
    report_section(
      "Validity",
      level = 2L, knit = TRUE,
      applies = function(review, part) length(review$validity) > 0L,
      content = function(review, part) {
        lapply(review$validity, function(v) {
          block_alert(sprintf("%s: the review is %s.", v$label, v$status), v$reasons)
        })
      }
    ),
    report_section("Verdict", level = 2L, knit = TRUE, content = verdict_blocks),
    report_section(
      "Distance to closest record",
      level = 2L, sections = dcr_sections(),
      each = function(review) if (!is.null(review$dcr)) list(review$dcr) else list()
    ),
    report_section(
      function(review, attack) attack_kind(attack)$title(attack),
      level = 2L, sections = attack_sections(),
      each = function(review) review$attacks
    ),
    report_section("Decision", level = 2L, content = function(review, part) {
      list(
        block_paragraph(paste(
          "Left blank for the reviewer who signs. The figures above measure;",
          "what risk is acceptable for this release is the reviewer's decision."
        )),
        block_fields(c("Reviewer", "Date", "Decision", "Reasons"))
      )
    })
  )
}

# The sections of the distance to closest record; those marked `knit` work
# from the summary alone.
dcr_sections <- function() {
  list(
    report_section("Coverage", knit = TRUE, content = function(review, x) {
      s <- review$summary
      c(
        list(block_table(report_coverage_table(s))),
        no_distance_reasons(attr(s, "about")$no_distance),
        list(block_paragraph(paste(
          "Only rows with a distance enter the figures. A review in which fewer than",
          format_percent(complete_share), "of the released rows have one is incomplete."
        ), reading = TRUE))
      )
    }),
    report_section("Headline figures", knit = TRUE, content = function(review, x) {
      about <- attr(review$summary, "about")
      c(
        list(block_table(headline_table(review$summary$headline))),
        list(block_paragraph(baselines_text(about))),
        lapply(review_notes(about), block_paragraph)
      )
    }),
    report_section("Reading the figures", content = function(review, x) {
      h <- review$summary$headline
      shown <- h[!is.na(h$estimate) & h$figure %in% names(figure_readings), , drop = FALSE]
      c(
        Map(block_term, shown$label, figure_readings[shown$figure]),
        list(block_paragraph(sprintf(
          paste(
            "Each figure with a baseline is tested one-sided against it, and the p-values",
            "are adjusted by Holm's method over the figures tested; a figure is nearer",
            "when its adjusted p-value is at most the level, %s. The intervals are 95%%",
            "intervals. A figure that is not nearer is no proof that the release is safe."
          ),
          format(attr(review$summary, "about")$level)
        )))
      )
    }),
    report_section("Distances", knit = TRUE, content = function(review, x) {
      list(
        block_table(distances_table(review$summary$distances)),
        block_paragraph(paste(
          "Quantiles of each row's distance to its closest original row: for the",
          "released rows, the holdout rows (new records of the population) and random",
          "records; exact is the share of exact matches over all rows."
        ), reading = TRUE)
      )
    }),
    report_section("Plot", content = function(review, x) {
      list(
        plot_block(
          function() graphics::plot(x),
          "Distance to closest record of the released rows and of their baseline"
        ),
        block_paragraph(plot_reading)
      )
    }),
    report_section("Closest records", content = function(review, x) closest_blocks(review)),
    report_section(
      "Values of the closest records",
      applies = function(review, x) review$values,
      content = function(review, x) values_blocks(review)
    ),
    report_section("Columns the close matches copy", content = function(review, x) {
      columns <- review$summary$columns
      if (is.null(columns)) columns <- close_match_columns(x)
      list(
        block_paragraph(paste(
          "For the released rows that are close matches (exact matches, and rows at or",
          "below the holdout's quantile), how many equal their closest original row on",
          "each compared column. A column equal in nearly every close match is carried",
          "over from the original records; one that rarely is shows how they were changed."
        )),
        block_table(data.frame(
          column = columns$column, `close matches` = as.character(columns$rows),
          equal = as.character(columns$equal), share = format_percent(columns$share),
          check.names = FALSE
        ))
      )
    }),
    report_section("Parameters", content = function(review, x) {
      list(
        block_table(parameter_table(dcr_parameters(x))),
        block_paragraph(paste0("Scale: ", scale_text(attr(review$summary, "about")), "."))
      )
    }),
    report_section("Data", content = function(review, x) {
      rows <- c(original = x$n_original, released = length(x$distance))
      if (x$n_holdout) rows[["holdout"]] <- x$n_holdout
      data_blocks(x, rows, list(Compared = x$columns))
    }),
    report_section("Warnings and messages", content = function(review, x) {
      condition_blocks(x)
    })
  )
}

# The readings of the headline figures, by figure; a figure without one is
# shown without a reading.
figure_readings <- c(
  closer_to_original = paste(
    "the share of released rows nearer their closest original row than their",
    "closest holdout row (a tie counts one half). Released rows new to the",
    "original would be closer to it about as often as the baseline expects;",
    "more often means that the release sits nearer the records it was made from."
  ),
  below_holdout_quantile = paste(
    "the share of released rows at or below the holdout's quantile of the",
    "distance (the threshold). New records of the population fall there at the",
    "holdout's own share; more released rows there point at copies or near-copies."
  ),
  exact_match = paste(
    "the share of released rows that equal an original row on the compared",
    "columns, within the tolerance, against the holdout's share or, without a",
    "holdout, the original's own rate of rows identical to another."
  ),
  median_ratio_holdout = paste(
    "the released rows' median distance over the holdout rows'. Below 1, the",
    "released rows sit nearer the original than new records of the population do."
  ),
  median_ratio_random = paste(
    "the released rows' median distance over that of random records drawn within",
    "the original's ranges and frequencies. It is descriptive only: real records",
    "sit nearer the original than random ones, so it never enters the verdict."
  )
)

plot_reading <- paste(
  "The curves give, at each distance, the share of rows at most that far from",
  "their closest original row: the released rows and their baseline (the holdout",
  "or, without one, random records). A released curve that rises left of the",
  "baseline's holds records nearer the original than new records are. Bars left",
  "of the axis are the exact matches; the dashed line marks the holdout's quantile,",
  "and where the released curve meets it is the share of released rows at least",
  "that close."
)

front_blocks <- function(review, part) {
  parts <- c(
    if (!is.null(review$dcr)) "Distance to closest record",
    vapply(review$attacks, function(a) attack_kind(a)$title(a), character(1))
  )
  list(
    block_paragraph(sprintf(
      "Written on %s with nivalto %s.", format(Sys.Date()), getNamespaceVersion("nivalto")
    )),
    block_paragraph("This review covers:"),
    block_list(parts),
    if (review$values) {
      block_alert("This report shows values of the data (values = TRUE).", paste(
        "The section Values of the closest records lists released rows and original",
        "rows side by side: share the report only with those who may see the original",
        "records."
      ))
    } else {
      block_paragraph(paste(
        "This report holds no value of the original, holdout or released rows: records",
        "appear by their row number and identity (row name or id), with their distances."
      ))
    }
  )
}

# The verdict of the distance to closest record, and the reading sentence
# of each attack.
verdict_blocks <- function(review, part) {
  s <- review$summary
  dcr <- if (!is.null(s)) {
    c(
      lapply(review_header(s), block_paragraph),
      list(block_paragraph(review_verdict(s), strong = TRUE))
    )
  }
  attacks <- lapply(review$attacks, function(attack) {
    figures <- summary(attack)
    sentences <- vapply(seq_len(nrow(figures)), function(i) {
      attack_sentence(figures[i, , drop = FALSE])
    }, character(1))
    block_term(attack_kind(attack)$title(attack), paste(sentences, collapse = " "))
  })
  c(dcr, attacks)
}

# The header of the summary: the metric, the rows and the columns compared
# and not compared.
review_header <- function(s) {
  about <- attr(s, "about")
  released <- s$distances$rows[s$distances$data == "released"]
  rows <- function(n, what) sprintf("%d %s row%s", n, what, if (n == 1L) "" else "s")
  not_compared <- about$not_compared
  c(
    sprintf(
      "Metric %s: %s against %s%s.", about$metric, rows(released, "released"),
      rows(about$n_original, "original"),
      if (about$n_holdout) paste(",", rows(about$n_holdout, "holdout")) else ""
    ),
    sprintf(
      "%d column%s compared: %s.", length(about$columns),
      if (length(about$columns) == 1L) "" else "s", toString(about$columns)
    ),
    if (NROW(not_compared)) {
      sprintf("Not compared: %s.", enumerate(sprintf(
        "%s (%s)", not_compared$column, not_compared$reason
      )))
    }
  )
}

# The closing sentence of print().
review_verdict <- function(s) {
  closing_sentence(s$headline, s$coverage, attr(s, "about")$level)
}

# The notes that print() adds below the figures.
review_notes <- function(about) {
  sparse <- about$exact_sparse[about$exact_sparse > 0]
  c(
    if (length(sparse)) {
      sprintf(
        paste0(
          "Not counted as exact: %s at distance 0 compared on fewer than %s of the ",
          "columns (min_columns)."
        ),
        enumerate(sprintf("%d %s rows", sparse, names(sparse))),
        format_percent(about$min_columns)
      )
    },
    if (!is.null(about$duplicates)) {
      sprintf(
        "Original rows identical to another original row: %s.",
        format_percent(about$duplicates$rate)
      )
    }
  )
}

# The parts of the review that are not valid: per dcr() result or attack
# with a `validity` whose status is not "valid", its label, status and
# reasons. A result without the field counts as valid.
invalid_parts <- function(parts) {
  out <- lapply(parts, function(part) {
    validity <- part$validity
    if (is.null(validity) || identical(validity$status, "valid")) {
      return(NULL)
    }
    list(
      label = part_label(part), status = validity$status,
      reasons = if (length(validity$reasons)) validity$reasons else "No reason was given."
    )
  })
  Filter(Negate(is.null), out)
}

part_label <- function(part) {
  if (inherits(part, "nivalto_attack")) {
    attack_kind(part)$title(part)
  } else {
    "Distance to closest record"
  }
}
