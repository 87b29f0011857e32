# What inference_risk() and linkage_risk() share: the data sets prepared as
# dcr() prepares them and the targets (the search for the released rows
# closest to a target is in attack-search.R).

# The frames, their row identities and the columns to compare, with dcr()'s
# rules; `keep` names columns that are handled apart (the secret) and so are
# neither compared nor reported as left out; with `chosen`, the columns were
# named by the attacker (known columns, or the two sets) and those not named
# are left out without a word.
attack_frames <- function(original, released, holdout, metric, columns, exclude, id,
                          ordered, keep = NULL, chosen = FALSE) {
  if (is.null(holdout)) {
    abort_input(
      paste0(
        "'holdout' is needed: the control attack runs on records of the ",
        "same population that the release never saw."
      ),
      "nivalto_error_input"
    )
  }
  frames <- list(
    original = as_dcr_frame(original, "original"),
    released = as_dcr_frame(released, "released"),
    holdout = as_dcr_frame(holdout, "holdout")
  )
  selection <- select_columns(frames, metric, columns, c(exclude, keep), id, ordered)
  skipped <- selection$skipped[!selection$skipped$column %in% keep, , drop = FALSE]
  # columns left out by the attacker's own choice are not worth a message
  if (chosen) skipped <- skipped[skipped$reason != "not in 'columns'", , drop = FALSE]
  rownames(skipped) <- NULL
  selection$skipped <- skipped
  list(
    frames = frames, ids = lapply(frames, frame_ids, id), selection = selection,
    compared = compare_frames(frames, selection)
  )
}

# Column names given to an attack must be columns of `original`.
check_attack_columns <- function(x, arg, original) {
  unknown <- setdiff(x, colnames(original))
  if (length(unknown)) {
    abort_input(
      sprintf("'%s' names columns that 'original' has not: %s.", arg, enumerate(unknown)),
      "nivalto_error_input"
    )
  }
}

# `n` of the rows `rows`, drawn without replacement.
draw_rows <- function(rows, n) rows[sample.int(length(rows), n)]

# n_attacks as given, capped at the rows that can be targets (of the secret
# `secret`, when a call attacks several).
check_attacks <- function(n_attacks, eligible, secret = NULL) {
  n_attacks <- check_count(n_attacks, "n_attacks")
  available <- min(lengths(eligible))
  if (available == 0L) {
    abort_input(
      "'original' or 'holdout' has no row that can be a target.",
      "nivalto_error_input"
    )
  }
  if (n_attacks > available) {
    inform(
      sprintf(
        paste0(
          "n_attacks = %d is more than the %d rows that can be targets%s in ",
          "the smaller of 'original' and 'holdout'; %d attacks are made."
        ),
        n_attacks, available, about_secret(secret), available
      ),
      "nivalto_message_attacks"
    )
    n_attacks <- available
  }
  n_attacks
}

check_confidence <- function(confidence) {
  check_share(confidence, "confidence", open = TRUE)
}

about_secret <- function(secret) if (is.null(secret)) "" else sprintf(" of secret '%s'", secret)

inform_no_distance <- function(lost, n, secret = NULL) {
  if (any(lost > 0L)) {
    inform(
      sprintf(
        paste0(
          "%d of %d main and %d of %d control targets%s have no distance to ",
          "any released row (a compared value is missing); their attacks fail."
        ),
        lost[["original"]], n, lost[["holdout"]], n, about_secret(secret)
      ),
      "nivalto_message_missing"
    )
  }
}
