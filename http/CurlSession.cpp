/*
 * Keeps a libcurl easy handle and its own multi handle alive across requests, after running
 * libcurl's global initialisation once per process. Open replaces both handles, and UseTlsSettings
 * calls it only when the settings text changes. The destructor frees the multi handle before the
 * easy one. ForThisThread hands each thread one lazily created session.
 */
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

void CurlSession::MultiCloser::operator()(void* multi) const {
    curl_multi_cleanup(static_cast<CURLM*>(multi));
}

CurlSession::CurlSession() {
    InitialiseCurlOnce();
    Open();
}

CurlSession::~CurlSession() {
    m_multi.reset();
    m_handle.reset();
}

void CurlSession::Open() {
    // The old multi handle is freed before the old easy handle is replaced, since it may still
    // hold that handle's connections.
    m_multi.reset();
    m_handle.reset(curl_easy_init());
    m_multi.reset(curl_multi_init());
}

bool CurlSession::CheckValid() {
    std::lock_guard lock(m_useLock);
    return IsValid();
}

void CurlSession::UseTlsSettings(const std::string& settings) {
    if (settings != m_tlsSettings) {
        m_tlsSettings = settings;
        Open();
    }
}

std::shared_ptr<CurlSession> CurlSession::ForThisThread() {
    // The returned copy keeps the session alive for a holder even after the thread's own reference
    // goes away.
    thread_local std::shared_ptr<CurlSession> session = std::make_shared<CurlSession>();
    return session;
}

}  // namespace varnock::http
