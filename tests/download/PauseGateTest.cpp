#include "download/PauseGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace varnock::download {
namespace {

using namespace std::chrono_literals;
using State = PauseGate::State;

TEST(PauseGateTest, StateAfterEachSequence) {
    struct Case {
        const char* steps;  // p = pause, r = resume, c = cancel
        State state;
    };
    const Case cases[] = {
        {"", State::Open},        {"p", State::Paused},     {"pr", State::Open},
        {"pp", State::Paused},    {"rp", State::Paused},    {"c", State::Cancelled},
        {"pc", State::Cancelled}, {"cr", State::Cancelled}, {"cpr", State::Cancelled},
        {"prp", State::Paused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        PauseGate gate;
        for (const char step : std::string(c.steps)) {
            if (step == 'p') {
                gate.Pause();
            } else if (step == 'r') {
                gate.Resume();
            } else {
                gate.Cancel();
            }
        }
        EXPECT_EQ(gate.Current(), c.state);
        // A transfer is told to stop whenever the gate is not open.
        EXPECT_EQ(gate.Halted()->load(), c.state != State::Open);
        EXPECT_EQ(gate.IsPaused(), c.state == State::Paused);
        EXPECT_EQ(gate.IsCancelled(), c.state == State::Cancelled);
    }
}

TEST(PauseGateTest, AnOpenGateDoesNotWait) {
    PauseGate gate;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.WaitWhilePaused(10s), State::Open);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(PauseGateTest, APausedGateHoldsUntilTheTimeoutRunsOut) {
    PauseGate gate;
    gate.Pause();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.WaitWhilePaused(100ms), State::Paused);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
}

TEST(PauseGateTest, WaitersAreReleasedByResumeAndByCancel) {
    struct Case {
        const char* name;
        bool cancel;
        State released;
    };
    const Case cases[] = {{"resume", false, State::Open}, {"cancel", true, State::Cancelled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PauseGate gate;
        gate.Pause();
        std::future<State> first =
            std::async(std::launch::async, [&gate] { return gate.WaitWhilePaused(30s); });
        std::future<State> second =
            std::async(std::launch::async, [&gate] { return gate.WaitWhilePaused(30s); });
        // Both are still held a while later.
        EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
        const auto begin = std::chrono::steady_clock::now();
        c.cancel ? gate.Cancel() : gate.Resume();
        EXPECT_EQ(first.get(), c.released);
        EXPECT_EQ(second.get(), c.released);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    }
}

}  // namespace
}  // namespace varnock::download
