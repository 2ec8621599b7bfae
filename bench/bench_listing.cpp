// Lists one page of 30 videos from the demo site, with and without an added latency per API
// answer, one video at a time and with the default parallelism. Reports the requests a page
// takes and how many connections it had to open (connections the site had not seen before).
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "demosite/DemoSite.h"
#include "demosite/DemoSiteSettings.h"
#include "siteapi/VideoApi.h"

namespace {

using varnock::demosite::DemoSite;

void ListPage(benchmark::State& state) {
    const int latencyMs = static_cast<int>(state.range(0));
    const int parallelism = static_cast<int>(state.range(1));
    DemoSite site;
    if (!site.Start()) {
        state.SkipWithError("the demo site did not start");
        return;
    }
    site.SetApiLatencyMs(latencyMs);
    varnock::siteapi::SiteSettings settings = varnock::demosite::SiteSettingsFor(site);
    settings.pageParallelism = parallelism;
    varnock::siteapi::VideoApi api(settings);
    const std::string uid = std::to_string(varnock::demosite::kUidMany);

    std::vector<varnock::siteapi::VideoEntry> entries;
    std::string author;
    std::set<int> seen;
    size_t requests = 0;
    size_t newConnections = 0;
    int page = 1;
    for (auto _ : state) {
        site.ClearRequests();
        const int total = api.FetchVideoPage(uid, page, 64, entries, author);
        state.PauseTiming();
        if (total <= 0 || entries.size() != 30) {
            state.SkipWithError("the page did not list");
            break;
        }
        for (const auto& request : site.Requests()) {
            ++requests;
            newConnections += seen.insert(request.connectionId).second ? 1 : 0;
        }
        page = page % 10 + 1;
        state.ResumeTiming();
    }
    const double pages = static_cast<double>(state.iterations());
    state.counters["requests/page"] = static_cast<double>(requests) / pages;
    state.counters["new conns/page"] = static_cast<double>(newConnections) / pages;
}

// Lists every page of the 3000-video uploader the way a run did: each page with every video's
// part list and play address.
void ListChannelEveryVideoAsked(benchmark::State& state) {
    const int latencyMs = static_cast<int>(state.range(0));
    DemoSite site;
    if (!site.Start()) {
        state.SkipWithError("the demo site did not start");
        return;
    }
    site.SetApiLatencyMs(latencyMs);
    varnock::siteapi::VideoApi api(varnock::demosite::SiteSettingsFor(site));
    const std::string uid = std::to_string(varnock::demosite::kUidThousands);
    std::size_t requests = 0;
    std::size_t videos = 0;
    for (auto _ : state) {
        site.ClearRequests();
        std::vector<varnock::siteapi::VideoEntry> entries;
        std::string author;
        const int total = api.FetchVideoPage(uid, 1, 64, entries, author);
        videos = entries.size();
        for (int page = 2; page <= total / 30 + 1; ++page) {
            api.FetchVideoPage(uid, page, 64, entries, author);
            videos += entries.size();
        }
        requests = site.Requests().size();
    }
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["videos"] = static_cast<double>(videos);
}

BENCHMARK(ListChannelEveryVideoAsked)
    ->ArgNames({"latency_ms"})
    ->Args({0})
    ->Args({20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Lists the same uploader with ListUploader: every video resolved (pages pipelined), the list
// alone, an archived re-run (every video archived: nothing to resolve), and new-only over an
// archived uploader.
void ListChannel(benchmark::State& state) {
    const int latencyMs = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    DemoSite site;
    if (!site.Start()) {
        state.SkipWithError("the demo site did not start");
        return;
    }
    site.SetApiLatencyMs(latencyMs);
    varnock::siteapi::VideoApi api(varnock::demosite::SiteSettingsFor(site));
    varnock::siteapi::ListingPlan plan;
    plan.uid = std::to_string(varnock::demosite::kUidThousands);
    plan.quality = 64;
    const bool archived = mode >= 2;
    plan.isArchived = [archived](const varnock::siteapi::VideoEntry&) { return archived; };
    plan.resolve =
        mode == 0 ? varnock::siteapi::Resolve::All : varnock::siteapi::Resolve::NotArchived;
    if (mode == 1) {
        plan.resolve = varnock::siteapi::Resolve::None;
    }
    plan.newOnly = mode == 3;
    std::size_t requests = 0;
    std::size_t videos = 0;
    for (auto _ : state) {
        site.ClearRequests();
        const varnock::siteapi::Listing listing = api.ListUploader(plan);
        if (listing.total != varnock::demosite::kThousandsVideoCount) {
            state.SkipWithError("the uploader did not list");
            break;
        }
        videos = listing.entries.size();
        requests = site.Requests().size();
    }
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["videos"] = static_cast<double>(videos);
}

// mode 0: all resolved, 1: list only, 2: archived re-run, 3: new-only, archived.
BENCHMARK(ListChannel)
    ->ArgNames({"latency_ms", "mode"})
    ->ArgsProduct({{0, 20}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK(ListPage)
    ->ArgNames({"latency_ms", "parallel"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({20, 1})
    ->Args({20, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
