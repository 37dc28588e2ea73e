// Arbitrary bytes as a template over a small fixed set of values: rendering must either give
// text within the output limit or fail with TemplateError; nothing else may escape or crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "corvane/log/log.hpp"
#include "corvane/text/templates_engine.hpp"
#include "corvane/util/strings.hpp"

namespace {

const corvane::json::Object& fixed_values() {
  static const corvane::json::Object values = corvane::json::parse(R"({
    "content": "Hello, world", "model": "m1", "n": 3, "pi": 3.5, "flag": true,
    "nothing": null, "empty": [], "items": ["a", "b", "c"], "text": "  Élan ñandú  ",
    "user": {"name": "ada", "age": 36, "tags": ["x", "y"]},
    "people": [{"name": "Bob", "age": 40}, {"name": "Al", "age": 25}]
  })")
                                                  .as_object();
  return values;
}

corvane::text::TemplateLimits fuzz_limits() {
  corvane::text::TemplateLimits limits;
  limits.max_output_bytes = 64 * 1024;
  limits.max_loop_iterations = 10'000;
  limits.max_work = 2 * 1024 * 1024;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::log::init(corvane::log::Level::off);
  corvane::log::set_level(corvane::log::Level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view tmpl(reinterpret_cast<const char*>(data), size);
  static const corvane::text::TemplateLimits limits = fuzz_limits();
  try {
    const std::string out = corvane::text::render_template(tmpl, fixed_values(), limits);
    if (out.size() > limits.max_output_bytes) {
      std::fprintf(stderr, "output of %zu bytes passed the limit\n", out.size());
      std::abort();
    }
  } catch (const corvane::text::TemplateError&) {
  }
  // The wrapper never throws and always gives trimmed, valid UTF-8.
  static const corvane::text::TemplateRenderer renderer(limits);
  const auto rendered = renderer.render(tmpl, fixed_values());
  if (rendered && (rendered->empty() || !corvane::util::utf8_valid(*rendered))) {
    std::fprintf(stderr, "renderer gave an empty or invalid result\n");
    std::abort();
  }
  return 0;
}
