// The values of OrrelinHub's options: numbers and numeric addresses.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

// True when `text` is a decimal number from `low` to `high`, stored into *value.
bool parsenumber(std::string_view text, long low, long high, long* value);

// Splits "ADDRESS:PORT" (an IPv6 address in brackets: "[::1]:8080") into its parts. False when
// either part is missing or the port is not a number from 0 to 65535.
bool splitaddress(std::string_view text, std::string* host, uint16_t* port);

// The numeric address and port of an --listen, --upstream or --relay value, or false when it is
// none. `ipv4only` for the upstream, which is reached over IPv4 only, as the client reaches it.
bool parseaddress(std::string_view text, bool ipv4only, std::string* host, uint16_t* port,
                  boost::asio::ip::address* address);
