/*
 * Writes answers into an exchange's response and decodes JSON request bodies for the handlers.
 * JSON answers go through json::Encode and end with a newline, and error bodies are small objects
 * written the same way. Handlers take their input through readJSON together with a decoder such as
 * the one textFields builds.
 */
#include "api/respond.hpp"

#include "core/json.hpp"

namespace orblat::api {

void writeJSON(Exchange& ex, status st, const bj::value& v) {
    auto& res = ex.res();
    res.result(st);
    res.set(http::bhttp::field::content_type, "application/json; charset=utf-8");
    res.body() = json::Encode(v);
    res.body().push_back('\n');
}

void httpError(Exchange& ex, status st, std::string_view message) {
    bj::object o;
    o["error"] = message;
    writeJSON(ex, st, o);
}

void httpErrorCode(Exchange& ex, status st, std::string_view message, std::string_view code) {
    bj::object o;
    o["code"] = code;  // keys sorted, as every map is written
    o["error"] = message;
    writeJSON(ex, st, o);
}

void writeNoContent(Exchange& ex) {
    auto& res = ex.res();
    res.result(status::no_content);
    // Only the status and body are touched; a content type set earlier stays on the response.
    res.body().clear();
}

void writeText(Exchange& ex, status st, std::string_view text) {
    auto& res = ex.res();
    res.result(st);
    res.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body().assign(text);
    res.body().push_back('\n');
}

void respondStoreError(Exchange& ex, const Error& err, const Error& not_found) {
    if (err.is(not_found)) {
        httpError(ex, status::not_found, "not found");
        return;
    }
    httpError(ex, status::bad_request, err.text());
}

bool readJSON(Exchange& ex, const std::function<Error(const bj::value&)>& decode) {
    const auto fail = [&] {
        httpError(ex, status::bad_request, "the request body is not valid JSON");
        return false;
    };
    // A body the exchange marked as too large, or one over kJSONBodyLimit (1 MiB), gets the same
    // 400 as bad syntax.
    if (ex.body_too_large() || ex.req().body().size() > kJSONBodyLimit) return fail();
    auto v = json::ParseFirst(ex.req().body());
    if (!v) return fail();
    // A non-empty Error from decode is a failure, and some output fields may already be filled by
    // then.
    if (decode(*v)) return fail();
    return true;
}

std::function<Error(const bj::value&)> textFields(std::initializer_list<std::pair<std::string_view, std::string*>> f) {
    std::vector<std::pair<std::string_view, std::string*>> fields(f);
    // The pairs are copied into a vector because the initializer_list's array ends with the call;
    // the string pointers must stay valid for as long as the decoder is used.
    return [fields](const bj::value& v) -> Error {
        if (!v.is_object()) return Error::New("json: not an object");
        for (auto [key, out] : fields) {
            if (auto e = json::Read(v.get_object(), key, *out)) return e;
        }
        return {};
    };
}

}  // namespace orblat::api
