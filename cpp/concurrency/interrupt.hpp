// Cooperative cancellation of long runs: the thread that runs a fit installs
// a check (for example one that looks for a pending Ctrl-C), and long loops
// call poll_interrupt() between their steps. The check throws to abandon the
// work; the exception then unwinds like any other failure.
#pragma once

#include <functional>

namespace vorrel {

// Installs `check` for the calling thread for the lifetime of the scope
// (scopes nest; the previous check is restored).
class InterruptScope {
public:
    explicit InterruptScope(std::function<void()> check);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    std::function<void()> check_;
    InterruptScope* previous_;
    long long last_poll_ns_ = 0;
    friend void poll_interrupt();
};

// Runs the calling thread's installed check, at most once per 50 ms; does
// nothing when no check is installed (pool workers never have one).
void poll_interrupt();

}  // namespace vorrel
