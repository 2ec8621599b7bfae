#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace varnock::http {

// One libcurl handle kept across requests, so that what never shows on the wire survives a
// request: open connections and TLS sessions. Every request resets the handle before it sets its
// own options, so no header, option, credential or cookie of one request reaches the next; the
// cookie engine is never switched on. The handle runs its transfers in a multi handle of its own,
// which holds the open connections.
//
// Threading: a session serves one request at a time (UseLock). Each thread has its own from
// ForThisThread(); a caller may also create one and pass it to several requests.
class CurlSession {
public:
    CurlSession();
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // False when libcurl could not give a handle. Call with UseLock held, or on a session no
    // other thread uses: a request under other TLS settings replaces the handles.
    bool IsValid() const { return m_handle != nullptr && m_multi != nullptr; }
    // IsValid for a caller that does not hold UseLock.
    bool CheckValid();
    // The handle (a CURL*) and its multi handle (a CURLM*) for the transport's own files;
    // nullptr when not valid.
    void* Handle() const { return m_handle.get(); }
    void* Multi() const { return m_multi.get(); }
    std::mutex& UseLock() { return m_useLock; }

    // Connections and TLS sessions are good only for the TLS settings they were made under:
    // when `settings` differs from the last call's, both handles are replaced by fresh ones.
    // Call with UseLock held.
    void UseTlsSettings(const std::string& settings);

    // The calling thread's session, created on first use and closed when the thread ends.
    static std::shared_ptr<CurlSession> ForThisThread();

private:
    struct HandleCloser {
        void operator()(void* handle) const;
    };
    struct MultiCloser {
        void operator()(void* multi) const;
    };
    void Open();

    // The multi handle goes first: it may still hold connections the easy handle made.
    std::unique_ptr<void, HandleCloser> m_handle;
    std::unique_ptr<void, MultiCloser> m_multi;
    std::string m_tlsSettings;
    std::mutex m_useLock;
};

}  // namespace varnock::http
