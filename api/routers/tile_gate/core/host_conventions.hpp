// The host application's HTTP conventions, as they touch a tile answer, for
// the fast lane that answers from in front of the host's middleware: what
// that middleware would add to the lane's answer, made here, so a client gets
// the same bytes whichever of the two answers.
//
// The host's layers, outermost first, and what each does to an answer:
//   - the URL-length bound: a target (path, "?" and query) over the bound is
//     answered 414 before anything else; the lane leaves such a request to it;
//   - "Vary: Origin" on every answer ("origin" or "*" already among the Vary
//     names: unchanged; else ", Origin" appended to every Vary field, or one
//     Vary field added at the end);
//   - CORS (Starlette's middleware, a simple request with an Origin): its
//     fixed headers set (a field of that lower-case name replaced in place,
//     its duplicates dropped, else appended), then the Origin echoed in
//     Access-Control-Allow-Origin, with "Origin" joined to the first Vary
//     field, when the origin is listed, or when any origin is allowed and
//     the request has a Cookie; a preflight is the middleware's own answer;
//   - gzip, for a client that accepts it: a "-gzip" tag in If-None-Match is
//     handed on as the identity tag, and a 304 then carries the "-gzip" tag;
//     an uncompressed body of a compressible type from its minimum size on
//     is compressed by it (the lane leaves those answers to it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tile_answer.hpp"

namespace kavu::tile_gate::core {

// The host's settings of those layers; the defaults add nothing.
struct HostConventionSettings {
    std::vector<std::string> cors_origins;  // empty: no CORS layer; "*": any origin
    std::vector<std::string> cors_expose_headers;
    bool cors_allow_credentials = false;
    bool vary_origin = false;
    std::size_t max_url_length = 0;  // 0: no bound
    int gzip_level = 0;              // 0: no gzip layer
    std::size_t gzip_min_size = 500;
};

// The request's fields as the host's layers read them (each the first field
// of its name, names in lower case as the server gives them).
struct ConventionRequest {
    std::string method;
    std::size_t target_length = 0;  // path as sent, plus "?" and the query when there is one
    std::optional<std::string> origin;
    bool has_cookie = false;
    bool has_access_control_request_method = false;
    std::optional<std::string> accept_encoding;
};

class HostConventions {
public:
    HostConventions() = default;
    explicit HostConventions(HostConventionSettings settings);

    // Whether any layer is described: without one, the lane adds nothing.
    bool any() const { return any_; }

    // A request one of the layers answers itself (an overlong target, a
    // preflight): the lane passes it on unobserved, as it never saw it.
    bool answered_by_host(const ConventionRequest& request) const;

    // Whether the gzip layer looks at the answer to `request`.
    bool gzip_applies(const ConventionRequest& request) const;

    // If-None-Match as the gzip layer hands it on; `revalidated` set when it
    // changed a "-gzip" tag (a 304 then goes out with the "-gzip" tag).
    std::string condition_as_handed_on(const ConventionRequest& request, std::string condition,
                                       bool& revalidated) const;

    // Whether the gzip layer would compress this answer (its headers and
    // body length): the lane leaves it to the host.
    bool gzip_would_compress(const ConventionRequest& request, const HeaderList& headers, std::size_t body_size) const;

    // The headers of an answer of `status` with what the layers add, in
    // their order (gzip's tag of a revalidated 304, CORS, Vary: Origin).
    void decorate(const ConventionRequest& request, int status, bool revalidated, HeaderList& headers) const;

private:
    HostConventionSettings settings_;
    bool any_ = false;
    bool allow_all_origins_ = false;
    // CORS's fixed headers of a simple answer, in the order it sets them.
    HeaderList cors_simple_headers_;
};

// Whether an Accept-Encoding value admits gzip as the host's gzip layer
// reads it: the first field naming gzip (or x-gzip) decides by its q, else
// the last "*" does; a q that is no number is 0.
bool host_accepts_gzip(std::string_view accept_encoding);

}  // namespace kavu::tile_gate::core
