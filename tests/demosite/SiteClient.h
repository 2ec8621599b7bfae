#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::demosite {

// What one exchange with the site gave.
struct Reply {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::vector<std::string> headerLines;  // of the last answer, without line ends
    std::string body;
    double seconds = 0;

    // The trimmed value of the first header line called name (any letter case).
    std::string Header(std::string_view name) const;
};

// A libcurl handle that keeps its connection between requests, trusting caFile for https.
class SiteClient {
public:
    explicit SiteClient(std::string caFile);

    Reply Get(const std::string& url, const std::vector<std::string>& headers = {},
              long timeoutMs = 10000);
    Reply Head(const std::string& url, const std::vector<std::string>& headers = {});

private:
    struct Cleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    Reply Perform(const std::string& url, const std::vector<std::string>& headers, bool head,
                  long timeoutMs);

    std::string m_caFile;
    std::unique_ptr<CURL, Cleanup> m_handle;
};

// Sends bytes on a fresh plain connection and reads answers until count of them are complete
// (each by its Content-Length) or the peer closes; the raw text of everything received.
std::string RawExchange(int port, const std::string& bytes, int count);

}  // namespace varnock::demosite
