// Feeds arbitrary bytes to JsonDocument as a text to parse and as a path to read and write, and
// parses them again with memory running out part way.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "datautil/JsonDocument.h"
#include "datautil/JsonText.h"

using varnock::datautil::JsonDocument;

namespace {
// Bytes this thread may still allocate; an allocation larger than what is left fails, as it
// would when the address space is used up.
thread_local std::size_t t_allocationBudget = std::numeric_limits<std::size_t>::max();

void* Allocate(std::size_t size) {
    if (t_allocationBudget != std::numeric_limits<std::size_t>::max()) {
        if (size > t_allocationBudget) {
            throw std::bad_alloc();
        }
        t_allocationBudget -= size;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
// The fuzzer's driver allocates with these; every form must pair with the deletes above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

namespace {

// With memory running out part way through, Parse gives false (never an abort, which would end
// the run), or true with the whole tree; the document stays usable.
void ParseWithLittleMemory(std::string_view input, const std::string& whole) {
    const std::size_t budget = input.size() * (1 + static_cast<unsigned char>(input[0]) % 32);
    JsonDocument doc;
    t_allocationBudget = budget;
    const bool parsed = doc.Parse(input);
    t_allocationBudget = std::numeric_limits<std::size_t>::max();
    if (parsed && doc.ToText() != whole) {
        __builtin_trap();
    }
    if (!doc.Parse("[1]") || doc.ToText() != "[1]") {
        __builtin_trap();
    }
}

// Whether a run of number characters in text is beyond the range of a double: the library
// refuses such a number, ours reads it as the script does.
bool HasNumberBeyondDoubleRange(std::string_view text) {
    constexpr std::string_view kNumberCharacters = "0123456789+-.eE";
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = text.find_first_of("-0123456789", i);
        if (start == std::string_view::npos) {
            return false;
        }
        size_t end = text.find_first_not_of(kNumberCharacters, start);
        end = end == std::string_view::npos ? text.size() : end;
        double value = 0;
        if (std::from_chars(text.data() + start, text.data() + end, value).ec ==
            std::errc::result_out_of_range) {
            return true;
        }
        i = end;
    }
    return false;
}

// Our reader against the library's own on the raw bytes: they must agree on standard JSON.
// Ours may also accept a text the library refuses when the text has backslashes (the lenient
// reading of old records, lone surrogates) or a number beyond the range of a double, and may
// refuse one it accepts only for nesting too deep. The library takes a NUL byte for the end of
// the text, so texts holding one are not compared.
void CompareWithLibrary(std::string_view input) {
    if (input.find('\0') != std::string_view::npos) {
        return;
    }
    const std::optional<nlohmann::ordered_json> ours = varnock::datautil::ReadJsonText(input);
    const nlohmann::ordered_json theirs =
        nlohmann::ordered_json::parse(input.begin(), input.end(), nullptr, false);
    if (theirs.is_discarded()) {
        if (ours && input.find('\\') == std::string_view::npos &&
            !HasNumberBeyondDoubleRange(input)) {
            __builtin_trap();
        }
        return;
    }
    if (!ours) {
        if (varnock::datautil::JsonDepth(theirs) <= varnock::datautil::kJsonMaxDepth) {
            __builtin_trap();
        }
        return;
    }
    if (varnock::datautil::WriteJsonText(*ours) != varnock::datautil::WriteJsonText(theirs)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CompareWithLibrary(input);

    JsonDocument doc;
    doc.Parse(input);
    const std::string text = doc.ToText();
    if (!input.empty()) {
        ParseWithLittleMemory(input, text);
    }

    std::vector<std::string> names;
    doc.Keys(names);
    const std::string_view fixedPaths[] = {"data.list.vlist", "data.list.vlist[0].author",
                                           "data.durl[0]['backup_url'][1]", "[0]", "a"};
    for (std::string_view path : fixedPaths) {
        doc.TypeOf(path);
        doc.GetText(path);
        doc.GetText(path, true);
        doc.GetDocument(path).ToText();
        doc.Count(path);
    }

    // The first bytes, up to a newline, as a path as well.
    const std::string_view path = input.substr(0, std::min<std::size_t>(input.find('\n'), 64));
    doc.TypeOf(path);
    doc.GetText(path);
    doc.GetDocument(path).ToText();
    doc.Keys(names, path);
    doc.Count(path);
    std::string value = "x\\y";
    doc.SetValue(path, value);
    doc.Append("1", path, true);
    doc.Delete(path);
    doc.RemoveAt(path);

    // Whatever the document writes, it reads back.
    const std::string rewritten = doc.ToText();
    if (!rewritten.empty()) {
        JsonDocument again;
        again.Parse(rewritten);
        if (again.ToText() != rewritten && rewritten != "null") {
            __builtin_trap();
        }
    }
    (void)text;
    return 0;
}
