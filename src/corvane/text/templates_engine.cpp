#include "corvane/text/templates_engine.hpp"

#include <fmt/format.h>

#include "corvane/log/log.hpp"
#include "corvane/text/templates_engine_internal.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::text {
namespace detail {

// Always throws, so callers treat it as the end of their path and need no return after it.
void fail(int line, const std::string& message) {
  throw TemplateError(fmt::format("{} (line {})", message, line));
}

namespace {

// How an expression reads in messages: "user.name", "items[0]", or "value".
std::string describe(const Expr& e) {
  // Recurses through the target, so a nested access reads as a whole path. Anything other than a
  // name, attribute or index becomes "value", also in the middle of a path.
  switch (e.kind) {
    case ExprKind::name:
      return e.name;
    case ExprKind::attr:
      return describe(*e.args[0]) + "." + e.name;
    case ExprKind::index: {
      const Expr& key = *e.args[1];
      const std::string k =
          key.kind == ExprKind::literal ? json::python_repr(*key.constant) : describe(key);
      return describe(*e.args[0]) + "[" + k + "]";
    }
    default:
      return "value";
  }
}

// Walks the parsed tree for one rendering. Frames, limits and charges build up in the object, and
// a frame is not popped when an exception passes through, so an instance should not be used again
// after a failure.
class Interpreter {
 public:
  // The first frame holds top-level assignments and is never popped, so frames_.back() is valid
  // throughout. The values are kept by reference and must outlive the interpreter.
  Interpreter(const json::Object& values, const TemplateLimits& limits)
      : values_(values), rt_(limits) {
    frames_.emplace_back();
  }

  // Opens no frame of its own: a set inside an if branch is therefore still visible after the if.
  void render(const Body& body, std::string& out) {
    for (const auto& n : body) exec(*n, out);
  }

 private:
  using Frame = std::vector<std::pair<std::string, Val>>;

  const json::Object& values_;
  Runtime rt_;
  std::vector<Frame> frames_;

  // The size is checked before anything is charged or appended, so the buffer never grows past the
  // limit.
  void emit(std::string& out, std::string_view s, int line) {
    if (out.size() + s.size() > rt_.limits().max_output_bytes)
      fail(line, fmt::format("output longer than {} bytes", rt_.limits().max_output_bytes));
    rt_.charge(s.size(), line);
    out.append(s);
  }

  bool truth(const Val& v, int line) {
    rt_.require(v, line);
    return truthy(v.get());
  }

  // Writes to the innermost frame only. An equal name there is replaced, while one in an outer
  // frame is merely shadowed and shows again once the inner frame is popped.
  void bind(const std::string& name, Val v, int line) {
    Frame& f = frames_.back();
    rt_.charge(f.size() + 1, line);
    for (auto& entry : f) {
      if (entry.first == name) {
        entry.second = std::move(v);
        return;
      }
    }
    f.emplace_back(name, std::move(v));
  }

  // Binds one or several names; several unpack a list of the same length.
  void assign(const std::vector<std::string>& targets, const Val& v, int line) {
    // A single name takes the value as it is, without require(). Several names need an array of
    // exactly their number: two values for three names is an error, and nothing has been bound by
    // then.
    if (targets.size() == 1) return bind(targets.front(), v, line);
    rt_.require(v, line);
    const json::Array* arr = v.get().if_array();
    if (!arr)
      fail(line,
           fmt::format("cannot unpack a '{}' into {} names", type_name(v.get()), targets.size()));
    if (arr->size() != targets.size())
      fail(line, fmt::format("cannot unpack {} values into {} names", arr->size(), targets.size()));
    for (std::size_t i = 0; i < targets.size(); ++i) bind(targets[i], v.part((*arr)[i]), line);
  }

  // Searches from the innermost frame outwards, then the caller's values, so template variables
  // hide values of the same name. The charge grows with the entries scanned: missing in frames of
  // 2 and 3 entries costs 5 + 1 = 6.
  Val lookup(const std::string& name, int line) {
    std::size_t scanned = 0;
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
      for (const auto& entry : *f) {
        ++scanned;
        if (entry.first == name) {
          rt_.charge(scanned, line);
          return entry.second;
        }
      }
    }
    rt_.charge(scanned + 1, line);
    if (const json::Value* v = json::find(values_, name)) return Val::ref(*v, nullptr);
    // A missing name is not an error yet. The undefined value carries its message along, so
    // filters and tests that accept undefined input can still handle it.
    return Val::undefined(fmt::format("'{}' is undefined", name));
  }

  // ------------------------------------------------------------ statements

  void exec(const Node& n, std::string& out) {
    switch (n.kind) {
      case NodeKind::text:
        emit(out, n.text, n.line);
        return;
      case NodeKind::output: {
        const Val v = eval(*n.expr);
        // Checked here because printing needs a real value.
        rt_.require(v, n.expr->line);
        if (v.get().is_string())
          emit(out, v.get().get_string(), n.line);
        else
          emit(out, to_text(v.get()), n.line);
        return;
      }
      case NodeKind::if_:
        // The first true condition wins and later ones are not evaluated. With none true the else
        // body runs, and renders nothing when it is empty.
        for (const auto& [cond, body] : n.branches) {
          if (truth(eval(*cond), cond->line)) return render(body, out);
        }
        return render(n.else_body, out);
      case NodeKind::for_:
        return exec_for(n, out);
      case NodeKind::set:
        return assign(n.targets, eval(*n.expr), n.line);
      // The body is rendered into its own string, so nothing reaches the output; the text is then
      // bound as a string value. Names set inside the body land in the current frame.
      case NodeKind::set_block: {
        std::string captured;
        render(n.body, captured);
        return bind(n.targets.front(), Val::own(json::String(captured)), n.line);
      }
    }
  }

  // One loop item: the item itself, or for "k, v in x.items()" the key and value directly.
  struct Item {
    Val whole;
    Val key;
    Val value;
    // Tells which fields are filled: key and value when true, whole when false.
    bool pair = false;
  };

  void bind_item(const Node& n, const Item& item) {
    if (item.pair) {
      bind(n.targets[0], item.key, n.line);
      bind(n.targets[1], item.value, n.line);
    } else {
      assign(n.targets, item.whole, n.line);
    }
  }

  // Gathers all items before the first pass, so rebinding the looped variable in the body does not
  // change the number of passes.
  std::vector<Item> loop_items(const Node& n) {
    const Expr& it = *n.expr;
    std::vector<Item> items;
    // Iterate an object's members in place instead of building the list of pairs.
    if (n.targets.size() == 2 && it.kind == ExprKind::method && it.name == "items" &&
        it.args.size() == 1 && it.kwargs.empty()) {
      const Val target = eval(*it.args[0]);
      rt_.require(target, it.line);
      // A target that is not an object falls through to the general path, where the whole
      // expression is evaluated and gets its usual result or error.
      if (const json::Object* obj = target.get().if_object()) {
        rt_.charge(obj->size(), it.line);
        items.reserve(obj->size());
        for (const auto& m : *obj)
          items.push_back(Item{{}, Val::own(json::String(m.key())), target.part(m.value()), true});
        return items;
      }
    }
    const Val seq = eval(it);
    for (Val& v : iterate(rt_, seq, it.line)) items.push_back(Item{std::move(v), {}, {}, false});
    return items;
  }

  void exec_for(const Node& n, std::string& out) {
    std::vector<Item> items = loop_items(n);
    // Filtering is finished before the loop starts, so loop.length and the indexes cover kept
    // items only. With 5 items of which 3 pass, length is 3, and 5 + 3 = 8 iterations are counted
    // against the limit.
    if (n.condition) {
      std::vector<Item> kept;
      for (auto& item : items) {
        rt_.count_iteration(n.line);
        // The condition needs the loop names bound, and this short-lived frame removes them again
        // after each test.
        frames_.emplace_back();
        bind_item(n, item);
        const bool keep = truth(eval(*n.condition), n.condition->line);
        frames_.pop_back();
        if (keep) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    // The else body runs for an empty sequence and also when the condition rejected every item.
    if (items.empty()) return render(n.else_body, out);
    const auto length = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < length; ++i) {
      rt_.count_iteration(n.line);
      // Each pass gets a new frame, so a name set in the body is gone in the next pass and after
      // the loop.
      frames_.emplace_back();
      bind_item(n, items[static_cast<std::size_t>(i)]);
      json::Object loop;
      loop["index"] = i + 1;
      loop["index0"] = i;
      // Counts down to 1, and revindex0 to 0: with 3 items the first pass has 3 and 2, the last 1
      // and 0.
      loop["revindex"] = length - i;
      loop["revindex0"] = length - i - 1;
      loop["first"] = i == 0;
      loop["last"] = i == length - 1;
      loop["length"] = length;
      // Bound after the targets, so a target that is itself called "loop" is replaced by this
      // object.
      bind("loop", Val::own(std::move(loop)), n.line);
      render(n.body, out);
      frames_.pop_back();
    }
  }

  // ------------------------------------------------------------ expressions

  CallArgs eval_args(const Expr& e, std::size_t skip) {
    // skip leaves out leading entries that are not arguments: 1 where args[0] is the input or
    // receiver, 0 for global functions. Positional arguments are evaluated first, left to right,
    // then the named ones.
    CallArgs args;
    for (std::size_t i = skip; i < e.args.size(); ++i) args.positional.push_back(eval(*e.args[i]));
    for (const auto& [k, v] : e.kwargs) args.named.emplace_back(k, eval(*v));
    return args;
  }

  bool compare_op(const std::string& op, const Val& a, const Val& b, int line) {
    // Membership is handled before the require() calls, so contains() receives both operands
    // unchecked.
    if (op == "in") return contains(rt_, a, b, line);
    if (op == "notin") return !contains(rt_, a, b, line);
    rt_.require(a, line);
    rt_.require(b, line);
    if (op == "==") return values_equal(rt_, a.get(), b.get(), line);
    if (op == "!=") return !values_equal(rt_, a.get(), b.get(), line);
    const int c = compare_values(rt_, a.get(), b.get(), op, line);
    // Values without an order make all four relations false, so "not a < b" does not imply "a >=
    // b".
    if (c == kUnordered) return false;
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }

  // Evaluates one expression, recursing into its parts. The result may be undefined; whoever needs
  // a real value has to call require() or truth() on it.
  Val eval(const Expr& e) {
    switch (e.kind) {
      case ExprKind::literal:
        return Val::ref(*e.constant, e.constant);
      case ExprKind::name:
        return lookup(e.name, e.line);
      case ExprKind::list: {
        json::Array arr;
        arr.reserve(e.args.size());
        for (const auto& a : e.args) {
          const Val v = eval(*a);
          arr.push_back(rt_.copy(v, a->line));
        }
        return Val::own(std::move(arr));
      }
      case ExprKind::dict: {
        json::Object obj;
        // Keys and values alternate in args. A key is checked before its value is evaluated, and a
        // repeated key keeps the last value.
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          const Val key = eval(*e.args[i]);
          rt_.require(key, e.args[i]->line);
          if (!key.get().is_string())
            fail(e.args[i]->line,
                 fmt::format("dict keys must be strings, not '{}'", type_name(key.get())));
          const Val value = eval(*e.args[i + 1]);
          obj[key.get().get_string()] = rt_.copy(value, e.args[i + 1]->line);
        }
        return Val::own(std::move(obj));
      }
      case ExprKind::attr: {
        const Val target = eval(*e.args[0]);
        rt_.require(target, e.line);
        return get_attr(target, e.name, describe(*e.args[0]));
      }
      case ExprKind::index: {
        const Val target = eval(*e.args[0]);
        rt_.require(target, e.line);
        const Val key = eval(*e.args[1]);
        return get_item(rt_, target, key, describe(*e.args[0]), e.line);
      }
      case ExprKind::slice: {
        const Val target = eval(*e.args[0]);
        rt_.require(target, e.line);
        // A null entry in args marks an omitted bound and is passed on as a null pointer. The
        // array keeps the evaluated bounds alive until get_slice returns.
        Val parts[3];
        const Val* ptrs[3] = {nullptr, nullptr, nullptr};
        for (int i = 0; i < 3; ++i) {
          if (!e.args[i + 1]) continue;
          parts[i] = eval(*e.args[i + 1]);
          ptrs[i] = &parts[i];
        }
        return get_slice(rt_, target, ptrs[0], ptrs[1], ptrs[2], e.line);
      }
      case ExprKind::neg: {
        const Val v = eval(*e.args[0]);
        rt_.require(v, e.line);
        return negate(v, e.line);
      }
      case ExprKind::pos: {
        const Val v = eval(*e.args[0]);
        rt_.require(v, e.line);
        // Unary plus only verifies that the operand is a number and hands it back unchanged.
        if (!as_number(v.get()))
          fail(e.line, fmt::format("bad operand type for unary +: '{}'", type_name(v.get())));
        return v;
      }
      case ExprKind::binary: {
        const Val a = eval(*e.args[0]);
        rt_.require(a, e.line);
        const Val b = eval(*e.args[1]);
        return binary_op(rt_, e.name, a, b, e.line);
      }
      case ExprKind::compare: {
        Val left = eval(*e.args[0]);
        // Chains compare neighbours: 1 < 5 < 3 tests 1 < 5, then 5 < 3, and is false. Moving right
        // into left means a middle operand is evaluated once, and operands after the first false
        // test are not evaluated.
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Val right = eval(*e.args[i + 1]);
          if (!compare_op(e.ops[i], left, right, e.line)) return bool_val(false);
          left = std::move(right);
        }
        return bool_val(true);
      }
      case ExprKind::and_: {
        // Yields one of the operands rather than a boolean, and evaluates the right one only if
        // needed. The left has to pass require() inside truth(), while the right is returned
        // unchecked.
        Val a = eval(*e.args[0]);
        if (!truth(a, e.line)) return a;
        return eval(*e.args[1]);
      }
      case ExprKind::or_: {
        Val a = eval(*e.args[0]);
        if (truth(a, e.line)) return a;
        return eval(*e.args[1]);
      }
      case ExprKind::not_:
        return bool_val(!truth(eval(*e.args[0]), e.line));
      case ExprKind::cond: {
        // The condition is args[1] and only the chosen side is evaluated. Without an else part the
        // result is undefined, which matters only if something then requires it.
        if (truth(eval(*e.args[1]), e.line)) return eval(*e.args[0]);
        if (e.args[2]) return eval(*e.args[2]);
        return Val::undefined("the inline if-expression was false and has no else part");
      }
      case ExprKind::filter: {
        const Val input = eval(*e.args[0]);
        // The input is checked before the arguments are evaluated, so its error is reported first.
        if (!input.defined() && !filter_accepts_undefined(e.name)) rt_.require(input, e.line);
        const CallArgs args = eval_args(e, 1);
        return apply_filter(rt_, e.name, input, args, e.line);
      }
      case ExprKind::test: {
        const Val input = eval(*e.args[0]);
        if (!input.defined() && !test_accepts_undefined(e.name)) rt_.require(input, e.line);
        const CallArgs args = eval_args(e, 1);
        // Comparing with negated flips the answer for a negated test: true != true gives false.
        return bool_val(apply_test(rt_, e.name, input, args, e.line) != e.negated);
      }
      case ExprKind::call: {
        // Only global functions can be called, and they are checked first, so a variable of the
        // same name does not get in the way. For other names lookup and require() come first, so a
        // missing name is reported before the complaint about its type.
        if (!is_global(e.name)) {
          const Val v = lookup(e.name, e.line);
          rt_.require(v, e.line);
          fail(e.line,
               fmt::format("'{}' is a {} and cannot be called", e.name, type_name(v.get())));
        }
        const CallArgs args = eval_args(e, 0);
        return call_global(rt_, e.name, args, e.line);
      }
      case ExprKind::method: {
        const Val target = eval(*e.args[0]);
        rt_.require(target, e.line);
        const CallArgs args = eval_args(e, 1);
        return call_method(rt_, target, e.name, args, e.line);
      }
    }
    fail(e.line, "unknown expression");
  }
};

// Turns "\r\n" and a lone "\r" into one "\n" each: "a\r\nb\rc" becomes "a\nb\nc". Every line break
// stays a single one, which keeps line numbers in messages right.
std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace
}  // namespace detail

std::string render_template(std::string_view tmpl, const json::Object& values,
                            const TemplateLimits& limits) {
  std::string source = detail::normalize_newlines(tmpl);
  // Drops one final newline only, so "x\n\n" still ends in a line break. It runs after
  // normalising, so a closing "\r\n" counts as one.
  if (!source.empty() && source.back() == '\n') source.pop_back();
  const detail::Body body = detail::parse_template(source, limits);
  detail::Interpreter interpreter(values, limits);
  std::string out;
  interpreter.render(body, out);
  return out;
}

bool TemplateRenderer::is_set(std::optional<std::string_view> tmpl) {
  return tmpl && !util::trim_view(*tmpl).empty();
}

std::optional<std::string> TemplateRenderer::render(std::optional<std::string_view> tmpl,
                                                    const json::Object& values) const {
  if (!is_set(tmpl)) return std::nullopt;
  std::string out;
  try {
    out = render_template(*tmpl, values, limits_);
  } catch (const std::exception& e) {
    log::warning("Template render failed: {}", e.what());
    return std::nullopt;
  }
  std::string trimmed = detail::strip_text(out);
  if (trimmed.empty()) return std::nullopt;
  return util::utf8_sanitize(trimmed);
}

}  // namespace corvane::text
