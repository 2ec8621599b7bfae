#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/TransportSettings.h"
#include "siteapi/RequestPacer.h"

namespace varnock::download {

// Result codes of DownloadToFile.
inline constexpr int kTransferDone = 0;
inline constexpr int kTransferNoHandle = -1;    // the transfer handle could not be made
inline constexpr int kTransferNoAnswer = -2;    // bad or refused address, no connection, no answer
inline constexpr int kTransferFileFailed = -3;  // the target file could not be opened or written
inline constexpr int kTransferBodyFailed =
    -4;  // the body broke off, came short, stalled or stopped
// A status other than 200 (206 when resuming), an encoded body, or more bytes than announced.
inline constexpr int kTransferWrongAnswer = -5;

// Bytes the transfer takes from the socket at a time at most. Large, so that a fast connection
// is read in few calls: from 512 KiB to 2 MiB cut the CPU time per GB by about a sixth
// (bench_download.sh), for 2 MiB per running download.
inline constexpr long kTransferBlock = 2048 * 1024;
// The body goes to the file in writes of at least this many bytes (but the last of a transfer):
// libcurl hands it over in blocks of 16 KiB at most, and a write each is costly.
inline constexpr std::size_t kGatherBytes = 256 * 1024;

// total: expected final file size (the length announced plus resumeFrom; resumeFrom alone when
// no length came); done: bytes of the file so far, resumeFrom included; elapsedMs: since the
// transfer began, at least 1; doneNow: bytes this transfer received. Called on the transferring
// thread after every block received. The bytes are written in larger pieces, but every one that
// was reported is in the file when the transfer returns, whatever ended it, unless a write
// failed (kTransferFileFailed).
using ProgressRoutine = std::function<void(std::int64_t total, std::int64_t done,
                                           std::int64_t elapsedMs, std::int64_t doneNow)>;

// Milliseconds since the transfer's last body byte (or its start, before the first one). Called
// on the transferring thread a few times a second while it runs, bytes moving or not, and once
// when it ends.
using IdleRoutine = std::function<void(std::int64_t idleMs)>;

// Called once the final answer's headers are in, before a byte reaches the file, with the
// status and the size of the whole resource (-1 when the answer does not tell). False refuses
// the answer: the file is left as it was and the result is kTransferWrongAnswer.
using AnswerCheck = std::function<bool(int status, std::int64_t resourceSize)>;

struct TransferLimits {
    // A transfer that receives nothing for this long fails; 0: no such rule.
    int stallSeconds = 60;
    // A transfer that moved fewer than minBytesPerSecond on average over the last
    // minSpeedWindowSeconds fails (kTransferBodyFailed), so a drip cannot hold a run forever.
    // 0: no such rule.
    std::int64_t minBytesPerSecond = 0;
    int minSpeedWindowSeconds = 60;
    // When it becomes true, a running transfer ends (kTransferBodyFailed) within about a second.
    const std::atomic<bool>* stop = nullptr;
    // The time the rules above, the progress and the idle reports are measured in; empty
    // members: the steady clock. Only its now is used.
    siteapi::PacerClock clock;
};

struct TransferRequest {
    std::string url;   // program text; only http and https are fetched, redirects included
    std::string path;  // UTF-8
    // Header lines separated by CR LF; empty: the default block.
    std::string headers;
    // From this offset on, appended to the file's first resumeFrom bytes; below 0: the whole
    // body into an emptied file. An answer of 200 to a resumed request starts the file over.
    std::int64_t resumeFrom = -1;
    // The size the site announced for the whole file (its play address answer); above 0, a
    // transfer that ends with fewer bytes in the file is kTransferBodyFailed and with more
    // kTransferWrongAnswer.
    std::int64_t expectedSize = -1;
    ProgressRoutine progress;
    IdleRoutine idle;
    AnswerCheck check;
    TransferLimits limits;
    // For a video: an HTML page is an error page whatever its status (kTransferWrongAnswer).
    bool refuseHtml = false;
    // The site's TLS checks for this transfer alone.
    http::TransportSettings transport;
};

struct TransferResult {
    int code = kTransferNoAnswer;
    int status = 0;                  // of the final answer; 0 when none came
    std::int64_t resourceSize = -1;  // size of the whole resource, when the answer told it
    std::int64_t fileSize = -1;      // bytes in the file afterwards; -1 when it was not touched
    // The site refused rather than answered: 412 or 429, or (refuseHtml) an HTML page as 200.
    bool refused = false;
    std::int64_t retryAfterSeconds = -1;  // of a refusal, when it said; -1: it did not
    // The errno of the open, write or sync of the file that failed (kTransferFileFailed).
    int fileError = 0;
    // The bytes in the file can only be a start of the resource: an identity body of an
    // accepted answer that did not overrun any announced size. False when the file may hold
    // something else, so that nobody resumes it.
    bool filePrefix = true;
    bool tooSlow = false;  // ended by the minimum speed rule
    bool stalled = false;  // ended by the stall limit once the answer had begun
};

// Streams one HTTP(S) resource to a file. The transfer is complete only when the file holds as
// many bytes as the answer's Content-Length (when sent) and the expected size (when given);
// a body in any Content-Encoding but identity is refused before a byte is written. A complete
// file is synced to the disk before the result is returned. Redirects are followed to http and
// https only, at most 10; the final answer's status decides. The file is opened only once an
// acceptable answer has come, so a refused scheme, a failed connection or an error status touch
// nothing.
//
// Connections are kept open between transfers: the next transfer from the same origin, on any
// thread, goes over one that is idle (TLS sessions included), so that a process keeps about as
// many open to one host as it runs transfers at once. A connection is never used under TLS
// settings other than those it was checked under.
//
// Threading: any thread; each call has its own handle while it runs, its own file and buffer.
TransferResult TransferToFile(const TransferRequest& request);

// The same, returning the code only.
int DownloadToFile(std::string_view url, const std::string& path,
                   const ProgressRoutine& progress = {}, std::int64_t resumeFrom = -1,
                   std::string_view headers = {}, const TransferLimits& limits = {},
                   const http::TransportSettings& transport = {});

// Used when the caller gives no header text.
inline constexpr std::string_view kDefaultHeaderBlock =
    "Accept: */*\r\nAccept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\nUser-Agent: "
    "Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)";

// The header block every video request sends, in this order.
std::string VideoHeaderBlock(std::string_view webOrigin);

}  // namespace varnock::download
