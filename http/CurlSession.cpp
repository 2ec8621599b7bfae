#include "http/CurlSession.h"

#include <curl/curl.h>

namespace varnock::http {

namespace {

// curl_global_init is not safe to race with other threads' first handles; run it once.
void InitialiseCurlOnce() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

}  // namespace

void CurlSession::HandleCloser::operator()(void* handle) const {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

CurlSession::CurlSession() {
    InitialiseCurlOnce();
    m_handle.reset(curl_easy_init());
}

CurlSession::~CurlSession() = default;

std::shared_ptr<CurlSession> CurlSession::ForThisThread() {
    thread_local std::shared_ptr<CurlSession> session = std::make_shared<CurlSession>();
    return session;
}

}  // namespace varnock::http
