# The report's blocks as one HTML page, written by the package itself: no
# converter, nothing fetched, no script. Every text is escaped; the page's
# Content-Security-Policy allows only its own style sheet and images held
# within it, so that even markup that slipped in could run nothing.

html_heading <- function(text, level) sprintf("<h%d>%s</h%d>", level, html_escape(text), level)

html_block <- function(b) {
  switch(b$type,
    paragraph = sprintf(
      if (b$strong) "<p><strong>%s</strong></p>" else "<p>%s</p>", html_escape(b$text)
    ),
    term = sprintf("<p><strong>%s</strong>: %s</p>", html_escape(b$term), html_escape(b$text)),
    list = c("<ul>", sprintf("<li>%s</li>", html_escape(b$items)), "</ul>"),
    table = html_table(b$data, b$numeric),
    image = sprintf(
      "<p><img alt=\"%s\" width=\"840\" height=\"540\" src=\"data:image/png;base64,%s\"></p>",
      html_escape(b$alt), base64_encode(b$bytes)
    ),
    alert = c(
      "<div class=\"alert\" role=\"alert\">",
      sprintf("<p><strong>%s</strong></p>", html_escape(b$title)),
      "<ul>", sprintf("<li>%s</li>", html_escape(b$items)), "</ul>", "</div>"
    ),
    fields = c(
      "<table class=\"sign\">", "<tbody>",
      sprintf(
        "<tr class=\"%s\"><th scope=\"row\">%s</th><td></td></tr>",
        ifelse(seq_along(b$labels) == length(b$labels), "long", "short"),
        html_escape(b$labels)
      ),
      "</tbody>", "</table>"
    )
  )
}

html_table <- function(df, numeric) {
  class <- ifelse(numeric, " class=\"number\"", "")
  cells <- lapply(seq_along(df), function(j) {
    sprintf("<td%s>%s</td>", class[[j]], html_escape(df[[j]]))
  })
  rows <- if (nrow(df)) do.call(paste0, unname(cells)) else character()
  c(
    "<table>",
    paste0(
      "<thead><tr>",
      paste(sprintf("<th%s>%s</th>", class, html_escape(names(df))), collapse = ""),
      "</tr></thead>"
    ),
    "<tbody>", if (length(rows)) paste0("<tr>", rows, "</tr>"), "</tbody>",
    "</table>"
  )
}

html_escape <- function(text) {
  text <- visible_text(text)
  text <- gsub("&", "&amp;", text, fixed = TRUE)
  text <- gsub("<", "&lt;", text, fixed = TRUE)
  text <- gsub(">", "&gt;", text, fixed = TRUE)
  text <- gsub("\"", "&quot;", text, fixed = TRUE)
  gsub("'", "&#39;", text, fixed = TRUE)
}

# The page's style: the text column and its tables within 1,000 pixels,
# cells wrapped anywhere rather than scrolled sideways.
report_css <- paste(
  c(
    "body { margin: 0; color: #1a1a1a; background: #fff;",
    "  font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif;",
    "  line-height: 1.45; }",
    "main { max-width: 960px; margin: 0 auto; padding: 1em 20px 3em; overflow-wrap: anywhere; }",
    "h1 { font-size: 1.6em; margin-bottom: 0.2em; }",
    "h2 { font-size: 1.3em; margin-top: 1.8em; border-bottom: 1px solid #bbb; }",
    "h3 { font-size: 1.08em; margin-top: 1.4em; }",
    "table { border-collapse: collapse; margin: 0.5em 0 1em; max-width: 100%; font-size: 0.9em; }",
    "th, td { border: 1px solid #c8c8c8; padding: 0.25em 0.5em; text-align: left;",
    "  vertical-align: top; overflow-wrap: anywhere; }",
    "th { background: #f1f1f1; }",
    "th.number, td.number { text-align: right; font-variant-numeric: tabular-nums; }",
    "img { max-width: 100%; height: auto; }",
    ".alert { border: 2px solid #b3261e; background: #fdf1f0; padding: 0.2em 1em; margin: 1em 0; }",
    ".sign { width: 100%; }",
    ".sign th { width: 9em; }",
    ".sign tr.short td { height: 2.2em; }",
    ".sign tr.long td { height: 8em; }"
  ),
  collapse = "\n"
)

# The policy allows the style sheet by its hash (not any inline style), images
# held within the page, and nothing else: no script, no request, no form.
report_csp <- function(css) {
  hex <- digest::digest(css, algo = "sha256", serialize = FALSE)
  bytes <- as.raw(strtoi(substring(hex, seq(1L, 63L, 2L), seq(2L, 64L, 2L)), 16L))
  paste0(
    "default-src 'none'; img-src data:; style-src 'sha256-", base64_encode(bytes), "'; ",
    "script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'"
  )
}

html_page <- function(title, body) {
  c(
    "<!DOCTYPE html>",
    "<html lang=\"en\" dir=\"ltr\">",
    "<head>",
    "<meta charset=\"utf-8\">",
    sprintf(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"%s\">",
      report_csp(report_css)
    ),
    "<meta name=\"referrer\" content=\"no-referrer\">",
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
    sprintf("<title>%s</title>", html_escape(title)),
    paste0("<style>", report_css, "</style>"),
    "</head>",
    "<body>",
    "<main>",
    body,
    "</main>",
    "</body>",
    "</html>"
  )
}
