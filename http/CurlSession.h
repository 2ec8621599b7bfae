#pragma once

#include <memory>
#include <mutex>

namespace varnock::http {

// One libcurl handle kept across requests, so that what never shows on the wire survives a
// request: open connections, TLS sessions and the parsed CA store (parsing the system bundle
// costs tens of milliseconds of CPU). Every request resets the handle before it sets its own
// options, so no header, option, credential or cookie of one request reaches the next; the
// cookie engine is never switched on.
//
// Threading: a session serves one request at a time (UseLock). Each thread has its own from
// ForThisThread(); a caller may also create one and pass it to several requests.
class CurlSession {
public:
    CurlSession();
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // False when libcurl could not give a handle.
    bool IsValid() const { return m_handle != nullptr; }
    // The handle (a CURL*) for the transport's own files; nullptr when not valid.
    void* Handle() const { return m_handle.get(); }
    std::mutex& UseLock() { return m_useLock; }

    // The calling thread's session, created on first use and closed when the thread ends.
    static std::shared_ptr<CurlSession> ForThisThread();

private:
    struct HandleCloser {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, HandleCloser> m_handle;
    std::mutex m_useLock;
};

}  // namespace varnock::http
