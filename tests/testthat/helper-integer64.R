# integer64 values as bit64 stores them, built without bit64: the 64-bit
# two's complement of a whole number in the bits of a double.

# From the halves of each value: `high` the upper 32 bits as a signed number,
# `low` the lower 32 bits as an unsigned one, so any 64-bit value is reached.
integer64_of_halves <- function(high, low) {
  bytes <- function(v) as.raw((v %/% 256^(0:3)) %% 256)
  raw <- unlist(Map(function(h, l) c(bytes(l), bytes(if (h < 0) h + 2^32 else h)), high, low))
  structure(readBin(raw, "double", n = length(high), size = 8L, endian = "little"),
    class = "integer64"
  )
}

# From whole numbers of magnitude at most 2^53 (NA gives integer64's NA), in
# the shape of `values` (a matrix stays one).
as_integer64 <- function(values) {
  v <- as.double(values)
  high <- ifelse(is.na(v), -2^31, floor(v / 2^32))
  low <- ifelse(is.na(v), 0, v - high * 2^32)
  out <- integer64_of_halves(high, low)
  dim(out) <- dim(values)
  out
}
