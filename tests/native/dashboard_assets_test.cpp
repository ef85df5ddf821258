// The embedded dashboard: every file of the build's asset list is served byte for byte under its
// path with its content type, and the page refers only to what is embedded.
#include "dashboard/dashboard_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

struct ManifestEntry {
    std::string path, file, contentType;
};

// Each line holds path, file and content type, separated by tabs. The checks in here are EXPECT
// because ASSERT needs a function returning void; a manifest that cannot be opened gives an empty
// list, which the caller rejects.
std::vector<ManifestEntry> readManifest() {
    std::ifstream in(KELVANE_DASHBOARD_MANIFEST);
    EXPECT_TRUE(in) << KELVANE_DASHBOARD_MANIFEST;
    std::vector<ManifestEntry> entries;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        ManifestEntry entry;
        std::getline(fields, entry.path, '\t');
        std::getline(fields, entry.file, '\t');
        std::getline(fields, entry.contentType, '\t');
        entries.push_back(entry);
    }
    return entries;
}

// Binary mode keeps line ends as they are, which a comparison byte for byte needs.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DashboardAssets, EveryFileIsServedByteForByteWithItsContentType) {
    const auto manifest = readManifest();
    ASSERT_FALSE(manifest.empty());
    // The loop looks up manifest entries only, so the equal count is what catches an embedded file
    // that the manifest does not list.
    EXPECT_EQ(dashboardAssets().size(), manifest.size());
    for (const auto& entry : manifest) {
        SCOPED_TRACE(entry.path);
        const DashboardAsset* asset = findDashboardAsset(entry.path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->path, entry.path);
        EXPECT_FALSE(asset->contentType.empty());
        EXPECT_EQ(asset->contentType, entry.contentType);
        EXPECT_EQ(asset->body, fileBytes(entry.file));
    }
}

TEST(DashboardAssets, PathsMatchExactlyAndRootIsTheIndex) {
    const DashboardAsset* root = findDashboardAsset("/");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->path, "/index.html");
    EXPECT_EQ(root->contentType, "text/html; charset=utf-8");
    // The lookup neither folds case, cuts off a query, decodes percent signs nor resolves dots;
    // "/" is the one alias.
    for (const char* path : {"", "index.html", "/INDEX.HTML", "/index.html?x=1", "/index.html/",
                             "//index.html", "/../index.html", "/%69ndex.html", "/web/index.html",
                             "/api/v1/analyzers"}) {
        EXPECT_EQ(findDashboardAsset(path), nullptr) << path;
    }
    // The explicit length 12 takes in the NUL after the 11 characters; without it the view would
    // end before the NUL and match the index.
    EXPECT_EQ(findDashboardAsset(std::string_view("/index.html\0", 12)), nullptr);
}

TEST(DashboardAssets, PageRefersOnlyToEmbeddedAssetsAndToEachOfThem) {
    const DashboardAsset* index = findDashboardAsset("/index.html");
    ASSERT_NE(index, nullptr);
    const std::string html(index->body);
    // Sees double-quoted attributes only, so a reference in single quotes or without quotes would
    // go unchecked.
    const std::regex reference(R"((?:src|href)\s*=\s*"([^"]*)\")");
    std::set<std::string> referenced;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
         it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        if (target.starts_with("data:")) {
            continue; // inline, no request
        }
        // The target is looked up as written, so a relative "index.html" or an address on another
        // host fails here.
        EXPECT_NE(findDashboardAsset(target), nullptr) << "index.html refers to " << target;
        referenced.insert(target);
    }
    // The other direction: an asset nobody refers to is dead weight. The index is exempt because
    // it need not name itself.
    for (const auto& asset : dashboardAssets()) {
        if (asset.path != "/index.html") {
            EXPECT_TRUE(referenced.contains(std::string(asset.path)))
                << asset.path << " is embedded but not used by index.html";
        }
    }
}

} // namespace
} // namespace kelvane::test
