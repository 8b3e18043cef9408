// The JSON answers the request handlers send.
#pragma once

#include <httplib.h>

#include <string>

#include "json_codec.h"

namespace obs::preview {

inline constexpr const char* kJson = "application/json";

// Only fills in `res`; the handler must still return after it.
inline void sendError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), kJson);
}

// Leaves res.status alone, so a status set earlier stays in force.
inline void sendJson(httplib::Response& res, const json& body) {
    res.set_content(body.dump(), kJson);
}

} // namespace obs::preview
