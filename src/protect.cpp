// Conversions and allocations that call into R, each under unwind protection
// so that an R error cannot skip the destructors of the handles already taken.
#include "protect.h"

#include <algorithm>
#include <cmath>

namespace nivalto {

namespace {

// Evaluates fun(x) in the global environment, so a user's own fun is honoured.
SEXP call_global(const char* fun, SEXP x) {
  return protected_value([fun, x] {
    const SEXP call = PROTECT(Rf_lang2(Rf_install(fun), x));
    const SEXP value = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
    return value;
  });
}

// x itself when it has type `target`, else R's coercion of it; the types and
// the message are those of Rcpp's own conversion.
SEXP coerced(SEXP x, SEXPTYPE target) {
  if (TYPEOF(x) == target) return x;
  switch (TYPEOF(x)) {
    case REALSXP:
    case RAWSXP:
    case LGLSXP:
    case CPLXSXP:
    case INTSXP:
      // The coercion may warn, and options(warn = 2) makes that an error.
      return protected_value([x, target] { return Rf_coerceVector(x, target); });
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(target));
  }
}

// Expands an ALTREP vector now: Rcpp asks for its data pointer when it takes
// the handle, and the expansion allocates.
void materialise(SEXP x) {
  if (!ALTREP(x)) return;
  protected_call([x] {
    if (TYPEOF(x) == STRSXP) {
      (void)STRING_PTR_RO(x);
    } else {
      (void)DATAPTR(x);
    }
  });
}

bool inherits_data_frame(SEXP x) {
  int inherits = 0;
  // S4 objects ask the methods package, which runs R code.
  protected_call([x, &inherits] { inherits = Rf_inherits(x, "data.frame"); });
  return inherits != 0;
}

// "NULL", "a double vector of length 3", "a list of length 2", ...
std::string describe(SEXP value) {
  switch (TYPEOF(value)) {
    case NILSXP:
      return "NULL";
    case VECSXP:
      return tinyformat::format("a list of length %d", Rf_xlength(value));
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
    case RAWSXP:
      return tinyformat::format("%s %s vector of length %d", TYPEOF(value) == INTSXP ? "an" : "a",
                                Rf_type2char(TYPEOF(value)), Rf_xlength(value));
    default:
      return tinyformat::format("an object of type %s", Rf_type2char(TYPEOF(value)));
  }
}

std::string format_extent(int extent) {
  return extent == NA_INTEGER ? std::string("NA") : tinyformat::format("%d", extent);
}

// Stops unless the matrix's dim matches its length: a corrupted object (from
// unserialize, or a user's solve) would otherwise be read past its end.
void check_dim_matches_length(SEXP m, const char* name) {
  const SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  const int rows = INTEGER(dim)[0], cols = INTEGER(dim)[1];
  if (rows >= 0 && cols >= 0 && R_xlen_t(rows) * R_xlen_t(cols) == Rf_xlength(m)) return;
  Rcpp::stop("%s is malformed: its dim attribute says %s x %s but it holds %d values.", name,
             format_extent(rows), format_extent(cols), Rf_xlength(m));
}

struct Request {
  R_xlen_t rows, cols;
  bool matrix;
};

SEXP allocate_doubles(void* data) {
  const Request& request = *static_cast<const Request*>(data);
  if (request.matrix) {
    return Rf_allocMatrix(REALSXP, static_cast<int>(request.rows), static_cast<int>(request.cols));
  }
  return Rf_allocVector(REALSXP, request.rows);
}

SEXP note_failure(SEXP, void* failed) {
  *static_cast<bool*>(failed) = true;
  return R_NilValue;
}

// R's allocation of the request, or R's NULL when R cannot allocate it. Only
// R's allocation error is caught; any other exit unwinds as usual.
SEXP try_allocate(Request request, bool& failed) {
  failed = false;
  return protected_value([&request, &failed] {
    return R_tryCatchError(allocate_doubles, &request, note_failure, &failed);
  });
}

}  // namespace

Rcpp::NumericMatrix as_numeric_matrix(SEXP x, const char* name) {
  const Rcpp::Shield<SEXP> doubles(coerced(x, REALSXP));
  if (!Rf_isMatrix(doubles)) throw Rcpp::not_a_matrix();
  check_dim_matches_length(doubles, name);
  materialise(doubles);
  return Rcpp::NumericMatrix(static_cast<SEXP>(doubles));
}

Rcpp::NumericVector as_numeric_vector(SEXP x) {
  const Rcpp::Shield<SEXP> doubles(coerced(x, REALSXP));
  materialise(doubles);
  return Rcpp::NumericVector(static_cast<SEXP>(doubles));
}

Rcpp::DataFrame as_data_frame(SEXP x, const char* name) {
  // Rcpp's conversion evaluates as.list on a non-list and drops the value;
  // an error inside it still ends the call.
  if (TYPEOF(x) != VECSXP) (void)call_global("as.list", x);
  if (!inherits_data_frame(x)) {
    const Rcpp::Shield<SEXP> frame(call_global("as.data.frame", x));
    if (TYPEOF(frame) != VECSXP || !inherits_data_frame(frame)) {
      Rcpp::stop("'as.data.frame' returned %s for '%s'; it must return a data frame.",
                 describe(frame), name);
    }
    return Rcpp::DataFrame(static_cast<SEXP>(frame));
  }
  // Taken as it is, so it must be what a data frame is: a list of columns.
  if (TYPEOF(x) != VECSXP) {
    Rcpp::stop("'%s' has class \"data.frame\" but is %s, not a list of columns.", name,
               describe(x));
  }
  return Rcpp::DataFrame(x);
}

int as_int(SEXP x) {
  int extent = 0;
  // A long vector has no int length, and R says so with an error.
  protected_call([x, &extent] { extent = Rf_length(x); });
  if (extent != 1) throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", extent);
  const Rcpp::Shield<SEXP> integer(coerced(x, INTSXP));
  int value = NA_INTEGER;
  protected_call([&integer, &value] { value = INTEGER_ELT(integer, 0); });
  return value;
}

R_xlen_t row_count(const Rcpp::DataFrame& frame) {
  R_xlen_t rows = 0;
  const SEXP object = frame;
  // R expands compact row names into a new vector.
  protected_call([object, &rows] { rows = Rf_xlength(Rf_getAttrib(object, R_RowNamesSymbol)); });
  return rows;
}

Rcpp::CharacterVector as_labels(SEXP column, const char* frame_name, R_xlen_t column_index) {
  const R_xlen_t n = Rf_xlength(column);
  switch (TYPEOF(column)) {
    case STRSXP:
      materialise(column);
      return Rcpp::CharacterVector(column);
    case CPLXSXP:
    case RAWSXP:
    case LGLSXP:
    case REALSXP:
    case INTSXP: {
      const Rcpp::Shield<SEXP> text(call_global("as.character", column));
      // A user's as.character may return anything; the codes are read by row.
      if (TYPEOF(text) != STRSXP || Rf_xlength(text) != n) {
        Rcpp::stop("'as.character' returned %s for column %d of '%s'; it must return a character "
                   "vector of length %d.",
                   describe(text), column_index + 1, frame_name, n);
      }
      materialise(text);
      return Rcpp::CharacterVector(static_cast<SEXP>(text));
    }
    default:
      throw Rcpp::not_compatible("Not compatible with STRSXP: [type=%s].",
                                 Rf_type2char(TYPEOF(column)));
  }
}

Rcpp::NumericMatrix new_matrix(R_xlen_t rows, R_xlen_t cols, const char* what) {
  bool failed = false;
  const Rcpp::Shield<SEXP> cells(try_allocate(Request{rows, cols, true}, failed));
  if (failed) {
    Rcpp::stop("Cannot allocate %s for %s (%d x %d).",
               format_bytes(8.0 * double(rows) * double(cols)), what, rows, cols);
  }
  return Rcpp::NumericMatrix(static_cast<SEXP>(cells));
}

Rcpp::NumericVector new_vector(R_xlen_t length, const char* what) {
  bool failed = false;
  const Rcpp::Shield<SEXP> values(try_allocate(Request{length, 1, false}, failed));
  if (failed) {
    Rcpp::stop("Cannot allocate %s for %s (%d values).", format_bytes(8.0 * double(length)), what,
               length);
  }
  return Rcpp::NumericVector(static_cast<SEXP>(values));
}

Rcpp::NumericMatrix new_matrix(R_xlen_t rows, R_xlen_t cols, const char* what, double fill) {
  Rcpp::NumericMatrix result = new_matrix(rows, cols, what);
  std::fill(result.begin(), result.end(), fill);
  return result;
}

Rcpp::NumericVector new_vector(R_xlen_t length, const char* what, double fill) {
  Rcpp::NumericVector result = new_vector(length, what);
  std::fill(result.begin(), result.end(), fill);
  return result;
}

std::string format_bytes(double bytes) {
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return tinyformat::format("%.0f bytes", bytes);
  int unit = -1;
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  return tinyformat::format("%.1f %s", bytes, units[unit]);
}

void stop_scratch(const Scratch& scratch) {
  Rcpp::stop("Cannot allocate about %s of scratch storage for %s.", format_bytes(scratch.bytes),
             scratch.what);
}

}  // namespace nivalto
