/*
 * Parses lists of networks and bearer tokens and decides whether a request matches either.
 * Addresses of both families become 16 bytes, so one prefix comparison serves them all.
 * parse_trusted_clients builds the lists, set_trusted_clients puts them in force for the process,
 * and is_trusted tests the lists it is given, networks before tokens.
 */
#include "core/trusted_clients.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/admin_token.hpp"

namespace kavu::tile_gate::core {

namespace {

// Bits in front of the IPv4 part of an IPv4-mapped IPv6 address.
constexpr int IPV4_MAPPED_BITS = 96;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The non-blank entries between commas.
std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t comma = list.find(',');
        // Without a comma the count is npos and substr takes the rest. Blank entries are dropped,
        // so "a, ,b," gives a and b.
        std::string_view entry = trimmed(list.substr(0, comma));
        if (!entry.empty()) out.push_back(entry);
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

// The address and whether it was written as IPv4.
std::optional<std::pair<std::array<std::uint8_t, 16>, bool>> parsed(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminating NUL, so longer text cannot be an address. The copy
    // below supplies the NUL that inet_pton needs.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string z(text);
    std::array<std::uint8_t, 16> address{};
    in_addr v4{};
    if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
        address[10] = address[11] = 0xff;
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, address.begin() + 12);
        return std::pair{address, true};
    }
    if (inet_pton(AF_INET6, z.c_str(), address.data()) == 1) return std::pair{address, false};
    return std::nullopt;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text) {
    auto address = parsed(trimmed(text));
    if (!address) return std::nullopt;
    return address->first;
}

std::optional<Network> parse_network(std::string_view text) {
    text = trimmed(text);
    const std::size_t slash = text.find('/');
    auto address = parsed(text.substr(0, slash));
    if (!address) return std::nullopt;
    const int width = address->second ? 32 : 128;
    // Without a slash the full width stays, and the network is that one address.
    int bits = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // Requiring the parse to reach the end refuses "/8x". from_chars accepts a minus sign,
        // hence the test for negative values after it.
        if (digits.empty() || failure != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        if (bits < 0 || bits > width) return std::nullopt;
    }
    return Network{address->first, address->second ? IPV4_MAPPED_BITS + bits : bits};
}

bool network_contains(const Network& network, const std::array<std::uint8_t, 16>& address) {
    int bits = network.prefix_bits;
    for (std::size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address[i] & mask) != (network.address[i] & mask)) return false;
    }
    return true;
}

std::optional<TrustedClients> parse_trusted_clients(std::string_view networks, std::string_view tokens,
                                                    std::string& error) {
    TrustedClients trusted;
    for (std::string_view entry : entries(networks)) {
        auto network = parse_network(entry);
        if (!network) {
            error = std::string(TRUSTED_NETWORKS_SETTING) + ": '" + std::string(entry) +
                    "' is not an address or CIDR block (e.g. 10.0.0.0/8, 2001:db8::/32)";
            // One bad entry rejects the whole setting, and `error` is written only in this case.
            return std::nullopt;
        }
        trusted.networks.push_back(*network);
    }
    for (std::string_view entry : entries(tokens)) trusted.tokens.emplace_back(entry);
    return trusted;
}

bool is_trusted(const TrustedClients& trusted, std::string_view client_host, std::string_view authorization) {
    if (!trusted.networks.empty()) {
        // A host that does not parse as an address skips the networks and can still match by
        // token.
        if (auto address = parse_address(client_host)) {
            for (const Network& network : trusted.networks)
                if (network_contains(network, *address)) return true;
        }
    }
    // Every token is compared, whatever an earlier one gave.
    bool matched = false;
    if (!authorization.empty())
        for (const std::string& token : trusted.tokens) matched |= bearer_token_matches(authorization, token);
    return matched;
}

namespace {

TrustedClients& in_force() {
    // Starts with both lists empty, which matches no client until set_trusted_clients is called.
    static TrustedClients trusted;
    return trusted;
}

}  // namespace

const TrustedClients& trusted_clients() { return in_force(); }

// Assigns into the same object, so a reference obtained earlier from trusted_clients() reads the
// new lists afterwards.
void set_trusted_clients(TrustedClients trusted) { in_force() = std::move(trusted); }

}  // namespace kavu::tile_gate::core
