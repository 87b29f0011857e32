#' Plot of the distance to closest record
#'
#' `plot()` draws the distributions of the distances of the released rows and
#' of the holdout rows as histograms on a density scale, on common bins, so
#' that released rows closer to the original than holdout rows show as extra
#' mass on the left.
#'
#' @param x An object returned by [dcr()].
#' @param breaks Approximate number of bins.
#' @param col Colours of the released and of the holdout histogram.
#' @param main,xlab Title and axis label; by default they name the metric.
#' @param ... Passed on to [graphics::plot.histogram()].
#' @return `x`, invisibly.
#' @seealso [summary.nivalto_dcr()] for the figures.
#' @examples
#' original <- mtcars[1:20, ]
#' released <- mtcars[c(1:5, 21:32), ]
#' plot(dcr(original, released))
#' @export
plot.nivalto_dcr <- function(x, breaks = 20, col = c("#1f78b4", "#e66101"),
                             main = NULL, xlab = NULL, ...) {
  distances <- lapply(dcr_distances(x), function(d) d[is.finite(d)])
  values <- unlist(distances)
  if (length(values) == 0L) {
    stop("There is no distance to plot: every one is missing.", call. = FALSE)
  }
  edges <- pretty(c(0, max(values, 1e-8)), n = breaks)
  bins <- lapply(distances, graphics::hist, breaks = edges, plot = FALSE)
  top <- max(vapply(bins, function(b) max(b$density), numeric(1)))
  fill <- grDevices::adjustcolor(col[seq_along(bins)], alpha.f = 0.5)
  if (is.null(main)) main <- sprintf("Distance to closest record (%s)", x$metric)
  if (is.null(xlab)) {
    xlab <- if (x$metric == "gower") "Gower distance (1 - similarity)" else "distance"
  }
  for (i in seq_along(bins)) {
    graphics::plot(bins[[i]], freq = FALSE, col = fill[i], border = "white",
                   ylim = c(0, 1.2 * top), main = main, xlab = xlab, add = i > 1L, ...)
  }
  exact <- vapply(distances, function(d) mean(d == 0), numeric(1))
  graphics::legend("topright", fill = fill, bty = "n",
                   legend = sprintf("%s (%.0f%% exact)", names(bins), 100 * exact))
  invisible(x)
}
