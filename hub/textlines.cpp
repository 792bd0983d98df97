// The hub's files of one entry a line: reading their lines.
#include "hub/textlines.h"

#include <filesystem>
#include <fstream>

std::string readtextlines(const std::string& path, const char* kind,
                          std::vector<std::string>* lines) {
    const std::string named = std::string(kind) + " " + path;
    std::error_code error;
    // Checked first, so that a FIFO or a device is refused instead of waited on.
    if (!std::filesystem::is_regular_file(path, error)) {
        return named + " is missing or not a regular file.";
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return named + " cannot be opened.";
    }
    lines->clear();
    for (std::string line; std::getline(file, line);) {
        lines->push_back(line);
    }
    if (file.bad()) {
        return named + " cannot be read.";
    }
    return {};
}

std::string_view withoutreturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

bool isnoentry(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}
