// One upload-list page as the page request reads it: a 30-video answer of about 43 KB of UTF-8
// with Chinese titles, converted to program text, parsed, and every entry's fields read at the
// paths the request uses.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "datautil/Encoding.h"
#include "datautil/JsonDocument.h"

namespace {

using varnock::datautil::ConvertEncoding;
using varnock::datautil::JsonDocument;

// The fixture is read once, on first use, and shared by every benchmark in this file. If the file
// is missing, the answer is an empty string.
const std::string& Answer() {
    static const std::string answer = [] {
        std::ifstream in(std::string(VARNOCK_BENCH_DATA_DIR) + "/upload_page_30.json",
                         std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }();
    return answer;
}

// Everything the page request reads; returns the number of entries.
int ReadPage(const JsonDocument& doc, std::string& sink) {
    // The author is read from the first entry only. sink is assigned first and then appended to,
    // so each call starts it afresh and every read feeds a value the benchmark keeps.
    const int count = doc.Count("data.list.vlist");
    sink = doc.GetDocument("data.page.count").ToText();
    sink += doc.GetText("data.list.vlist[0].author");
    for (int j = 0; j < count; ++j) {
        // The prefix leaves the bracket open and each suffix closes it: for j = 2 the title path
        // is "data.list.vlist[2].title".
        const std::string prefix = "data.list.vlist[" + std::to_string(j);
        for (const char* suffix : {"].pic", "].description", "].title", "].length", "].bvid"}) {
            sink += doc.GetText(prefix + suffix);
        }
        // These three fields are taken as sub-documents and turned to text, rather than read with
        // GetText.
        for (const char* suffix : {"].created", "].play", "].typeid"}) {
            sink += doc.GetDocument(prefix + suffix).ToText();
        }
    }
    return count;
}

void BM_UploadPage(benchmark::State& state) {
    std::string sink;
    for (auto _ : state) {
        JsonDocument doc;
        // Conversion runs inside the loop, so each iteration times conversion, parse and reads
        // together. The byte rate is counted against the raw UTF-8 size.
        const std::string text = ConvertEncoding(Answer());
        // Stops at the first failure, because the time of a page that did not read fully means
        // nothing.
        if (!doc.Parse(text) || ReadPage(doc, sink) != 30) {
            state.SkipWithError("the answer did not read as 30 videos");
            break;
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(Answer().size()));
}
BENCHMARK(BM_UploadPage)->Unit(benchmark::kMicrosecond);

// The parts of a page: conversion to program text, Parse, the reads.
void BM_ConvertAnswer(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ConvertEncoding(Answer()));
    }
}
BENCHMARK(BM_ConvertAnswer)->Unit(benchmark::kMicrosecond);

void BM_ParseAnswer(benchmark::State& state) {
    // Converts once, outside the loop, so only Parse is timed, into a fresh document each
    // iteration.
    const std::string text = ConvertEncoding(Answer());
    for (auto _ : state) {
        JsonDocument doc;
        benchmark::DoNotOptimize(doc.Parse(text));
    }
}
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMicrosecond);

void BM_ReadEntries(benchmark::State& state) {
    JsonDocument doc;
    if (!doc.Parse(ConvertEncoding(Answer()))) {
        state.SkipWithError("the answer did not parse");
        return;
    }
    std::string sink;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadPage(doc, sink));
    }
}
BENCHMARK(BM_ReadEntries)->Unit(benchmark::kMicrosecond);

// Times writing the whole parsed document back out as text.
void BM_ToText(benchmark::State& state) {
    JsonDocument doc;
    if (!doc.Parse(ConvertEncoding(Answer()))) {
        state.SkipWithError("the answer did not parse");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(doc.ToText());
    }
}
BENCHMARK(BM_ToText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
