/*
 * Runs a local site over HTTP and HTTPS that serves the catalog as API answers, video bodies and
 * cover pictures, records every request and injects faults that tests set. For each request the
 * server calls Handle, which sets the request kind and subject, records the request, takes a
 * matching fault and applies latency. MakeAnswer then builds the status, headers and body or a
 * video stretch, and Send writes it, applying the faults that shape the stream. The request log
 * and fault table are shared with the public setters under m_mutex, while latency and address
 * lifetime are atomics read on each request. Start makes the state folder with its certificates;
 * Stop removes it only when Start created it.
 */
#include "demosite/DemoSite.h"

#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "demosite/Answers.h"
#include "demosite/HttpServer.h"
#include "demosite/SiteCertificates.h"

namespace varnock::demosite {

namespace {

// The normal write chunk. Each chunk of a video is generated just before it is written, so the
// whole body is never held in memory.
constexpr size_t kWriteBlock = 64 * 1024;

// The bytes as a gzip stream, as a server that compresses its answers sends them.
std::string Gzip(const std::string& bytes) {
    z_stream stream{};
    // 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return {};
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

std::string ErrorPage(int status, const char* reason) {
    const std::string title = std::to_string(status) + " " + reason;
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><h1>" + title +
           "</h1><p>出错啦！请稍后再试。</p><hr><center>demo-site</center></body></html>\n";
}

// Any status not listed, 500 included, gets "Internal Server Error".
const char* ReasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 412:
            return "Precondition Failed";
        case 416:
            return "Range Not Satisfiable";
        default:
            return "Internal Server Error";
    }
}

int64_t UnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An address whose "deadline_ms" has passed, or is not a number.
bool PastDeadline(const std::string& deadlineMs) {
    int64_t deadline = 0;
    const auto [end, error] =
        std::from_chars(deadlineMs.data(), deadlineMs.data() + deadlineMs.size(), deadline);
    return error != std::errc() || end != deadlineMs.data() + deadlineMs.size() ||
           UnixMs() > deadline;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A parsed "/[prefix]/v/<bvid>/<cid>-<quality>.mp4" with prefix one of "", "/r", "/b1", "/b2".
struct VideoTarget {
    std::string bvid;
    int64_t cid = 0;
    int quality = 0;
};

// "/b1/v/BV1abc/123-80.mp4" loses "/b1" and leaves "BV1abc/123-80", which gives bvid "BV1abc", cid
// 123 and quality 80. The caps of 18 and 4 digits keep std::stoll and std::stoi from overflowing.
// The dash is searched for from the slash on, so it always lies after it.
std::optional<VideoTarget> ParseVideoPath(std::string path) {
    for (const char* prefix : {"/r", "/b1", "/b2"}) {
        if (path.starts_with(std::string(prefix) + "/")) {
            path.erase(0, std::char_traits<char>::length(prefix));
            break;
        }
    }
    if (!path.starts_with("/v/") || !path.ends_with(".mp4")) {
        return std::nullopt;
    }
    const std::string rest = path.substr(3, path.size() - 3 - 4);
    const size_t slash = rest.find('/');
    const size_t dash = rest.find('-', slash == std::string::npos ? 0 : slash);
    if (slash == std::string::npos || dash == std::string::npos) {
        return std::nullopt;
    }
    VideoTarget target;
    target.bvid = rest.substr(0, slash);
    const std::string cid = rest.substr(slash + 1, dash - slash - 1);
    const std::string quality = rest.substr(dash + 1);
    if (cid.empty() || quality.empty() || cid.size() > 18 || quality.size() > 4 ||
        cid.find_first_not_of("0123456789") != std::string::npos ||
        quality.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    target.cid = std::stoll(cid);
    target.quality = std::stoi(quality);
    return target;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against size: the first and last byte, or nullopt when
// unsatisfiable. Forms it does not know leave whole unset, and the whole body is served.
struct RangeAnswer {
    bool whole = true;
    bool satisfiable = true;
    uint64_t first = 0;
    uint64_t last = 0;
};

// With size 1000: "bytes=0-499" gives 0 to 499, "bytes=900-" and "bytes=-100" give 900 to 999, and
// "bytes=-5000" gives 0 to 999. "bytes=0-5000" is clamped to 999. "bytes=1000-" and
// "bytes=500-100" are unsatisfiable. Size 0 makes every range unsatisfiable. The limit of fewer
// than 19 digits keeps std::stoull in range.
RangeAnswer ParseRange(const std::string& header, uint64_t size) {
    RangeAnswer answer;
    if (!header.starts_with("bytes=") || header.find(',') != std::string::npos) {
        return answer;
    }
    const std::string bounds = header.substr(6);
    const size_t dash = bounds.find('-');
    if (dash == std::string::npos) {
        return answer;
    }
    const std::string from = bounds.substr(0, dash);
    const std::string to = bounds.substr(dash + 1);
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() < 19 &&
               text.find_first_not_of("0123456789") == std::string::npos;
    };
    if ((!from.empty() && !digits(from)) || (!to.empty() && !digits(to)) ||
        (from.empty() && to.empty())) {
        return answer;
    }
    answer.whole = false;
    if (from.empty()) {
        const uint64_t suffix = std::stoull(to);
        answer.satisfiable = suffix > 0 && size > 0;
        answer.first = size - std::min(suffix, size);
        answer.last = size - 1;
        return answer;
    }
    answer.first = std::stoull(from);
    answer.last = to.empty() ? size - 1 : std::min<uint64_t>(std::stoull(to), size - 1);
    answer.satisfiable = answer.first < size && (to.empty() || answer.first <= std::stoull(to));
    return answer;
}

}  // namespace

class DemoSite::Impl {
public:
    explicit Impl(DemoSiteOptions options)
        : m_options(std::move(options)), m_catalog(MakeCatalog(m_options.seed)) {}
    ~Impl() { Stop(); }

    bool Start();
    void Stop();

    DemoSiteOptions m_options;
    Catalog m_catalog;
    std::string m_stateDir;
    // True only when Start made a temporary folder; Stop deletes the folder only then.
    bool m_ownsStateDir = false;
    HttpServer m_server;
    // Read on each API request, so a change applies to the next request without a restart.
    std::atomic<int> m_latencyMs{0};
    // Above 0, each play answer carries a deadline this many milliseconds after the answer is
    // made.
    std::atomic<int64_t> m_addressLifetimeMs{0};

    mutable std::mutex m_mutex;  // guards what follows
    std::vector<DemoRequest> m_requests;
    // TakeFault looks up the exact subject first, then the kind-wide entry.
    std::map<std::pair<RequestKind, std::string>, Fault> m_faults;  // subject "" = the whole kind

private:
    struct Answer;

    // Answers one request; false when the connection is done.
    bool Handle(ServerConnection& connection, DemoRequest& request);
    Answer MakeAnswer(const DemoRequest& request, const std::string& scheme,
                      std::optional<Fault> fault);
    bool Send(ServerConnection& connection, const DemoRequest& request, const Answer& answer);
    // The fault for this request, counted as used. A redirected request is not redirected again.
    std::optional<Fault> TakeFault(RequestKind kind, const std::string& subject, bool redirected);
    // The video whose cover picture path is, or null.
    const Video* CoverOf(const std::string& path) const;
    // The host with the port the server actually bound. The http form goes into API answers, and
    // the https form is the prefix a Referer must carry.
    std::string Base(const std::string& scheme) const {
        return scheme + "://" + m_options.host + ":" + std::to_string(m_server.Port());
    }
};

// What to send: a status, header lines and a body that is either text or a stretch of a video.
struct DemoSite::Impl::Answer {
    int status = 200;
    std::vector<std::string> headerLines;
    std::string body;
    // When set, the body is generated from first for length bytes of this video, quality and cid,
    // and body is unused.
    const Video* video = nullptr;
    int quality = 0;
    int64_t cid = 0;
    uint64_t first = 0;
    uint64_t length = 0;
    bool closeAfter = false;
    std::optional<Fault> fault;  // CutShort, Stall and SlowRate act while sending

    uint64_t BodyLength() const { return video != nullptr ? length : body.size(); }
};

// Returns true at once if the server is already running. Without a state folder, it makes a
// temporary one, which is later deleted. A given folder is created with errors ignored, so a
// folder that cannot be made shows up as a failure to make the certificates. The certificate files
// are named here, and CaFile expects ca.pem in the same folder.
bool DemoSite::Impl::Start() {
    if (m_server.IsRunning()) {
        return true;
    }
    m_stateDir = m_options.stateDir;
    m_ownsStateDir = m_stateDir.empty();
    if (m_ownsStateDir) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnock-demo-site-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return false;
        }
        m_stateDir = pattern;
    } else {
        std::error_code error;
        std::filesystem::create_directories(m_stateDir, error);
    }
    if (!MakeSiteCertificates(m_stateDir, m_options.host)) {
        return false;
    }
    HttpServerOptions options;
    options.host = m_options.host;
    options.port = m_options.port;
    options.certFile = m_stateDir + "/server.pem";
    options.keyFile = m_stateDir + "/server-key.pem";
    options.plainBesideTls = true;
    return m_server.Start(options, [this](ServerConnection& connection, DemoRequest& request) {
        return Handle(connection, request);
    });
}

// Stops the server before removing the folder its certificate files are in.
void DemoSite::Impl::Stop() {
    m_server.Stop();
    if (m_ownsStateDir && !m_stateDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_stateDir, ignored);
        m_stateDir.clear();
    }
}

// The "/r" prefix is removed only to classify the request. Every request is recorded, with its
// kind, before any fault or pause, so tests also see requests that fail. Only API kinds wait for
// the latency, a false Pause ends the connection, and a client's "Connection: close" closes the
// connection after the answer.
bool DemoSite::Impl::Handle(ServerConnection& connection, DemoRequest& request) {
    // A redirected request is the same request under "/r".
    std::string path = request.Path();
    const bool redirected = path.starts_with("/r/");
    if (redirected) {
        path.erase(0, 2);
    }
    std::string subject;
    if (path == "/x/space/arc/search") {
        request.kind = RequestKind::List;
        subject = request.Query("mid");
    } else if (path == "/x/player/pagelist") {
        request.kind = RequestKind::PageList;
        subject = request.Query("bvid");
    } else if (path == "/x/player/playurl") {
        request.kind = RequestKind::PlayUrl;
        subject = request.Query("bvid");
    } else if (const auto target = ParseVideoPath(path)) {
        request.kind = RequestKind::Video;
        subject = target->bvid;
    } else if (const Video* covered = CoverOf(path)) {
        request.kind = RequestKind::Cover;
        subject = covered->bvid;
    }
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }

    std::optional<Fault> fault;
    if (request.kind != RequestKind::Other) {
        fault = TakeFault(request.kind, subject, redirected);
    }
    const bool api = request.kind == RequestKind::List || request.kind == RequestKind::PageList ||
                     request.kind == RequestKind::PlayUrl;
    if (api && m_latencyMs > 0 && !m_server.Pause(std::chrono::milliseconds(m_latencyMs.load()))) {
        return false;
    }
    if (fault && fault->delayMs > 0 && !m_server.Pause(std::chrono::milliseconds(fault->delayMs))) {
        return false;
    }
    Answer answer = MakeAnswer(request, request.scheme, std::move(fault));
    if (EqualsIgnoreCase(request.Header("Connection"), "close")) {
        answer.closeAfter = true;
    }
    return Send(connection, request, answer) && !answer.closeAfter;
}

// Compares the path with the cover path of every video in the catalog, one by one.
const Video* DemoSite::Impl::CoverOf(const std::string& path) const {
    if (!path.starts_with("/cover/")) {
        return nullptr;
    }
    for (const Uploader& uploader : m_catalog.uploaders) {
        for (const Video& video : uploader.videos) {
            if (CoverPath(video) == path) {
                return &video;
            }
        }
    }
    return nullptr;
}

// times of 0 means the fault is used up, a positive value is counted down, and a negative value
// never runs out. A Redirect fault passes over requests already redirected, so a redirect cannot
// loop. The copy returned carries the count after the decrement.
std::optional<Fault> DemoSite::Impl::TakeFault(RequestKind kind, const std::string& subject,
                                               bool redirected) {
    std::lock_guard lock(m_mutex);
    auto it = m_faults.find({kind, subject});
    if (it == m_faults.end()) {
        it = m_faults.find({kind, ""});
    }
    if (it == m_faults.end() || it->second.times == 0 ||
        (redirected && it->second.kind == FaultKind::Redirect)) {
        return std::nullopt;
    }
    if (it->second.times > 0) {
        --it->second.times;
    }
    return it->second;
}

// The steps go in order: fault pages first, then the API paths, then covers, then videos. A stream
// fault stays in answer.fault for Send.
DemoSite::Impl::Answer DemoSite::Impl::MakeAnswer(const DemoRequest& request,
                                                  const std::string& scheme,
                                                  std::optional<Fault> fault) {
    Answer answer;
    const auto page = [&answer](int status) {
        answer.status = status;
        answer.headerLines = {"Content-Type: text/html; charset=utf-8"};
        answer.body = ErrorPage(status, ReasonOf(status));
    };
    const auto redirect = [&answer](const std::string& location) {
        answer.status = 302;
        answer.headerLines = {"Location: " + location, "Content-Type: text/html; charset=utf-8"};
        answer.body = ErrorPage(302, ReasonOf(302));
    };
    const std::string path = request.Path();

    if (fault) {
        switch (fault->kind) {
            // Status 200 with an HTML gateway error page as the body, which a client looking only
            // at the status would take as a real answer.
            case FaultKind::HtmlPage:
                page(200);
                answer.body = ErrorPage(502, "Bad Gateway");
                return answer;
            case FaultKind::Status412:
                page(412);
                // A negative retryAfterSeconds leaves the header out.
                if (fault->retryAfterSeconds >= 0) {
                    answer.headerLines.push_back("Retry-After: " +
                                                 std::to_string(fault->retryAfterSeconds));
                }
                return answer;
            case FaultKind::Status403:
                page(403);
                return answer;
            case FaultKind::Status404:
                page(404);
                return answer;
            case FaultKind::Status410:
                page(410);
                return answer;
            case FaultKind::Status500:
                page(500);
                return answer;
            case FaultKind::Redirect: {
                // Takes the target between the first and last spaces. "GET
                // /x/player/pagelist?bvid=B HTTP/1.1" goes to Base +
                // "/r/x/player/pagelist?bvid=B", which Handle then serves as the same request.
                const size_t start = request.requestLine.find(' ') + 1;
                redirect(Base(scheme) + "/r" +
                         request.requestLine.substr(start, request.requestLine.rfind(' ') - start));
                return answer;
            }
            // Other kinds are sent to otherUrl. A play request breaks out and gets a normal answer
            // whose addresses point at otherUrl.
            case FaultKind::OtherScheme:
                if (request.kind != RequestKind::PlayUrl) {
                    redirect(fault->otherUrl);
                    return answer;
                }
                break;
            case FaultKind::CutShort:
            case FaultKind::Stall:
            case FaultKind::SlowRate:
            case FaultKind::ShortLength:
            case FaultKind::NoLength:
            case FaultKind::Gzip:
                answer.fault = fault;
                break;
        }
    }

    // Only the API paths drop "/r" here; ParseVideoPath removes it for videos on its own.
    std::string apiPath = path;
    if (apiPath.starts_with("/r/")) {
        apiPath.erase(0, 2);
    }
    const auto json = [&answer](std::string body) {
        answer.headerLines = {"Content-Type: application/json; charset=utf-8"};
        answer.body = std::move(body);
    };
    if (apiPath == "/x/space/arc/search") {
        json(UploadListAnswer(m_catalog, request.Query("mid"), request.Query("pn"),
                              request.Query("ps"), Base("http")));
        return answer;
    }
    if (apiPath == "/x/player/pagelist") {
        json(PageListAnswer(m_catalog, request.Query("bvid")));
        return answer;
    }
    if (apiPath == "/x/player/playurl") {
        const bool other = fault && fault->kind == FaultKind::OtherScheme;
        // The lifetime is read once, and the deadline is this answer's time plus the lifetime.
        const int64_t lifetime = m_addressLifetimeMs;
        json(PlayUrlAnswer(m_catalog, request.Query("bvid"), request.Query("cid"),
                           request.Query("qn"), Base("http"), other ? fault->otherUrl : "",
                           lifetime > 0 ? UnixMs() + lifetime : 0));
        return answer;
    }

    if (const Video* covered = CoverOf(path)) {
        // Picture hosts refuse other sites' pages as video hosts do.
        if (!request.Header("Referer").starts_with(Base("https"))) {
            page(403);
            return answer;
        }
        answer.headerLines = {"Content-Type: image/jpeg"};
        answer.body = CoverBytes(*covered);
        return answer;
    }
    const auto target = ParseVideoPath(path);
    if (!target) {
        page(404);
        return answer;
    }
    // Video hosts refuse a request that does not come from the site's own pages, and an
    // address past its deadline.
    if (!request.Header("Referer").starts_with(Base("https")) ||
        (request.HasQuery("deadline_ms") && PastDeadline(request.Query("deadline_ms")))) {
        page(403);
        return answer;
    }
    const Video* video = m_catalog.FindVideo(target->bvid);
    // Gives 404 when the bvid is unknown, the quality is not offered or the cid is not one of the
    // video's parts.
    if (video == nullptr || !video->Offers(target->quality) ||
        std::find(video->cids.begin(), video->cids.end(), target->cid) == video->cids.end()) {
        page(404);
        return answer;
    }
    const uint64_t size = video->SizeOf(target->quality);
    const RangeAnswer range = ParseRange(request.Header("Range"), size);
    if (!range.satisfiable) {
        page(416);
        answer.headerLines.push_back("Content-Range: bytes */" + std::to_string(size));
        return answer;
    }
    answer.headerLines = {"Content-Type: video/mp4", "Accept-Ranges: bytes",
                          "ETag: \"" + target->bvid + "-" + std::to_string(target->quality) + "\""};
    answer.video = video;
    answer.quality = target->quality;
    answer.cid = target->cid;
    answer.first = range.whole ? 0 : range.first;
    // For the range 900 to 999, first is 900 and length is 100.
    answer.length = range.whole ? size : range.last - range.first + 1;
    // The stretch is compressed at once into body, and video and fault are cleared, so Send writes
    // the compressed bytes and Content-Length counts them. A range request still gets 206 with the
    // uncompressed range.
    if (answer.fault && answer.fault->kind == FaultKind::Gzip) {
        answer.headerLines.emplace_back("Content-Encoding: gzip");
        answer.body =
            Gzip(VideoBytes(*video, target->quality, answer.first, answer.length, target->cid));
        answer.video = nullptr;
        answer.fault.reset();
    }
    if (!range.whole) {
        answer.status = 206;
        answer.headerLines.push_back("Content-Range: bytes " + std::to_string(range.first) + "-" +
                                     std::to_string(range.last) + "/" + std::to_string(size));
    }
    return answer;
}

// Only the six stream kinds ever reach here in answer.fault, and Gzip is cleared, so the HtmlPage
// default stands for no fault. The connection stays open only when the whole body went out or
// ShortLength announced the shorter length, and never without a length.
bool DemoSite::Impl::Send(ServerConnection& connection, const DemoRequest& request,
                          const Answer& answer) {
    const uint64_t length = answer.BodyLength();
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonOf(answer.status) + "\r\n";
    head += "Server: demo-site\r\n";
    for (const std::string& line : answer.headerLines) {
        head += line + "\r\n";
    }
    const FaultKind faultKind = answer.fault ? answer.fault->kind : FaultKind::HtmlPage;
    const bool shortLength = answer.fault && faultKind == FaultKind::ShortLength;
    const bool noLength = answer.fault && faultKind == FaultKind::NoLength;
    const int64_t cut = answer.fault ? answer.fault->cutAfter : -1;
    uint64_t toSend = length;
    // With length 1000: a cutAfter of -1 sends 500, 300 sends 300 and 5000 sends 1000. ShortLength
    // announces the shorter count, so the body looks complete, while CutShort announces the full
    // length and stops early.
    if (answer.fault && (faultKind == FaultKind::CutShort || shortLength)) {
        toSend = cut < 0 ? length / 2 : std::min<uint64_t>(static_cast<uint64_t>(cut), length);
    } else if (noLength && cut >= 0) {
        toSend = std::min<uint64_t>(static_cast<uint64_t>(cut), length);
    }
    if (!noLength) {
        head += "Content-Length: " + std::to_string(shortLength ? toSend : length) + "\r\n";
    }
    // Without a length, only the close tells where the body ends.
    head += answer.closeAfter || noLength ? "Connection: close\r\n\r\n"
                                          : "Connection: keep-alive\r\n\r\n";
    if (!connection.WriteAll(head)) {
        return false;
    }
    // The head is written even for HEAD. Up to cutAfter bytes follow, and only for video bodies.
    // Then the site waits for the client to close, and the connection always ends.
    if (answer.fault && faultKind == FaultKind::Stall) {
        if (cut > 0 && answer.video != nullptr) {
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(cut), length));
            if (!connection.WriteAll(
                    VideoBytes(*answer.video, answer.quality, answer.first, take, answer.cid))) {
                return false;
            }
        }
        connection.WaitForClose();
        return false;
    }
    // HEAD gets the headers with the full Content-Length and no body.
    if (request.Method() == "HEAD") {
        return true;
    }
    // A slow rate goes out in twentieths of a second's worth, or byte by byte at longer
    // pauses when that is below one byte.
    size_t block = kWriteBlock;
    std::chrono::milliseconds pause(50);
    const bool slow = answer.fault && faultKind == FaultKind::SlowRate;
    if (slow) {
        // A rate of 1000 gives blocks of 50 bytes every 50 ms. A rate of 10 gives 1 byte every 100
        // ms, and a rate of 0 or less counts as 1, giving 1 byte a second.
        const int64_t rate = std::max<int64_t>(1, answer.fault->bytesPerSecond);
        block = static_cast<size_t>(std::max<int64_t>(1, rate / 20));
        pause = std::chrono::milliseconds(static_cast<int64_t>(block) * 1000 / rate);
    }
    for (uint64_t sent = 0; sent < toSend;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(block, toSend - sent));
        const std::string bytes =
            answer.video != nullptr
                ? VideoBytes(*answer.video, answer.quality, answer.first + sent, take, answer.cid)
                : answer.body.substr(static_cast<size_t>(sent), take);
        if (!connection.WriteAll(bytes)) {
            return false;
        }
        sent += take;
        // No pause follows the last block.
        if (slow && sent < toSend && !m_server.Pause(pause)) {
            return false;
        }
    }
    // A body cut short ends the connection, as a dropped link would.
    return (toSend == length || shortLength) && !noLength;
}

DemoSite::DemoSite(DemoSiteOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

DemoSite::~DemoSite() = default;

// On failure, Stop removes a temporary folder that the failed Start already made.
bool DemoSite::Start() {
    if (m_impl->Start()) {
        return true;
    }
    m_impl->Stop();
    return false;
}

void DemoSite::Stop() {
    m_impl->Stop();
}

bool DemoSite::IsRunning() const {
    return m_impl->m_server.IsRunning();
}

int DemoSite::Port() const {
    return m_impl->m_server.Port();
}

// Host and port without a scheme; WebOrigin adds https.
std::string DemoSite::ApiHost() const {
    return m_impl->m_options.host + ":" + std::to_string(m_impl->m_server.Port());
}

std::string DemoSite::WebOrigin() const {
    return "https://" + ApiHost();
}

// "" before Start, or after Stop when the folder was temporary.
std::string DemoSite::CaFile() const {
    return m_impl->m_stateDir.empty() ? std::string() : m_impl->m_stateDir + "/ca.pem";
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<DemoRequest> DemoSite::Requests() const {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_requests;
}

void DemoSite::ClearRequests() {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_requests.clear();
}

void DemoSite::SetFault(RequestKind kind, Fault fault) {
    SetFault(kind, "", std::move(fault));
}

// Replaces any fault for the same kind and subject, count included.
void DemoSite::SetFault(RequestKind kind, const std::string& subject, Fault fault) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_faults[{kind, subject}] = std::move(fault);
}

void DemoSite::ClearFaults() {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_faults.clear();
}

// A negative value turns the latency off.
void DemoSite::SetApiLatencyMs(int milliseconds) {
    m_impl->m_latencyMs = std::max(0, milliseconds);
}

// A negative value means no deadline.
void DemoSite::SetAddressLifetimeMs(int64_t milliseconds) {
    m_impl->m_addressLifetimeMs = std::max<int64_t>(0, milliseconds);
}

const Catalog& DemoSite::catalog() const {
    return m_impl->m_catalog;
}

}  // namespace varnock::demosite
