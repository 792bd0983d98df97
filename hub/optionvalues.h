// The values of OrrelinHub's options: numbers, sizes, numeric addresses, ignored zones and
// recording modes, and the refusals of a value that is none of them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/motion.h"
#include "hub/recording.h"

// True when `text` is a decimal number from `low` to `high`, stored into *value.
bool parsenumber(std::string_view text, long low, long high, long* value);

// True when `text` is a decimal number such as 0.5, 2 or 12.25 (digits, perhaps a point and more
// digits) from `low` to `high`, stored into *value.
bool parsedecimal(std::string_view text, double low, double high, double* value);

// True when `text` is "events", "continuous" or "off", stored into *mode.
bool parserecordmode(std::string_view text, RecordMode* mode);

// True when `text` is a size of at least 1 byte: a whole number of bytes, or of KiB, MiB, GiB or
// TiB with the suffix K, M, G or T ("500M", "20G"), stored into *bytes.
bool parsesize(std::string_view text, int64_t* bytes);

// The bounds of a recording's run-up and of its time after an event, in seconds.
constexpr double kMaxRunupSeconds = 60;
constexpr double kMaxAfterSeconds = 600;

// The most ignored zones a camera may have: each changed pixel is tested against every one.
constexpr size_t kMaxIgnoredZones = 16;

// True when `text` is "X,Y,W,H", four decimals: a zone of the picture from (X, Y) that is W wide
// and H high, in fractions of the picture, inside it and not empty; stored into *zone.
bool parsezone(std::string_view text, MotionZone* zone);

// Splits "ADDRESS:PORT" (an IPv6 address in brackets: "[::1]:8080") into its parts. False when
// either part is missing or the port is not a number from 0 to 65535.
bool splitaddress(std::string_view text, std::string* host, uint16_t* port);

// The numeric address and port of an --listen, --upstream or --relay value, or false when it is
// none. `ipv4only` for the upstream, which is reached over IPv4 only, as the client reaches it.
bool parseaddress(std::string_view text, bool ipv4only, std::string* host, uint16_t* port,
                  boost::asio::ip::address* address);

// The values of the options `name` as its refusals say them: each stores a value that it takes
// and is empty; else it is the one line that refuses it.

// A file or a name: any text but an empty one.
std::string settext(const std::string& name, const std::string& value, std::string* text);
// A number from `low` to `high`.
std::string setnumber(const std::string& name, const std::string& value, long low, long high,
                      int* number);
// A decimal from `low` to `high`, which `needed` names as a refusal says it ("a percentage from
// 0 to 100").
std::string setdecimal(const std::string& name, const std::string& value, double low, double high,
                       const char* needed, double* number);
