// Internals of the template engine shared by its implementation files: the syntax tree, the
// parser entry point, runtime values with their budget, and the filter/test/method tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/text/templates_engine.hpp"

namespace corvane::text::detail {

// Throws TemplateError("<message> (line N)").
[[noreturn]] void fail(int line, const std::string& message);

// ---------------------------------------------------------------- syntax tree

enum class ExprKind {
  literal,  // constant
  name,     // name
  list,     // args = elements
  dict,     // args = key, value, key, value...
  attr,     // args[0].name
  index,    // args[0][args[1]]
  slice,    // args[0][args[1]:args[2]:args[3]] (null parts absent)
  neg,      // -args[0]
  pos,      // +args[0]
  binary,   // args[0] <name> args[1]; name is + - * / // % ** ~
  compare,  // args[0] ops[0] args[1] ops[1] args[2]...; ops: == != < <= > >= in notin
  and_,     // args[0] and args[1]
  or_,      // args[0] or args[1]
  not_,     // not args[0]
  cond,     // args[0] if args[1] else args[2] (args[2] may be null)
  filter,   // args[0] | name(args[1..], kwargs)
  test,     // args[0] is [not] name(args[1..], kwargs)
  call,     // name(args, kwargs): a global function
  method,   // args[0].name(args[1..], kwargs)
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::literal;
  int line = 0;
  int depth = 1;  // height of this subtree
  std::string name;
  std::shared_ptr<const json::Value> constant;
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  std::vector<std::string> ops;
  bool negated = false;
};

enum class NodeKind { text, output, if_, for_, set, set_block };

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct Node {
  NodeKind kind = NodeKind::text;
  int line = 0;
  std::string text;                                // text
  ExprPtr expr;                                    // output, set value, for iterable
  ExprPtr condition;                               // for: "if" filter (may be null)
  std::vector<std::string> targets;                // for, set, set_block
  std::vector<std::pair<ExprPtr, Body>> branches;  // if / elif
  Body body;                                       // for, set_block
  Body else_body;                                  // if, for
};

// Parses a whole template (newlines already normalised). Throws TemplateError.
Body parse_template(std::string_view source, const TemplateLimits& limits);

// ---------------------------------------------------------------- runtime values

// A value seen by the renderer: a JSON value kept alive by `owner` (values built while
// rendering) or by the caller (the named values, `owner` empty); or undefined, with the reason
// reported when it is used.
struct Val {
  std::shared_ptr<const json::Value> owner;
  const json::Value* ptr = nullptr;
  std::string why;

  bool defined() const { return ptr != nullptr; }
  const json::Value& get() const { return *ptr; }

  static Val own(json::Value v) {
    auto p = std::make_shared<const json::Value>(std::move(v));
    Val r;
    r.ptr = p.get();
    r.owner = std::move(p);
    return r;
  }
  static Val ref(const json::Value& v, std::shared_ptr<const json::Value> owner) {
    Val r;
    r.owner = std::move(owner);
    r.ptr = &v;
    return r;
  }
  static Val undefined(std::string why) {
    Val r;
    r.why = std::move(why);
    return r;
  }
  // A part of this value (element, member), kept alive by the same owner.
  Val part(const json::Value& v) const { return ref(v, owner); }
};

// Limits and counters of one render.
class Runtime {
 public:
  explicit Runtime(const TemplateLimits& limits) : limits_(limits) {}

  const TemplateLimits& limits() const { return limits_; }

  // Adds work units; fails when the budget of the render is spent.
  void charge(std::size_t units, int line);
  // Counts one loop iteration; fails past the iteration limit.
  void count_iteration(int line);
  // Fails when a string of `bytes` would exceed the size limit.
  void limit_string(std::size_t bytes, int line) const;
  // limit_string, and charges the bytes as work.
  void check_string(std::size_t bytes, int line);
  // Fails with the reason of an undefined value.
  void require(const Val& v, int line) const {
    if (!v.defined()) fail(line, v.why);
  }
  // A copy of a defined value to store inside a new value; charged by size, refused when it
  // nests too deeply.
  json::Value copy(const Val& v, int line);

 private:
  TemplateLimits limits_;
  std::size_t work_ = 0;
  std::size_t iterations_ = 0;
};

// Arguments of a filter, test, method or function call.
struct CallArgs {
  std::vector<Val> positional;
  std::vector<std::pair<std::string, Val>> named;
};

// ---------------------------------------------------------------- value operations

// A number as Python sees it (bool counts as 0/1; uint64 above int64 becomes a float).
struct Num {
  bool is_float = false;
  std::int64_t i = 0;
  double d = 0;
};
std::optional<Num> as_number(const json::Value& v);
inline double to_double(const Num& n) { return n.is_float ? n.d : static_cast<double>(n.i); }

Val bool_val(bool b);
bool truthy(const json::Value& v);
// Python repr of a float: 1.0, 0.5, 1e+20, inf, nan.
std::string format_float(double d);
// Python str.strip(): Unicode whitespace at both ends.
std::string strip_text(std::string_view s);
// Python str() of a value.
std::string to_text(const json::Value& v);
// Python repr-like type name used in messages: str, int, float, bool, NoneType, list, dict.
std::string type_name(const json::Value& v);
// Python ==, with 1 == 1.0 == True.
bool values_equal(Runtime& rt, const json::Value& a, const json::Value& b, int line);
// Python ordering: -1, 0, 1, or kUnordered (a NaN is involved: every ordering test is false).
// Fails, naming `op`, for types that have no order.
constexpr int kUnordered = 2;
int compare_values(Runtime& rt, const json::Value& a, const json::Value& b, std::string_view op,
                   int line);
// `needle in haystack`.
bool contains(Runtime& rt, const Val& needle, const Val& haystack, int line);
// + - * / // % ** ~ on defined values.
Val binary_op(Runtime& rt, std::string_view op, const Val& a, const Val& b, int line);
Val negate(const Val& v, int line);
// Attribute / key / index lookup; undefined (with a reason naming `what`) when missing.
Val get_item(Runtime& rt, const Val& target, const Val& key, const std::string& what, int line);
Val get_attr(const Val& target, std::string_view name, const std::string& what);
Val get_slice(Runtime& rt, const Val& target, const Val* start, const Val* stop, const Val* step,
              int line);
// The items a loop, join or list sees: list elements, object keys, string characters.
std::vector<Val> iterate(Runtime& rt, const Val& seq, int line);

// ---------------------------------------------------------------- filters, tests, calls

bool is_filter(std::string_view name);
bool is_test(std::string_view name);
// Filters that receive an undefined input instead of failing.
bool filter_accepts_undefined(std::string_view name);
// Tests that receive an undefined input instead of failing.
bool test_accepts_undefined(std::string_view name);

Val apply_filter(Runtime& rt, std::string_view name, const Val& input, const CallArgs& args,
                 int line);
bool apply_test(Runtime& rt, std::string_view name, const Val& input, const CallArgs& args,
                int line);
Val call_method(Runtime& rt, const Val& target, std::string_view name, const CallArgs& args,
                int line);
// range(), dict(); fails when `name` is no function.
bool is_global(std::string_view name);
Val call_global(Runtime& rt, std::string_view name, const CallArgs& args, int line);

}  // namespace corvane::text::detail
