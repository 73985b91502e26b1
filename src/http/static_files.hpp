#pragma once
// Files built into the program (the web console), served with content types
// by extension, byte ranges, folders answered by their index.html and
// "/index.html" redirected to its folder.

#include <span>
#include <string_view>

#include "http/exchange.hpp"

namespace orblat::http {

struct EmbeddedFile {
    std::string_view name;  // relative, "/"-separated: "js/app.js"
    std::string_view data;
};

class StaticFiles {
public:
    explicit StaticFiles(std::span<const EmbeddedFile> files) : files_(files) {}

    bool empty() const { return files_.empty(); }
    const EmbeddedFile* find(std::string_view name) const;
    bool is_dir(std::string_view name) const;  // "" is the root
    bool exists(std::string_view name) const { return find(name) || is_dir(name); }

    // Serves the entry named by `url_path` (a clean path beginning with "/")
    // into ex.res(), answering 404 when there is none.
    void serve(Exchange& ex, std::string_view url_path) const;

private:
    std::span<const EmbeddedFile> files_;
};

std::string_view ContentTypeFor(std::string_view name);

// Serves `data` with ranges honoured (one range; several fall back to the whole).
void ServeContent(Exchange& ex, std::string_view name, std::string_view data);

// The byte range a request asks of a body of `size` bytes.
struct ByteRange {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
};
// Reads "Range" (one range; several, or an "If-Range" that does not match
// `etag`, mean the whole body).
ByteRange RequestedRange(const Request& req, uint64_t size, std::string_view etag);

// Serves a file from disk, streamed: content type as given, ranges,
// Last-Modified and If-Modified-Since. False when it cannot be opened.
bool ServeFile(Exchange& ex, const std::string& path, std::string_view content_type);

}  // namespace orblat::http
