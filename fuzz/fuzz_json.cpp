// Feeds arbitrary bytes to JsonDocument as a text to parse and as a path to read and write.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datautil/JsonDocument.h"

using varnock::datautil::JsonDocument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    JsonDocument doc;
    doc.Parse(input);
    const std::string text = doc.ToText();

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
