// The users file on real files: what loads, what is refused with which line, and what adduser
// writes.
#include "hub/users.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "hub/base64.h"
#include "tests/support/loopback.h"

namespace {

constexpr ScryptCost kCheap{16, 1, 1};  // hashes in microseconds, for tests only

std::string readfile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What load() returned and printed.
struct Load {
    int status;
    std::string printed;
};

Load loadprinting(const std::string& path, UserTable* table) {
    testing::internal::CaptureStdout();
    const int status = UserTable::load(path, table);
    return {status, testing::internal::GetCapturedStdout()};
}

// A well-formed entry of `name` (password "secret") made by adduser, for building files by hand.
std::string entryof(const std::string& name) {
    TempDir dir;
    const std::string path = dir.path() + "/one";
    EXPECT_EQ(adduser(path, name, "secret", kCheap), 0);
    std::istringstream lines(readfile(path));
    std::string line;
    while (std::getline(lines, line) && line[0] == '#') {
    }
    return line;
}

TEST(UserNames, RefuseWhatWouldBreakALine) {
    for (const char* good : {"alice", "Jean Dupont", "\xc3\xa9lise", "a#b", "x@example.org"}) {
        EXPECT_TRUE(validusername(good)) << good;
    }
    for (const std::string& bad :
         {std::string(""), std::string("a:b"), std::string("#alice"), std::string("a\nb"),
          std::string("a\tb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3),
          std::string(257, 'a')}) {
        EXPECT_FALSE(validusername(bad)) << bad;
    }
}

TEST(AddUser, WritesAnEntryThatVerifiesAndReplacesIt) {
    TempDir dir;
    const std::string path = dir.path() + "/users";
    ASSERT_EQ(adduser(path, "alice", "first", kCheap), 0);
    ASSERT_EQ(adduser(path, "bob", "b:o b", kCheap), 0);
    const std::string before = readfile(path);
    EXPECT_EQ(before.find("first"), std::string::npos);  // never the password itself
    UserTable table;
    ASSERT_EQ(loadprinting(path, &table).status, 0);
    EXPECT_FALSE(table.empty());
    EXPECT_TRUE(table.verify("alice", "first"));
    EXPECT_TRUE(table.verify("bob", "b:o b"));
    EXPECT_FALSE(table.verify("alice", "First"));
    EXPECT_FALSE(table.verify("alice", "b:o b"));
    EXPECT_FALSE(table.verify("carol", "first"));

    ASSERT_EQ(adduser(path, "alice", "second", kCheap), 0);
    ASSERT_EQ(loadprinting(path, &table).status, 0);
    EXPECT_TRUE(table.verify("alice", "second"));
    EXPECT_FALSE(table.verify("alice", "first"));
    EXPECT_TRUE(table.verify("bob", "b:o b"));
    // Same lines in the same order, alice's alone changed; no file left beside it.
    const std::string after = readfile(path);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'),
              std::count(before.begin(), before.end(), '\n'));
    EXPECT_EQ(after.substr(after.find("\nbob:")), before.substr(before.find("\nbob:")));
    EXPECT_NE(after, before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A user's cameras are written with the entry, and what each user may see follows them; an
// entry written again without cameras lets its user see them all.
TEST(AddUser, WritesTheCamerasAUserMaySee) {
    TempDir dir;
    const std::string path = dir.path() + "/users";
    ASSERT_EQ(adduser(path, "alice", "secret", {}, kCheap), 0);
    ASSERT_EQ(adduser(path, "bob", "secret", {"door", "Yard-2"}, kCheap), 0);
    const std::string text = readfile(path);
    EXPECT_NE(text.find(":cameras=door,Yard-2\n"), std::string::npos) << text;
    const std::string alice =
        text.substr(text.find("\nalice:"), text.find("\nbob:") - text.find("\nalice:"));
    EXPECT_EQ(alice.find(":cameras="), std::string::npos) << text;
    UserTable table;
    ASSERT_EQ(loadprinting(path, &table).status, 0);
    EXPECT_TRUE(table.verify("bob", "secret"));
    struct Case {
        const char* user;
        const char* camera;
        bool maysee;
    };
    const Case cases[] = {
        {"alice", "door", true},  {"alice", "garage", true}, {"bob", "door", true},
        {"bob", "Yard-2", true},  {"bob", "garage", false},  {"bob", "Door", false},
        {"bob", "yard-2", false}, {"bob", "doo", false},     {"carol", "door", false},
        {"", "door", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.maysee(c.user, c.camera), c.maysee) << c.user << " " << c.camera;
    }

    ASSERT_EQ(adduser(path, "alice", "secret", {"garage"}, kCheap), 0);
    ASSERT_EQ(adduser(path, "bob", "secret", {}, kCheap), 0);
    ASSERT_EQ(loadprinting(path, &table).status, 0);
    EXPECT_FALSE(table.maysee("alice", "door"));
    EXPECT_TRUE(table.maysee("alice", "garage"));
    EXPECT_TRUE(table.maysee("bob", "garage"));
    EXPECT_EQ(readfile(path).find(":cameras=door"), std::string::npos);
}

TEST(AddUser, StoresTheDefaultCostAndAFreshSaltInEachEntry) {
    TempDir dir;
    const std::string one = dir.path() + "/one", two = dir.path() + "/two";
    ASSERT_EQ(adduser(one, "alice", "secret"), 0);
    ASSERT_EQ(adduser(two, "alice", "secret"), 0);
    const std::string entry = readfile(one);
    EXPECT_NE(entry.find("\nalice:scrypt:N=8192,r=8,p=1:"), std::string::npos) << entry;
    EXPECT_NE(entry, readfile(two));
    UserTable table;
    ASSERT_EQ(loadprinting(one, &table).status, 0);
    EXPECT_TRUE(table.verify("alice", "secret"));
}

TEST(AddUser, KeepsCommentsAndBlankLinesOfAnEditedFile) {
    TempDir dir;
    const std::string kept = "# the team\r\n\n" + entryof("bob") + "\r\n   \n# end\n";
    const std::string path = dir.write("users", kept);
    ASSERT_EQ(adduser(path, "alice", "secret", kCheap), 0);
    const std::string after = readfile(path);
    EXPECT_EQ(after.substr(0, kept.size()), kept);
    EXPECT_EQ(after.find("\nalice:", kept.size() - 1), kept.size() - 1);
}

TEST(AddUser, RefusesBadNamesAnEmptyPasswordAndAFileThatDoesNotLoad) {
    TempDir dir;
    const std::string broken = "alice:scrypt:N=16,r=1,p=1:c2FsdHNhbHQ=\n";
    const std::string path = dir.write("users", broken);
    struct Case {
        std::string name, password;
        std::vector<std::string> cameras;
        std::string message;
    };
    const std::string camerarule =
        "A camera name is 1 to 32 letters, digits, '-' or '_' beginning with a letter or a digit, "
        "not ";
    for (const Case& c :
         std::initializer_list<Case>{{"a:b", "secret", {}, "A user name is 1 to 256 bytes"},
                                     {"a\nb", "secret", {}, "A user name is 1 to 256 bytes"},
                                     {"", "secret", {}, "A user name is 1 to 256 bytes"},
                                     {"bob", "", {}, "The password is empty.\n"},
                                     {"bob", "secret", {"door", "ya:rd"}, camerarule + "ya:rd.\n"},
                                     {"bob", "secret", {"door,yard"}, camerarule + "door,yard.\n"},
                                     {"bob", "secret", {""}, camerarule + ".\n"},
                                     {"bob", "secret", {}, "Users file " + path + ", line 1: "}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(adduser(path, c.name, c.password, c.cameras, kCheap), 1);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find(c.message), 0u) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
    EXPECT_EQ(readfile(path), broken);
}

#ifndef _WIN32
TEST(AddUser, LeavesTheFileReadableByItsOwnerAlone) {
    TempDir dir;
    const std::string path = dir.path() + "/users";
    ASSERT_EQ(adduser(path, "alice", "secret", kCheap), 0);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // A file that others could read becomes private when rewritten.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(adduser(path, "bob", "secret", kCheap), 0);
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}
#endif

TEST(LoadUsers, PassesOverCommentsBlankLinesAndCarriageReturns) {
    TempDir dir;
    const std::string path =
        dir.write("users", "# users\n\n  \t\n" + entryof("alice") +
                               ":cameras=door\r\n  # indented\n" + entryof("bob"));
    UserTable table;
    const Load load = loadprinting(path, &table);
    ASSERT_EQ(load.status, 0);
    EXPECT_EQ(load.printed, "");
    EXPECT_TRUE(table.verify("alice", "secret"));
    EXPECT_TRUE(table.verify("bob", "secret"));
    EXPECT_TRUE(table.maysee("alice", "door"));
    EXPECT_FALSE(table.maysee("alice", "yard"));
    EXPECT_TRUE(table.maysee("bob", "yard"));
}

// An entry made of scrypt's published test vector (RFC 7914, section 12), a 64-byte hash.
TEST(LoadUsers, VerifiesAnEntryOfTheStandardTestVector) {
    TempDir dir;
    const std::string path = dir.write(
        "users",
        "rfc:scrypt:N=16384,r=8,p=1:U29kaXVtQ2hsb3JpZGU=:cCO9yzr9c0hGHAbNgf046/2o+7qQT44+qbVD9lRd"
        "ofLVQylVYT8Pz2LUlwUkKpr55h6F3A1lHkDfzwF7RVdYhw==\n");
    UserTable table;
    ASSERT_EQ(loadprinting(path, &table).status, 0);
    EXPECT_TRUE(table.verify("rfc", "pleaseletmein"));
    EXPECT_FALSE(table.verify("rfc", "pleaseletmeout"));
}

TEST(LoadUsers, AnEmptyFileIsAnEmptyTable) {
    TempDir dir;
    UserTable table;
    ASSERT_EQ(loadprinting(dir.write("users", "# nobody yet\n"), &table).status, 0);
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.verify("alice", "secret"));
}

// Each malformed line, after a good line and a comment, is named by its number and the file,
// and the table is left as it was.
TEST(LoadUsers, RefusesAMalformedLineNamingItsNumber) {
    const std::string good = entryof("alice");
    const std::string tail = good.substr(good.find(":scrypt:"));
    const std::string fields = good.substr(good.find(":N="));  // what follows the algorithm
    const std::string salthash = good.substr(good.find(":", good.find(":N=") + 1));
    const std::string name = "bob";  // the refused line's
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bob", "not NAME:scrypt"},
        {"bob:scrypt:N=16,r=1,p=1:c2FsdHNhbHQ=", "not NAME:scrypt"},
        {good + ":extra", "not NAME:scrypt"},
        {good + ":camera=door", "not NAME:scrypt"},
        {good + ":cameras=door:yard", "not NAME:scrypt"},
        {good + ":cameras=", "the cameras are not cameras=NAME,NAME..."},
        {good + ":cameras=door,", "the cameras are not cameras=NAME,NAME..."},
        {good + ":cameras=door,,yard", "the cameras are not cameras=NAME,NAME..."},
        {good + ":cameras=do/or", "the cameras are not cameras=NAME,NAME..."},
        {good + ":cameras=door yard", "the cameras are not cameras=NAME,NAME..."},
        {good + ":cameras=-door", "the cameras are not cameras=NAME,NAME..."},
        {tail, "the name is empty"},
        {"b\x01ob" + tail, "the name is empty"},
        {"alice" + tail, "the name is already on an earlier line"},
        {name + ":pbkdf2" + fields, "the hash is not scrypt"},
        {name + ":SCRYPT" + fields, "the hash is not scrypt"},
        {name + ":scrypt:N=15,r=1,p=1" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=1,r=1,p=1" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=16,r=0,p=1" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=16,r=1,p=0" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=16,r=1" + salthash, "the scrypt parameters"},
        {name + ":scrypt:r=1,N=16,p=1" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=016,r=1,p=1" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=+16,r=1,p=1" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=16,r=1,p=1 " + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=1048576,r=8,p=1" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=16,r=1,p=99999999999" + salthash, "the scrypt parameters"},
        {name + ":scrypt:N=16,r=1,p=1::" + encodebase64(std::string(32, 'h')), "the salt"},
        {name + ":scrypt:N=16,r=1,p=1:c2Fsd:" + encodebase64(std::string(32, 'h')), "the salt"},
        {name + ":scrypt:N=16,r=1,p=1:" + encodebase64("short") + ":" +
             encodebase64(std::string(32, 'h')),
         "the salt"},
        {name + ":scrypt:N=16,r=1,p=1:" + encodebase64("saltsalt") + ":", "the hash"},
        {name + ":scrypt:N=16,r=1,p=1:" + encodebase64("saltsalt") + ":" +
             encodebase64(std::string(15, 'h')),
         "the hash"},
        {name + ":scrypt:N=16,r=1,p=1:" + encodebase64("saltsalt") + ":" +
             encodebase64(std::string(32, 'h')) + " ",
         "the hash"},
    };
    TempDir dir;
    for (const auto& [line, reason] : cases) {
        const std::string path = dir.write("users", good + "\n# comment\n" + line + "\n");
        UserTable table;
        const Load load = loadprinting(path, &table);
        EXPECT_EQ(load.status, 1) << line;
        EXPECT_EQ(load.printed.find("Users file " + path + ", line 3: " + reason), 0u)
            << line << "\n"
            << load.printed;
        EXPECT_EQ(std::count(load.printed.begin(), load.printed.end(), '\n'), 1) << load.printed;
        EXPECT_TRUE(table.empty());
    }
}

TEST(LoadUsers, NamesAFileThatIsMissingOrNotAFile) {
    TempDir dir;
    for (const std::string& path : {dir.path() + "/missing", dir.path()}) {
        UserTable table;
        const Load load = loadprinting(path, &table);
        EXPECT_EQ(load.status, 1);
        EXPECT_EQ(load.printed, "Users file " + path + " is missing or not a regular file.\n");
    }
}

}  // namespace
