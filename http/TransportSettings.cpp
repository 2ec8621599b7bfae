/*
 * Turns TLS settings into a key: "insecure" alone, or "checked:" followed by the CA file path.
 */
#include "http/TransportSettings.h"

namespace varnock::http {

std::string TlsKey(const TransportSettings& settings) {
    return settings.insecureTls ? std::string("insecure") : "checked:" + settings.caFile;
}

}  // namespace varnock::http
