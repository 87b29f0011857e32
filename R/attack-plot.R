#' Plot of attack figures, and attack figures in R Markdown
#'
#' `plot()` draws what a reviewer reads of one attack or of several side by
#' side (a set from a call with several secrets or splits, or from [c()]):
#' on the left each attack's main, control and naive rates with their
#' intervals, on the right its risk with its interval beside a line at 0.
#' An attack that gives no risk is marked "no risk" with its reason in the
#' summary. In R Markdown, attack results and their summaries print as a
#' Markdown table with the sentence that reads each attack (see
#' [summary.nivalto_attack()]).
#'
#' @param x An attack result (class `"nivalto_attack"`), a set of them
#'   (`"nivalto_attacks"`) or their summary.
#' @param main Title of the plot.
#' @param ... Unused by `plot()`; for `knit_print()`, what knitr passes.
#' @return `plot()`: the summary, invisibly. `knit_print()`: the Markdown,
#'   for knitr.
#' @examples
#' original <- mtcars[1:20, ]
#' holdout <- mtcars[21:32, ]
#' res <- inference_risk(original, original, holdout,
#'   secret = c("cyl", "gear"), n_attacks = 12
#' )
#' plot(res)
#' @export
plot.nivalto_attack <- function(x, main = NULL, ...) {
  plot_attack_figures(summary(x), main)
}

#' @rdname plot.nivalto_attack
#' @export
plot.nivalto_attacks <- function(x, main = NULL, ...) {
  plot_attack_figures(summary(x), main)
}

#' @rdname plot.nivalto_attack
#' @export
plot.summary.nivalto_attack <- function(x, main = NULL, ...) {
  plot_attack_figures(x, main)
}

plot_attack_figures <- function(s, main) {
  local_decimal_point()
  n <- nrow(s)
  rows <- lapply(seq_len(n), function(i) s[i, , drop = FALSE])
  labels <- vapply(rows, function(row) {
    paste(strwrap(shorten(attack_label(row), 90L), 30L), collapse = "\n")
  }, character(1))
  if (is.null(main)) {
    main <- if (n == 1L) attack_label(rows[[1L]]) else sprintf("%d attacks", n)
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:3, 1L), widths = c(1.3, 2.2, 1.8))
  graphics::par(oma = c(0, 0, 2, 0))
  # one band per attack, top to bottom; main, control and naive in a band,
  # and room above the first band for the legend
  band <- rev(seq_len(n))
  ylim <- c(0.5, n + 0.9)
  offsets <- c(main = 0.22, control = 0, naive = -0.22)
  colours <- c(main = "#b2182b", control = "#2166ac", naive = "grey40")
  symbols <- c(main = 19, control = 17, naive = 4)
  graphics::par(mar = c(4.5, 0.5, 3, 0.5))
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, 1), ylim = ylim, yaxs = "r")
  graphics::text(1, band, labels, adj = c(1, 0.5), cex = 0.8, xpd = NA)
  graphics::par(mar = c(4.5, 1, 3, 1))
  graphics::plot(NA,
    xlim = c(0, 1), ylim = ylim, yaxt = "n", xlab = "success rate", ylab = "",
    main = "rates"
  )
  graphics::abline(h = band[-1L] + 0.5, col = "grey85")
  for (part in names(offsets)) {
    rate <- s[[paste0(part, "_rate")]]
    y <- band + offsets[[part]]
    shown <- !is.na(rate)
    graphics::segments(s[[paste0(part, "_lower")]][shown], y[shown],
      s[[paste0(part, "_upper")]][shown], y[shown],
      col = colours[[part]]
    )
    graphics::points(rate[shown], y[shown], pch = symbols[[part]], col = colours[[part]])
  }
  graphics::legend("top",
    legend = names(offsets), pch = symbols, col = colours, horiz = TRUE,
    bty = "n", cex = 0.8
  )
  ends <- c(s$lower, s$upper, 0)
  ends <- ends[is.finite(ends)]
  graphics::plot(NA,
    xlim = c(min(-0.05, ends), 1), ylim = ylim, yaxt = "n",
    xlab = "risk", ylab = "", main = "risk"
  )
  graphics::abline(v = 0, lty = 2, col = "grey40")
  graphics::abline(h = band[-1L] + 0.5, col = "grey85")
  defined <- !is.na(s$risk)
  graphics::segments(s$lower[defined], band[defined], s$upper[defined], band[defined], lwd = 2)
  graphics::points(s$risk[defined], band[defined], pch = 19)
  if (!all(defined)) {
    graphics::text(0, band[!defined], "no risk", pos = 4, cex = 0.8, col = "grey30")
  }
  graphics::mtext(main, outer = TRUE, cex = 1.1, font = 2)
  invisible(s)
}

shorten <- function(text, n) {
  ifelse(nchar(text) > n, paste0(substr(text, 1L, n - 3L), "..."), text)
}
