/*
 * Looks a request path up by linear search and returns a pointer into the asset table itself, so
 * nothing is copied.
 */
#include "dashboard/dashboard_assets.h"

#include <algorithm>

namespace kelvane {

const DashboardAsset* findDashboardAsset(std::string_view path) {
    if (path == "/") {
        path = "/index.html";
    }
    const auto assets = dashboardAssets();
    const auto found = std::ranges::find(assets, path, &DashboardAsset::path);
    return found == assets.end() ? nullptr : &*found;
}

} // namespace kelvane
