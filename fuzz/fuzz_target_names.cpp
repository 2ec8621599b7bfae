// File and folder names from any site text: always one usable name inside the data folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "download/TargetNames.h"
#include "download/TargetPath.h"

namespace {

using varnock::fuzz::Check;
using namespace varnock::download;

// Folds only ASCII letters, so names that differ in nothing but ASCII case count as one name, as
// they would on a case-insensitive file system.
std::string Folded(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return name;
}

void CheckName(std::string_view name) {
    Check(!name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes);
    Check(name.find('/') == std::string_view::npos);
    Check(!IsReservedName(name));
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        Check(byte >= 0x20 && byte != 0x7F);
        // A 0xC2 lead followed by a byte up to 0x9F covers the UTF-8 forms of the C1 controls
        // U+0080 to U+009F.
        Check(!(byte == 0xC2 && i + 1 < name.size() &&
                static_cast<unsigned char>(name[i + 1]) <= 0x9F));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Author is everything before the first 0xFF byte and title everything after; with no 0xFF the
    // whole input is the author and the title is empty.
    const std::size_t half = input.find('\xFF');
    const std::string author(input.substr(0, half));
    const std::string title(half == std::string_view::npos ? "" : input.substr(half + 1));

    const std::string dataDir = "/nonexistent-varnock-data/";
    const TargetPath path = VideoTargetPath(dataDir, author, "42", title);
    Check(path.folder.starts_with(dataDir) && path.folder.ends_with("/"));
    // Drops the data folder prefix and the trailing slash; CheckName then rejects any '/', so the
    // folder is exactly one level deep.
    const std::string folder =
        path.folder.substr(dataDir.size(), path.folder.size() - dataDir.size() - 1);
    CheckName(folder);
    Check(folder.front() != '.');

    const std::vector<std::string> names =
        VideoFileNames({{title, "BV1"}, {author, "BV2"}, {title, "BV3"}, {author + title, "BV4"}});
    std::set<std::string> distinct;
    for (const std::string& name : names) {
        CheckName(name);
        // Each name leaves room for the temporary suffix within the byte limit.
        Check(name.ends_with(".mp4") && name.size() + kTempSuffixBytes <= kMaxNameBytes);
        distinct.insert(Folded(name));
    }
    Check(distinct.size() == names.size());
    return 0;
}
