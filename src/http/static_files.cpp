#include "http/static_files.hpp"

#include <charconv>
#include <set>

#include "core/strings.hpp"

namespace orblat::http {

namespace {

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

bool StaticFiles::is_dir(std::string_view name) const {
    if (name.empty()) return !files_.empty();
    for (const auto& f : files_) {
        if (f.name.size() > name.size() && f.name.substr(0, name.size()) == name && f.name[name.size()] == '/') {
            return true;
        }
    }
    return false;
}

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

void ServeContent(Exchange& ex, std::string_view name, std::string_view data) {
    auto& res = ex.res();
    res.set(bhttp::field::content_type, ContentTypeFor(name));
    res.set(bhttp::field::accept_ranges, "bytes");
    const uint64_t size = data.size();

    const auto range_it = ex.req().find(bhttp::field::range);
    bool use_range = range_it != ex.req().end();
    if (use_range) {
        // If-Range with a stale validator means "send it all".
        const auto if_range = ex.req().find(bhttp::field::if_range);
        const auto etag = res.find(bhttp::field::etag);
        if (if_range != ex.req().end() && (etag == res.end() || if_range->value() != etag->value())) use_range = false;
    }
    if (use_range) {
        std::string_view spec = str::trim(range_it->value());
        if (spec.substr(0, 6) == "bytes=" && spec.find(',') == std::string_view::npos) {
            spec = str::trim(spec.substr(6));
            const auto dash = spec.find('-');
            uint64_t start = 0, end = 0;
            bool valid = dash != std::string_view::npos;
            if (valid) {
                const auto a = str::trim(spec.substr(0, dash)), b = str::trim(spec.substr(dash + 1));
                if (a.empty()) {  // the last n bytes
                    uint64_t n = 0;
                    valid = parse_u64(b, n) && n > 0;
                    if (valid) {
                        if (n > size) n = size;
                        start = size - n;
                        end = size == 0 ? 0 : size - 1;
                        valid = size > 0;
                    }
                } else {
                    valid = parse_u64(a, start);
                    if (valid) {
                        if (b.empty()) {
                            end = size == 0 ? 0 : size - 1;
                        } else {
                            valid = parse_u64(b, end) && end >= start;
                            if (valid && end >= size) end = size - 1;
                        }
                        valid = valid && start < size;
                    }
                }
            }
            if (!valid) {
                res.result(bhttp::status::range_not_satisfiable);
                res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
                res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
                res.body() = "invalid range: failed to overlap\n";
                return;
            }
            res.result(bhttp::status::partial_content);
            res.set(bhttp::field::content_range,
                    "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
            res.body().assign(data.substr(start, end - start + 1));
            return;
        }
    }
    res.result(bhttp::status::ok);
    res.body().assign(data);
}

void StaticFiles::serve(Exchange& ex, std::string_view url_path) const {
    constexpr std::string_view kIndex = "/index.html";
    if (url_path.size() >= kIndex.size() && url_path.substr(url_path.size() - kIndex.size()) == kIndex) {
        redirect(ex, std::string(url_path.substr(0, url_path.size() - kIndex.size() + 1)));
        return;
    }
    std::string name(url_path.substr(1));
    const bool trailing = !name.empty() && name.back() == '/';
    if (trailing) name.pop_back();

    if (const auto* f = find(name)) {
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
