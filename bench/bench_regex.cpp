// A global Execute that finds 100,000 matches in a 200 KB subject: every match must cost about
// the same however far into the subject it lies. And a repeated group over a long run, which
// used to be retried from every start (25 s on 520 KB): it must fail at once. Over many shorter
// runs each start stays within the engine's limits; the search must stop at its time bound
// (about a second) instead of running for seconds.
#include <benchmark/benchmark.h>

#include <string>

#include "datautil/RegexObject.h"

namespace {

using varnock::datautil::RegexObject;

constexpr int kMatches = 100'000;

std::string Repeated(std::string_view piece, int times) {
    std::string text;
    text.reserve(piece.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

void Run(benchmark::State& state, std::string_view pattern, const std::string& subject) {
    for (auto _ : state) {
        RegexObject regex;
        if (!regex.Execute(pattern, subject) || regex.MatchCount() != kMatches) {
            state.SkipWithError("the subject did not give the expected number of matches");
            break;
        }
        benchmark::DoNotOptimize(regex);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(subject.size()));
}

void BM_GlobalAscii(benchmark::State& state) {
    static const std::string subject = Repeated("a,", kMatches);
    Run(state, "a", subject);
}
BENCHMARK(BM_GlobalAscii)->Unit(benchmark::kMillisecond);

// "中" in program text: two bytes here, three in the UTF-8 the engine matches on.
void BM_GlobalDoubleByte(benchmark::State& state) {
    static const std::string subject = Repeated("\xD6\xD0", kMatches);
    Run(state, "\xD6\xD0", subject);
}
BENCHMARK(BM_GlobalDoubleByte)->Unit(benchmark::kMillisecond);

void BM_RepeatedGroupOnLongRun(benchmark::State& state) {
    static const std::string subject(520'000, 'a');
    for (auto _ : state) {
        RegexObject regex;
        if (regex.Execute("(?:a|b)*c", subject)) {
            state.SkipWithError("the repeated group was not refused");
            break;
        }
        benchmark::DoNotOptimize(regex);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(subject.size()));
}
BENCHMARK(BM_RepeatedGroupOnLongRun)->Unit(benchmark::kMillisecond);

void BM_RepeatedGroupOverManyRuns(benchmark::State& state) {
    static const std::string subject = [] {
        std::string text;
        while (text.size() < 1'000'000) {
            text.append(8'000, 'a');
            text += 'x';
        }
        return text + "c";
    }();
    for (auto _ : state) {
        RegexObject regex;
        if (regex.Execute("(?:a|b)*c", subject)) {
            state.SkipWithError("the search ran to its end");
            break;
        }
        benchmark::DoNotOptimize(regex);
    }
}
BENCHMARK(BM_RepeatedGroupOverManyRuns)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
