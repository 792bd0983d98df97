// The part of a file a request's Range header asks for.
#include "hub/byterange.h"

#include <optional>

namespace {

// The decimal number `digits` (1 to 18 digits, nothing else); nullopt otherwise.
std::optional<uint64_t> number(std::string_view digits) {
    if (digits.empty() || digits.size() > 18) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// `text` without the spaces and tabs at its ends.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

ByteRange byterange(std::string_view header, uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    header = trimmed(header);
    if (header.substr(0, kUnit.size()) != kUnit || header.find(',') != std::string_view::npos) {
        return ByteRange{};
    }
    const ByteRange unsatisfiable{ByteRange::Kind::kUnsatisfiable};
    const std::string_view asked = trimmed(header.substr(kUnit.size()));
    const size_t dash = asked.find('-');
    if (dash == std::string_view::npos) {
        return unsatisfiable;
    }
    const std::optional<uint64_t> first = number(asked.substr(0, dash));
    const std::string_view lasttext = asked.substr(dash + 1);
    const std::optional<uint64_t> last = number(lasttext);
    if (!first) {
        // "-N": the last N bytes, the whole file when it holds fewer.
        if (dash != 0 || !last || *last == 0 || size == 0) {
            return unsatisfiable;
        }
        return ByteRange{ByteRange::Kind::kPart, *last >= size ? 0 : size - *last, size - 1};
    }
    if ((!last && !lasttext.empty()) || (last && *last < *first) || *first >= size) {
        return unsatisfiable;
    }
    return ByteRange{ByteRange::Kind::kPart, *first, last && *last < size ? *last : size - 1};
}
