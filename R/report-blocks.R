# The report is built once, as sections of blocks (a paragraph, a table, an
# image, ...), and written as Markdown or HTML by one renderer per format.
# Every text a block holds is plain text: the renderer escapes it, so that
# an id, a column name or a level is shown as it is and never read as markup.

report_block <- function(type, ...) list(type = type, ...)

# A paragraph; with `strong`, set in bold. A `reading` explains what is
# shown next to it, for the report rather than for knit_print().
block_paragraph <- function(text, strong = FALSE, reading = FALSE) {
  report_block(
    "paragraph",
    text = paste(text, collapse = " "), strong = strong, reading = reading
  )
}

# A paragraph led by a term in bold ("term: text").
block_term <- function(term, text) report_block("term", term = term, text = text)

block_list <- function(items) report_block("list", items = as.character(items))

# A data frame of text cells; columns of numbers are aligned right.
block_table <- function(data) {
  data[] <- lapply(data, function(column) {
    column <- as.character(column)
    column[is.na(column)] <- "NA"
    column
  })
  report_block("table", data = data, numeric = vapply(data, numeric_cells, logical(1)))
}

# A PNG image (its bytes), held within the file.
block_image <- function(bytes, alt) report_block("image", bytes = bytes, alt = alt)

# A warning set apart above what it qualifies: a title and its reasons.
block_alert <- function(title, items) {
  report_block("alert", title = title, items = as.character(items))
}

# Fields left blank for the person who signs.
block_fields <- function(labels) report_block("fields", labels = labels)

numeric_cells <- function(column) {
  all(grepl("^([<>]?-?[0-9.]+(e[-+]?[0-9]+)?%?|NA|)$", column)) && any(nzchar(column))
}

# A section of the report: its title (text, a function of the review and the
# part it is about, or NULL for none), its heading level, the condition for
# it to appear, its content (a list of blocks) and, with `each`, the parts
# of the review it is repeated for (a function of the review giving a list),
# with `sections` under it. `knit` marks the sections that knit_print() of a
# dcr() result shows, which need nothing but the review's summary.
report_section <- function(title, content = function(review, part) list(), level = 3L,
                           applies = function(review, part) TRUE, each = NULL,
                           sections = NULL, knit = FALSE) {
  list(
    title = title, content = content, level = level, applies = applies,
    each = each, sections = sections, knit = knit
  )
}

# The sections applying to `review`, in order, as the renderer's lines: a
# heading, from `heading(text, level)`, then each block, from `block(b)`.
render_sections <- function(sections, review, heading, block, part = NULL) {
  out <- character()
  for (section in sections) {
    parts <- if (is.null(section$each)) list(part) else section$each(review)
    for (item in parts) {
      if (!section$applies(review, item)) next
      title <- section$title
      if (is.function(title)) title <- title(review, item)
      if (!is.null(title)) out <- c(out, heading(title, section$level))
      for (b in section$content(review, item)) out <- c(out, block(b))
      if (!is.null(section$sections)) {
        out <- c(out, render_sections(section$sections, review, heading, block, item))
      }
    }
  }
  out
}

# Text as a reader must see it: line breaks and tabs as spaces, bytes that
# are not UTF-8 as <xx>, and control and formatting characters (a
# right-to-left override, a zero-width space) written out as <U+202E>, so
# that none can reverse, hide or join what is shown around it.
visible_text <- function(text) {
  text <- enc2utf8(as.character(text))
  text[is.na(text)] <- "NA"
  bad <- !validUTF8(text)
  if (any(bad)) {
    text[bad] <- iconv(
      vapply(text[bad], function(t) rawToChar(charToRaw(t)), character(1)),
      "UTF-8", "UTF-8",
      sub = "byte"
    )
  }
  text <- gsub("[\r\n\t]+", " ", text)
  hidden <- gregexpr("[\\p{Cc}\\p{Cf}]", text, perl = TRUE)
  regmatches(text, hidden) <- lapply(regmatches(text, hidden), function(found) {
    sprintf("<U+%04X>", vapply(found, utf8ToInt, integer(1)))
  })
  text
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

# A plot drawn by `draw()` as a PNG image block; a plot that the package
# refuses to draw (nothing to draw, say) leaves a note in its place.
plot_block <- function(draw, alt) {
  if (!capabilities("png")) {
    return(block_paragraph("The plot is left out: this R cannot draw PNG images."))
  }
  image <- tempfile("nivalto-plot-", fileext = ".png")
  on.exit(unlink(image))
  grDevices::png(image, width = 7, height = 4.5, units = "in", res = 120)
  device <- grDevices::dev.cur()
  failed <- tryCatch(
    {
      draw()
      NULL
    },
    nivalto_error = conditionMessage,
    finally = grDevices::dev.off(device)
  )
  if (!is.null(failed)) {
    return(block_paragraph(paste("No plot:", failed)))
  }
  block_image(readBin(image, "raw", file.size(image)), alt)
}
