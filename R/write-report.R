#' Write a review to file
#'
#' Writes what a reviewer files with their review of a release: one
#' self-contained document with the whole review, the distance to closest
#' record and any attacks, and a decision block left blank for the person
#' who signs.
#'
#' The report holds, for a [dcr()] result: whether the review is valid
#' (shown above everything else when its `validity` says it is invalid or
#' incomplete), the verdict, the coverage, the headline figures with a
#' paragraph on what each means, the distances, the plot, the closest
#' records (by row number, identity and distance), the columns that the
#' close matches copy ([close_match_columns()]), the parameters, the data it
#' was run on (their names, rows, SHA-256 and the columns compared and not
#' compared) and the warnings and messages raised while it ran. For each
#' attack ([inference_risk()], [linkage_risk()], `singling_out_risk()`): its
#' reading, its figures with their intervals and a paragraph on each, its
#' plot, its parameters, its data and its warnings and messages.
#'
#' By default the report holds no value of the original, holdout or
#' released data, so that it can be shared: records appear by row number,
#' identity (row name or `id` value) and distance. With `values = TRUE` it
#' adds the closest records' values side by side, released against
#' original, and says so at its top.
#'
#' One call writes one file, Markdown or HTML, chosen by the extension of
#' `file` (or by `format`); two calls give both. The HTML is written by the
#' package itself, with nothing else needed: one page with the plots held
#' within it, tables that wrap their cells within a 1,000-pixel page, no
#' script, and a Content-Security-Policy that lets none run. The Markdown is
#' pandoc's and GitHub's: pipe tables, plots as PNG images within the file.
#' In both, every text that comes from the data (ids, column names, levels,
#' messages) is escaped, so that it shows as written: no strike-through,
#' superscript, citation, link or typographic dash is made of it, and
#' control characters such as a right-to-left override are written out
#' (`<U+202E>`) rather than reordering what surrounds them.
#'
#' The file is written to a temporary file of R's session folder and moved
#' into place once complete, by R itself: no name or text of yours is ever
#' given to a shell, and on an error an earlier file of that name is left
#' as it was.
#'
#' In R Markdown and Quarto documents a [dcr()] result, or its [summary()],
#' prints as the report's Markdown for the figures (validity, verdict,
#' coverage, headline figures and distances, with bold titles); `plot()` in
#' a chunk of its own draws the figure.
#'
#' @param x The review: a result of [dcr()], [inference_risk()],
#'   [linkage_risk()] or `singling_out_risk()`, or a list of such results
#'   (with at most one of [dcr()]), which the report shows in that order
#'   after the distance to closest record.
#' @param file Path of the file to write. An existing file is replaced once
#'   the new one is complete; on an error it is left as it was.
#' @param format `"markdown"` or `"html"`; by default from the extension of
#'   `file` (`.md` or `.html`).
#' @param n Number of closest records listed (see [closest_records()]).
#' @param title Title of the report.
#' @param values `TRUE` to add the values of the closest records, released
#'   against original, which a report to be shared should not hold. They
#'   come from the data that [dcr()] kept (`keep_data = TRUE`) or from
#'   `original` and `released`.
#' @param original,released With `values = TRUE`, for a review that holds
#'   no data: the data it was run on (checked against the SHA-256 of its
#'   inputs), as for [closest_records()].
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
#'
#' # the whole review, with an attack, as one HTML page
#' attack <- inference_risk(original, released, mtcars[21:32, ],
#'   secret = "cyl", n_attacks = 10
#' )
#' write_report(list(res, attack), tempfile(fileext = ".html"))
#' @export
write_report <- function(x, file, format = NULL, n = 10,
                         title = "Privacy review of a released data set", values = FALSE,
                         original = NULL, released = NULL) {
  local_decimal_point()
  call <- sys.call()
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
  if (!isTRUE(values) && !isFALSE(values)) {
    abort_input("'values' must be TRUE or FALSE.", "nivalto_error_input", call)
  }
  review <- report_review(x, n, title, values, call, original, released)
  text <- if (format == "html") {
    html_page(title, render_sections(report_sections(), review, html_heading, html_block))
  } else {
    render_sections(report_sections(), review, markdown_heading, markdown_block)
  }
  complete <- tempfile("nivalto-report-", fileext = if (format == "html") ".html" else ".md")
  on.exit(unlink(complete), add = TRUE)
  write_utf8(text, complete)
  move_into_place(complete, file, call)
  invisible(file)
}

# The parts of the review and what the sections share: the summary and the
# closest records of the dcr() result, and the parts that are not valid.
report_review <- function(x, n, title, values, call, original = NULL, released = NULL) {
  parts <- if (is_review_part(x)) list(x) else x
  if (!is.list(parts) || is.object(parts) || !length(parts) ||
    !all(vapply(parts, is_review_part, logical(1)))) {
    abort_input(
      paste(
        "'x' must be a result of dcr(), inference_risk(), linkage_risk() or",
        "singling_out_risk(), or a list of them."
      ),
      "nivalto_error_input", call
    )
  }
  is_dcr <- vapply(parts, inherits, logical(1), what = "nivalto_dcr")
  if (sum(is_dcr) > 1L) {
    abort_input("'x' holds more than one result of dcr().", "nivalto_error_input", call)
  }
  if (values && !any(is_dcr)) {
    abort_input(
      "'values = TRUE' shows the closest records of a dcr() result, which 'x' has not.",
      "nivalto_error_input", call
    )
  }
  dcr <- if (any(is_dcr)) parts[[which(is_dcr)]]
  review <- list(
    title = title, dcr = dcr, attacks = unname(parts[!is_dcr]), n = n, values = values,
    validity = invalid_parts(c(if (!is.null(dcr)) list(dcr), unname(parts[!is_dcr])))
  )
  if (!is.null(dcr)) {
    review$summary <- summary(dcr)
    review$closest <- closest_records(dcr, n)
    if (values) {
      review$closest_values <- closest_values(dcr, review$closest, original, released)
    }
  }
  review
}

is_review_part <- function(x) inherits(x, c("nivalto_dcr", "nivalto_attack"))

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

write_utf8 <- function(text, file) {
  con <- file(file, open = "w", encoding = "UTF-8")
  on.exit(close(con))
  writeLines(text, con)
}

# Moves the complete file `from` to `to`: a rename where both are on one
# file system (the target is then replaced at once), otherwise a copy beside
# the target under a name of the package's, renamed over it. Either way a
# failure leaves an earlier file as it was.
move_into_place <- function(from, to, call) {
  if (suppressWarnings(file.rename(from, to))) {
    return(invisible(to))
  }
  beside <- tempfile(".nivalto-report-", tmpdir = dirname(to))
  on.exit(unlink(beside), add = TRUE)
  moved <- suppressWarnings(file.copy(from, beside) && file.rename(beside, to))
  if (!moved) {
    abort(sprintf("Could not write '%s'.", to), "nivalto_error_file", call)
  }
  invisible(to)
}

#' @rdname write_report
#' @param options,... For `knit_print()`: what knitr passes; unused.
#' @exportS3Method knitr::knit_print
knit_print.nivalto_dcr <- function(x, options, ...) {
  s <- summary(x)
  if (is.null(s$validity)) s$validity <- x$validity
  knit_print.summary.nivalto_dcr(s, options, ...)
}

#' @rdname write_report
#' @exportS3Method knitr::knit_print
knit_print.summary.nivalto_dcr <- function(x, options, ...) {
  local_decimal_point()
  validity <- x$validity
  if (is.null(validity)) validity <- attr(x, "about")$validity
  review <- list(
    summary = x, attacks = list(), values = FALSE,
    validity = invalid_parts(list(list(validity = validity)))
  )
  knit <- Filter(function(section) section$knit, c(report_sections(), dcr_sections()))
  text <- render_sections(knit, review, markdown_bold_heading, knit_block)
  knitr::asis_output(paste(c("", text), collapse = "\n"))
}
