// Runtime values of the template engine: the render budget, Python-style truth, printing,
// comparison, arithmetic, lookups and slicing.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "corvane/text/templates_engine_internal.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::text::detail {
namespace {

// Values built while rendering nest at most this deep (the caller's values may nest deeper).
constexpr int kMaxValueDepth = 512;

// Work units of a copy: roughly its size in bytes (a node counts 16, text its length).
bool measure(const json::Value& v, int depth, std::size_t& units) {
  // Callers start the depth at 1, so a value with 512 levels passes and the 513th is refused
  // before its contents are visited, which also bounds the recursion.
  if (depth > kMaxValueDepth) return false;
  // The list ["ab", 1] measures 16 for itself, 16 + 2 for the text and 16 for the number, 50 in
  // all.
  units += 16;
  switch (v.kind()) {
    case json::Kind::string:
      units += v.get_string().size();
      break;
    case json::Kind::array:
      for (const auto& e : v.get_array())
        if (!measure(e, depth + 1, units)) return false;
      break;
    case json::Kind::object:
      for (const auto& m : v.get_object()) {
        // A key adds only its length; the 16 units of the member come from measuring its value.
        units += m.key().size();
        if (!measure(m.value(), depth + 1, units)) return false;
      }
      break;
    default:
      break;
  }
  return true;
}

// Both values are built once and live as long as the program, so returning a reference is sound
// and a comparison result needs no allocation.
const std::shared_ptr<const json::Value>& shared_bool(bool b) {
  static const auto t = std::make_shared<const json::Value>(true);
  static const auto f = std::make_shared<const json::Value>(false);
  return b ? t : f;
}

// Being noreturn, it lets callers dereference their optional numbers right after the check that
// leads here.
[[noreturn]] void unsupported(std::string_view op, const json::Value& a, const json::Value& b,
                              int line) {
  fail(line, fmt::format("unsupported operand types for {}: '{}' and '{}'", op, type_name(a),
                         type_name(b)));
}

// Runs one of the overflow-reporting operations below. They return true when the exact result does
// not fit, and then the wrapped value in r is dropped and rendering fails at the given template
// line.
template <class Op>
std::int64_t checked(Op op, std::int64_t x, std::int64_t y, int line) {
  std::int64_t r = 0;
  if (op(x, y, &r)) fail(line, "integer overflow");
  return r;
}
constexpr auto kAdd = [](std::int64_t x, std::int64_t y, std::int64_t* r) {
  return __builtin_add_overflow(x, y, r);
};
constexpr auto kSub = [](std::int64_t x, std::int64_t y, std::int64_t* r) {
  return __builtin_sub_overflow(x, y, r);
};
constexpr auto kMul = [](std::int64_t x, std::int64_t y, std::int64_t* r) {
  return __builtin_mul_overflow(x, y, r);
};

// The sequence must be a string or an array, since anything that is not text is read as an array.
// Sizes are checked before memory is reserved, so a huge count fails without allocating.
Val repeat(Runtime& rt, const Val& seq, std::int64_t times, int line) {
  const bool text = seq.get().is_string();
  const bool none = text ? seq.get().get_string().empty() : seq.get().get_array().empty();
  // Negative counts behave like zero. Returning here also guarantees a positive count for the
  // divisions and unsigned casts below.
  if (times <= 0 || none) return text ? Val::own(json::String()) : Val::own(json::Array());
  if (text) {
    const auto& s = seq.get().get_string();
    // Dividing the limit avoids overflowing the product. With a limit of 10 bytes and a 4-byte
    // text, 2 copies pass (4 <= 10 / 2) and 3 do not (4 > 10 / 3). The call with limit + 1 is
    // there to raise the usual length error.
    if (times > 0 && s.size() > rt.limits().max_output_bytes / static_cast<std::size_t>(times))
      rt.check_string(rt.limits().max_output_bytes + 1, line);
    std::string out;
    rt.check_string(s.size() * static_cast<std::size_t>(times), line);
    out.reserve(s.size() * static_cast<std::size_t>(times));
    for (std::int64_t i = 0; i < times; ++i) out.append(s.data(), s.size());
    return Val::own(json::String(out));
  }
  const auto& arr = seq.get().get_array();
  // The same division test for lists, with the loop limit as the longest permitted result. It
  // keeps the reserve below bounded.
  if (times > 0 && arr.size() > rt.limits().max_loop_iterations / static_cast<std::size_t>(times))
    fail(line, fmt::format("list longer than {} items", rt.limits().max_loop_iterations));
  json::Array out;
  out.reserve(arr.size() * static_cast<std::size_t>(times));
  // Each repetition copies the elements afresh through the budget, so the work charged grows with
  // the count and not just with the length of the source list.
  for (std::int64_t i = 0; i < times; ++i)
    for (const auto& e : arr) out.push_back(rt.copy(seq.part(e), line));
  return Val::own(std::move(out));
}

// Python's floor division and modulo on doubles.
std::pair<double, double> float_divmod(double a, double b) {
  // fmod gives the remainder the sign of a, while floor semantics need the sign of b. For -7.0 and
  // 2.0 it gives -1 and div is -3; the signs differ, so they become 1 and -4. The divisor must not
  // be zero, which arithmetic() checks first.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0) {
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    // A zero remainder still carries the sign of the divisor, so 4.0 % -2.0 is -0.0.
    mod = std::copysign(0.0, b);
  }
  double floordiv;
  if (div != 0) {
    // div should already be a whole number but may be slightly off from rounding. If it came out
    // just under 4, floor would give 3, and the gap of more than 0.5 moves it back up to 4.
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, a / b);
  }
  return {floordiv, mod};
}

// Square and multiply, for exponents of zero or more. For 3 ** 5 the result takes 3, the base goes
// to 9 and then 81, and the last bit gives 3 * 81 = 243. Any exponent to the power 0 path leaves
// the result at 1.
std::int64_t int_pow(std::int64_t base, std::int64_t exp, int line) {
  std::int64_t result = 1;
  while (exp > 0) {
    if (exp & 1) result = checked(kMul, result, base, line);
    exp >>= 1;
    // The base is not squared after the last bit. For 2 ** 62 the last base used is 2 ** 32, and
    // one more squaring would report an overflow although the result fits.
    if (exp > 0) base = checked(kMul, base, base, line);
  }
  return result;
}

// Handles numbers only; binary_op deals with text and lists first. Booleans count as 0 and 1, so
// true + true is 2.
Val arithmetic(std::string_view op, const json::Value& a, const json::Value& b, int line) {
  const auto na = as_number(a);
  const auto nb = as_number(b);
  if (!na || !nb) unsupported(op, a, b, line);
  // True division comes before the integer branch because it yields a double even for two
  // integers: 6 / 3 is 2.0.
  if (op == "/") {
    const double y = to_double(*nb);
    if (y == 0) fail(line, "division by zero");
    return Val::own(json::Value(to_double(*na) / y));
  }
  if (!na->is_float && !nb->is_float) {
    const std::int64_t x = na->i, y = nb->i;
    if (op == "+") return Val::own(json::Value(checked(kAdd, x, y, line)));
    if (op == "-") return Val::own(json::Value(checked(kSub, x, y, line)));
    if (op == "*") return Val::own(json::Value(checked(kMul, x, y, line)));
    if (op == "//" || op == "%") {
      if (y == 0) fail(line, "integer division or modulo by zero");
      // Dividing INT64_MIN by -1 overflows, and in C++ both / and % are then undefined, so -1
      // never reaches the hardware division. The remainder is 0 for every x.
      if (y == -1) {
        if (op == "%") return Val::own(json::Value(std::int64_t{0}));
        if (x == INT64_MIN) fail(line, "integer overflow");
        return Val::own(json::Value(-x));
      }
      // C++ truncates toward zero, so the pair is moved to floor semantics when the remainder and
      // divisor differ in sign. For -7 and 2, q = -3 and m = -1 become -4 and 1; for 7 and -2, q =
      // -3 and m = 1 become -4 and -1.
      std::int64_t q = x / y, m = x % y;
      if (m != 0 && ((m < 0) != (y < 0))) {
        q -= 1;
        m += y;
      }
      return Val::own(json::Value(op == "//" ? q : m));
    }
    if (op == "**") {
      // Only exponents of zero or more stay integers and can overflow; a negative one gives a
      // double, so 2 ** -1 is 0.5.
      if (y >= 0) return Val::own(json::Value(int_pow(x, y, line)));
      if (x == 0) fail(line, "zero cannot be raised to a negative power");
      return Val::own(json::Value(std::pow(static_cast<double>(x), static_cast<double>(y))));
    }
  }
  // Reached when at least one side is a float, the other being widened. Two integers get here only
  // with an operator not handled above, and they end at the final fail.
  const double x = to_double(*na), y = to_double(*nb);
  if (op == "+") return Val::own(json::Value(x + y));
  if (op == "-") return Val::own(json::Value(x - y));
  if (op == "*") return Val::own(json::Value(x * y));
  if (op == "//" || op == "%") {
    if (y == 0) fail(line, "float division or modulo by zero");
    const auto [q, m] = float_divmod(x, y);
    return Val::own(json::Value(op == "//" ? q : m));
  }
  if (op == "**") {
    if (x == 0 && y < 0) fail(line, "zero cannot be raised to a negative power");
    return Val::own(json::Value(std::pow(x, y)));
  }
  fail(line, fmt::format("unknown operator '{}'", op));
}

}  // namespace

Val bool_val(bool b) { return Val::ref(*shared_bool(b), shared_bool(b)); }

// Gives every numeric kind one shape: i is meaningful when is_float is false, d when it is true.
// Non-numbers give nullopt, which callers also use as their test for a number.
std::optional<Num> as_number(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::bool_:
      return Num{false, v.get_bool() ? 1 : 0, 0};
    case json::Kind::int64:
      return Num{false, v.get_int64(), 0};
    case json::Kind::uint64:
      // Unsigned values that fit join the signed integer path and stay exact. Larger ones become
      // doubles, so they may be rounded and are refused where an integer is required, such as an
      // index or a repeat count.
      if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return Num{false, static_cast<std::int64_t>(v.get_uint64()), 0};
      return Num{true, 0, static_cast<double>(v.get_uint64())};
    case json::Kind::double_:
      return Num{true, 0, v.get_double()};
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------- runtime

void Runtime::charge(std::size_t units, int line) {
  // The total only grows here, so all operations sharing this Runtime draw on one budget. Reaching
  // max_work exactly is still allowed.
  work_ += units;
  if (work_ > limits_.max_work)
    fail(line, fmt::format("template needs more than {} units of work", limits_.max_work));
}

void Runtime::count_iteration(int line) {
  // The count is raised before the test, so a limit of N lets N iterations run and fails on the
  // next. Each one also costs a unit of work.
  if (++iterations_ > limits_.max_loop_iterations)
    fail(line, fmt::format("more than {} loop iterations", limits_.max_loop_iterations));
  charge(1, line);
}

// Tests a length without charging for it; check_string does both.
void Runtime::limit_string(std::size_t bytes, int line) const {
  if (bytes > limits_.max_output_bytes)
    fail(line, fmt::format("text longer than {} bytes", limits_.max_output_bytes));
}

void Runtime::check_string(std::size_t bytes, int line) {
  // The length is tested first, so an overlong text is reported as such and not as exhausted work.
  limit_string(bytes, line);
  charge(bytes, line);
}

// Measures the whole value and charges for it before duplicating anything, so a copy over the
// depth or work limit fails without being made.
json::Value Runtime::copy(const Val& v, int line) {
  require(v, line);
  std::size_t units = 0;
  if (!measure(v.get(), 1, units))
    fail(line, fmt::format("value nested more than {} levels deep", kMaxValueDepth));
  charge(units, line);
  return v.get();
}

// ---------------------------------------------------------------- basic operations

bool truthy(const json::Value& v) {
  // Zero, empty text and empty containers are false. NaN is true, because it compares unequal to
  // 0.
  switch (v.kind()) {
    case json::Kind::null:
      return false;
    case json::Kind::bool_:
      return v.get_bool();
    case json::Kind::int64:
      return v.get_int64() != 0;
    case json::Kind::uint64:
      return v.get_uint64() != 0;
    case json::Kind::double_:
      return v.get_double() != 0;
    case json::Kind::string:
      return !v.get_string().empty();
    case json::Kind::array:
      return !v.get_array().empty();
    case json::Kind::object:
      return !v.get_object().empty();
  }
  return false;
}

std::string format_float(double d) {
  // JSON has no spelling for NaN and the infinities, so they are handled before the number goes to
  // the JSON writer.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return json::dump_compact(json::Value(d));
}

// Text is returned bare at the top level, while lists and objects go through the Python-style
// repr. Nothing is charged here, so a caller building output has to check the size, as binary_op
// does for "~".
std::string to_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::string:
      return std::string(v.get_string());
    case json::Kind::null:
      return "None";
    case json::Kind::bool_:
      return v.get_bool() ? "True" : "False";
    case json::Kind::int64:
      return std::to_string(v.get_int64());
    case json::Kind::uint64:
      return std::to_string(v.get_uint64());
    case json::Kind::double_:
      return format_float(v.get_double());
    default:
      return json::python_repr(v);
  }
}

std::string type_name(const json::Value& v) { return json::python_type_name(v); }

// Each pair visited costs a unit, so comparing large nested values is bounded by the work budget.
// Numbers are equal across kinds: 1, 1.0 and true all match.
bool values_equal(Runtime& rt, const json::Value& a, const json::Value& b, int line) {
  rt.charge(1, line);
  const auto na = as_number(a);
  const auto nb = as_number(b);
  if (na || nb) {
    if (!na || !nb) return false;
    // Integers are compared exactly, since doubles would make 2^53 and 2^53 + 1 equal. Mixed pairs
    // do go through double, and NaN is unequal even to itself.
    if (!na->is_float && !nb->is_float) return na->i == nb->i;
    return to_double(*na) == to_double(*nb);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::null:
      return true;
    case json::Kind::string:
      rt.charge(a.get_string().size(), line);
      return a.get_string() == b.get_string();
    case json::Kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!values_equal(rt, x[i], y[i], line)) return false;
      return true;
    }
    case json::Kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // With equal sizes and unique keys, finding each key of x in y is enough to prove both have
      // the same keys. Member order does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const json::Value* other = json::find(y, m.key());
        if (!other || !values_equal(rt, m.value(), *other, line)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Returns -1, 0 or 1, or kUnordered when a NaN is involved, so callers must handle that fourth
// result. The operator name serves only the error message.
int compare_values(Runtime& rt, const json::Value& a, const json::Value& b, std::string_view op,
                   int line) {
  rt.charge(1, line);
  const auto na = as_number(a);
  const auto nb = as_number(b);
  if (na && nb) {
    if (!na->is_float && !nb->is_float) return na->i < nb->i ? -1 : na->i > nb->i ? 1 : 0;
    const double x = to_double(*na), y = to_double(*nb);
    if (std::isnan(x) || std::isnan(y)) return kUnordered;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    // The comparison cannot read past the shorter text, so only that length is charged.
    rt.charge(std::min(a.get_string().size(), b.get_string().size()), line);
    // The order is by unsigned byte, which for UTF-8 is also code point order; "Z" sorts before
    // "a".
    const int c = std::string_view(a.get_string()).compare(std::string_view(b.get_string()));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    // The first unequal pair decides and the rest is not looked at: [1, 2, 9] is below [1, 3]
    // because 2 < 3. Elements that cannot be ordered therefore fail only when they are that pair;
    // [1, "a"] against [2, 3] is settled by 1 < 2.
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
      if (!values_equal(rt, x[i], y[i], line)) return compare_values(rt, x[i], y[i], op, line);
    // When one list is a prefix of the other, the shorter one is smaller.
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  fail(line, fmt::format("'{}' not supported between instances of '{}' and '{}'", op, type_name(a),
                         type_name(b)));
}

bool contains(Runtime& rt, const Val& needle, const Val& haystack, int line) {
  rt.require(needle, line);
  rt.require(haystack, line);
  const json::Value& n = needle.get();
  const json::Value& h = haystack.get();
  switch (h.kind()) {
    case json::Kind::string:
      if (!n.is_string())
        fail(line, fmt::format("'in <string>' requires a string as left operand, not '{}'",
                               type_name(n)));
      // An empty needle is found at position 0, so it is contained in any text.
      rt.charge(h.get_string().size(), line);
      return std::string_view(h.get_string()).find(std::string_view(n.get_string())) !=
             std::string_view::npos;
    case json::Kind::array:
      for (const auto& e : h.get_array())
        if (values_equal(rt, n, e, line)) return true;
      return false;
    case json::Kind::object:
      rt.charge(1, line);
      // Objects are searched by key, not by value. A key that is not a string gives false instead
      // of an error.
      return n.is_string() && json::find(h.get_object(), n.get_string()) != nullptr;
    default:
      fail(line, fmt::format("argument of type '{}' is not iterable", type_name(h)));
  }
}

// The sequence meanings of "+", "*" and "%" are settled before the numeric ones, because
// arithmetic() rejects any operand that is not a number.
Val binary_op(Runtime& rt, std::string_view op, const Val& va, const Val& vb, int line) {
  rt.require(va, line);
  rt.require(vb, line);
  const json::Value& a = va.get();
  const json::Value& b = vb.get();
  if (op == "~") {
    // Both sides are turned into text, so mixed types are fine here: 1 ~ "a" gives "1a". The size
    // is checked before the two are joined.
    std::string s = to_text(a);
    std::string t = to_text(b);
    rt.check_string(s.size() + t.size(), line);
    s += t;
    return Val::own(json::String(s));
  }
  if (op == "+") {
    if (a.is_string() || b.is_string()) {
      // Unlike "~", "+" does not convert: a string and a number fail.
      if (!a.is_string() || !b.is_string()) unsupported(op, a, b, line);
      const auto& x = a.get_string();
      const auto& y = b.get_string();
      rt.check_string(x.size() + y.size(), line);
      std::string s;
      s.reserve(x.size() + y.size());
      s.append(x.data(), x.size());
      s.append(y.data(), y.size());
      return Val::own(json::String(s));
    }
    if (a.is_array() || b.is_array()) {
      if (!a.is_array() || !b.is_array()) unsupported(op, a, b, line);
      json::Array out;
      out.reserve(a.get_array().size() + b.get_array().size());
      // Elements are copied one by one through the budget, so each is charged and checked for
      // depth, and the new list owns its contents.
      for (const auto& e : a.get_array()) out.push_back(rt.copy(va.part(e), line));
      for (const auto& e : b.get_array()) out.push_back(rt.copy(vb.part(e), line));
      return Val::own(std::move(out));
    }
  }
  if (op == "*") {
    const bool seq_a = a.is_string() || a.is_array();
    const bool seq_b = b.is_string() || b.is_array();
    if (seq_a || seq_b) {
      // The sequence may stand on either side, so 3 * "ab" equals "ab" * 3. If both are sequences,
      // the right one is taken as the count and rejected for not being a number.
      const Val& seq = seq_a ? va : vb;
      const json::Value& n = seq_a ? b : a;
      const auto count = as_number(n);
      if (!count || count->is_float) unsupported(op, a, b, line);
      return repeat(rt, seq, count->i, line);
    }
  }
  // Tested before arithmetic(), which would otherwise report unsupported operand types.
  if (op == "%" && a.is_string()) fail(line, "string formatting with '%' is not supported");
  return arithmetic(op, a, b, line);
}

Val negate(const Val& v, int line) {
  const auto n = as_number(v.get());
  if (!n) fail(line, fmt::format("bad operand type for unary -: '{}'", type_name(v.get())));
  if (n->is_float) return Val::own(json::Value(-n->d));
  // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
  if (n->i == INT64_MIN) fail(line, "integer overflow");
  return Val::own(json::Value(-n->i));
}

// ---------------------------------------------------------------- lookups

Val get_attr(const Val& target, std::string_view name, const std::string& what) {
  // A missing attribute does not fail here. It yields an undefined value carrying the message, and
  // whoever uses the result decides what to do with it.
  const json::Value& t = target.get();
  if (const json::Object* obj = t.if_object()) {
    if (const json::Value* v = json::find(*obj, name)) return target.part(*v);
    return Val::undefined(fmt::format("'{}' has no attribute '{}'", what, name));
  }
  return Val::undefined(
      fmt::format("'{}' is a {} and has no attribute '{}'", what, type_name(t), name));
}

Val get_item(Runtime& rt, const Val& target, const Val& key, const std::string& what, int line) {
  rt.require(key, line);
  const json::Value& t = target.get();
  const json::Value& k = key.get();
  // The message includes the repr of the key, so it is built only when the lookup has really
  // missed.
  auto missing = [&] {
    return Val::undefined(fmt::format("'{}' has no item {}", what, json::python_repr(k)));
  };
  if (const json::Object* obj = t.if_object()) {
    // Keys are not converted: the integer 1 does not find the member "1".
    if (!k.is_string()) return missing();
    if (const json::Value* v = json::find(*obj, k.get_string())) return target.part(*v);
    return missing();
  }
  const auto n = as_number(k);
  // Floats are not accepted as indexes, even whole ones such as 1.0, but true counts as 1.
  if (!n || n->is_float) {
    if (t.is_array() || t.is_string()) return missing();
    return Val::undefined(fmt::format("'{}' is a {} and has no items", what, type_name(t)));
  }
  if (const json::Array* arr = t.if_array()) {
    std::int64_t i = n->i;
    const auto size = static_cast<std::int64_t>(arr->size());
    // Negative indexes count from the end. With 3 items, -1 becomes 2, while -4 becomes -1 and is
    // missing.
    if (i < 0) i += size;
    if (i < 0 || i >= size) return missing();
    return target.part((*arr)[static_cast<std::size_t>(i)]);
  }
  if (t.is_string()) {
    const std::string_view s = t.get_string();
    // Characters have varying byte lengths, so finding one means walking the text; the charge
    // covers that.
    rt.charge(s.size(), line);
    std::int64_t i = n->i;
    if (i < 0) i += static_cast<std::int64_t>(util::utf8_length(s));
    if (i < 0) return missing();
    std::size_t pos = 0;
    for (std::int64_t k2 = 0; k2 < i && pos < s.size(); ++k2) util::utf8_next(s, pos);
    if (pos >= s.size()) return missing();
    std::string ch;
    util::utf8_append(ch, util::utf8_next(s, pos));
    return Val::own(json::String(ch));
  }
  return Val::undefined(fmt::format("'{}' is a {} and has no items", what, type_name(t)));
}

// A null pointer and a none value both mean that the bound was left out.
Val get_slice(Runtime& rt, const Val& target, const Val* start, const Val* stop, const Val* step,
              int line) {
  const json::Value& t = target.get();
  if (!t.is_string() && !t.is_array())
    fail(line, fmt::format("'{}' object cannot be sliced", type_name(t)));
  std::u32string chars;
  if (t.is_string()) {
    rt.charge(t.get_string().size(), line);
    // Decoding to code points gives each character a fixed index, which negative bounds and
    // backward steps rely on.
    chars = util::utf8_decode(t.get_string());
  }
  const auto n = static_cast<std::int64_t>(t.is_string() ? chars.size() : t.get_array().size());
  auto int_of = [&](const Val* v, std::int64_t fallback) -> std::int64_t {
    if (!v) return fallback;
    rt.require(*v, line);
    if (v->get().is_null()) return fallback;
    const auto num = as_number(v->get());
    if (!num || num->is_float) fail(line, "slice indices must be integers or none");
    return num->i;
  };
  std::int64_t st = int_of(step, 1);
  if (st == 0) fail(line, "slice step cannot be zero");
  // A step longer than the sequence selects at most one item anyway, so clamping it changes no
  // result and keeps i += st from overflowing. With 3 items, a step of a billion becomes 4.
  st = std::clamp<std::int64_t>(st, -n - 1, n + 1);
  if (st == 0) st = 1;
  // Only bounds that were given are adjusted. The fallback must stay as it is: -1 as the default
  // stop of a backward slice means "before the first item", and would turn into n - 1 if treated
  // as a negative index.
  auto adjust = [&](const Val* v, std::int64_t fallback) {
    std::int64_t i = int_of(v, fallback);
    if (v && !v->get().is_null()) {
      // With 5 items, -2 becomes 3. -9 is first raised to -6, becomes -1, and then settles at 0
      // going forward or -1 going backward.
      if (i < 0) i = std::max<std::int64_t>(i, -n - 1) + n;
      if (i < 0) i = st < 0 ? -1 : 0;
      if (i >= n) i = st < 0 ? n - 1 : n;
    }
    return i;
  };
  // For a step of -1 over 3 items with no bounds, b is 2 and e is -1, so the loops below visit 2,
  // 1 and 0.
  const std::int64_t b = adjust(start, st > 0 ? 0 : n - 1);
  const std::int64_t e = adjust(stop, st > 0 ? n : -1);
  if (t.is_string()) {
    std::u32string out;
    for (std::int64_t i = b; st > 0 ? i < e : i > e; i += st) out += chars[static_cast<size_t>(i)];
    // The byte length is known only after encoding, so the size check follows it. The selection is
    // never longer than the source in characters.
    std::string s = util::utf8_encode(out);
    rt.check_string(s.size(), line);
    return Val::own(json::String(s));
  }
  const auto& arr = t.get_array();
  json::Array out;
  for (std::int64_t i = b; st > 0 ? i < e : i > e; i += st)
    out.push_back(rt.copy(target.part(arr[static_cast<size_t>(i)]), line));
  return Val::own(std::move(out));
}

// Collects all items up front, charging for them before the vector is reserved. It does not count
// loop iterations; count_iteration does that separately.
std::vector<Val> iterate(Runtime& rt, const Val& seq, int line) {
  rt.require(seq, line);
  const json::Value& v = seq.get();
  std::vector<Val> items;
  switch (v.kind()) {
    case json::Kind::array:
      rt.charge(v.get_array().size(), line);
      items.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) items.push_back(seq.part(e));
      break;
    case json::Kind::object:
      rt.charge(v.get_object().size(), line);
      items.reserve(v.get_object().size());
      // Iterating an object yields its keys, each as a new string; the values have to be looked
      // up.
      for (const auto& m : v.get_object()) items.push_back(Val::own(json::String(m.key())));
      break;
    case json::Kind::string: {
      const std::string_view s = v.get_string();
      rt.charge(s.size(), line);
      std::size_t pos = 0;
      while (pos < s.size()) {
        std::string ch;
        // utf8_next moves pos past the character it reads, which is what ends this loop.
        util::utf8_append(ch, util::utf8_next(s, pos));
        items.push_back(Val::own(json::String(ch)));
      }
      break;
    }
    default:
      fail(line, fmt::format("'{}' object is not iterable", type_name(v)));
  }
  return items;
}

}  // namespace corvane::text::detail
