# A review whose ids, column names and levels are markup in Markdown or
# HTML, or would run as a script: the report must show each as written.
# Released rows copy original rows, so that every id is listed among the
# closest records.

planted_ids <- c(
  "~~A~~1", "^B^2", "@ref7", "a--b5", "x...6", "*x*", "<b>b</b>", "&amp;", "\u202eabc",
  ":smile:", "www.x.org", "$x$", "'single' \"double\"", "1. item", "- item",
  "<script>top.PWNED=1</script>", "<img src=x onerror=\"top.PWNED=1\">",
  "[link](javascript:top.PWNED=1)", "javascript:top.PWNED=1"
)
planted_columns <- c("*x*", "<b>", "a--b", "~lvl~")
planted_levels <- c("&amp;", "~~s~~", "^up^")

marked_up_review <- function() {
  n <- length(planted_ids)
  make <- function(rows, ids) {
    frame <- data.frame(
      id = ids, x = rows * 1.5, b = (rows %% 5) + rows / 100, ab = rows %% 3,
      lvl = factor(planted_levels[rows %% 3 + 1L], levels = planted_levels)
    )
    names(frame)[-1L] <- planted_columns
    frame
  }
  original <- make(seq_len(n), planted_ids)
  holdout <- make(n + seq_len(n), paste0("h", seq_len(n)))
  suppressMessages(dcr(original, original, holdout = holdout, id = "id", keep_data = TRUE))
}

# What a reader sees of `text`: a right-to-left override written out.
shown_literally <- function(text) gsub("\u202e", "<U+202E>", text, fixed = TRUE)
