// The files of the web dashboard, embedded in the program at build time: each with the URL path it
// is served at, its content type and its bytes. The bytes live as long as the program.
#pragma once

#include <span>
#include <string_view>

namespace kelvane {

struct DashboardAsset {
    std::string_view path;        // such as "/index.html"
    std::string_view contentType; // such as "text/html; charset=utf-8"
    std::string_view body;
};

// Every asset, "/index.html" among them.
std::span<const DashboardAsset> dashboardAssets();

// The asset served at a request path (without query), "/" serving "/index.html"; nullptr when
// there is none. The path is matched exactly: no decoding, no case folding, no file system.
const DashboardAsset* findDashboardAsset(std::string_view path);

} // namespace kelvane
