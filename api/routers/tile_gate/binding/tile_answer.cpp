/*
 * Makes the answer to one request out of a tile's uncompressed bytes. prepared_tile settles the
 * coding, compares the request's tags, compresses when a body is due and builds the headers;
 * tile_answer_response or the pair response_start and response_body then put the result into the
 * form the caller sends. The entity tag starts from the uncompressed bytes and is then adapted to
 * the coding, so coding, tag and body have to stay in step. A caller that passes `front` must look
 * at left_to_host before sending.
 */
#include "binding/tile_answer.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "binding/cacheable_answer.hpp"
#include "binding/http.hpp"
#include "binding/names.hpp"
#include "core/compressed_tiles.hpp"
#include "core/compression_settings.hpp"
#include "core/http_caching.hpp"
#include "core/tile_answer.hpp"
#include "core/tile_request.hpp"

namespace kavu::tile_gate {

namespace {

// The request's Accept-Encoding fields joined with ",", as one header; none
// when the request has no such header.
std::optional<std::string> accept_encoding(const py::handle& scope) {
    // An absent header stays apart from an empty one, because the negotiation is told which it
    // was. Two fields "gzip" and "br" give "gzip,br".
    std::optional<std::string> joined;
    py::object headers = scope_item(scope, "headers");
    if (headers.is_none()) return joined;
    for (py::handle header : headers) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(header);
        const std::string_view name = bytes_view(pair[0]);
        // The length is tested first because std::equal reads as many characters of the literal as
        // the name has.
        if (name.size() != 15 || !std::equal(name.begin(), name.end(), "accept-encoding", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
            }))
            continue;
        const std::string_view value = bytes_view(pair[1]);
        joined = joined ? *joined + "," + std::string(value) : std::string(value);
    }
    return joined;
}

// Starlette's Response class, looked up once and kept for the process.
PyObject* starlette_response() {
    // The reference is released and never given back, so no destructor touches Python objects when
    // the process ends. If the import throws, the next call tries again.
    static PyObject* type = py::object(py::module_::import("starlette.responses").attr("Response")).release().ptr();
    return type;
}

// Anything but Brotli gets the gzip level, so this is meant for a coding other than Identity.
int level_of(const core::TileCompression& settings, core::ContentCoding coding) {
    return static_cast<int>(coding == core::ContentCoding::Brotli ? settings.brotli_level : settings.gzip_level);
}

}  // namespace

PreparedTile prepared_tile(const py::handle& scope, const py::object& content, std::int64_t ttl, bool from_cache,
                           const FrontOfHost* front) {
    PreparedTile tile;
    // A bytes object is shared without a copy; other content, such as a bytearray, is converted,
    // and a failed conversion leaves the body null with the exception set.
    tile.body = PyBytes_Check(content.ptr()) ? py::reinterpret_borrow<py::bytes>(content)
                                             : py::reinterpret_steal<py::bytes>(PyBytes_FromObject(content.ptr()));
    if (!tile.body) throw py::error_already_set();
    // This view points into tile.body. For converted content that is the only owner, so `raw` must
    // not be read once the body has been replaced below.
    const std::string_view raw = bytes_view(tile.body);

    const core::TileCompression& settings = core::tile_compression();
    core::ContentCoding coding = core::ContentCoding::Identity;
    const bool compressing = settings.gzip_level > 0 || settings.brotli_level > 0;
    // A tile below min_size, or an empty one, stays uncompressed without a look at the request's
    // headers. With a min_size of 1000, a tile of 999 bytes goes as it is.
    if (compressing && static_cast<std::int64_t>(raw.size()) >= settings.min_size && !raw.empty()) {
        const std::optional<std::string> accepted = accept_encoding(scope);
        coding =
            core::negotiate_coding(accepted ? *accepted : std::string_view(), accepted.has_value(), settings.levels());
    }
    const std::string identity_tag =
        *core::compressed_tiles().entity_tag(raw, [](std::string_view bytes) { return body_etag(py::bytes(bytes)); });
    // The host's gzip middleware hands a "-gzip" tag back as the identity one: either names this tile.
    std::string condition = scope_header(py::reinterpret_borrow<py::dict>(scope), core::IF_NONE_MATCH_HEADER);
    bool revalidated = false;
    // `revalidated` lives outside this call because decorate receives it further down.
    if (front) condition = front->conventions.condition_as_handed_on(front->request, std::move(condition), revalidated);
    core::TileAnswer answer;
    answer.ttl = ttl;
    answer.from_cache = from_cache;
    // The coding must be settled before this test, since the second comparison uses the tag of
    // that coding.
    answer.not_modified =
        !condition.empty() && (core::none_match_names(condition, identity_tag) ||
                               core::none_match_names(condition, core::coded_entity_tag(identity_tag, coding)));
    if (answer.not_modified) {
        // No compression is done for a 304, but `coding` keeps its negotiated value, so the tag
        // sent is the one the full answer would carry.
        tile.status = core::NOT_MODIFIED;
        tile.body = py::bytes("");
    } else if (coding != core::ContentCoding::Identity) {
        try {
            auto compressed = core::compressed_tiles().body(raw, coding, level_of(settings, coding));
            tile.body = py::bytes(compressed->data(), compressed->size());
        } catch (const std::exception&) {
            // Not expected of whole-buffer compression; the tile goes as it is.
            coding = core::ContentCoding::Identity;
        }
    }
    // Read only now, because a failed compression has set the coding back to Identity: headers and
    // tag must describe the body that is really sent.
    answer.coding = coding;
    answer.etag = core::coded_entity_tag(identity_tag, coding);
    answer.body_size = static_cast<std::size_t>(PyBytes_GET_SIZE(tile.body.ptr()));
    core::HeaderList headers = core::tile_answer_headers(answer);
    if (front) {
        // This return comes before tile.headers is filled, so such a tile is not a complete
        // answer. The question is put before decorate gets the headers.
        if (front->conventions.gzip_would_compress(front->request, headers, answer.body_size)) {
            tile.left_to_host = true;
            return tile;
        }
        front->conventions.decorate(front->request, tile.status, revalidated, headers);
    }
    for (const auto& [name, value] : headers) tile.headers.append(py::make_tuple(py::bytes(name), py::bytes(value)));
    return tile;
}

py::object tile_answer_response(PreparedTile tile) {
    py::object response_class = names::Response();
    py::str media_type(core::MVT_MEDIA_TYPE.data(), core::MVT_MEDIA_TYPE.size());
    if (response_class.ptr() != starlette_response()) {
        // A Response class of the host's own is made as it makes itself.
        py::object response = response_class(py::arg("content") = tile.body, py::arg("status_code") = tile.status,
                                             py::arg("media_type") = media_type);
        // Replaces the headers that the constructor made, so that the tile's own list is the one
        // sent.
        response.attr("raw_headers") = tile.headers;
        return response;
    }
    // Starlette's own: the attributes its __init__ sets, in its order, but
    // with the tile's header list in place of the one __init__ would build
    // (content-length and content-type, which the tile's list has too) and
    // then drop.
    auto* type = reinterpret_cast<PyTypeObject*>(response_class.ptr());
    // Calling tp_new alone skips __init__, so whatever is later read from the response has to be
    // set here by hand.
    py::tuple no_arguments;
    py::object response = py::reinterpret_steal<py::object>(type->tp_new(type, no_arguments.ptr(), nullptr));
    if (!response) throw py::error_already_set();
    response.attr("status_code") = py::int_(tile.status);
    response.attr("media_type") = media_type;
    response.attr("background") = py::none();
    response.attr("body") = tile.body;
    response.attr("raw_headers") = tile.headers;
    return response;
}

// The message holds the same list object as the tile, so a header appended to one shows in the
// other.
py::dict response_start(const PreparedTile& tile) {
    py::dict message;
    message["type"] = "http.response.start";
    message["status"] = tile.status;
    message["headers"] = tile.headers;
    return message;
}

// Without a "more_body" key ASGI takes this message as the end of the body.
py::dict response_body(const PreparedTile& tile) {
    py::dict message;
    message["type"] = "http.response.body";
    message["body"] = tile.body;
    return message;
}

}  // namespace kavu::tile_gate
