// Form text read into a name/value table, then every rendering of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "http/TextHelpers.h"
#include "siteapi/KeyValueTable.h"
#include "siteapi/UrlEncode.h"

namespace {

using varnock::fuzz::Check;
using varnock::fuzz::IsAscii;

using varnock::siteapi::KeyValueTable;

// Holds names and values as two lists in table order; the defaulted equality compares both lists
// whole, so order, repeats and empty entries all count in every comparison below.
struct Pairs {
    std::vector<std::string> names;
    std::vector<std::string> values;
    bool operator==(const Pairs&) const = default;
};

// Names and values are read by separate calls and only line up by index, so the size check that
// follows is what makes pairing them by position meaningful.
Pairs PairsOf(const KeyValueTable& table) {
    Pairs pairs;
    table.Names(pairs.names);
    table.Values(pairs.values);
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view form(reinterpret_cast<const char*>(data), size);
    KeyValueTable table;
    table.AddForm(form);
    const Pairs pairs = PairsOf(table);
    Check(pairs.names.size() == pairs.values.size());
    // The table must hold exactly one pair for each piece SplitText cuts the form into at "&".
    Check(pairs.names.size() == varnock::http::SplitText(form, "&").size());

    // Reading the rendered form gives the same pairs: no byte before an "=" or "&" takes it.
    KeyValueTable reread;
    reread.AddForm(table.ToForm());
    Check(PairsOf(reread) == pairs);

    KeyValueTable encoded;
    // The encoding flag changes only values: the expected pairs keep their names and pass each
    // value through UrlEncode.
    encoded.AddForm(table.ToForm(true));
    Pairs expected = pairs;
    for (std::string& value : expected.values) {
        value = varnock::siteapi::UrlEncode(value, true);
    }
    Check(PairsOf(encoded) == expected);

    size_t headerSize = 0;
    for (size_t i = 0; i < pairs.names.size(); ++i) {
        // Each header entry is name, two bytes, value, with two more bytes between entries; pairs
        // (a,1) and (bc,2) give 4 + 7 = 11 bytes.
        headerSize += (i > 0 ? 2 : 0) + pairs.names[i].size() + 2 + pairs.values[i].size();
    }
    Check(table.ToHeaders().size() == headerSize);

    // The JSON rendering parses back to the values (the last one wins for a repeated name).
    if (IsAscii(form)) {
        // With exceptions off, bad text parses to a discarded value, which is_object rejects, so
        // the check traps instead of throwing.
        const nlohmann::json parsed = nlohmann::json::parse(table.ToJson(), nullptr, false);
        Check(parsed.is_object());
        std::map<std::string, std::string> last;
        for (size_t i = 0; i < pairs.names.size(); ++i) {
            last[pairs.names[i]] = pairs.values[i];
        }
        Check(parsed.size() == last.size());
        for (const auto& [name, value] : last) {
            Check(parsed.contains(name) && parsed[name] == value);
        }
    }

    // Values stored as UTF-8 render as JSON that parses back to them, whatever the form held.
    KeyValueTable utf8;
    for (size_t i = 0; i < pairs.values.size(); ++i) {
        // Keys k0, k1 and so on never repeat, so no value is overwritten; the stored values are
        // read back with Values, since UTF-8 storage may change them from the form's bytes.
        utf8.Add("k" + std::to_string(i), pairs.values[i], true);
    }
    const nlohmann::json utf8Parsed = nlohmann::json::parse(utf8.ToJson(), nullptr, false);
    Check(utf8Parsed.is_object() && utf8Parsed.size() == pairs.values.size());
    std::vector<std::string> utf8Values;
    utf8.Values(utf8Values);
    for (size_t i = 0; i < utf8Values.size(); ++i) {
        const std::string key = "k" + std::to_string(i);
        Check(utf8Parsed.contains(key) && utf8Parsed[key] == utf8Values[i]);
    }

    // Emptying the clone must leave the original table's pairs untouched.
    KeyValueTable clone = table.Clone();
    for (const std::string& name : pairs.names) {
        clone.Remove(name);
    }
    Check(PairsOf(clone).names.empty() && PairsOf(table) == pairs);

    std::string text(form);
    // The affix is the first name, or "&" when the form gave no pairs; TrimAffix both changes text
    // and returns the result, and the two must agree.
    const std::string affix = pairs.names.empty() ? std::string("&") : pairs.names.front();
    const std::string trimmed = KeyValueTable::TrimAffix(text, affix);
    Check(trimmed == text && text.size() <= form.size());
    return 0;
}
