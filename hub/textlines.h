// The hub's files of one entry a line (users, cameras): their lines, and the lines with none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The lines of the text file at `path` into *lines, newlines taken off. Empty; or the one line
// (without its newline) naming `kind` ("Users file") and the path that could not be read.
std::string readtextlines(const std::string& path, const char* kind,
                          std::vector<std::string>* lines);

// `line` without the carriage return that an editor may have left at its end.
std::string_view withoutreturn(std::string_view line);

// True for a line that holds no entry: blank, or a comment ('#' after any spaces and tabs).
bool isnoentry(std::string_view line);
