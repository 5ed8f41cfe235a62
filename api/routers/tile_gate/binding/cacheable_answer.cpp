/*
 * Builds Response objects with whatever Response class the module holds at that moment.
 * cacheable_answer hashes the body, puts the tag among the headers and only then compares it with
 * the request's If-None-Match, so the 200 and the 304 share one set of headers. The readers at the
 * end fetch header values from a framework request or a raw ASGI scope; both give an empty string
 * for an absent header, and an empty If-None-Match skips the comparison.
 */
#include "binding/cacheable_answer.hpp"

#include "binding/http.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "core/http_caching.hpp"
#include "core/tile_request.hpp"

namespace kavu::tile_gate {

namespace {

// 128 bits of BLAKE2b: a strong tag needs a digest that two bodies do not
// share; hashlib's runs at memory speed, well under the cost of sending.
constexpr int DIGEST_BYTES = 16;

py::object& blake2b() {
    // Allocated once and never freed: a static py::object held by value would drop its reference
    // at process exit, when the interpreter may already be gone.
    static py::object* digest = new py::object(py::module_::import("hashlib").attr("blake2b"));
    return *digest;
}

}  // namespace

py::dict cacheable_headers(int ttl, CacheState state, std::string_view etag) {
    py::dict headers;
    headers[py::str(std::string(core::CACHE_CONTROL_HEADER))] = core::cache_control_value(ttl);
    if (state != CacheState::None) headers["X-Cache"] = state == CacheState::Hit ? "HIT" : "MISS";
    if (!etag.empty()) headers[py::str(std::string(core::ETAG_HEADER))] = py::str(etag.data(), etag.size());
    return headers;
}

std::string body_etag(const py::handle& body) {
    py::bytes digest = blake2b()(body, py::arg("digest_size") = DIGEST_BYTES).attr("digest")();
    // The view borrows the 16 raw bytes inside `digest`, which stays alive until the returned tag
    // is built.
    return core::entity_tag(std::string_view(digest));
}

py::object cacheable_answer(const py::object& body, std::string_view media_type, int ttl, CacheState state,
                            std::string_view if_none_match) {
    const std::string etag = body_etag(body);
    py::dict headers = cacheable_headers(ttl, state, etag);
    // The tag has to be computed before this test, so a 304 saves sending the body but not hashing
    // it.
    if (!if_none_match.empty() && core::none_match_names(if_none_match, etag))
        return names::Response()(py::arg("status_code") = core::NOT_MODIFIED, py::arg("headers") = headers);
    return names::Response()(py::arg("content") = body,
                             py::arg("media_type") = py::str(media_type.data(), media_type.size()),
                             py::arg("headers") = headers);
}

py::object cacheable_tile(const py::object& body, int ttl, CacheState state, std::string_view if_none_match) {
    return cacheable_answer(body, core::MVT_MEDIA_TYPE, ttl, state, if_none_match);
}

py::object cacheable_no_content(int ttl) {
    // The empty tag leaves out ETag and CacheState::None leaves out X-Cache, so Cache-Control is
    // the only header passed.
    return names::Response()(py::arg("status_code") = 204,
                             py::arg("headers") = cacheable_headers(ttl, CacheState::None, {}));
}

std::string if_none_match_of(const py::object& request) {
    if (request.is_none()) return {};
    py::object value = request.attr("headers").attr("get")(std::string(core::IF_NONE_MATCH_HEADER));
    return value.is_none() ? std::string() : to_str(value);
}

std::string scope_header(const py::dict& scope, std::string_view name) {
    py::object headers = scope_item(scope, "headers");
    if (headers.is_none()) return {};
    // ASGI headers are (name, value) pairs of bytes with lower-case names, so an exact comparison
    // is enough. The first match wins when a header is repeated.
    for (py::handle pair : headers) {
        py::object key = pair[py::int_(0)];
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(key.ptr(), &data, &size) != 0) throw py::error_already_set();
        if (std::string_view(data, static_cast<std::size_t>(size)) != name) continue;
        py::object value = pair[py::int_(1)];
        // `data` and `size` are reused for the value, and the bytes are copied into the result
        // before `value` releases them.
        if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) throw py::error_already_set();
        return std::string(data, static_cast<std::size_t>(size));
    }
    return {};
}

}  // namespace kavu::tile_gate
