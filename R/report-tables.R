# The tables of the report, as text cells, and the blocks that several
# parts share: parameters, data and the conditions a result recorded.

# Per compared set, the rows and those with a distance: the summary's own
# table when it has one, otherwise from its distances.
report_coverage_table <- function(s) {
  coverage <- s$coverage
  if (is.null(coverage)) {
    d <- s$distances[s$distances$data != "random", , drop = FALSE]
    with_distance <- d$rows - d$no_distance
    coverage <- data.frame(
      rows = d$rows, with_distance = with_distance,
      share = ifelse(d$rows > 0, with_distance / d$rows, NA_real_),
      row.names = d$data
    )
  }
  data.frame(
    data = rownames(coverage), rows = as.character(coverage$rows),
    `with a distance` = as.character(coverage$with_distance),
    share = format_percent(coverage$share), check.names = FALSE
  )
}

no_distance_reasons <- function(no_distance) {
  lost <- no_distance[no_distance$no_distance > 0, , drop = FALSE]
  if (!NROW(lost)) {
    return(list())
  }
  list(block_paragraph(sprintf("Rows without a distance: %s.", enumerate(sprintf(
    "%d of %d %s (%s)", lost$no_distance, lost$rows, lost$data, lost$reason
  )))))
}

# The headline figures that have an estimate, with their interval, baseline,
# p-value (when the summary gives one) and whether the figure is nearer.
headline_table <- function(h) {
  h <- h[!is.na(h$estimate), , drop = FALSE]
  kind <- headline_figures$kind[match(h$figure, headline_figures$figure)]
  share <- !is.na(kind) & kind == "share"
  shown <- function(value) ifelse(share, format_percent(value), format_fixed(value, 3))
  out <- data.frame(
    figure = h$label,
    estimate = shown(h$estimate),
    `95% CI` = ifelse(is.na(h$lower) | is.na(h$upper), "",
      paste(shown(h$lower), "to", shown(h$upper))
    ),
    baseline = shown(h$baseline),
    check.names = FALSE
  )
  if (!is.null(h$p_value)) {
    out$`p-value` <- ifelse(is.na(h$p_value), "",
      format.pval(h$p_value, digits = 2, eps = 1e-4)
    )
  }
  nearer <- c("no", "yes")[h$nearer + 1L]
  out$nearer <- ifelse(is.na(nearer), "", nearer)
  out
}

distances_table <- function(d) {
  out <- data.frame(
    data = d$data, rows = as.character(d$rows), `no distance` = as.character(d$no_distance),
    exact = format_percent(d$exact), check.names = FALSE
  )
  for (column in names(d)[-(1:4)]) out[[column]] <- format_fixed(d[[column]])
  out
}

# The closest records by row number, identity and distance: no value of
# the data.
closest_blocks <- function(review) {
  closest <- review$closest
  if (!nrow(closest)) {
    return(list(block_paragraph("No released row has a distance.")))
  }
  list(
    block_paragraph(sprintf(
      paste0(
        "The %d released row%s nearest an original row, with every original row ",
        "at that distance (all ties):"
      ), nrow(closest), if (nrow(closest) == 1L) "" else "s"
    )),
    block_table(data.frame(
      released = closest$released,
      row = as.character(closest$released_index),
      original = closest$original,
      `original rows` = vapply(closest$original_index, toString, character(1)),
      dcr = format_fixed(closest$dcr),
      second = format_fixed(closest$second_distance),
      nndr = format_fixed(closest$nndr),
      `holdout %` = format_fixed(closest$holdout_percentile),
      columns = as.character(closest$columns),
      k = as.character(closest$k),
      differing = closest$differing,
      check.names = FALSE
    )),
    block_paragraph(paste(
      "row and original rows are row numbers in released and original; dcr is the",
      "distance to the closest original row and second that to the next one; nndr",
      "is their ratio (near 0, the row is much closer to one original record than to",
      "any other); holdout % is the share of holdout rows at most that close; columns",
      "counts the columns the pair was compared on; k counts the original rows with",
      "the closest one's compared values (k = 1: a unique record was matched);",
      "differing names the columns on which the pair differs."
    ))
  )
}

# The parameters of a result as a two-column table: those named in `shown`
# (a named list: label = value, NULL left out), then any other single value
# the result holds that is not in `skip` or a set of columns (those are in
# the section Data), so that a parameter added to a result is reported
# without a change here.
result_parameters <- function(x, shown, skip) {
  skip <- c(skip, names(shown), "columns", "columns_a", "columns_b")
  extra <- names(x)[vapply(names(x), function(name) {
    value <- x[[name]]
    !name %in% skip && is.atomic(value) && length(value) == 1L && !is.object(value)
  }, logical(1))]
  c(Filter(Negate(is.null), shown), x[extra])
}

parameter_table <- function(parameters) {
  data.frame(
    parameter = names(parameters),
    value = vapply(parameters, parameter_text, character(1), USE.NAMES = FALSE),
    stringsAsFactors = FALSE
  )
}

parameter_text <- function(value) {
  if (is.numeric(value)) {
    return(toString(ifelse(is.na(value), "NA", format(value, digits = 4))))
  }
  toString(as.character(value))
}

dcr_parameters <- function(x) {
  holdout <- x$n_holdout > 0L
  result_parameters(x, list(
    metric = x$metric,
    standardise = if (x$metric != "gower") x$standardise,
    na = x$na,
    min_columns = x$min_columns,
    tolerance = x$tolerance,
    quantile = x$quantile,
    threshold = if (holdout) x$threshold,
    expected = if (holdout) x$closer$method,
    `expected closer share` = if (holdout) x$expected_closer,
    level = x$level,
    permutations = x$permutations,
    seed = x$seed,
    `random records` = length(x$baseline_distance)
  ), skip = c("n_original", "n_holdout", "expected_closer"))
}

# The data a result was run on: by name, size and SHA-256 when it recorded
# them (`$inputs`), otherwise the rows it knows of (`rows`, named by role);
# then the columns compared (`columns`, a named list of label = names) and
# those left out, with why.
data_blocks <- function(x, rows, columns) {
  inputs <- x$inputs
  identified <- if (is.data.frame(inputs) && nrow(inputs)) {
    list(block_table(data.frame(
      data = inputs$data, `given as` = inputs$name, rows = as.character(inputs$rows),
      columns = as.character(inputs$columns), `SHA-256` = inputs$sha256,
      check.names = FALSE
    )))
  } else {
    list(
      block_table(data.frame(data = names(rows), rows = as.character(rows))),
      block_paragraph(paste(
        "This result does not identify its data by name and SHA-256; note them",
        "beside the decision."
      ))
    )
  }
  compared <- Map(function(label, names) {
    block_term(label, if (length(names)) toString(names) else "none")
  }, names(columns), columns)
  not_compared <- x$not_compared
  left_out <- if (NROW(not_compared)) {
    list(
      block_paragraph("Not compared:"),
      block_table(data.frame(column = not_compared$column, reason = not_compared$reason))
    )
  } else {
    list(block_paragraph("No column was left out of the comparison."))
  }
  c(identified, unname(compared), left_out)
}

# Every warning and message raised while the result was made, as it
# recorded them (`$conditions`).
condition_blocks <- function(x) {
  conditions <- x$conditions
  if (is.null(conditions)) {
    return(list(block_paragraph(paste(
      "This result does not record the warnings and messages raised while it ran."
    ))))
  }
  if (!nrow(conditions)) {
    return(list(block_paragraph("No warning or message was raised while it ran.")))
  }
  list(block_table(data.frame(
    type = conditions$type, class = conditions$class, message = conditions$message
  )))
}
