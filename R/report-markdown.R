# The report's blocks as Markdown, for pandoc's reader and GitHub's alike:
# pipe tables, the plot as a PNG within the file (a data: URI), and text
# escaped so that both show it as written.

markdown_heading <- function(text, level) {
  c(paste(strrep("#", level), md_escape(text)), "")
}

# In knit_print() the titles are bold lines, under the document's own headings.
markdown_bold_heading <- function(text, level) c(paste0("**", md_escape(text), "**"), "")

# In knit_print() the document around the figures explains them.
knit_block <- function(b) if (isTRUE(b$reading)) character() else markdown_block(b)

markdown_block <- function(b) {
  lines <- switch(b$type,
    paragraph = if (b$strong) {
      paste0("**", md_escape(b$text), "**")
    } else {
      md_paragraph(b$text)
    },
    term = paste0("**", md_escape(b$term), "**: ", md_escape(b$text)),
    list = paste("-", md_escape(b$items)),
    table = md_table(b$data, b$numeric),
    image = sprintf(
      "![%s](data:image/png;base64,%s)", md_escape(b$alt), base64_encode(b$bytes)
    ),
    alert = c(
      paste0("> **", md_escape(b$title), "**"), ">",
      paste("> -", md_escape(b$items))
    ),
    fields = md_table(
      data.frame(field = b$labels, entry = "", stringsAsFactors = FALSE),
      c(FALSE, FALSE)
    )
  )
  c(lines, "")
}

# A pipe table; `numeric` marks the columns aligned right. Cells are escaped
# so that their text stays text.
md_table <- function(df, numeric = vapply(df, numeric_cells, logical(1))) {
  cells <- lapply(df, as.character)
  row <- function(...) paste0("| ", paste(..., sep = " | "), " |")
  c(
    do.call(row, as.list(md_escape(names(df)))),
    do.call(row, as.list(ifelse(numeric, "--:", ":--"))),
    if (nrow(df)) do.call(row, unname(lapply(cells, md_escape)))
  )
}

# Text within a line (a cell, a heading, an item): every character that
# either reader could take for markup gets a backslash, which both accept
# before any ASCII punctuation: emphasis, code, links, raw HTML and
# entities (`&amp;` stays those five characters), strike-through and
# sub- and superscript (`~`, `^`), citations (`@`), math (`$`), smart
# quotes, and the dashes and ellipses that pandoc makes of `--` and `...`.
# A colon before a letter (`:smile:`) and a bare www. are escaped so that
# GitHub makes neither an emoji nor a link of them.
md_escape <- function(text) {
  text <- visible_text(text)
  text <- gsub("([\\\\`*_|<>#\\[\\]{}~^@$&'\"])", "\\\\\\1", text, perl = TRUE)
  text <- gsub("-(?=-)|(?<=-)-", "\\\\-", text, perl = TRUE)
  text <- gsub("\\.(?=\\.)|(?<=\\.)\\.", "\\\\.", text, perl = TRUE)
  text <- gsub(":(?=\\S)", "\\\\:", text, perl = TRUE)
  text <- gsub("\\b(www)\\.", "\\1\\\\.", text, perl = TRUE, ignore.case = TRUE)
  # a trailing space would make a line break
  sub("\\s+$", "", text, perl = TRUE)
}

# A paragraph: escaped as within a line, and what would start a list, a
# heading or a code block at the start of a line is neutralised.
md_paragraph <- function(text) {
  text <- md_escape(sub("^\\s+", "", text, perl = TRUE))
  text <- sub("^([-+=])", "\\\\\\1", text, perl = TRUE)
  sub("^([0-9]+)([.)])", "\\1\\\\\\2", text, perl = TRUE)
}
