// Stands in for the users file and the Basic check until they are built: a hub without a users
// file allows everyone, and one with a users file cannot start.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

class UserTable {
  public:
    static int load(const std::string& path, UserTable*) {
        printf("Cannot read the users file %s: users files are not supported yet.\n", path.c_str());
        return 1;
    }
    bool verify(std::string_view, std::string_view) const { return false; }
    bool empty() const { return true; }
};

inline int adduser(const std::string& path, const std::string&, const std::string&) {
    printf("Cannot write the users file %s: users files are not supported yet.\n", path.c_str());
    return 1;
}

class Authenticator {
  public:
    explicit Authenticator(const UserTable* users) : users_(users) {}
    bool required() const { return users_ != nullptr; }
    bool allow(std::string_view, const std::string&) { return !required(); }
    std::chrono::milliseconds penalty(const std::string&) { return {}; }
    static constexpr const char* kChallenge = "Basic realm=\"OrrelinHub\", charset=\"UTF-8\"";

  private:
    const UserTable* users_;
};
