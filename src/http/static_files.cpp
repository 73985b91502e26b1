/*
 * Serves the program's built-in files and files on disk into an Exchange. StaticFiles::serve maps
 * a URL path to an embedded entry by linear search. It redirects "/index.html" and trailing-slash
 * mismatches, answers folders with their index.html or a generated listing, and otherwise answers
 * 404. Embedded bodies (ServeContent) and disk files (ServeFile) both go through RequestedRange,
 * which turns one Range header into whole, part or unsatisfiable. Embedded parts are copied into
 * ex.res(), while disk files go to ex.file_res() as a descriptor with an offset and a length.
 */
#include "http/static_files.hpp"

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <set>

#include "core/strings.hpp"

namespace orblat::http {

namespace {

// The query is carried over so the redirect keeps the request's parameters, and the body is
// cleared so no earlier content rides along with the 301.
void redirect(Exchange& ex, std::string loc) {
    if (!ex.query().empty()) loc += "?" + std::string(ex.query());
    auto& res = ex.res();
    res.result(bhttp::status::moved_permanently);
    res.set(bhttp::field::location, loc);
    res.body().clear();
}

void not_found(Exchange& ex) {
    auto& res = ex.res();
    res.result(bhttp::status::not_found);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
}

// Accepts only a string made wholly of digits: empty text, a sign, trailing text or a value past
// 2^64-1 all fail, and RequestedRange then treats the range as unsatisfiable.
bool parse_u64(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace

const EmbeddedFile* StaticFiles::find(std::string_view name) const {
    for (const auto& f : files_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// A name is a folder when some file name starts with it followed by '/': "js" matches "js/app.js"
// but not "jsx/a.js". The root counts as a folder whenever any file exists.
bool StaticFiles::is_dir(std::string_view name) const {
    if (name.empty()) return !files_.empty();
    for (const auto& f : files_) {
        if (f.name.size() > name.size() && f.name.substr(0, name.size()) == name && f.name[name.size()] == '/') {
            return true;
        }
    }
    return false;
}

// The extension is taken from the last dot and lowercased, so "App.JS" gets JavaScript; a name
// without a dot, or with an unlisted extension, gets application/octet-stream.
std::string_view ContentTypeFor(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string_view::npos ? "" : str::lower(name.substr(dot));
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},  {".woff", "font/woff"},
        {".woff2", "font/woff2"},              {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
        {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
        {".map", "application/json"},
    };
    for (const auto& [e, t] : types) {
        if (e == ext) return t;
    }
    return "application/octet-stream";
}

ByteRange RequestedRange(const Request& req, uint64_t size, std::string_view etag) {
    ByteRange whole;
    const auto range_it = req.find(bhttp::field::range);
    if (range_it == req.end()) return whole;
    // If-Range with a stale validator means "send it all".
    const auto if_range = req.find(bhttp::field::if_range);
    // Any If-Range yields the whole body when there is no ETag to compare, as in ServeFile, which
    // passes none; only an exactly matching value lets the Range through.
    if (if_range != req.end() && (etag.empty() || if_range->value() != etag)) return whole;
    std::string_view spec = str::trim(range_it->value());
    // Only a single "bytes=" range is honoured; other units or a comma-separated list fall back to
    // the whole body rather than an error.
    if (spec.substr(0, 6) != "bytes=" || spec.find(',') != std::string_view::npos) return whole;
    spec = str::trim(spec.substr(6));
    const auto dash = spec.find('-');
    ByteRange r{ByteRange::Unsatisfiable};
    // From here on, a malformed or out-of-bounds range is unsatisfiable, and so is any range on an
    // empty body.
    if (dash == std::string_view::npos || size == 0) return r;
    const auto a = str::trim(spec.substr(0, dash)), b = str::trim(spec.substr(dash + 1));
    // Suffix form: with size 1000, "bytes=-200" gives 800-999, a suffix longer than the body such
    // as "-5000" gives 0-999, and "-0" is refused.
    if (a.empty()) {  // the last n bytes
        uint64_t n = 0;
        if (!parse_u64(b, n) || n == 0) return r;
        r.start = size - std::min(n, size);
        r.end = size - 1;
    } else {
        // With size 1000, "500-" gives 500-999 and "900-2000" is clipped to 900-999, while "1000-"
        // or "600-500" is unsatisfiable.
        if (!parse_u64(a, r.start) || r.start >= size) return r;
        if (b.empty()) {
            r.end = size - 1;
        } else {
            if (!parse_u64(b, r.end) || r.end < r.start) return r;
            r.end = std::min(r.end, size - 1);
        }
    }
    r.kind = ByteRange::Part;
    return r;
}

namespace {
void unsatisfiable(Exchange& ex, uint64_t size) {
    auto& res = ex.res();
    res.result(bhttp::status::range_not_satisfiable);
    res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "invalid range: failed to overlap\n";
}

std::string contentRange(const ByteRange& r, uint64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" + std::to_string(size);
}
}  // namespace

// If-Range is checked against an ETag that a handler set on the response before calling. A 206
// body copies only the requested bytes, and end is inclusive, so 800-999 copies 200 bytes.
void ServeContent(Exchange& ex, std::string_view name, std::string_view data) {
    auto& res = ex.res();
    res.set(bhttp::field::content_type, ContentTypeFor(name));
    res.set(bhttp::field::accept_ranges, "bytes");
    const auto etag = res.find(bhttp::field::etag);
    const auto r = RequestedRange(ex.req(), data.size(), etag == res.end() ? std::string_view{} : std::string_view(etag->value()));
    switch (r.kind) {
        case ByteRange::Unsatisfiable:
            unsatisfiable(ex, data.size());
            return;
        case ByteRange::Part:
            res.result(bhttp::status::partial_content);
            res.set(bhttp::field::content_range, contentRange(r, data.size()));
            res.body().assign(data.substr(r.start, r.end - r.start + 1));
            return;
        case ByteRange::Whole:
            res.result(bhttp::status::ok);
            res.body().assign(data);
            return;
    }
}

// Every early return closes the descriptor; on success it is handed to the file body.
bool ServeFile(Exchange& ex, const std::string& path, std::string_view content_type) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Last-Modified is the file's modification time formatted in GMT, in whole seconds.
    char stamp[64];
    std::tm tm{};
    gmtime_r(&st.st_mtime, &tm);
    std::strftime(stamp, sizeof stamp, "%a, %d %b %Y %H:%M:%S GMT", &tm);

    // Conditional request by modification time (whole seconds, as the header carries).
    const auto ims = ex.req().find(bhttp::field::if_modified_since);
    // A date that does not parse is ignored and the file is served. A file unchanged since the
    // given time gets 304 on ex.res(), and the file body is never set up.
    if (ims != ex.req().end()) {
        std::tm t{};
        const std::string v(ims->value());
        if (strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t)) {
            if (st.st_mtime <= timegm(&t)) {
                ::close(fd);
                ex.res().result(bhttp::status::not_modified);
                ex.res().set(bhttp::field::last_modified, stamp);
                return true;
            }
        }
    }
    // No ETag is passed, so any request carrying If-Range receives the whole file.
    const auto r = RequestedRange(ex.req(), size, {});
    if (r.kind == ByteRange::Unsatisfiable) {
        ::close(fd);
        unsatisfiable(ex, size);
        return true;
    }
    auto& fr = ex.file_res().emplace();
    // The handler's headers are copied first, so the content type, Accept-Ranges and Last-Modified
    // set after them replace any same-named values.
    for (const auto& h : ex.res()) fr.set(h.name_string(), h.value());  // headers the handler set
    fr.set(bhttp::field::content_type, content_type);
    fr.set(bhttp::field::accept_ranges, "bytes");
    fr.set(bhttp::field::last_modified, stamp);
    if (r.kind == ByteRange::Part) {
        fr.result(bhttp::status::partial_content);
        fr.set(bhttp::field::content_range, contentRange(r, size));
        // For bytes=100-199 this passes offset 100 and length 100.
        fr.body().reset(fd, r.start, r.end - r.start + 1);
    } else {
        fr.result(bhttp::status::ok);
        fr.body().reset(fd, 0, size);
    }
    return true;
}

void StaticFiles::serve(Exchange& ex, std::string_view url_path) const {
    constexpr std::string_view kIndex = "/index.html";
    // A path ending in "/index.html" is sent to its folder: "/docs/index.html" redirects to
    // "/docs/", and "/index.html" to "/".
    if (url_path.size() >= kIndex.size() && url_path.substr(url_path.size() - kIndex.size()) == kIndex) {
        redirect(ex, std::string(url_path.substr(0, url_path.size() - kIndex.size() + 1)));
        return;
    }
    // Dropping the leading "/" matches embedded names, so "/js/app.js" looks up "js/app.js" and
    // "/" looks up the root "".
    std::string name(url_path.substr(1));
    const bool trailing = !name.empty() && name.back() == '/';
    if (trailing) name.pop_back();

    if (const auto* f = find(name)) {
        // A file asked for with a trailing slash, such as "/app.js/", is redirected to "/app.js".
        if (trailing) {
            redirect(ex, std::string(url_path.substr(0, url_path.size() - 1)));
            return;
        }
        ServeContent(ex, f->name, f->data);
        return;
    }
    if (!is_dir(name)) {
        not_found(ex);
        return;
    }
    // Folders are served only at their slash form, so "/docs" redirects to "/docs/" and relative
    // links in the index or listing resolve inside the folder.
    if (!trailing && !name.empty()) {
        redirect(ex, std::string(url_path) + "/");
        return;
    }
    const std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (const auto* f = find(index)) {
        ServeContent(ex, f->name, f->data);
        return;
    }
    // A folder without an index: list what is in it.
    std::set<std::string> entries;
    // Each file under the folder contributes its next path segment, with a trailing "/" for a
    // subfolder. The set removes duplicates and sorts, so "js/a.js" and "js/b.js" are listed once
    // as "js/".
    const std::string prefix = name.empty() ? "" : name + "/";
    for (const auto& f : files_) {
        if (f.name.substr(0, prefix.size()) != prefix) continue;
        auto rest = f.name.substr(prefix.size());
        const auto slash = rest.find('/');
        entries.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) body += "<a href=\"" + e + "\">" + e + "</a>\n";
    body += "</pre>\n";
    auto& res = ex.res();
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(body);
}

}  // namespace orblat::http
