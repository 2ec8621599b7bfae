/*
 * Reads the parts of a stored request line and its header lines on demand; each accessor scans the
 * raw text again rather than caching anything. The target is what lies between the first and
 * second spaces of the request line, and queries are matched raw without percent-decoding. Header
 * names compare without regard to ASCII letter case.
 */
#include "demosite/DemoRequest.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace varnock::demosite {

namespace {

// The unsigned char cast is needed because std::tolower is undefined for negative values, which
// UTF-8 bytes in a char would give.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Only spaces and tabs are trimmed.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A line without a colon counts wholly as a name, so HasHeader finds it while Header gives "".
std::string_view NameOf(std::string_view line) {
    return Trim(line.substr(0, std::min(line.find(':'), line.size())));
}

// "GET /a?b=1 HTTP/1.1" gives "/a?b=1". Without a second space, it gives the rest of the line;
// without any space, it gives "".
std::string_view Target(std::string_view requestLine) {
    const size_t first = requestLine.find(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = requestLine.substr(first + 1);
    return rest.substr(0, std::min(rest.find(' '), rest.size()));
}

// For "?mid=5&pn=&ps", the value of pn is "", ps is present with "", and a missing name gives
// nullopt. The first member with the name wins.
std::optional<std::string> FindQuery(std::string_view requestLine, std::string_view name) {
    const std::string_view target = Target(requestLine);
    const size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const size_t amp = std::min(query.find('&'), query.size());
        const std::string_view member = query.substr(0, amp);
        const size_t equals = std::min(member.find('='), member.size());
        if (member.substr(0, equals) == name) {
            return std::string(equals < member.size() ? member.substr(equals + 1) : "");
        }
        // Adding one skips the '&'. The min keeps a last member that has no '&' from running past
        // the end, so the loop stops.
        query.remove_prefix(std::min(amp + 1, query.size()));
    }
    return std::nullopt;
}

}  // namespace

// A line without a space is returned whole.
std::string DemoRequest::Method() const {
    return requestLine.substr(0, std::min(requestLine.find(' '), requestLine.size()));
}

std::string DemoRequest::Path() const {
    const std::string_view target = Target(requestLine);
    return std::string(target.substr(0, std::min(target.find('?'), target.size())));
}

std::string DemoRequest::Query(std::string_view name) const {
    return FindQuery(requestLine, name).value_or("");
}

bool DemoRequest::HasQuery(std::string_view name) const {
    return FindQuery(requestLine, name).has_value();
}

std::string DemoRequest::Header(std::string_view name) const {
    for (const std::string& line : headerLines) {
        if (EqualsIgnoreCase(NameOf(line), name)) {
            const size_t colon = line.find(':');
            return colon == std::string::npos
                       ? std::string()
                       : std::string(Trim(std::string_view(line).substr(colon + 1)));
        }
    }
    return {};
}

bool DemoRequest::HasHeader(std::string_view name) const {
    return std::any_of(headerLines.begin(), headerLines.end(), [&](const std::string& line) {
        return EqualsIgnoreCase(NameOf(line), name);
    });
}

std::vector<std::string> DemoRequest::HeaderNames() const {
    std::vector<std::string> names;
    for (const std::string& line : headerLines) {
        names.emplace_back(NameOf(line));
    }
    return names;
}

}  // namespace varnock::demosite
