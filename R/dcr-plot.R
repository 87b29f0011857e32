#' Plot of the distance to closest record
#'
#' Draws the distances of the released rows to their closest original row
#' next to those of their baseline: the holdout rows, genuinely new records,
#' or without a holdout the random records that [dcr()] drew.
#'
#' - `type = "ecdf"` (the default) draws both as empirical distribution
#'   functions on one axis: at each distance, the share of rows that sit at
#'   most that close to an original row. A release whose curve rises left of
#'   the holdout's holds records closer to the original than new records are.
#'   The dashed line marks the holdout's lower quantile (5% unless the report
#'   carries another); the point where the released curve meets it is the
#'   share of released rows at or below it, which for a release as far from the
#'   original as new records would be about that quantile's share. Exact
#'   matches are drawn apart, as bars left of the axis's start, each labelled
#'   at its bar with its share of all rows (as the report counts them: a row
#'   without a distance is no exact match), so that copies are never lost in
#'   the first steps.
#' - `type = "hist"` draws the two distributions as histograms on a density
#'   scale (per power of ten on a log axis), on common bins; exact matches
#'   fall in the first bin.
#'
#' The curves are over the rows that have a distance; the legend gives, for
#' each data set, the number of rows, of exact matches and of rows with no
#' distance, and the holdout's quantile. When every distance is 0 the axis
#' still spans a unit.
#'
#' On a log axis (`log = TRUE`) the distances that matter for copies, a
#' hundredth of the largest and below, get as much room as the rest. It
#' starts at the power of ten at or below the smallest positive distance;
#' distances below that (0, say) are drawn at its start, so that the curves
#' still start at the share of rows at most that close. By default the axis
#' is logarithmic when the holdout's quantile lies in the first 1% of the
#' linear axis, where its line and the released rows below it would be lost
#' against the axis's start.
#'
#' @param x An object returned by [dcr()].
#' @param type `"ecdf"` for the distribution functions, `"hist"` for
#'   histograms.
#' @param col Colours of the released rows and of their baseline (the holdout
#'   or the random records).
#' @param main,xlab Title and axis label; by default they name the metric.
#' @param breaks For `type = "hist"`: the approximate number of bins.
#' @param legend `TRUE` for a legend at the top, above the curves or bars;
#'   `FALSE` for none.
#' @param log `TRUE` for a logarithmic distance axis, `FALSE` for a linear
#'   one, `NA` to choose as described above.
#' @param ... Graphical parameters passed on to [graphics::plot.default()]
#'   (`"ecdf"`) or [graphics::plot.histogram()] (`"hist"`), e.g. `cex.main`.
#' @return `x`, invisibly.
#' @seealso [summary.nivalto_dcr()] for the figures, [write_report()] for a
#'   report to file with this plot.
#' @examples
#' aq <- airquality
#' set.seed(1)
#' rows <- sample(nrow(aq))
#' original <- aq[rows[1:100], ]
#' holdout <- aq[rows[101:153], ]
#' # a leaky release: copies of original rows, half of them with a little noise
#' released <- original[sample(100, 60), ]
#' released$Temp[1:30] <- released$Temp[1:30] + 1
#' res <- dcr(original, released, holdout)
#' plot(res)
#' plot(res, log = TRUE)
#' plot(res, type = "hist")
#' # without a holdout, the random records are the baseline
#' plot(dcr(original, released))
#' @export
plot.nivalto_dcr <- function(x, type = c("ecdf", "hist"), col = c("#1f78b4", "#e66101"),
                             main = NULL, xlab = NULL, breaks = 20,
                             legend = TRUE, log = NA, ...) {
  local_decimal_point()
  # errors name the generic that the user called
  call <- sys.call()
  call[[1L]] <- quote(plot)
  type <- tryCatch(match.arg(type), error = function(e) {
    abort_input("'type' must be \"ecdf\" or \"hist\".", "nivalto_error_input", call)
  })
  if (!isTRUE(legend) && !isFALSE(legend)) {
    abort_input("'legend' must be TRUE or FALSE.", "nivalto_error_input", call)
  }
  if (!is.logical(log) || length(log) != 1L) {
    abort_input("'log' must be TRUE, FALSE or NA.", "nivalto_error_input", call)
  }
  drawn <- dcr_plot_data(x, log, call)
  if (is.null(main)) main <- sprintf("Distance to closest record (%s)", x$metric)
  if (is.null(xlab)) {
    xlab <- dcr_metric(x$metric)$axis
    if (drawn$log) xlab <- paste(xlab, "(log scale)")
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

# What plot() draws, apart from the drawing: for the released rows and their
# baseline (the holdout, or the random records without one), the sorted
# distances, the exact matches and the rows with no distance; the holdout's
# quantile and the share of released rows at or below it; the axis, in data
# units (`xlim`) and in the units drawn (`axis`, log10 on a log axis).
dcr_plot_data <- function(x, log = NA, call = NULL) {
  sets <- Filter(Negate(is.null), list(
    released = x$distance,
    holdout = x$holdout_distance,
    random = if (is.null(x$holdout_distance)) x$baseline_distance
  ))
  exact <- list(
    released = dcr_exact(x, "released"), holdout = dcr_exact(x, "holdout"),
    random = dcr_exact(x, "random")
  )
  sets <- Map(function(distance, exact) {
    known <- !is.na(distance)
    copies <- sum(exact & known, na.rm = TRUE)
    list(
      distance = sort(unname(distance[known])), rows = length(distance),
      no_distance = sum(!known), exact = copies, exact_share = copies / length(distance)
    )
  }, sets, exact[names(sets)])
  known <- unlist(lapply(sets, `[[`, "distance"))
  if (length(known) == 0L) {
    abort_input("There is no distance to plot: no row has one.", "nivalto_error_input", call)
  }
  finite <- known[is.finite(known)]
  top <- max(finite, 0)
  threshold <- dcr_threshold(x)
  below <- if (!is.na(threshold) && length(sets$released$distance)) {
    mean(sets$released$distance <= threshold)
  } else {
    NA_real_
  }
  quantile <- dcr_quantile(x)
  if (is.na(log)) {
    # the quantile's line would sit on the axis's start
    log <- !is.na(threshold) && threshold > 0 && threshold <= 0.01 * top
  }
  xlim <- c(0, if (top > 0) top else 1)
  if (log) {
    positive <- finite[finite > 0]
    if (length(positive) == 0L) {
      abort_input(
        "A log axis needs a positive distance, and every distance is 0.",
        "nivalto_error_input", call
      )
    }
    xlim <- c(min(10^floor(log10(min(positive))), top / 10), top)
  }
  legend <- vapply(names(sets), function(name) {
    s <- sets[[name]]
    sprintf(
      "%s: %d row%s, %d exact, %d no distance",
      if (name == "random") "random records" else name, s$rows,
      if (s$rows == 1L) "" else "s", s$exact, s$no_distance
    )
  }, character(1), USE.NAMES = FALSE)
  if (!is.na(threshold)) {
    line <- sprintf("holdout %g%% quantile %s", 100 * quantile, format(signif(threshold, 3)))
    if (!is.na(below)) line <- sprintf("%s: %.0f%% of released at or below", line, 100 * below)
    legend <- c(legend, line)
  }
  drawn <- list(
    sets = sets, threshold = threshold, quantile = quantile, below = below,
    log = log, xlim = xlim, axis = if (log) log10(xlim) else xlim, legend = legend
  )
  drawn$bars <- exact_bars(drawn)
  drawn
}

# Positions on the drawn axis: on a log axis, distances below its start sit
# at the start.
axis_position <- function(drawn, distance) {
  if (drawn$log) log10(pmax(distance, drawn$xlim[1])) else distance
}

# The exact-match bars left of the axis's start, released first, each with
# its label: above the bar, or inside it when the bar reaches the top.
exact_bars <- function(drawn) {
  span <- diff(drawn$axis)
  slot <- 0.05 * span
  shares <- vapply(drawn$sets, `[[`, numeric(1), "exact_share")
  inside <- shares > 0.75
  data.frame(
    set = names(drawn$sets),
    at = drawn$axis[1] - slot * rev(seq_along(shares)) - 0.02 * span,
    width = 0.8 * slot,
    share = unname(shares),
    label = share_label(unname(shares)),
    label_y = unname(ifelse(inside, shares - 0.02, shares + 0.02)),
    inside = unname(inside)
  )
}

# Whole percents, but never 0% or 100% for a share that is neither.
share_label <- function(share) {
  label <- sprintf("%.0f%%", 100 * share)
  small <- share > 0 & share < 0.01
  label[small] <- sprintf("%.1f%%", 100 * share[small])
  label[share > 0 & share < 0.001] <- "<0.1%"
  label[share > 0.99 & share < 1] <- ">99%"
  label
}

# Accessors for the report's exact matches and holdout quantile, computed
# from the distances when the report does not carry them.
dcr_exact <- function(x, part) {
  if (part == "random") {
    # exact under the report's tolerance, as the summary counts them
    tolerance <- if (is.null(x$tolerance)) 0 else x$tolerance
    return(if (!is.null(x$baseline_distance)) x$baseline_distance <= tolerance)
  }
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

# The distance axis: pretty ticks on a linear axis, powers of ten (and their
# multiples when the axis spans few of them) on a log axis.
distance_axis <- function(drawn) {
  if (drawn$log) {
    values <- grDevices::axisTicks(drawn$axis, log = TRUE)
    graphics::axis(1, at = log10(values), labels = format(values, trim = TRUE))
  } else {
    ticks <- pretty(drawn$xlim)
    graphics::axis(1, at = ticks[ticks >= 0 & ticks <= drawn$xlim[2] * 1.04])
  }
}

draw_dcr_ecdf <- function(drawn, col, main, xlab, band, ...) {
  # the curves take 0 to 1.06 (room for the bar labels), the legend the rest
  top <- 1.06 / (1 - band)
  bars <- drawn$bars
  graphics::plot(NA,
    xlim = c(min(bars$at - bars$width), drawn$axis[2]), ylim = c(0, top),
    xlab = xlab, ylab = "share of rows at most this close", main = main,
    xaxt = "n", yaxt = "n", ...
  )
  # no distance is negative: the axis starts at 0 (or its log start), the
  # bars sit left of it
  distance_axis(drawn)
  graphics::axis(2, at = seq(0, 1, 0.2), las = 1)
  graphics::abline(h = c(0, 1), col = "grey85")
  for (i in seq_along(drawn$sets)) {
    graphics::rect(bars$at[i] - bars$width[i] / 2, 0, bars$at[i] + bars$width[i] / 2,
      bars$share[i],
      col = grDevices::adjustcolor(col[i], alpha.f = 0.6), border = col[i]
    )
    # upright labels, so that neighbouring ones never overlap
    graphics::text(bars$at[i], bars$label_y[i], bars$label[i],
      srt = 90, adj = c(if (bars$inside[i]) 1 else 0, 0.5), cex = 0.75,
      col = if (bars$inside[i]) "white" else col[i], xpd = TRUE
    )
    d <- drawn$sets[[i]]$distance
    n <- length(d)
    if (n == 0L) next
    graphics::lines(
      c(drawn$axis[1], axis_position(drawn, d), graphics::par("usr")[2]),
      c(0, seq_len(n) / n, 1),
      type = "s", col = col[i], lwd = 2
    )
  }
  graphics::axis(1,
    at = mean(bars$at), labels = "exact", tick = FALSE, line = -0.9,
    cex.axis = 0.75
  )
  if (!is.na(drawn$threshold)) {
    at <- axis_position(drawn, drawn$threshold)
    graphics::segments(at, 0, at, 1, lty = 2, col = "grey40")
    if (!is.na(drawn$below)) {
      # the released rows at or below the holdout's quantile, where the curve meets it
      graphics::points(at, drawn$below, pch = 19, col = col[1])
      # its label goes left of the point, unless the exact bars are there
      side <- if (at - drawn$axis[1] < 0.15 * diff(drawn$axis)) 4 else 2
      graphics::text(at, drawn$below, sprintf("%.0f%%", 100 * drawn$below),
        pos = side, cex = 0.8, col = col[1], font = 2
      )
    }
  }
}

draw_dcr_hist <- function(drawn, col, main, xlab, breaks, band, ...) {
  distances <- lapply(drawn$sets, function(s) {
    axis_position(drawn, s$distance[is.finite(s$distance)])
  })
  edges <- pretty(drawn$axis, n = breaks)
  bins <- lapply(distances, graphics::hist, breaks = edges, plot = FALSE)
  top <- max(vapply(bins, function(b) max(b$density, 0, na.rm = TRUE), numeric(1)))
  if (top == 0) top <- 1
  fill <- grDevices::adjustcolor(col, alpha.f = 0.5)
  for (i in seq_along(bins)) {
    graphics::plot(bins[[i]],
      freq = FALSE, col = fill[i], border = "white",
      ylim = c(0, 1.1 * top / (1 - band)), main = main, xlab = xlab, add = i > 1L,
      axes = !drawn$log, ...
    )
  }
  if (drawn$log) {
    distance_axis(drawn)
    graphics::axis(2)
  }
  if (!is.na(drawn$threshold)) {
    at <- axis_position(drawn, drawn$threshold)
    graphics::segments(at, 0, at, 1.1 * top, lty = 2, col = "grey40")
  }
}
