/*
 * Converts text between charsets named by labels as browsers name them. A label is trimmed,
 * lower-cased and looked up in a fixed table that gives a kind and an iconv name; an unknown label
 * goes to iconv as written. Every conversion passes through a wide string of code points. UTF-8 is
 * decoded and encoded here, GB18030 input is read by the program's tables unless the caller asks
 * for iconv, and other charsets go through glibc iconv with U+FFFD for bad input and "?" for
 * characters the target lacks. ConvertEncoding sends UTF-8 to GB18030 and back to the JsonCharset
 * functions, and a refused or unopenable name gives an empty string.
 */
#include "datautil/Encoding.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "datautil/JsonCharset.h"
#include "datautil/Utf8.h"

namespace varnock::datautil {

namespace {

// Decoders write and encoders read code points as wchar_t: glibc converts between a charset and
// its own UCS-4 in one step, and only a one-step conversion fails cheaply on a bad character.
static_assert(sizeof(wchar_t) == 4, "wchar_t must hold UCS-4");
// The iconv name of the wide form. Decoders are opened to it and encoders from it, so one wchar_t
// holds one code point.
constexpr const char* kCodePoints = "WCHAR_T";
constexpr wchar_t kReplacement = 0xFFFD;

// Lets a unique_ptr own an iconv descriptor; the handle keeps the descriptor as a plain pointer.
struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// iconv_open signals failure with (iconv_t)-1, not null. That case becomes an empty handle, so
// callers test it with !handle.
IconvHandle OpenIconv(const std::string& to, const std::string& from) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return nullptr;
    }
    return IconvHandle(cd);
}

// Gives back the descriptor held by a handle, for the iconv calls.
iconv_t Cd(const IconvHandle& handle) {
    return static_cast<iconv_t>(handle.get());
}

// Utf16 reads as Utf16Le and writes a byte-order mark first.
enum class Kind { Utf8, Gb18030, Utf16, Utf16Le, Utf16Be, Other };

// A resolved charset. The kind picks the decoding and encoding path, and the iconv name is what
// iconv_open gets.
struct Charset {
    Kind kind;
    std::string iconvName;
};

// One row of the label table: a lower-case label, the kind it resolves to and the iconv name.
struct Label {
    std::string_view label;
    Kind kind;
    const char* iconvName;
};

// The labels browsers know, with the charset each stands for. Shift_JIS is read as Windows does
// (backslash and tilde stay ASCII), the Korean labels take the Windows extension, Big5 the
// Hong Kong one, and the whole GB family is GB18030 so that no character is lost. The labels of
// Latin-1 and ASCII are left to the system converter (browsers read them as windows-1252).
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Kind::Utf8, "UTF-8"},
    {"unicode11utf8", Kind::Utf8, "UTF-8"},
    {"unicode20utf8", Kind::Utf8, "UTF-8"},
    {"utf-8", Kind::Utf8, "UTF-8"},
    {"utf8", Kind::Utf8, "UTF-8"},
    {"x-unicode20utf8", Kind::Utf8, "UTF-8"},
    {"866", Kind::Other, "CP866"},
    {"cp866", Kind::Other, "CP866"},
    {"csibm866", Kind::Other, "CP866"},
    {"ibm866", Kind::Other, "CP866"},
    {"csisolatin2", Kind::Other, "ISO-8859-2"},
    {"iso-8859-2", Kind::Other, "ISO-8859-2"},
    {"iso-ir-101", Kind::Other, "ISO-8859-2"},
    {"iso8859-2", Kind::Other, "ISO-8859-2"},
    {"iso88592", Kind::Other, "ISO-8859-2"},
    {"iso_8859-2", Kind::Other, "ISO-8859-2"},
    {"iso_8859-2:1987", Kind::Other, "ISO-8859-2"},
    {"l2", Kind::Other, "ISO-8859-2"},
    {"latin2", Kind::Other, "ISO-8859-2"},
    {"csisolatin3", Kind::Other, "ISO-8859-3"},
    {"iso-8859-3", Kind::Other, "ISO-8859-3"},
    {"iso-ir-109", Kind::Other, "ISO-8859-3"},
    {"iso8859-3", Kind::Other, "ISO-8859-3"},
    {"iso88593", Kind::Other, "ISO-8859-3"},
    {"iso_8859-3", Kind::Other, "ISO-8859-3"},
    {"iso_8859-3:1988", Kind::Other, "ISO-8859-3"},
    {"l3", Kind::Other, "ISO-8859-3"},
    {"latin3", Kind::Other, "ISO-8859-3"},
    {"csisolatin4", Kind::Other, "ISO-8859-4"},
    {"iso-8859-4", Kind::Other, "ISO-8859-4"},
    {"iso-ir-110", Kind::Other, "ISO-8859-4"},
    {"iso8859-4", Kind::Other, "ISO-8859-4"},
    {"iso88594", Kind::Other, "ISO-8859-4"},
    {"iso_8859-4", Kind::Other, "ISO-8859-4"},
    {"iso_8859-4:1988", Kind::Other, "ISO-8859-4"},
    {"l4", Kind::Other, "ISO-8859-4"},
    {"latin4", Kind::Other, "ISO-8859-4"},
    {"csisolatincyrillic", Kind::Other, "ISO-8859-5"},
    {"cyrillic", Kind::Other, "ISO-8859-5"},
    {"iso-8859-5", Kind::Other, "ISO-8859-5"},
    {"iso-ir-144", Kind::Other, "ISO-8859-5"},
    {"iso8859-5", Kind::Other, "ISO-8859-5"},
    {"iso88595", Kind::Other, "ISO-8859-5"},
    {"iso_8859-5", Kind::Other, "ISO-8859-5"},
    {"iso_8859-5:1988", Kind::Other, "ISO-8859-5"},
    {"arabic", Kind::Other, "ISO-8859-6"},
    {"asmo-708", Kind::Other, "ISO-8859-6"},
    {"csiso88596e", Kind::Other, "ISO-8859-6"},
    {"csiso88596i", Kind::Other, "ISO-8859-6"},
    {"csisolatinarabic", Kind::Other, "ISO-8859-6"},
    {"ecma-114", Kind::Other, "ISO-8859-6"},
    {"iso-8859-6", Kind::Other, "ISO-8859-6"},
    {"iso-8859-6-e", Kind::Other, "ISO-8859-6"},
    {"iso-8859-6-i", Kind::Other, "ISO-8859-6"},
    {"iso-ir-127", Kind::Other, "ISO-8859-6"},
    {"iso8859-6", Kind::Other, "ISO-8859-6"},
    {"iso88596", Kind::Other, "ISO-8859-6"},
    {"iso_8859-6", Kind::Other, "ISO-8859-6"},
    {"iso_8859-6:1987", Kind::Other, "ISO-8859-6"},
    {"csisolatingreek", Kind::Other, "ISO-8859-7"},
    {"ecma-118", Kind::Other, "ISO-8859-7"},
    {"elot_928", Kind::Other, "ISO-8859-7"},
    {"greek", Kind::Other, "ISO-8859-7"},
    {"greek8", Kind::Other, "ISO-8859-7"},
    {"iso-8859-7", Kind::Other, "ISO-8859-7"},
    {"iso-ir-126", Kind::Other, "ISO-8859-7"},
    {"iso8859-7", Kind::Other, "ISO-8859-7"},
    {"iso88597", Kind::Other, "ISO-8859-7"},
    {"iso_8859-7", Kind::Other, "ISO-8859-7"},
    {"iso_8859-7:1987", Kind::Other, "ISO-8859-7"},
    {"sun_eu_greek", Kind::Other, "ISO-8859-7"},
    {"csiso88598e", Kind::Other, "ISO-8859-8"},
    {"csisolatinhebrew", Kind::Other, "ISO-8859-8"},
    {"hebrew", Kind::Other, "ISO-8859-8"},
    {"iso-8859-8", Kind::Other, "ISO-8859-8"},
    {"iso-8859-8-e", Kind::Other, "ISO-8859-8"},
    {"iso-ir-138", Kind::Other, "ISO-8859-8"},
    {"iso8859-8", Kind::Other, "ISO-8859-8"},
    {"iso88598", Kind::Other, "ISO-8859-8"},
    {"iso_8859-8", Kind::Other, "ISO-8859-8"},
    {"iso_8859-8:1988", Kind::Other, "ISO-8859-8"},
    {"visual", Kind::Other, "ISO-8859-8"},
    {"csiso88598i", Kind::Other, "ISO-8859-8"},
    {"iso-8859-8-i", Kind::Other, "ISO-8859-8"},
    {"logical", Kind::Other, "ISO-8859-8"},
    {"csisolatin6", Kind::Other, "ISO-8859-10"},
    {"iso-8859-10", Kind::Other, "ISO-8859-10"},
    {"iso-ir-157", Kind::Other, "ISO-8859-10"},
    {"iso8859-10", Kind::Other, "ISO-8859-10"},
    {"iso885910", Kind::Other, "ISO-8859-10"},
    {"l6", Kind::Other, "ISO-8859-10"},
    {"latin6", Kind::Other, "ISO-8859-10"},
    {"iso-8859-13", Kind::Other, "ISO-8859-13"},
    {"iso8859-13", Kind::Other, "ISO-8859-13"},
    {"iso885913", Kind::Other, "ISO-8859-13"},
    {"iso-8859-14", Kind::Other, "ISO-8859-14"},
    {"iso8859-14", Kind::Other, "ISO-8859-14"},
    {"iso885914", Kind::Other, "ISO-8859-14"},
    {"csisolatin9", Kind::Other, "ISO-8859-15"},
    {"iso-8859-15", Kind::Other, "ISO-8859-15"},
    {"iso8859-15", Kind::Other, "ISO-8859-15"},
    {"iso885915", Kind::Other, "ISO-8859-15"},
    {"iso_8859-15", Kind::Other, "ISO-8859-15"},
    {"l9", Kind::Other, "ISO-8859-15"},
    {"iso-8859-16", Kind::Other, "ISO-8859-16"},
    {"cskoi8r", Kind::Other, "KOI8-R"},
    {"koi", Kind::Other, "KOI8-R"},
    {"koi8", Kind::Other, "KOI8-R"},
    {"koi8-r", Kind::Other, "KOI8-R"},
    {"koi8_r", Kind::Other, "KOI8-R"},
    {"koi8-ru", Kind::Other, "KOI8-U"},
    {"koi8-u", Kind::Other, "KOI8-U"},
    {"csmacintosh", Kind::Other, "MACINTOSH"},
    {"mac", Kind::Other, "MACINTOSH"},
    {"macintosh", Kind::Other, "MACINTOSH"},
    {"x-mac-roman", Kind::Other, "MACINTOSH"},
    {"dos-874", Kind::Other, "CP874"},
    {"iso-8859-11", Kind::Other, "CP874"},
    {"iso8859-11", Kind::Other, "CP874"},
    {"iso885911", Kind::Other, "CP874"},
    {"tis-620", Kind::Other, "CP874"},
    {"windows-874", Kind::Other, "CP874"},
    {"cp1250", Kind::Other, "CP1250"},
    {"windows-1250", Kind::Other, "CP1250"},
    {"x-cp1250", Kind::Other, "CP1250"},
    {"cp1251", Kind::Other, "CP1251"},
    {"windows-1251", Kind::Other, "CP1251"},
    {"x-cp1251", Kind::Other, "CP1251"},
    {"cp1252", Kind::Other, "CP1252"},
    {"windows-1252", Kind::Other, "CP1252"},
    {"x-cp1252", Kind::Other, "CP1252"},
    {"cp1253", Kind::Other, "CP1253"},
    {"windows-1253", Kind::Other, "CP1253"},
    {"x-cp1253", Kind::Other, "CP1253"},
    {"cp1254", Kind::Other, "CP1254"},
    {"csisolatin5", Kind::Other, "CP1254"},
    {"iso-8859-9", Kind::Other, "CP1254"},
    {"iso-ir-148", Kind::Other, "CP1254"},
    {"iso8859-9", Kind::Other, "CP1254"},
    {"iso88599", Kind::Other, "CP1254"},
    {"iso_8859-9", Kind::Other, "CP1254"},
    {"iso_8859-9:1989", Kind::Other, "CP1254"},
    {"l5", Kind::Other, "CP1254"},
    {"latin5", Kind::Other, "CP1254"},
    {"windows-1254", Kind::Other, "CP1254"},
    {"x-cp1254", Kind::Other, "CP1254"},
    {"cp1255", Kind::Other, "CP1255"},
    {"windows-1255", Kind::Other, "CP1255"},
    {"x-cp1255", Kind::Other, "CP1255"},
    {"cp1256", Kind::Other, "CP1256"},
    {"windows-1256", Kind::Other, "CP1256"},
    {"x-cp1256", Kind::Other, "CP1256"},
    {"cp1257", Kind::Other, "CP1257"},
    {"windows-1257", Kind::Other, "CP1257"},
    {"x-cp1257", Kind::Other, "CP1257"},
    {"cp1258", Kind::Other, "CP1258"},
    {"windows-1258", Kind::Other, "CP1258"},
    {"x-cp1258", Kind::Other, "CP1258"},
    {"x-mac-cyrillic", Kind::Other, "MAC-CYRILLIC"},
    {"x-mac-ukrainian", Kind::Other, "MAC-CYRILLIC"},
    {"chinese", Kind::Gb18030, "GB18030"},
    {"cp936", Kind::Gb18030, "GB18030"},
    {"csgb2312", Kind::Gb18030, "GB18030"},
    {"csiso58gb231280", Kind::Gb18030, "GB18030"},
    {"euc-cn", Kind::Gb18030, "GB18030"},
    {"gb18030", Kind::Gb18030, "GB18030"},
    {"gb2312", Kind::Gb18030, "GB18030"},
    {"gb_2312", Kind::Gb18030, "GB18030"},
    {"gb_2312-80", Kind::Gb18030, "GB18030"},
    {"gbk", Kind::Gb18030, "GB18030"},
    {"iso-ir-58", Kind::Gb18030, "GB18030"},
    {"ms936", Kind::Gb18030, "GB18030"},
    {"windows-936", Kind::Gb18030, "GB18030"},
    {"x-euc-cn", Kind::Gb18030, "GB18030"},
    {"x-gbk", Kind::Gb18030, "GB18030"},
    {"big5", Kind::Other, "BIG5-HKSCS"},
    {"big5-hkscs", Kind::Other, "BIG5-HKSCS"},
    {"cn-big5", Kind::Other, "BIG5-HKSCS"},
    {"csbig5", Kind::Other, "BIG5-HKSCS"},
    {"x-x-big5", Kind::Other, "BIG5-HKSCS"},
    {"cseucpkdfmtjapanese", Kind::Other, "EUC-JP"},
    {"euc-jp", Kind::Other, "EUC-JP"},
    {"x-euc-jp", Kind::Other, "EUC-JP"},
    {"csiso2022jp", Kind::Other, "ISO-2022-JP"},
    {"iso-2022-jp", Kind::Other, "ISO-2022-JP"},
    {"csshiftjis", Kind::Other, "CP932"},
    {"ms932", Kind::Other, "CP932"},
    {"ms_kanji", Kind::Other, "CP932"},
    {"shift-jis", Kind::Other, "CP932"},
    {"shift_jis", Kind::Other, "CP932"},
    {"sjis", Kind::Other, "CP932"},
    {"windows-31j", Kind::Other, "CP932"},
    {"x-sjis", Kind::Other, "CP932"},
    {"cseuckr", Kind::Other, "CP949"},
    {"csksc56011987", Kind::Other, "CP949"},
    {"euc-kr", Kind::Other, "CP949"},
    {"iso-ir-149", Kind::Other, "CP949"},
    {"korean", Kind::Other, "CP949"},
    {"ks_c_5601-1987", Kind::Other, "CP949"},
    {"ks_c_5601-1989", Kind::Other, "CP949"},
    {"ksc5601", Kind::Other, "CP949"},
    {"ksc_5601", Kind::Other, "CP949"},
    {"windows-949", Kind::Other, "CP949"},
    {"unicodefffe", Kind::Utf16Be, "UTF-16BE"},
    {"utf-16be", Kind::Utf16Be, "UTF-16BE"},
    {"csunicode", Kind::Utf16Le, "UTF-16LE"},
    {"iso-10646-ucs-2", Kind::Utf16Le, "UTF-16LE"},
    {"ucs-2", Kind::Utf16Le, "UTF-16LE"},
    {"unicode", Kind::Utf16Le, "UTF-16LE"},
    {"unicodefeff", Kind::Utf16Le, "UTF-16LE"},
    {"utf-16", Kind::Utf16, "UTF-16LE"},
    {"utf-16le", Kind::Utf16Le, "UTF-16LE"},
};

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        // Only ASCII letters change. Other bytes, UTF-8 ones included, stay as they are, so a
        // non-ASCII label never matches the table.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return lower;
}

// Browsers ignore ASCII white space around a label and its letter case.
std::string_view TrimLabel(std::string_view label) {
    constexpr std::string_view kSpace = " \t\n\f\r";
    const size_t first = label.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        // A label of white space alone gives an empty view. It matches no row and, as an empty
        // iconv name, is refused later.
        return {};
    }
    // The length runs from the first to the last non-space byte inclusive: "  utf-8\r\n" gives
    // first 2 and last 6, so "utf-8".
    return label.substr(first, label.find_last_not_of(kSpace) - first + 1);
}

Charset ResolveCharset(std::string_view name) {
    const std::string_view trimmed = TrimLabel(name);
    const std::string lower = Lower(trimmed);
    // Linear search of the label table with the trimmed, lower-cased name.
    for (const Label& label : kLabels) {
        if (label.label == lower) {
            return {label.kind, label.iconvName};
        }
    }
    // No row matched, so the trimmed name keeps its letter case and goes to iconv as the charset
    // name; "EUC-TW" stays "EUC-TW".
    return {Kind::Other, std::string(trimmed)};
}

// Bytes of one code unit: a bad unit of a UTF-16 or UTF-32 text is skipped whole so that the
// units after it stay aligned.
size_t UnitSize(const std::string& iconvName) {
    std::string key;
    for (const char c : Lower(iconvName)) {
        // Hyphens and underscores are dropped before matching. "UTF-16LE", "utf_16le" and
        // "utf16le" all give "utf16le" and size 2, while "UCS-4" gives "ucs4" and size 4.
        if (c != '-' && c != '_') {
            key += c;
        }
    }
    for (std::string_view wide : {"utf32", "ucs4", "wchart"}) {
        if (key.starts_with(wide)) {
            return 4;
        }
    }
    for (std::string_view wide : {"utf16", "ucs2"}) {
        if (key.starts_with(wide)) {
            return 2;
        }
    }
    // Every other name is taken as byte-oriented, so a bad sequence in it is skipped one byte at a
    // time.
    return key == "unicodelittle" || key == "unicodebig" ? 2 : 1;
}

void AppendCodePoint(std::wstring& out, std::uint32_t cp) {
    out.push_back(static_cast<wchar_t>(cp));
}

// Well-formed UTF-8 as it is; each maximal ill-formed subpart becomes one U+FFFD (glibc's
// decoder lets five-byte forms and code points above U+10FFFF through, so this one is ours).
void DecodeUtf8(std::string_view in, std::wstring& out) {
    size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            AppendCodePoint(out, b);
            ++i;
            continue;
        }
        // Only the failure branch moves i here, so for a good sequence the loop depends on
        // ReadUtf8 advancing i past it.
        const std::uint32_t cp = ReadUtf8(in, i);
        if (cp == kNoCodePoint) {
            out.push_back(kReplacement);
            // The ill-formed subpart is skipped whole so that it yields a single U+FFFD; E2 82
            // followed by "A" gives U+FFFD, then "A".
            i += Utf8IllFormedLength(in, i);
        } else {
            AppendCodePoint(out, cp);
        }
    }
}

// Converts in chunks of 4096 wchar_t. Each chunk's output is appended before the result of the
// call is looked at.
void DecodeWithIconv(iconv_t cd, std::string_view input, size_t unit, std::wstring& out) {
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    std::array<wchar_t, 4096> buffer;
    while (true) {
        char* outPtr = reinterpret_cast<char*>(buffer.data());
        size_t outLeft = sizeof(buffer);
        // Input is empty only on the first call for empty data. The null pointer then makes it a
        // flush call, which succeeds, and the loop ends.
        const size_t rc = iconv(cd, inLeft > 0 ? &in : nullptr, &inLeft, &outPtr, &outLeft);
        // errno is read at once, before the append below can allocate and change it.
        const int error = errno;
        out.append(buffer.data(), (sizeof(buffer) - outLeft) / sizeof(wchar_t));
        if (rc != static_cast<size_t>(-1)) {
            // Success ends the loop once all input is used; otherwise the call is repeated from
            // where iconv stopped.
            if (inLeft == 0) {
                return;
            }
            continue;
        }
        // E2BIG means the chunk filled. It has been appended, so the call repeats with an empty
        // buffer.
        if (error == E2BIG) {
            continue;
        }
        // EILSEQ: a bad sequence in the middle; EINVAL: a sequence cut off at the end.
        out.push_back(kReplacement);
        // EILSEQ drops one code unit: two bytes in UTF-16, which keeps the next unit aligned.
        // EINVAL drops all that is left, since the cut-off sequence ends the input; a 5-byte
        // UTF-16LE text gives two characters and one U+FFFD.
        const size_t skip = error == EINVAL ? inLeft : std::min(unit, inLeft);
        in += skip;
        inLeft -= skip;
        // Resets the converter's shift state so that decoding goes on from its initial state after
        // the skip.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (inLeft == 0) {
            return;
        }
    }
}

// Pushes code points through an encoder until they end or one is refused; returns false with
// `at` on the refused one.
bool EncodeRun(iconv_t cd, std::wstring_view text, size_t& at, std::string& out) {
    // iconv takes byte pointers and counts, so the wide text is passed as bytes, four per code
    // point.
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text.data() + at));
    size_t inLeft = (text.size() - at) * sizeof(wchar_t);
    std::array<char, 16384> buffer;
    bool ok = true;
    while (true) {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        const int error = errno;
        out.append(buffer.data(), buffer.size() - outLeft);
        if (rc == static_cast<size_t>(-1) && error == E2BIG) {
            continue;
        }
        // Any failure other than E2BIG ends the run, and `ok` tells the caller whether all the
        // input went through.
        ok = rc != static_cast<size_t>(-1);
        break;
    }
    // Bytes left divided by four gives the code points left. With 10 code points and 7 unconverted
    // (28 bytes), `at` lands on index 3, the refused one.
    at = text.size() - inLeft / sizeof(wchar_t);
    return ok;
}

// A character the target lacks becomes "?". The converter's error path is slow, so each refused
// code point is remembered and the run of refused ones that follows it is replaced at once; the
// question marks go through the encoder so that a stateful target shifts back first.
void EncodeWithIconv(iconv_t cd, std::wstring_view text, std::string& out) {
    // Code points the target has refused so far. Later runs of them are replaced without another
    // failing call.
    std::unordered_set<wchar_t> refused;
    std::wstring questions;
    size_t at = 0;
    while (!EncodeRun(cd, text, at, out)) {
        // A failure with nothing left ends the loop, since there is no code point to replace.
        if (at >= text.size()) {
            break;
        }
        refused.insert(text[at]);
        size_t end = at + 1;
        while (end < text.size() && refused.contains(text[end])) {
            ++end;
        }
        questions.assign(end - at, L'?');
        size_t done = 0;
        // A target without "?" loses the characters.
        EncodeRun(cd, questions, done, out);
        // Encoding resumes just past the replaced run.
        at = end;
    }
    // Shift back to the initial state where the target has shifts.
    std::array<char, 64> buffer;
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    // A null input with an output buffer writes the bytes that return a stateful target to its
    // initial state.
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer.data(), buffer.size() - outLeft);
}

void EncodeUtf8(std::wstring_view text, std::string& out) {
    // Reserves one byte per code point, the least UTF-8 needs; longer forms grow the string.
    out.reserve(out.size() + text.size());
    for (const wchar_t c : text) {
        AppendUtf8(out, static_cast<std::uint32_t>(c));
    }
}

// iconv reads "//" suffixes as options, and an empty name as the locale's charset; a charset
// name is neither.
bool IsRefused(const Charset& charset) {
    return charset.iconvName.empty() || charset.iconvName.find('/') != std::string::npos;
}

// Program text is read by the tables, except where the tables are being built from iconv.
enum class Gb18030Reader { Tables, Iconv };

std::string Convert(std::string_view data, const Charset& from, const Charset& to,
                    Gb18030Reader gbReader) {
    // GB18030 input is read by the tables unless the caller chose iconv, and in that case no
    // decoder is opened for it.
    const bool tablesRead = from.kind == Kind::Gb18030 && gbReader == Gb18030Reader::Tables;
    IconvHandle decoder;
    IconvHandle encoder;
    if (from.kind != Kind::Utf8 && !tablesRead) {
        decoder = OpenIconv(kCodePoints, from.iconvName);
        if (!decoder) {
            return {};
        }
    }
    // Both converters are opened before any decoding, so an unopenable name returns an empty
    // string before any work is done.
    if (to.kind != Kind::Utf8) {
        encoder = OpenIconv(to.iconvName, kCodePoints);
        if (!encoder) {
            return {};
        }
    }

    std::wstring text;
    text.reserve(data.size());
    if (from.kind == Kind::Utf8) {
        // The UTF-8 byte-order mark, when present, is dropped before decoding.
        DecodeUtf8(data.starts_with("\xEF\xBB\xBF") ? data.substr(3) : data, text);
    } else if (tablesRead) {
        // Read as program text is read everywhere else, broken bytes included.
        const std::u32string codePoints = Gb18030CodePoints(data);
        // The code points are widened one for one into the wide string.
        text.assign(codePoints.begin(), codePoints.end());
    } else {
        std::string_view input = data;
        iconv_t cd = Cd(decoder);
        // A byte-order mark picks the byte order of a UTF-16 text and is dropped, as browsers do.
        if (from.kind == Kind::Utf16 || from.kind == Kind::Utf16Le || from.kind == Kind::Utf16Be) {
            if (input.starts_with("\xFF\xFE") || input.starts_with("\xFE\xFF")) {
                const bool bigEndian = input.starts_with("\xFE\xFF");
                // Kinds Utf16 and Utf16Le were opened little-endian and Utf16Be big-endian, and a
                // mark that disagrees reopens the decoder for its own order. A "utf-16be" text
                // that starts FF FE is read as UTF-16LE.
                if (bigEndian != (from.kind == Kind::Utf16Be)) {
                    decoder = OpenIconv(kCodePoints, bigEndian ? "UTF-16BE" : "UTF-16LE");
                    if (!decoder) {
                        return {};
                    }
                    cd = Cd(decoder);
                }
                // The two mark bytes are dropped whether or not the decoder changed.
                input.remove_prefix(2);
            }
        }
        DecodeWithIconv(cd, input, UnitSize(from.iconvName), text);
        for (wchar_t& c : text) {
            // A whole UTF-32 code point, not a byte: the check takes wchar_t for a char.
            const auto cp = static_cast<std::uint32_t>(c);  // NOLINT(bugprone-signed-char-misuse)
            // Surrogates and values beyond U+10FFFF become U+FFFD, so the encoders below see
            // Unicode scalar values only.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                c = kReplacement;
            }
        }
    }

    std::string result;
    if (to.kind == Kind::Utf8) {
        EncodeUtf8(text, result);
    } else {
        // Two bytes per code point is reserved as a first guess; the string grows if more is
        // needed.
        result.reserve(text.size() * 2);
        // The label "utf-16" writes FF FE, then little-endian units from the UTF-16LE encoder.
        // Empty text gets no mark and stays empty.
        if (to.kind == Kind::Utf16 && !text.empty()) {
            result = "\xFF\xFE";
        }
        EncodeWithIconv(Cd(encoder), text, result);
    }
    return result;
}

}  // namespace

std::string IconvCharsetName(std::string_view charset) {
    // Gives the iconv name a label resolves to, or the trimmed label itself when the table lacks
    // it.
    return ResolveCharset(charset).iconvName;
}

std::string ConvertWithIconv(std::string_view data, std::string_view fromCharset,
                             std::string_view toCharset) {
    const Charset from = ResolveCharset(fromCharset);
    const Charset to = ResolveCharset(toCharset);
    if (IsRefused(from) || IsRefused(to)) {
        return {};
    }
    // GB18030 input is read by iconv here, not by the tables.
    return Convert(data, from, to, Gb18030Reader::Iconv);
}

std::string ConvertEncoding(std::string_view data, std::string& fromCharset, std::string& toCharset,
                            int skip) {
    // Empty names are replaced with defaults and written back through the references, so the
    // caller sees which charsets were used.
    if (fromCharset.empty()) {
        fromCharset = "UTF-8";
    }
    if (toCharset.empty()) {
        toCharset = "GBK";
    }
    const Charset from = ResolveCharset(fromCharset);
    const Charset to = ResolveCharset(toCharset);
    if (IsRefused(from) || IsRefused(to)) {
        return {};
    }

    std::string result;
    // The default pair, UTF-8 to "GBK", takes this branch, since every GB label resolves to kind
    // Gb18030.
    if (from.kind == Kind::Utf8 && to.kind == Kind::Gb18030) {
        result = JsonTextFromUtf8(data);
    } else if (from.kind == Kind::Gb18030 && to.kind == Kind::Utf8) {
        result = JsonUtf8FromText(data);
    } else {
        result = Convert(data, from, to, Gb18030Reader::Tables);
    }

    // skip drops leading bytes of the converted result, not of the input, clamped to its size.
    // Skip 2 with target "utf-16" drops the FF FE mark.
    if (skip > 0) {
        result.erase(0, std::min(result.size(), static_cast<size_t>(skip)));
    }
    return result;
}

// This is the same call the two-name form makes for UTF-8 to a GB label, with no skip.
std::string ConvertEncoding(std::string_view data) {
    return JsonTextFromUtf8(data);
}

// Both wrappers pass straight to the JsonCharset functions, so the conversion rules are theirs.
std::string Utf8FromText(std::string_view text) {
    return JsonUtf8FromText(text);
}

std::string TextFromUtf8(std::string_view utf8) {
    return JsonTextFromUtf8(utf8);
}

}  // namespace varnock::datautil
