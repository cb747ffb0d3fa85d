#include "concurrency/interrupt.hpp"

#include <chrono>
#include <utility>

namespace vorrel {

namespace {

thread_local InterruptScope* t_scope = nullptr;

// Polls are spaced out: a check may have to wait for a lock held elsewhere.
constexpr long long kPollSpacingNs = 50'000'000;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

InterruptScope::InterruptScope(std::function<void()> check)
    : check_(std::move(check)), previous_(t_scope), last_poll_ns_(now_ns()) {
    t_scope = this;
}

InterruptScope::~InterruptScope() { t_scope = previous_; }

void poll_interrupt() {
    InterruptScope* scope = t_scope;
    if (scope == nullptr || !scope->check_) return;
    const long long now = now_ns();
    if (now - scope->last_poll_ns_ < kPollSpacingNs) return;
    scope->last_poll_ns_ = now;
    scope->check_();
}

}  // namespace vorrel
