// Bulk clients exempt from the per-client rate limit.
//
// A deployment may name networks (TILE_TRUSTED_NETWORKS: comma-separated
// CIDR blocks or single addresses, IPv4 or IPv6) and bearer tokens
// (TILE_TRUSTED_TOKENS: comma-separated) whose requests are never counted:
// an office's GIS desktops, a nightly ogr2ogr export. Both are empty by
// default, and then every client has the limit. Everything else about such a
// request (checks, cache, answers) stays as it is for anyone.
//
// A request is trusted when its client address lies in one of the networks,
// or when it carries "Authorization: Bearer <token>" with one of the tokens.
// Tokens are compared in time that does not depend on where a guess first
// differs, against every configured token, and never appear in a message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::tile_gate::core {

inline constexpr std::string_view TRUSTED_NETWORKS_SETTING = "TILE_TRUSTED_NETWORKS";
inline constexpr std::string_view TRUSTED_TOKENS_SETTING = "TILE_TRUSTED_TOKENS";

// One block of addresses; IPv4 blocks are held as IPv4-mapped IPv6
// (::ffff:a.b.c.d/96+n), so an IPv4 client seen as a mapped address matches.
struct Network {
    std::array<std::uint8_t, 16> address{};
    int prefix_bits = 0;  // of the 128

    bool operator==(const Network&) const = default;
};

struct TrustedClients {
    std::vector<Network> networks;
    std::vector<std::string> tokens;

    bool empty() const { return networks.empty() && tokens.empty(); }
};

// "10.1.0.0/16", "192.0.2.7", "2001:db8::/32", "::1": the block, or nullopt
// for anything else (a prefix out of range, host bits set are allowed and
// ignored, as most firewalls do).
std::optional<Network> parse_network(std::string_view text);

// The client address as the server gives it (request.client.host), parsed
// as a /128; nullopt for a name such as "unknown" or "testclient".
std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text);

bool network_contains(const Network& network, const std::array<std::uint8_t, 16>& address);

// The two settings' values (empty when unset). On a malformed network the
// result is nullopt and `error` says which entry; a token is any non-blank
// run between commas (blanks around it are dropped) and is never quoted.
std::optional<TrustedClients> parse_trusted_clients(std::string_view networks, std::string_view tokens,
                                                    std::string& error);

// The exemption of one request: its client address and its Authorization
// header's value (empty when absent).
bool is_trusted(const TrustedClients& trusted, std::string_view client_host, std::string_view authorization);

// The process's settings, read once at start-up (empty until then).
const TrustedClients& trusted_clients();
void set_trusted_clients(TrustedClients trusted);

}  // namespace kavu::tile_gate::core
