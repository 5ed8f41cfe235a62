// Which content coding a tile answer goes out in, from the client's
// Accept-Encoding and the codings this worker is set to make.
//
// Each listed coding has a weight (q, 0 to 1; absent: 1); a coding not
// listed takes the weight of "*" when that is listed, else 0. Of the codings
// made here with a weight above 0, the heaviest wins, among equals brotli
// before gzip, since the smaller body is the faster answer; the body as it is
// goes instead only when the client names identity with a greater weight (or
// accepts no coding made here). Without the header the body goes as it is.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavu::tile_gate::core {

enum class ContentCoding { Identity, Gzip, Brotli };

// The Content-Encoding value ("gzip", "br"); empty for identity.
std::string_view coding_name(ContentCoding coding);

// The codings made, by their levels (0: not made).
struct CodingLevels {
    int gzip = 0;
    int brotli = 0;
};

// `accept_encoding` is the header's value, several fields joined with ",";
// `present` false when the request had none.
ContentCoding negotiate_coding(std::string_view accept_encoding, bool present, const CodingLevels& made);

// The weight the header gives `coding` ("gzip", also listed as "x-gzip";
// "br"; "identity", 1 unless listed or refused by "*"), by the rules above.
double coding_weight(std::string_view accept_encoding, std::string_view coding);

}  // namespace kavu::tile_gate::core
