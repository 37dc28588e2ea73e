/*
 * Checks how tool arguments are cast, validated and executed through a registry, using a fake tool
 * whose behaviour is steered by its parameters. The casting and validation tests call the tool
 * directly, so each stage is seen alone. The registry tests go through a helper that parses JSON,
 * runs the coroutine to its end and returns the text, so they see both stages plus the handling of
 * errors. Expected strings are compared exactly, which makes message wording, error order and tool
 * order part of what is tested.
 */
#include <gtest/gtest.h>

#include "corvane/tools/registry.hpp"

namespace async = corvane::async;
namespace json = corvane::json;
using corvane::tools::Tool;
using corvane::tools::ToolContext;
using corvane::tools::ToolRegistry;

namespace {

// Test double whose schema can be replaced through the constructor. The default schema covers
// every type the tables exercise, and only "path" is required, so a minimal valid call is {"path":
// "p"}.
class SchemaTool : public Tool {
 public:
  explicit SchemaTool(std::string name = "sample", std::string schema_text = "")
      : name_(std::move(name)) {
    // The outer braces belong to the JSON text; the raw string's own delimiters are the
    // parentheses.
    if (schema_text.empty())
      schema_text = R"({
      "type": "object",
      "properties": {
        "path": {"type": "string"},
        "count": {"type": "integer", "minimum": 1, "maximum": 10},
        "ratio": {"type": "number"},
        "recursive": {"type": "boolean"},
        "title": {"type": "string"},
        "note": {"type": ["string", "null"]},
        "action": {"type": "string", "enum": ["add", "list", "remove"]},
        "text": {"type": "string", "minLength": 2, "maxLength": 4},
        "media": {"type": "array", "items": {"type": "string"}},
        "job": {"type": "object", "properties": {"name": {"type": "string"},
                                                  "every": {"type": "integer"}},
                "required": ["name"]}
      },
      "required": ["path"]
    })";
    schema_ = json::parse(schema_text).as_object();
  }
  std::string name() const override { return name_; }
  std::string description() const override { return "A tool for tests."; }
  const json::Object& parameters() const override { return schema_; }
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override {
    // Recorded before the failure switches below, so a call that throws or returns an error is
    // still counted.
    calls.push_back(params);
    // "fail" and "error" are not in the default schema; they reach this point because undeclared
    // keys pass validation.
    if (params.contains("fail")) throw std::runtime_error("disk on fire");
    if (params.contains("error")) co_return "Error: something went wrong";
    co_return "ok " + ctx.chat_id;
  }
  std::vector<json::Object> calls;

 private:
  std::string name_;
  json::Object schema_;
};

// Each call gets its own io_context and blocks until the coroutine finishes. The name and registry
// outlive the coroutine because both stay in scope until the result is returned. An exception that
// leaves execute comes out of this function too, which the cancellation test relies on.
std::string run(const ToolRegistry& reg, std::string name, std::string params_json,
                ToolContext ctx = {}) {
  boost::asio::io_context io;
  return async::run_until_complete(io, reg.execute(name, json::parse(params_json), ctx));
}

}  // namespace

TEST(ToolCasting, Table) {
  SchemaTool tool;
  struct Case {
    const char* in;
    const char* out;
  };
  // A value that can't be converted stays as it was, leaving validation to report it: "5.5" is no
  // integer, so it remains a string. Casting also goes into arrays and nested objects, while
  // undeclared keys such as "x" inside job are left alone. Text made from other types follows
  // Python spelling, hence "False" and ['a', 1].
  const Case cases[] = {
      {R"({"count": "5"})", R"({"count":5})"},
      {R"({"count": " -7 "})", R"({"count":-7})"},
      {R"({"count": "5.5"})", R"({"count":"5.5"})"},
      {R"({"count": 5.0})", R"({"count":5.0})"},
      {R"({"ratio": "2.5"})", R"({"ratio":2.5})"},
      {R"({"ratio": true})", R"({"ratio":true})"},
      {R"({"recursive": "Yes"})", R"({"recursive":true})"},
      {R"({"recursive": "0"})", R"({"recursive":false})"},
      {R"({"recursive": "maybe"})", R"({"recursive":"maybe"})"},
      {R"({"title": 12})", R"({"title":"12"})"},
      {R"({"title": 1.5})", R"({"title":"1.5"})"},
      {R"({"title": false})", R"({"title":"False"})"},
      {R"({"title": null})", R"({"title":null})"},
      {R"({"title": ["a", 1]})", R"({"title":"['a', 1]"})"},
      {R"({"media": [1, "b"]})", R"({"media":["1","b"]})"},
      {R"({"job": {"every": "3", "x": "y"}})", R"({"job":{"every":3,"x":"y"}})"},
      {R"({"undeclared": "5"})", R"({"undeclared":"5"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing serialized text keeps 5, 5.0 and "5" distinct.
    EXPECT_EQ(json::dump_compact(tool.cast_params(json::parse(c.in))), c.out);
  }
}

TEST(ToolValidation, Table) {
  SchemaTool tool;
  struct Case {
    const char* in;
    std::vector<std::string> errors;
  };
  // No casting happens here, so inputs must already have the right type. Lengths count characters,
  // not bytes: "é" takes two bytes in UTF-8 yet fails minLength 2, and "éééé" takes eight yet
  // meets maxLength 4. Null is accepted for note, whose type list includes it, but not for title.
  const std::vector<Case> cases = {
      {R"({"path": "a"})", {}},
      {R"({})", {"missing required path"}},
      {R"({"path": "a", "count": "5.5"})", {"count should be integer"}},
      {R"({"path": "a", "count": true})", {"count should be integer"}},
      {R"({"path": "a", "ratio": false})", {"ratio should be number"}},
      {R"({"path": "a", "recursive": "maybe"})", {"recursive should be boolean"}},
      {R"({"path": "a", "title": null})", {"title should be string"}},
      {R"({"path": "a", "note": null})", {}},
      {R"({"path": "a", "action": "drop"})", {"action must be one of ['add', 'list', 'remove']"}},
      {R"({"path": "a", "count": 0})", {"count must be >= 1"}},
      {R"({"path": "a", "count": 11})", {"count must be <= 10"}},
      {R"({"path": "a", "text": "é"})", {"text must be at least 2 chars"}},
      {R"({"path": "a", "text": "éééé"})", {}},
      {R"({"path": "a", "text": "abcde"})", {"text must be at most 4 chars"}},
      {R"({"path": "a", "job": {}})", {"missing required job.name"}},
      {R"({"path": "a", "job": {"name": 1}})", {"job.name should be string"}},
      {R"({"path": "a", "media": ["x", "y", 3]})", {"media[2] should be string"}},
      {R"({"count": 0, "action": "x"})",
       {"missing required path", "count must be >= 1",
        "action must be one of ['add', 'list', 'remove']"}},
      {R"([1])", {"parameters must be an object, got list"}},
      {R"("x")", {"parameters must be an object, got str"}},
      {R"(null)", {"parameters must be an object, got NoneType"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Vector equality checks order as well as content: the missing field comes before the value
    // errors.
    EXPECT_EQ(tool.validate_params(json::parse(c.in)), c.errors);
  }
  // The schema text is itself a JSON object, so construction works and the wrong "type" only
  // surfaces in validate_params.
  SchemaTool bad("bad", R"({"type": "array"})");
  try {
    bad.validate_params(json::Object{});
    // Without this, a call that throws nothing would let the test pass.
    FAIL() << "expected a failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Schema must be object type, got 'array'");
  }
  // A top-level index path has no dot.
  std::vector<std::string> errors;
  Tool::validate_value(json::parse("[1, \"x\"]"),
                       json::parse(R"({"type":"array","items":{"type":"integer"}})"), "", errors);
  EXPECT_EQ(errors, std::vector<std::string>{"[1] should be integer"});
}

TEST(ToolRegistry, ExecutionOutcomes) {
  ToolRegistry reg;
  // Kept as a SchemaTool pointer so the recorded calls can be read after the registry has run it.
  auto tool = std::make_shared<SchemaTool>("sample");
  reg.register_tool(tool);
  reg.register_tool(std::make_shared<SchemaTool>("other"));
  const std::string hint = "\n\n[Analyze the error above and try a different approach.]";
  ToolContext ctx;
  ctx.chat_id = "42";

  // An unknown tool gets no hint, unlike the failures below, and the available names follow
  // registration order.
  EXPECT_EQ(run(reg, "missing", "{}"), "Error: Tool 'missing' not found. Available: sample, other");
  // "x" survives casting as a string, so both errors are reported, joined by "; ".
  EXPECT_EQ(run(reg, "sample", R"({"count": "x"})"),
            "Error: Invalid parameters for tool 'sample': missing required path; count should be "
            "integer" +
                hint);
  EXPECT_TRUE(tool->calls.empty());  // invalid calls never run
  EXPECT_EQ(run(reg, "sample", R"({"path": "p", "count": "3"})", ctx), "ok 42");
  // Stops the test here if nothing was recorded, since calls[0] would then be out of range.
  ASSERT_EQ(tool->calls.size(), 1u);
  EXPECT_EQ(tool->calls[0].at("count").as_int64(), 3);  // the tool got cast arguments
  EXPECT_EQ(run(reg, "sample", R"({"path": "p", "error": 1})"),
            "Error: something went wrong" + hint);
  // An ordinary exception is turned into result text instead of reaching the caller.
  EXPECT_EQ(run(reg, "sample", R"({"path": "p", "fail": 1})"),
            "Error executing sample: disk on fire" + hint);
}

TEST(ToolRegistry, CancellationPropagates) {
  struct Slow : SchemaTool {
    async::Awaitable<std::string> execute(json::Object, ToolContext) override {
      throw async::Cancelled();
      // Never reached, but its presence makes the function a coroutine, so the throw happens
      // inside the coroutine body and not in a plain function call.
      co_return "";
    }
  };
  ToolRegistry reg;
  reg.register_tool(std::make_shared<Slow>());
  // Cancellation must escape as an exception, in contrast to the runtime_error case, which becomes
  // text.
  EXPECT_THROW(run(reg, "sample", R"({"path": "p"})"), async::Cancelled);
}

TEST(ToolRegistry, OrderRules) {
  ToolRegistry reg;
  for (auto n : {"read_file", "generate_image", "exec"})
    reg.register_tool(std::make_shared<SchemaTool>(n));
  auto replacement = std::make_shared<SchemaTool>("generate_image");
  reg.register_tool(replacement);  // re-registering keeps the position
  EXPECT_EQ(reg.tool_names(), (std::vector<std::string>{"read_file", "generate_image", "exec"}));
  // Compares pointers, proving that the new object took over the old slot.
  EXPECT_EQ(reg.get("generate_image"), replacement);
  auto defs = reg.get_definitions();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[1].at("type").as_string(), "function");
  EXPECT_EQ(defs[1].at("function").at("name").as_string(), "generate_image");
  EXPECT_EQ(defs[1].at("function").at("description").as_string(), "A tool for tests.");
  EXPECT_TRUE(defs[1].at("function").at("parameters").is_object());
  reg.unregister("read_file");
  // Removing an unknown name must be harmless; the size check below still expects three tools.
  reg.unregister("nope");
  reg.register_tool(std::make_shared<SchemaTool>("read_file"));  // moves to the end
  EXPECT_EQ(reg.tool_names(), (std::vector<std::string>{"generate_image", "exec", "read_file"}));
  EXPECT_EQ(reg.size(), 3u);
  EXPECT_TRUE(reg.contains("exec"));
  EXPECT_FALSE(reg.has("nope"));
}
