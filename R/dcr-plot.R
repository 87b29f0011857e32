#' Plot of the distance to closest record
#'
#' Draws the distances of the released rows to their closest original row
#' next to those of the holdout rows, the baseline of genuinely new records.
#'
#' - `type = "ecdf"` (the default) draws both as empirical distribution
#'   functions on one axis: at each distance, the share of rows that sit at
#'   most that close to an original row. A release whose curve rises left of
#'   the holdout's holds records closer to the original than new records are.
#'   The dashed line marks the holdout's lower quantile (5% unless the report
#'   carries another); the point where the released curve meets it is the
#'   share of released rows at or below it, which for a release as far from the
#'   original as new records would be about that quantile's share. Exact
#'   matches are drawn apart, as bars left of the axis's zero labelled with
#'   their share of all rows (as the report counts them: a row without a
#'   distance is no exact match), so that copies are never lost in the first
#'   steps.
#' - `type = "hist"` draws the two distributions as histograms on a density
#'   scale, on common bins; exact matches fall in the first bin.
#'
#' The curves are over the rows that have a distance; the legend gives, for
#' each data set, the number of rows, of exact matches and of rows without a
#' distance, and the holdout's quantile. When every distance is 0 the axis
#' still spans a unit.
#'
#' @param x An object returned by [dcr()].
#' @param type `"ecdf"` for the distribution functions, `"hist"` for
#'   histograms.
#' @param col Colours of the released and of the holdout rows.
#' @param main,xlab Title and axis label; by default they name the metric.
#' @param breaks For `type = "hist"`: the approximate number of bins.
#' @param legend `TRUE` for a legend at the top, above the curves or bars;
#'   `FALSE` for none.
#' @param ... Graphical parameters passed on to [graphics::plot.default()]
#'   (`"ecdf"`) or [graphics::plot.histogram()] (`"hist"`), e.g. `cex.main`.
#' @return `x`, invisibly.
#' @seealso [summary.nivalto_dcr()] for the figures.
#' @examples
#' aq <- airquality
#' set.seed(1)
#' rows <- sample(nrow(aq))
#' original <- aq[rows[1:100], ]
#' holdout <- aq[rows[101:153], ]
#' # a leaky release: copies of original rows, half of them with a little noise
#' released <- original[sample(100, 60), ]
#' released$Temp[1:30] <- released$Temp[1:30] + 1
#' res <- dcr(original, released, holdout = holdout)
#' plot(res)
#' plot(res, type = "hist")
#' @export
plot.nivalto_dcr <- function(x, type = c("ecdf", "hist"), col = c("#1f78b4", "#e66101"),
                             main = NULL, xlab = NULL, breaks = 20,
                             legend = TRUE, ...) {
  type <- tryCatch(match.arg(type), error = function(e) {
    abort_input("'type' must be \"ecdf\" or \"hist\".", "nivalto_error_input")
  })
  if (!isTRUE(legend) && !isFALSE(legend)) {
    abort_input("'legend' must be TRUE or FALSE.", "nivalto_error_input")
  }
  drawn <- dcr_plot_data(x)
  if (is.null(main)) main <- sprintf("Distance to closest record (%s)", x$metric)
  if (is.null(xlab)) {
    xlab <- if (x$metric == "gower") "Gower distance (1 - similarity)" else "distance"
  }
  col <- stats::setNames(rep_len(col, 2L)[seq_along(drawn$sets)], names(drawn$sets))
  # the legend gets a band of its own above the data, as a share of the height
  fit <- if (legend) legend_fit(drawn$legend) else list(cex = 0.9, share = 0)
  if (type == "ecdf") {
    draw_dcr_ecdf(drawn, col, main, xlab, fit$share, ...)
  } else {
    draw_dcr_hist(drawn, col, main, xlab, breaks, fit$share, ...)
  }
  if (legend) dcr_legend(drawn, col, fit$cex)
  invisible(x)
}

# The text size at which the legend fits the width of the plot region, and
# the share of the region's height it then takes. Measured on the device
# before the plot opens, so that the axis can leave room for it.
legend_fit <- function(text) {
  char <- graphics::par("cin") * graphics::par("cex")
  cex <- 0.9
  # the text, the line sample and the gaps, in inches
  width <- max(graphics::strwidth(text, units = "inches", cex = cex)) + 4 * char[1] * cex
  cex <- cex * min(1, 0.96 * graphics::par("pin")[1] / width)
  height <- (length(text) + 0.6) * char[2] * cex
  list(cex = cex, share = min(0.5, height / graphics::par("pin")[2]))
}

dcr_legend <- function(drawn, col, cex) {
  sets <- length(drawn$sets)
  quantile <- length(drawn$legend) > sets
  graphics::legend("topright",
    legend = drawn$legend, col = c(col, "grey40"[quantile]),
    lty = c(rep(1, sets), 2[quantile]), lwd = c(rep(2, sets), 1[quantile]),
    cex = cex, inset = c(0.01, 0.01), bty = "n"
  )
}

# What plot() draws, apart from the drawing: for the released rows and the
# holdout, the sorted distances, the exact matches and the missing ones; the
# holdout's quantile and the share of released rows at or below it; the axis
# range.
dcr_plot_data <- function(x) {
  sets <- Filter(Negate(is.null), list(released = x$distance, holdout = x$holdout_distance))
  exact <- list(released = dcr_exact(x, "released"), holdout = dcr_exact(x, "holdout"))
  sets <- Map(function(distance, exact) {
    known <- !is.na(distance)
    copies <- sum(exact & known, na.rm = TRUE)
    list(
      distance = sort(unname(distance[known])), rows = length(distance),
      missing = sum(!known), exact = copies, exact_share = copies / length(distance)
    )
  }, sets, exact[names(sets)])
  known <- unlist(lapply(sets, `[[`, "distance"))
  if (length(known) == 0L) {
    abort_input("There is no distance to plot: every one is missing.", "nivalto_error_input")
  }
  top <- max(known[is.finite(known)], 0)
  threshold <- dcr_threshold(x)
  below <- if (!is.na(threshold) && length(sets$released$distance)) {
    mean(sets$released$distance <= threshold)
  } else {
    NA_real_
  }
  quantile <- dcr_quantile(x)
  legend <- vapply(names(sets), function(name) {
    s <- sets[[name]]
    sprintf(
      "%s: %d row%s, %d exact, %d missing", name, s$rows,
      if (s$rows == 1L) "" else "s", s$exact, s$missing
    )
  }, character(1), USE.NAMES = FALSE)
  if (!is.na(threshold)) {
    line <- sprintf("holdout %g%% quantile %s", 100 * quantile, format(signif(threshold, 3)))
    if (!is.na(below)) line <- sprintf("%s: %.0f%% of released at or below", line, 100 * below)
    legend <- c(legend, line)
  }
  list(
    sets = sets, threshold = threshold, quantile = quantile, below = below,
    xlim = c(0, if (top > 0) top else 1), legend = legend
  )
}

# Accessors for the report's exact matches and holdout quantile, computed
# from the distances when the report does not carry them.
dcr_exact <- function(x, part) {
  field <- if (part == "released") "exact" else "holdout_exact"
  distance <- if (part == "released") x$distance else x$holdout_distance
  if (!is.null(x[[field]])) {
    return(x[[field]])
  }
  if (is.null(distance)) {
    return(NULL)
  }
  distance == 0
}

dcr_quantile <- function(x) {
  if (!is.null(x$quantile)) x$quantile else 0.05
}

dcr_threshold <- function(x) {
  if (!is.null(x$threshold)) {
    return(unname(x$threshold))
  }
  holdout <- x$holdout_distance
  if (is.null(holdout) || all(is.na(holdout))) {
    return(NA_real_)
  }
  stats::quantile(holdout, dcr_quantile(x), na.rm = TRUE, names = FALSE)
}

draw_dcr_ecdf <- function(drawn, col, main, xlab, band, ...) {
  # the curves take 0 to 1.06 (room for the bar labels), the legend the rest
  top <- 1.06 / (1 - band)
  span <- diff(drawn$xlim)
  # exact matches get bars of their own left of zero, released then holdout
  slot <- 0.05 * span
  bar_at <- -slot * rev(seq_along(drawn$sets)) - 0.02 * span
  graphics::plot(NA,
    xlim = c(min(bar_at) - slot / 2, drawn$xlim[2]), ylim = c(0, top),
    xlab = xlab, ylab = "share of rows at most this close", main = main,
    xaxt = "n", yaxt = "n", ...
  )
  # no distance is negative: the axis starts at 0, the bars sit left of it
  ticks <- pretty(drawn$xlim)
  graphics::axis(1, at = ticks[ticks >= 0 & ticks <= drawn$xlim[2] * 1.04])
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  graphics::abline(h = c(0, 1), col = "grey85")
  label_at <- -Inf
  for (i in seq_along(drawn$sets)) {
    s <- drawn$sets[[i]]
    share <- s$exact_share
    graphics::rect(bar_at[i] - slot / 2.5, 0, bar_at[i] + slot / 2.5, share,
      col = grDevices::adjustcolor(col[i], alpha.f = 0.6), border = col[i]
    )
    if (s$exact > 0) {
      # a second label at about the height of the first goes above it
      label_at <- if (abs(share - label_at) < 0.08) label_at + 0.08 else share
      graphics::text(bar_at[i], label_at, sprintf("%.0f%%", 100 * share),
        pos = 3,
        offset = 0.3, cex = 0.75, col = col[i], xpd = TRUE
      )
    }
    n <- length(s$distance)
    if (n == 0L) next
    graphics::lines(c(0, s$distance, graphics::par("usr")[2]), c(0, seq_len(n) / n, 1),
      type = "s", col = col[i], lwd = 2
    )
  }
  graphics::axis(1,
    at = mean(bar_at), labels = "exact", tick = FALSE, line = -0.9,
    cex.axis = 0.75
  )
  if (!is.na(drawn$threshold)) {
    graphics::segments(drawn$threshold, 0, drawn$threshold, 1, lty = 2, col = "grey40")
    if (!is.na(drawn$below)) {
      # the released rows at or below the holdout's quantile, where the curve meets it
      graphics::points(drawn$threshold, drawn$below, pch = 19, col = col[1])
      # its label goes left of the point, unless the exact bars are there
      side <- if (drawn$threshold < 0.15 * span) 4 else 2
      graphics::text(drawn$threshold, drawn$below, sprintf("%.0f%%", 100 * drawn$below),
        pos = side, cex = 0.8, col = col[1], font = 2
      )
    }
  }
}

draw_dcr_hist <- function(drawn, col, main, xlab, breaks, band, ...) {
  distances <- lapply(drawn$sets, function(s) s$distance[is.finite(s$distance)])
  edges <- pretty(drawn$xlim, n = breaks)
  bins <- lapply(distances, graphics::hist, breaks = edges, plot = FALSE)
  top <- max(vapply(bins, function(b) max(b$density, 0, na.rm = TRUE), numeric(1)))
  if (top == 0) top <- 1
  fill <- grDevices::adjustcolor(col, alpha.f = 0.5)
  for (i in seq_along(bins)) {
    graphics::plot(bins[[i]],
      freq = FALSE, col = fill[i], border = "white",
      ylim = c(0, 1.1 * top / (1 - band)), main = main, xlab = xlab, add = i > 1L, ...
    )
  }
  if (!is.na(drawn$threshold)) {
    graphics::segments(drawn$threshold, 0, drawn$threshold, 1.1 * top, lty = 2, col = "grey40")
  }
}
