// The `cron` tool: the model adds, lists and removes scheduled jobs that later run an
// instruction and deliver the result to the chat they were created in.
//
// A turn that runs a scheduled job carries kScheduledJobKey in its metadata (the runtime's job
// callback passes it to process_direct); such a turn may not add jobs, while other turns running
// at the same time may.
#pragma once

#include <memory>
#include <string>

#include "corvane/tools/base.hpp"

namespace corvane::cron {
class CronService;
}

namespace corvane::tools {

inline constexpr const char* kScheduledJobKey = "_scheduled_job";

// Turn metadata marking a turn as the run of scheduled job `job_id`.
json::Object scheduled_job_metadata(const std::string& job_id);

class CronTool final : public Tool {
 public:
  explicit CronTool(std::shared_ptr<cron::CronService> service);

  std::string name() const override { return "cron"; }
  std::string description() const override;
  const json::Object& parameters() const override;
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;

  // The "list" text of the enabled jobs.
  std::string list_text();

 private:
  std::shared_ptr<cron::CronService> service_;
};

}  // namespace corvane::tools
