// Conversions and allocations that call into R, each under unwind protection
// so that an R error cannot skip the destructors of the handles already taken.
#include "protect.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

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

namespace {

// base's own function `name`, whatever the caller's workspace defines.
SEXP base_function(const char* name) { return Rf_findFun(Rf_install(name), R_BaseNamespace); }

// The call of the R function that made the .Call, as Rcpp reports it: from
// sys.calls() evaluated in the global environment, the last call before the
// evaluation itself. sys.calls may be the user's, so its errors and
// interrupts are caught (base's tryCatch, marking where the evaluation
// starts), and its value is used only when it is a pairlist and the call
// found is a call; otherwise the condition reports no call.
SEXP reporting_call() {
  const SEXP try_catch = PROTECT(base_function("tryCatch"));
  const SEXP identity = PROTECT(base_function("identity"));
  const SEXP calls_expr = PROTECT(Rf_lang1(Rf_install("sys.calls")));
  const SEXP evalq = PROTECT(base_function("evalq"));
  const SEXP evaluation = PROTECT(Rf_lang3(evalq, calls_expr, R_GlobalEnv));
  const SEXP expr = PROTECT(Rf_lang4(try_catch, evaluation, identity, identity));
  SET_TAG(CDDR(expr), Rf_install("error"));
  SET_TAG(CDR(CDDR(expr)), Rf_install("interrupt"));
  const SEXP calls = PROTECT(Rf_eval(expr, R_GlobalEnv));
  SEXP call = R_NilValue;
  if (TYPEOF(calls) == LISTSXP) {
    SEXP previous = calls;
    for (SEXP cell = calls; CDR(cell) != R_NilValue; cell = CDR(cell)) {
      const SEXP frame = CAR(cell);
      if (TYPEOF(frame) == LANGSXP && CAR(frame) == try_catch) break;
      previous = cell;
    }
    if (TYPEOF(CAR(previous)) == LANGSXP) call = CAR(previous);
  }
  UNPROTECT(7);
  return call;
}

SEXP error_condition(const Failure& failure) {
  // Rcpp moves an Rcpp::exception's stack trace to R first; this library
  // records none, so the trace is NULL.
  if (failure.rcpp_exception) rcpp_set_stack_trace(R_NilValue);
  const SEXP call = PROTECT(reporting_call());
  const SEXP cppstack = PROTECT(rcpp_get_stack_trace());
  const SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(failure.type.c_str()));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  const SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(failure.message.c_str()));
  SET_VECTOR_ELT(condition, 1, call);
  SET_VECTOR_ELT(condition, 2, cppstack);
  const SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  rcpp_set_stack_trace(R_NilValue);
  UNPROTECT(5);
  return condition;
}

SEXP make_simple_error(void* text) {
  const SEXP call = PROTECT(Rf_lang2(Rf_install("simpleError"), static_cast<SEXP>(text)));
  const SEXP value = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return value;
}

// Rcpp's "try-error" string for an exception of unknown kind; the
// "simpleError" it carries comes from the global simpleError, and is left
// out when that fails.
SEXP unknown_error() {
  static const char* const text = "c++ exception (unknown reason)";
  const SEXP error = PROTECT(Rf_mkString(text));
  bool failed = false;
  const SEXP simple = PROTECT(R_tryCatchError(make_simple_error, error, note_failure, &failed));
  Rf_setAttrib(error, R_ClassSymbol, Rf_mkString("try-error"));
  if (!failed) Rf_setAttrib(error, Rf_install("condition"), simple);
  UNPROTECT(2);
  return error;
}

}  // namespace

Failure caught_failure() noexcept {
  Failure failure;
  try {
    try {
      throw;
    } catch (Rcpp::internal::InterruptedException&) {
      failure.kind = Failure::kInterrupt;
    } catch (Rcpp::LongjumpException& jump) {
      failure.kind = Failure::kJump;
      failure.token = jump.token;
    } catch (Rcpp::exception& error) {
      failure.kind = Failure::kCondition;
      failure.rcpp_exception = true;
      failure.type = demangle(typeid(error).name());
      failure.message = error.what();
    } catch (std::exception& error) {
      failure.kind = Failure::kCondition;
      failure.type = demangle(typeid(error).name());
      failure.message = error.what();
    }
  } catch (...) {
    // An exception of any other kind, or no memory left to copy the text.
    failure = Failure();
    failure.kind = Failure::kUnknown;
  }
  return failure;
}

SEXP raise_failure(Failure& failure, SEXP stop_sym) {
  if (failure.kind == Failure::kInterrupt) {
    Rf_onintr();
    return R_NilValue;
  }
  SEXP token = failure.token;
  SEXP condition = R_NilValue;
  if (failure.kind != Failure::kJump) {
    try {
      condition = protected_value([&failure] {
        return failure.kind == Failure::kUnknown ? unknown_error() : error_condition(failure);
      });
    } catch (Rcpp::LongjumpException& jump) {
      // Building the condition failed in R (out of memory, say): R's error wins.
      token = jump.token;
    }
  }
  // Nothing that owns memory may stay on the stack once R jumps away.
  std::string().swap(failure.type);
  std::string().swap(failure.message);
  if (token != R_NilValue) Rcpp::internal::resumeJump(token);
  PROTECT(condition);
  const SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
  Rf_eval(expr, R_BaseEnv);
  UNPROTECT(2);
  return R_NilValue;
}

}  // namespace nivalto
