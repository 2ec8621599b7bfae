#include "datautil/Encoding.h"

#include "datautil/Utf8.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace varnock::datautil {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle OpenIconv(const std::string& to, const std::string& from) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return nullptr;
    }
    return IconvHandle(cd);
}

bool IsUtf8Name(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "utf-8" || lower == "utf8";
}

// Copies well-formed UTF-8 and replaces each maximal ill-formed subpart by U+FFFD. glibc's
// decoder lets five-byte forms and code points above U+10FFFF through, so UTF-8 input is
// checked here instead, and every decoder's output is checked before it is encoded again.
void AppendValidUtf8(std::string_view in, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            size_t j = i + 1;
            while (j < n && s[j] < 0x80) {
                ++j;
            }
            out.append(in.data() + i, j - i);
            i = j;
            continue;
        }
        size_t need = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            low = b == 0xE0 ? 0xA0 : 0x80;
            high = b == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            out += kReplacementUtf8;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            const unsigned char lo = k == 0 ? low : 0x80;
            const unsigned char hi = k == 0 ? high : 0xBF;
            if (j >= n || s[j] < lo || s[j] > hi) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(in.data() + i, j - i);
        } else {
            out += kReplacementUtf8;
        }
        i = j;
    }
}

// Runs one conversion to the end of the input. onInvalid is told how far the input got and
// appends whatever stands in for the bad sequence; it returns how many input bytes to skip.
template <typename OnInvalid>
void RunIconv(iconv_t cd, std::string_view input, std::string& out, OnInvalid onInvalid) {
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    std::string buffer(std::max<size_t>(input.size() * 2, 64), '\0');
    while (true) {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        size_t rc = iconv(cd, inLeft > 0 ? &in : nullptr, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
        if (rc != static_cast<size_t>(-1)) {
            if (inLeft == 0) {
                // Flush any shift state the target needs (stateful encodings).
                outPtr = buffer.data();
                outLeft = buffer.size();
                iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
                out.append(buffer.data(), buffer.size() - outLeft);
                return;
            }
            continue;
        }
        if (errno == E2BIG) {
            continue;
        }
        // EILSEQ: a bad sequence in the middle; EINVAL: a sequence cut off at the end.
        const int error = errno;
        size_t skip = onInvalid(std::string_view(in, inLeft), out);
        skip = error == EINVAL ? inLeft : std::min(std::max<size_t>(skip, 1), inLeft);
        in += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (inLeft == 0) {
            return;
        }
    }
}

}  // namespace

std::string IconvCharsetName(std::string_view charset) {
    std::string lower(charset);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "gbk" || lower == "gb2312" || lower == "cp936") {
        return "GB18030";
    }
    if (lower == "unicode") {
        return "UTF-16LE";
    }
    return std::string(charset);
}

std::string ConvertEncoding(std::string_view data, std::string& fromCharset, std::string& toCharset,
                            int skip) {
    if (fromCharset.empty()) {
        fromCharset = "UTF-8";
    }
    if (toCharset.empty()) {
        toCharset = "GBK";
    }
    // iconv reads "//" suffixes as options; a charset name never holds a slash.
    if (fromCharset.find('/') != std::string::npos || toCharset.find('/') != std::string::npos) {
        return {};
    }
    const std::string from = IconvCharsetName(fromCharset);
    const std::string to = IconvCharsetName(toCharset);

    const bool fromUtf8 = IsUtf8Name(from);
    IconvHandle decoder = fromUtf8 ? nullptr : OpenIconv("UTF-8", from);
    IconvHandle encoder = IsUtf8Name(to) ? nullptr : OpenIconv(to, "UTF-8");
    if ((!fromUtf8 && !decoder) || (!IsUtf8Name(to) && !encoder)) {
        return {};
    }

    std::string unicode;
    unicode.reserve(data.size() + data.size() / 2);
    if (fromUtf8) {
        AppendValidUtf8(data.starts_with("\xEF\xBB\xBF") ? data.substr(3) : data, unicode);
    } else {
        std::string decoded;
        RunIconv(static_cast<iconv_t>(decoder.get()), data, decoded,
                 [](std::string_view, std::string& out) {
                     out += kReplacementUtf8;
                     return size_t{1};
                 });
        AppendValidUtf8(decoded, unicode);
    }

    std::string result;
    if (!encoder) {
        result = std::move(unicode);
    } else {
        result.reserve(unicode.size());
        iconv_t cd = static_cast<iconv_t>(encoder.get());
        RunIconv(cd, unicode, result, [cd](std::string_view rest, std::string& out) {
            if (!rest.empty()) {
                std::string question;
                RunIconv(cd, "?", question,
                         [](std::string_view, std::string&) { return size_t{1}; });
                out += question;
                return Utf8SequenceLength(static_cast<unsigned char>(rest.front()));
            }
            return size_t{1};
        });
    }

    if (skip > 0) {
        result.erase(0, std::min(result.size(), static_cast<size_t>(skip)));
    }
    return result;
}

std::string ConvertEncoding(std::string_view data) {
    std::string from = "UTF-8";
    std::string to = "GBK";
    return ConvertEncoding(data, from, to);
}

std::string Utf8FromText(std::string_view text) {
    std::string from = "GB18030";
    std::string to = "UTF-8";
    return ConvertEncoding(text, from, to);
}

std::string TextFromUtf8(std::string_view utf8) {
    return ConvertEncoding(utf8);
}

}  // namespace varnock::datautil
