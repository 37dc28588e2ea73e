// Session titles: a short Chinese topic title for every new conversation, made from its first
// message by one cheap model call in the background, so the session list shows meaningful names
// without delaying the answer. A session is titled at most once: its `auto_titled` flag records
// the attempt even when no title came out. Browser sessions are told about the new title through
// an outbound message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/agent/services.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/providers/base.hpp"

namespace corvane::agent {

class SessionManager;

class SessionTitler : public TitleGenerator {
 public:
  static constexpr size_t kMaxTitleChars = 10;
  static constexpr size_t kFirstMessageChars = 500;
  static constexpr size_t kMinMessageChars = 3;
  static constexpr size_t kMinTitleChars = 2;
  static constexpr std::chrono::seconds kCallTimeout{15};

  // The provider and model a call uses: the engine's current ones at the time of the call.
  struct Model {
    std::shared_ptr<providers::LLMProvider> provider;
    std::string model;
  };
  using CurrentModel = std::function<Model()>;
  // Records the call's token usage for the session.
  using UsageCallback =
      std::function<void(const providers::LLMResponse& response, const std::string& session_key,
                         const std::string& model)>;

  SessionTitler(bus::MessageBus& bus, std::shared_ptr<SessionManager> sessions,
                CurrentModel current, UsageCallback record_usage,
                async::TimeSource& clock = async::real_time());

  // The title job for the first message of an empty, untitled session. Never throws but for
  // cancellation: every failure is logged and ends the job.
  async::Awaitable<void> generate(bus::InboundMessage msg, std::string session_key) override;

  // One model call; the cleaned title or nothing. Throws when the call fails (not on time-out).
  async::Awaitable<std::optional<std::string>> _call_title_summarizer(std::string first_message,
                                                                      std::string session_key);
  // Cleans a model answer into a title: think blocks, quotes and refusals removed.
  static std::optional<std::string> _extract_title_from_raw(std::string_view raw);

 private:
  bus::MessageBus& bus_;
  std::shared_ptr<SessionManager> sessions_;
  CurrentModel current_;
  UsageCallback record_usage_;
  async::TimeSource& clock_;
};

}  // namespace corvane::agent
