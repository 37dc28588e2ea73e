// The cron service's job store (jobs.json) with arbitrary content, read and written the way the
// service does: store_from_text on load, the caching StoreWriter on every save, and the next
// runs computed for the enabled jobs as at start.
//
// Properties: reading fails only with a parse error or a named invalid job; what loads saves to
// the text store_to_text gives, reloads to the same jobs and saves to the same text again; a
// writer that has seen the store writes a changed store as a fresh serialisation would; a next
// run lies after the time it was computed from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/cron/service.hpp"
#include "corvane/cron/types.hpp"
#include "corvane/json/json.hpp"

namespace {

using corvane::cron::CronJob;
using corvane::cron::StoreWriter;
namespace json = corvane::json;

// 2026-03-29T00:30:00Z: hours before a daylight-saving change in Europe.
constexpr std::int64_t kNowMs = 1774744200000;

[[noreturn]] void fail(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, first.c_str(),
               second.c_str());
  std::abort();
}

std::vector<CronJob> reload(const std::string& text) {
  try {
    return corvane::cron::store_from_text(text);
  } catch (const std::exception& e) {
    fail("a saved store does not load", text, e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<CronJob> jobs;
  try {
    jobs = corvane::cron::store_from_text(text);
  } catch (const json::ParseError&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }

  StoreWriter writer;
  const std::string first = writer.text(jobs);
  const std::string fresh = corvane::cron::store_to_text(jobs);
  if (first != fresh) fail("the writer and store_to_text disagree", first, fresh);
  const std::vector<CronJob> loaded = reload(first);
  if (loaded != jobs) fail("a saved store reloads to other jobs", first, "");
  const std::string second = StoreWriter().text(loaded);
  if (first != second) fail("a reloaded store saves differently", first, second);

  // Start: every enabled job gets its next run, and the same writer saves the changed store.
  std::vector<CronJob> started = loaded;
  for (auto& job : started) {
    if (!job.enabled) continue;
    job.state.next_run_at_ms = corvane::cron::compute_next_run(job.schedule, kNowMs);
    if (job.state.next_run_at_ms && *job.state.next_run_at_ms <= kNowMs)
      fail("a next run before the time it was computed from", job.id,
           std::to_string(*job.state.next_run_at_ms));
  }
  const std::string after_start = writer.text(started);
  const std::string after_start_fresh = corvane::cron::store_to_text(started);
  if (after_start != after_start_fresh)
    fail("the writer keeps a stale job", after_start, after_start_fresh);
  if (reload(after_start) != started)
    fail("a started store reloads to other jobs", after_start, "");
  return 0;
}
