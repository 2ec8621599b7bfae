#pragma once

#include <cstdint>
#include <string>

#include "demosite/Catalog.h"

namespace varnock::demosite {

// The JSON answers of the three API requests, compact UTF-8 in the site's envelope
// {"code","message","ttl","data"}, with the members a real answer carries besides those the
// program reads. Query values come as they stood in the request.
// A non-empty coverBase ("http://host:port") makes the cover addresses point at the site itself.
std::string UploadListAnswer(const Catalog& catalog, const std::string& mid, const std::string& pn,
                             const std::string& ps, const std::string& coverBase = {});
std::string PageListAnswer(const Catalog& catalog, const std::string& bvid);
// Play addresses point at videoBase ("http://host:port"); a non-empty otherUrl replaces them.
// deadlineMs above 0 (Unix time in milliseconds) goes into the addresses as "deadline_ms", after
// which the site refuses them.
std::string PlayUrlAnswer(const Catalog& catalog, const std::string& bvid, const std::string& cid,
                          const std::string& qn, const std::string& videoBase,
                          const std::string& otherUrl = {}, int64_t deadlineMs = 0);
// An answer with a non-zero code and no data.
std::string ErrorAnswer(int code, const std::string& message);

}  // namespace varnock::demosite
