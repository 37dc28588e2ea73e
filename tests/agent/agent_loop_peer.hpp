// Reaches the steps of a turn that the engine keeps private, so tests can drive them one by one.
#pragma once

#include <utility>

#include "corvane/agent/agent_loop.hpp"

namespace corvane::agent {

// Keeps a reference and owns nothing, so the loop must outlive the peer and whatever it has
// started on that loop.
class AgentLoopTestPeer {
 public:
  explicit AgentLoopTestPeer(AgentLoop& loop) : loop_(loop) {}

  // The arguments keep their value category, so a moved message stays moved, and the awaitable is
  // returned by value.
  template <class... A>
  auto _dispatch(A&&... a) {
    return loop_._dispatch(std::forward<A>(a)...);
  }
  template <class... A>
  auto _process_message(A&&... a) {
    return loop_._process_message(std::forward<A>(a)...);
  }
  // Spelled out instead of forwarding a pack, because tests pass a bare {} for the context or
  // callback and a template cannot deduce a type from that.
  async::Awaitable<LoopResult> _run_agent_loop(json::Array initial_messages,
                                               std::optional<bus::InboundMessage> msg,
                                               ProgressCallback on_progress,
                                               tools::ToolContext turn_context) {
    return loop_._run_agent_loop(std::move(initial_messages), std::move(msg),
                                 std::move(on_progress), std::move(turn_context));
  }
  template <class... A>
  auto _should_confirm_high_risk_exec(A&&... a) {
    return loop_._should_confirm_high_risk_exec(std::forward<A>(a)...);
  }
  void _handle_tool_approval(const bus::InboundMessage& msg) { loop_._handle_tool_approval(msg); }
  void _handle_guidance(const bus::InboundMessage& msg) { loop_._handle_guidance(msg); }
  void _handle_restart(const bus::InboundMessage& msg) { loop_._handle_restart(msg); }

 private:
  AgentLoop& loop_;
};

inline AgentLoopTestPeer peer(AgentLoop& loop) { return AgentLoopTestPeer(loop); }
// Dereferences at once, so the pointer must not be null.
inline AgentLoopTestPeer peer(AgentLoop* loop) { return AgentLoopTestPeer(*loop); }
// Ownership stays with the caller; a peer kept beyond a reset of this pointer would dangle.
inline AgentLoopTestPeer peer(const std::unique_ptr<AgentLoop>& loop) {
  return AgentLoopTestPeer(*loop);
}

}  // namespace corvane::agent
