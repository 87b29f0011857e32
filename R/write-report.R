#' Write a review to file
#'
#' Writes what a reviewer files with their review of a release: one
#' self-contained document with the verdict, the coverage (the rows that got
#' a distance), the headline figures, the table of distances, the plot and
#' the released records closest to original ones.
#'
#' The Markdown is pandoc's and GitHub's: pipe tables, and the plot as a PNG
#' image within the file (a `data:` URI), so that the file needs nothing
#' beside it. HTML is that Markdown converted by pandoc, through
#' \pkg{rmarkdown}; both must be installed for it.
#'
#' In R Markdown and Quarto documents a report, or its [summary()], prints
#' as this Markdown (without the plot and the closest records): the header,
#' the verdict and the tables. `plot()` in a chunk of its own draws the
#' figure.
#'
#' @param x An object returned by [dcr()].
#' @param file Path of the file to write. An existing file is replaced once
#'   the new one is complete; on an error it is left as it was.
#' @param format `"markdown"` or `"html"`; by default from the extension of
#'   `file` (`.md` or `.html`).
#' @param n Number of closest records listed (see [closest_records()]).
#' @param title Title of the report.
#' @return `file`, invisibly.
#' @seealso [summary.nivalto_dcr()] for the figures, [plot.nivalto_dcr()] for
#'   the plot.
#' @examples
#' original <- mtcars[1:20, ]
#' released <- mtcars[c(1:5, 21:32), ]
#' res <- dcr(original, released, mtcars[21:32, ])
#' file <- tempfile(fileext = ".md")
#' write_report(res, file, n = 5)
#' head(readLines(file), 12)
#' if (requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()) {
#'   write_report(res, tempfile(fileext = ".html"))
#' }
#' @export
write_report <- function(x, file, format = NULL, n = 10,
                         title = "Distance to closest record: review of a release") {
  local_decimal_point()
  call <- sys.call()
  if (!inherits(x, "nivalto_dcr")) {
    abort_input("'x' must be the result of dcr().", "nivalto_error_input", call)
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_input("'file' must be one file name.", "nivalto_error_input", call)
  }
  if (!dir.exists(dirname(file))) {
    abort_input(
      sprintf("The folder of 'file' does not exist: %s.", dirname(file)),
      "nivalto_error_input", call
    )
  }
  format <- report_format(file, format, call)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    abort_input("'n' must be one positive number.", "nivalto_error_input", call)
  }
  if (!is.character(title) || length(title) != 1L || is.na(title)) {
    abort_input("'title' must be one string.", "nivalto_error_input", call)
  }
  if (format == "html" && !html_available()) {
    abort_input(
      paste0(
        "Writing HTML needs the rmarkdown package and pandoc; ",
        "write Markdown instead, to a file ending in .md."
      ),
      "nivalto_error_input", call
    )
  }
  text <- report_markdown(x, n, title)
  # written beside the target and moved there once complete, so that a
  # failure leaves an earlier report as it was
  markdown <- tempfile(".report-", tmpdir = dirname(file), fileext = ".md")
  html <- tempfile(".report-", tmpdir = dirname(file), fileext = ".html")
  on.exit(unlink(c(markdown, html)), add = TRUE)
  write_utf8(text, markdown)
  complete <- markdown
  if (format == "html") {
    rmarkdown::pandoc_convert(markdown,
      to = "html5", from = "markdown", output = html,
      options = c("--standalone", paste0("--metadata=pagetitle:", title))
    )
    complete <- html
  }
  if (!file.rename(complete, file)) {
    abort(sprintf("Could not write '%s'.", file), "nivalto_error_file", call)
  }
  invisible(file)
}

report_format <- function(file, format, call) {
  if (is.null(format)) {
    name <- basename(file)
    extension <- if (grepl(".", name, fixed = TRUE)) tolower(sub(".*\\.", "", name)) else ""
    format <- switch(extension,
      md = ,
      markdown = "markdown",
      html = ,
      htm = "html",
      abort_input(
        "'file' must end in .md or .html, or 'format' be given.",
        "nivalto_error_input", call
      )
    )
  }
  if (!is.character(format) || length(format) != 1L || !format %in% c("markdown", "html")) {
    abort_input("'format' must be \"markdown\" or \"html\".", "nivalto_error_input", call)
  }
  format
}

html_available <- function() {
  requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()
}

write_utf8 <- function(text, file) {
  con <- file(file, open = "w", encoding = "UTF-8")
  on.exit(close(con))
  writeLines(text, con)
}

# The whole report, as lines of Markdown.
report_markdown <- function(x, n, title) {
  s <- summary(x)
  body <- review_markdown(s, heading = function(text) c(paste("##", text), ""))
  c(
    paste("#", md_escape(title)), "",
    sprintf(
      "Written on %s with nivalto %s.", format(Sys.Date()),
      getNamespaceVersion("nivalto")
    ), "",
    body,
    "## Plot", "",
    report_plot(x), "",
    "## Closest records", "",
    closest_markdown(x, n)
  )
}

# What print() shows, as Markdown: the header, the verdict and the tables,
# each under `heading(title)`.
review_markdown <- function(s, heading) {
  about <- attr(s, "about")
  not_compared <- about$not_compared
  c(
    review_header(s), "",
    heading("Verdict"),
    md_escape(review_verdict(s)), "",
    heading("Coverage"),
    md_table(report_coverage_table(s)), "",
    no_distance_reasons(about$no_distance),
    heading("Headline figures"),
    md_table(headline_table(s$headline)), "",
    heading("Distances"),
    md_table(distances_table(s$distances)), "",
    if (NROW(not_compared)) {
      c(md_escape(sprintf("Not compared: %s.", enumerate(sprintf(
        "%s (%s)", not_compared$column, not_compared$reason
      )))), "")
    }
  )
}

review_header <- function(s) {
  about <- attr(s, "about")
  released <- s$distances$rows[s$distances$data == "released"]
  rows <- function(n, what) sprintf("%d %s row%s", n, what, if (n == 1L) "" else "s")
  md_escape(c(
    sprintf(
      "Metric %s: %s against %s%s.", about$metric, rows(released, "released"),
      rows(about$n_original, "original"),
      if (about$n_holdout) paste(",", rows(about$n_holdout, "holdout")) else ""
    ),
    "",
    sprintf(
      "%d column%s compared: %s.", length(about$columns),
      if (length(about$columns) == 1L) "" else "s", toString(about$columns)
    )
  ))
}

# The closing sentence of print().
review_verdict <- function(s) {
  closing_sentence(s$headline, s$coverage, attr(s, "about")$level)
}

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
    return(NULL)
  }
  c(md_escape(sprintf("Rows without a distance: %s.", enumerate(sprintf(
    "%d of %d %s (%s)", lost$no_distance, lost$rows, lost$data, lost$reason
  )))), "")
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

closest_markdown <- function(x, n) {
  closest <- closest_records(x, n)
  if (!nrow(closest)) {
    return("No released row has a distance.")
  }
  intro <- sprintf(
    paste0(
      "The %d released row%s nearest an original row, with the original rows ",
      "at that distance (all ties):"
    ), nrow(closest), if (nrow(closest) == 1L) "" else "s"
  )
  # the original rows' identities are listed; their indices add nothing
  closest$original_index <- NULL
  shown <- lapply(closest, function(column) {
    if (is.list(column)) {
      vapply(column, toString, character(1))
    } else if (is.double(column)) {
      format_fixed(column)
    } else {
      as.character(column)
    }
  })
  c(intro, "", md_table(as.data.frame(shown, check.names = FALSE)))
}

# The plot as a PNG within the Markdown.
report_plot <- function(x) {
  if (!capabilities("png")) {
    return("The plot is left out: this R cannot draw PNG images.")
  }
  image <- tempfile(fileext = ".png")
  on.exit(unlink(image))
  grDevices::png(image, width = 7, height = 4.5, units = "in", res = 120)
  device <- grDevices::dev.cur()
  # a review with nothing to draw is still worth filing
  failed <- tryCatch(
    {
      graphics::plot(x)
      NULL
    },
    nivalto_error = conditionMessage,
    finally = grDevices::dev.off(device)
  )
  if (!is.null(failed)) {
    return(md_escape(paste("No plot:", failed)))
  }
  bytes <- readBin(image, "raw", file.size(image))
  sprintf("![Distance to closest record](data:image/png;base64,%s)", base64_encode(bytes))
}

# Base64 of raw bytes, as in data: URIs (RFC 4648, padded).
base64_encode <- function(bytes) {
  alphabet <- c(LETTERS, letters, 0:9, "+", "/")
  pad <- (3L - length(bytes) %% 3L) %% 3L
  triples <- matrix(as.integer(c(bytes, raw(pad))), nrow = 3L)
  value <- triples[1L, ] * 65536L + triples[2L, ] * 256L + triples[3L, ]
  sextets <- rbind(value %/% 262144L, value %/% 4096L %% 64L, value %/% 64L %% 64L, value %% 64L)
  chars <- alphabet[sextets + 1L]
  if (pad) chars[length(chars) - seq_len(pad) + 1L] <- "="
  paste(chars, collapse = "")
}

# A pipe table, numbers right-aligned; cells are escaped so that their text
# stays text.
md_table <- function(df) {
  cells <- lapply(df, as.character)
  numeric <- vapply(cells, function(column) {
    all(grepl("^([<>]?-?[0-9.]+(e[-+]?[0-9]+)?%?|NA|)$", column))
  }, logical(1))
  row <- function(...) paste0("| ", paste(..., sep = " | "), " |")
  c(
    do.call(row, as.list(md_escape(names(df)))),
    do.call(row, as.list(ifelse(numeric, "--:", ":--"))),
    if (nrow(df)) do.call(row, unname(lapply(cells, md_escape)))
  )
}

# Backslash before the characters that Markdown would read as markup, and
# line breaks as spaces.
md_escape <- function(text) {
  text <- gsub("[\r\n]+", " ", text)
  gsub("([\\\\`*_|<>#\\[\\]])", "\\\\\\1", text, perl = TRUE)
}

#' @rdname write_report
#' @param options,... For `knit_print()`: what knitr passes; unused.
#' @exportS3Method knitr::knit_print
knit_print.nivalto_dcr <- function(x, options, ...) {
  knit_print.summary.nivalto_dcr(summary(x), options, ...)
}

#' @rdname write_report
#' @exportS3Method knitr::knit_print
knit_print.summary.nivalto_dcr <- function(x, options, ...) {
  local_decimal_point()
  text <- review_markdown(x, heading = function(text) c(paste0("**", text, "**"), ""))
  knitr::asis_output(paste(c("", text), collapse = "\n"))
}
