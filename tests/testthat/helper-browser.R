# Headless Chromium for the report's browser test and for its screenshot
# (tools/report-screenshot.R). The browser is the one named by the option
# nivalto.chromium or the variable NIVALTO_CHROMIUM, otherwise the first of
# the usual names on PATH; it runs through processx, its arguments one by
# one (no shell), with a profile of its own that is removed afterwards.

chromium_path <- function() {
  given <- c(getOption("nivalto.chromium", ""), Sys.getenv("NIVALTO_CHROMIUM"))
  given <- given[nzchar(given)]
  if (length(given)) {
    return(if (file.exists(given[[1L]])) given[[1L]] else Sys.which(given[[1L]])[[1L]])
  }
  found <- Sys.which(c("chromium", "chromium-browser", "google-chrome", "google-chrome-stable"))
  found <- found[nzchar(found)]
  if (length(found)) found[[1L]] else ""
}

# Why the browser cannot run here, or NULL when it can.
chromium_missing <- function() {
  if (!requireNamespace("processx", quietly = TRUE)) {
    return("processx is needed to run the browser")
  }
  if (!nzchar(chromium_path())) {
    return(paste(
      "no Chromium found: install Debian's chromium (tools/install-system-deps.sh browser)",
      "or set NIVALTO_CHROMIUM"
    ))
  }
  NULL
}

# Runs the browser headless on `url` with the extra arguments `args`;
# returns what it wrote to its standard output.
run_chromium <- function(url, args = character(), timeout = 60) {
  profile <- tempfile("chromium-profile-")
  dir.create(profile)
  on.exit(unlink(profile, recursive = TRUE, force = TRUE), add = TRUE)
  flags <- c(
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    paste0("--user-data-dir=", profile),
    # the sandbox needs an unprivileged user; root (a container, CI) runs without it
    if (identical(Sys.info()[["effective_user"]], "root")) "--no-sandbox"
  )
  # a sanitizer's runtime preloaded into R must not be preloaded into the browser
  result <- processx::run(
    chromium_path(), c(flags, args, url),
    timeout = timeout, error_on_status = FALSE, cleanup_tree = TRUE,
    env = c("current", LD_PRELOAD = "")
  )
  if (result$status != 0L) {
    stop("Chromium failed (status ", result$status, "): ", result$stderr, call. = FALSE)
  }
  result$stdout
}

file_url <- function(path) paste0("file://", normalizePath(path, winslash = "/"))

# A JavaScript string literal of `x`, every character escaped, so that the
# test's own page holds no markup of the strings it looks for.
js_string <- function(x) {
  paste0("\"", paste(sprintf("\\u%04x", utf8ToInt(enc2utf8(x))), collapse = ""), "\"")
}

# Loads `report` in an iframe 1,000 pixels wide, within a page of the test's
# own that measures it once loaded and writes what it found into its DOM, as
# `name=value` lines read back from --dump-dom: the report's title, its
# width and scroll width, the widest table's right edge, the elements that
# could run or mark up something, whether a planted script ran, whether the
# style sheet applied, and for each of `literals` whether the page's text
# holds it.
measure_report <- function(report, literals = character()) {
  dir <- tempfile("measure-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  page <- file.path(dir, "measure.html")
  writeLines(c(
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>measure</title></head><body>",
    "<pre id=\"out\">not loaded</pre>",
    sprintf(
      "<iframe id=\"report\" src=\"%s\" style=\"width:1000px;height:800px;border:0\"></iframe>",
      file_url(report)
    ),
    "<script>",
    sprintf("var literals = [%s];", paste(vapply(literals, js_string, ""), collapse = ",")),
    "document.getElementById('report').addEventListener('load', function () {",
    "  var d = document.getElementById('report').contentDocument, out = [];",
    "  var html = d.documentElement, text = d.body.textContent;",
    "  out.push('title=' + encodeURIComponent(d.title));",
    "  out.push('client_width=' + html.clientWidth);",
    "  out.push('scroll_width=' + html.scrollWidth);",
    "  var tables = d.querySelectorAll('table'), right = 0, overflow = 0;",
    "  for (var i = 0; i < tables.length; i++) {",
    "    right = Math.max(right, tables[i].getBoundingClientRect().right);",
    "    if (tables[i].scrollWidth > tables[i].clientWidth + 1) overflow++;",
    "  }",
    "  out.push('tables=' + tables.length);",
    "  out.push('table_right=' + right);",
    "  out.push('table_overflow=' + overflow);",
    "  out.push('scripts=' + d.querySelectorAll('script, iframe, object, embed').length);",
    "  out.push('markup=' + d.querySelectorAll('b, del, s, sup, sub, a').length);",
    "  var handlers = 0, all = d.querySelectorAll('*');",
    "  for (var j = 0; j < all.length; j++) {",
    "    for (var k = 0; k < all[j].attributes.length; k++) {",
    "      var a = all[j].attributes[k];",
    "      if (/^on/i.test(a.name) || /^\\s*javascript:/i.test(a.value)) handlers++;",
    "    }",
    "  }",
    "  out.push('handlers=' + handlers);",
    "  out.push('ran=' + (window.PWNED ? 'yes' : 'no'));",
    "  var cell = d.querySelector('td');",
    "  out.push('wrap=' + (cell ? d.defaultView.getComputedStyle(cell).overflowWrap : ''));",
    "  out.push('override=' + (text.indexOf('\\u202e') >= 0 ? 'yes' : 'no'));",
    "  for (var m = 0; m < literals.length; m++) {",
    "    out.push('literal' + m + '=' + (text.indexOf(literals[m]) >= 0 ? 'yes' : 'no'));",
    "  }",
    "  document.getElementById('out').textContent = out.join('\\n');",
    "});",
    "</script></body></html>"
  ), page)
  dom <- run_chromium(file_url(page), c(
    "--allow-file-access-from-files", "--window-size=1200,900", "--dump-dom"
  ))
  found <- regmatches(dom, regexpr("(?s)<pre id=\"out\">.*?</pre>", dom, perl = TRUE))
  lines <- strsplit(gsub("</?pre[^>]*>", "", found), "\n", fixed = TRUE)[[1L]]
  lines <- lines[grepl("=", lines, fixed = TRUE)]
  stats::setNames(sub("^[^=]*=", "", lines), sub("=.*", "", lines))
}

# A screenshot of `report`, `width` pixels wide, as a PNG at `png`.
screenshot_report <- function(report, png, width = 1000L, height = 1400L) {
  run_chromium(file_url(report), c(
    "--hide-scrollbars", sprintf("--window-size=%d,%d", width, height),
    paste0("--screenshot=", normalizePath(png, mustWork = FALSE))
  ))
  invisible(png)
}
