/*
 * Implements the test client used against DemoSite. SiteClient wraps one libcurl easy handle
 * reused across calls, so requests share a connection until the site closes it. Get and Head both
 * go through Perform, which sets the options for one transfer and fills a Reply through two write
 * callbacks. Reply::Header searches the collected header lines. RawExchange sends bytes on a plain
 * socket and reads until a given number of answers are complete.
 */
#include "SiteClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace varnock::demosite {

namespace {

size_t CollectBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    // Returning any count other than size*count makes libcurl abort the transfer, so every byte is
    // taken.
    return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* target) {
    auto* lines = static_cast<std::vector<std::string>*>(target);
    std::string line(data, size * count);
    // Header lines come with their CR LF. Stripping them leaves the blank line that ends the
    // headers empty, and that line is skipped below.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.starts_with("HTTP/")) {
        lines->clear();  // a new answer, after a redirect or a 100
    } else if (!line.empty()) {
        lines->push_back(line);
    }
    return size * count;
}

}  // namespace

std::string Reply::Header(std::string_view name) const {
    for (const std::string& line : headerLines) {
        const size_t colon = line.find(':');
        // The colon must sit exactly at the name's length, so a name only matches a whole header
        // name: "Content-Length" (14 letters) needs the colon at offset 14.
        if (colon != name.size()) {
            continue;
        }
        if (std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string value = line.substr(colon + 1);
            // Only leading spaces are dropped; CollectHeader has already removed the line end.
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    }
    // A missing header and an empty value both give "".
    return {};
}

// The handle lives as long as the client and keeps libcurl's connection for reuse across Get and
// Head.
SiteClient::SiteClient(std::string caFile)
    : m_caFile(std::move(caFile)), m_handle(curl_easy_init()) {}

Reply SiteClient::Get(const std::string& url, const std::vector<std::string>& headers,
                      long timeoutMs) {
    return Perform(url, headers, false, timeoutMs);
}

Reply SiteClient::Head(const std::string& url, const std::vector<std::string>& headers) {
    return Perform(url, headers, true, 10000);
}

Reply SiteClient::Perform(const std::string& url, const std::vector<std::string>& headers,
                          bool head, long timeoutMs) {
    Reply reply;
    CURL* handle = m_handle.get();
    curl_slist* list = nullptr;
    for (const std::string& header : headers) {
        list = curl_slist_append(list, header.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // The list is built per call here and freed once the transfer is over.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_NOBODY, head ? 1L : 0L);
    if (!head) {
        // After a HEAD on this handle, HTTPGET switches it back to a plain GET.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_CAINFO, m_caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.headerLines);
    // Keeps libcurl from using signals for timeouts, which matters when several clients run on
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    reply.result = curl_easy_perform(handle);
    // The status stays 0 when no answer arrived, for example on a failed connect.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &reply.seconds);
    // The handle keeps a pointer to the list, so the pointer is cleared before the list is freed;
    // the next call sets its own list.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return reply;
}

std::string RawExchange(int port, const std::string& bytes, int count) {
    // If the socket cannot be made, the function returns "" without sending.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return {};
    }
    timeval timeout{5, 0};
    // A 5 s receive limit, so a peer that sends fewer answers than count cannot block the read
    // loop for good.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        // Counts the answers received in full so far, walking them head by head from the start of
        // the buffer.
        const auto complete = [&received]() {
            int answers = 0;
            size_t at = 0;
            for (;;) {
                const size_t headEnd = received.find("\r\n\r\n", at);
                if (headEnd == std::string::npos) {
                    return answers;
                }
                const std::string head = received.substr(at, headEnd - at);
                const size_t length = head.find("Content-Length: ");
                // Only the exact spelling "Content-Length: " is found, and an answer without it
                // counts as having no body. A head ending at offset 100 with length 20 ends at
                // 124, where the next answer starts.
                const size_t bodyLength =
                    length == std::string::npos ? 0 : std::stoul(head.substr(length + 16));
                if (received.size() < headEnd + 4 + bodyLength) {
                    return answers;
                }
                ++answers;
                at = headEnd + 4 + bodyLength;
            }
        };
        char chunk[65536];
        while (complete() < count) {
            const ssize_t read = recv(fd, chunk, sizeof chunk, 0);
            // Stops on close, on error or at the receive timeout, and returns what arrived even if
            // it is incomplete.
            if (read <= 0) {
                break;
            }
            received.append(chunk, static_cast<size_t>(read));
        }
    }
    close(fd);
    return received;
}

}  // namespace varnock::demosite
