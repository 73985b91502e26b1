#pragma once
// Client installers in the data folder's "downloads": which files are
// recognised, their versions, and how versions compare. No HTTP here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orblat::api {

// -1, 0 or 1; missing and non-numeric parts count as 0 (1.0 == 1.0.0).
int compareVersions(std::string_view a, std::string_view b);

struct DownloadFile {
    std::string name;
    int64_t size = 0;
    int64_t modified = 0;  // Unix seconds
};

// Regular files of the folder, hidden ones skipped, sorted by name; empty
// when the folder cannot be read.
std::vector<DownloadFile> listDownloads(const std::string& dir);

// The version of a Windows installer name, or none.
std::optional<std::string> windowsVersion(std::string_view name);
// The newest file for "windows" or "linux-<arch>" (any letter case), or none.
std::optional<DownloadFile> latestFor(const std::vector<DownloadFile>& files, std::string_view platform);

// A name escaped as one URL path segment.
std::string escapePathSegment(std::string_view s);

}  // namespace orblat::api
