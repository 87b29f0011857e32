# bit64's integer64 vectors are doubles whose bits hold 64-bit integers, so
# read as doubles they are nonsense: 5 is a subnormal number, -5 a NaN and NA
# is -0. They are decoded here without bit64, from the two 32-bit halves of
# each value's bits.

is_integer64 <- function(x) inherits(x, "integer64")

# The values of integer64 `x` as doubles, exact where |value| <= 2^53 and the
# nearest double beyond; NA for integer64's NA. Keeps dim, dimnames and names.
# `label` names `x` in the warning given when a value is not exact ("'x'",
# "Column 'id' of 'data1'").
integer64_as_double <- function(x, label, call = NULL) {
  bits <- unclass(x)
  if (typeof(bits) != "double") {
    abort(
      sprintf("%s has class \"integer64\" but is not of type double, as bit64 makes it.", label),
      "nivalto_error_type", call
    )
  }
  kept <- attributes(bits)[intersect(names(attributes(bits)), c("dim", "dimnames", "names"))]
  attributes(bits) <- NULL
  decoded <- decode_integer64(bits)
  if (decoded$inexact > 0L) {
    one <- decoded$inexact == 1
    warn(
      sprintf(
        paste(
          "%s holds %s that no double holds exactly (64-bit integers beyond",
          "2^53 in magnitude); %s compared as the nearest %s."
        ),
        label, count_of(decoded$inexact, "integer64 value"),
        if (one) "it is" else "they are", if (one) "double" else "doubles"
      ),
      "nivalto_warning_precision", call
    )
  }
  values <- decoded$values
  attributes(values) <- kept
  values
}

# Values and the number of them that no double holds exactly.
decode_integer64 <- function(bits) {
  values <- numeric(length(bits))
  inexact <- 0
  # writeBin() writes at most 2^31 - 1 bytes at a time
  step <- 2^27
  for (part in seq_len(ceiling(length(bits) / step))) {
    at <- seq.int((part - 1) * step + 1, min(part * step, length(bits)))
    halves <- readBin(
      writeBin(bits[at], raw(), size = 8L, endian = "little"), "integer",
      n = 2L * length(at), size = 4L, endian = "little"
    )
    # R reads the half 0x80000000 as NA_integer_; -2^31 is its value
    halves <- as.double(halves)
    halves[is.na(halves)] <- -2^31
    low <- halves[c(TRUE, FALSE)]
    low[low < 0] <- low[low < 0] + 2^32
    high <- halves[c(FALSE, TRUE)]
    # one rounding, in the addition, so the nearest double to the integer
    value <- high * 2^32 + low
    # integer64's NA is the smallest 64-bit integer, -2^63
    missing <- high == -2^31 & low == 0
    # both halves read back from a value give it exactly: both steps are exact
    back <- floor(value / 2^32)
    inexact <- inexact + sum(!missing & (back != high | value - back * 2^32 != low))
    value[missing] <- NA_real_
    values[at] <- value
  }
  list(values = values, inexact = inexact)
}

# The values of integer64 `x` as text, as bit64 writes them: whole numbers in
# decimal (those beyond 2^53 in magnitude rounded as integer64_as_double()
# warns), NA_character_ for NA.
integer64_as_text <- function(x, label, call = NULL) {
  values <- integer64_as_double(x, label, call)
  text <- sprintf("%.0f", values)
  text[is.na(values)] <- NA_character_
  text
}
