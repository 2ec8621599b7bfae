// Charset conversion on its own: an upload-list answer (38 KB of UTF-8 with Chinese titles) to
// program text and back, and a worst case for replacement: 1 MiB of emoji, none of which
// Shift_JIS has.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "datautil/Encoding.h"

namespace {

using varnock::datautil::ConvertEncoding;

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

// U+1F600 to U+1F64F over and over, four bytes each.
const std::string& Emoji() {
    static const std::string emoji = [] {
        std::string out;
        for (std::uint32_t i = 0; out.size() < (1u << 20); ++i) {
            const std::uint32_t cp = 0x1F600 + i % 0x50;
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return out;
    }();
    return emoji;
}

void Convert(benchmark::State& state, const std::string& input, const char* from, const char* to) {
    for (auto _ : state) {
        std::string fromName = from;
        std::string toName = to;
        benchmark::DoNotOptimize(ConvertEncoding(input, fromName, toName));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}

void BM_AnswerToText(benchmark::State& state) {
    Convert(state, Answer(), "UTF-8", "GBK");
}
BENCHMARK(BM_AnswerToText)->Unit(benchmark::kMicrosecond);

void BM_TextToUtf8(benchmark::State& state) {
    std::string from = "UTF-8";
    std::string to = "GB18030";
    const std::string text = ConvertEncoding(Answer(), from, to);
    Convert(state, text, "GB18030", "UTF-8");
}
BENCHMARK(BM_TextToUtf8)->Unit(benchmark::kMicrosecond);

void BM_EmojiToShiftJis(benchmark::State& state) {
    Convert(state, Emoji(), "UTF-8", "Shift_JIS");
}
BENCHMARK(BM_EmojiToShiftJis)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
