// The settings loaders on real files: values taken and messages printed.
#include "common/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace {

const std::string kInvalid = "Invalid configuration file.\n";

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// The settings a loader left and what it printed.
struct ServerLoad {
    ServerConfig config;
    std::string printed;
};
struct ClientLoad {
    ClientConfig config;
    std::string printed;
};

template <typename Load, typename Loader>
Load loadfrom(const std::string& path, Loader loader) {
    Load result;
    memset(&result.config, 0x5A, sizeof result.config);  // defaults must overwrite everything
    testing::internal::CaptureStdout();
    EXPECT_EQ(loader(result.config, path.c_str()), 0);
    result.printed = testing::internal::GetCapturedStdout();
    return result;
}

ServerLoad loadserverfrom(const std::string& path) {
    return loadfrom<ServerLoad>(
        path, [](ServerConfig& c, const char* p) { return loadserverconfig(c, p); });
}

ClientLoad loadclientfrom(const std::string& path) {
    return loadfrom<ClientLoad>(
        path, [](ClientConfig& c, const char* p) { return loadclientconfig(c, p); });
}

// Loads a file of `contents`, or no file at all when `contents` is null.
std::string settingsfile(const TempDir& dir, const char* contents) {
    return contents != nullptr ? dir.write("settings.txt", contents) : dir.path() + "/settings.txt";
}

ServerLoad loadserver(const char* contents) {
    TempDir dir;
    return loadserverfrom(settingsfile(dir, contents));
}

ClientLoad loadclient(const char* contents) {
    TempDir dir;
    return loadclientfrom(settingsfile(dir, contents));
}

// The nine numeric server settings in file order.
std::vector<int> numbers(const ServerConfig& c) {
    return {c.camid,  c.width,   c.height, c.threshold, c.divisor,
            c.period, c.quality, c.method, c.timeout};
}

const std::vector<int> kServerDefaults = {0, 640, 480, 3, 4, 1, 95, 0, 0};

}  // namespace

TEST(ServerSettings, ExampleFileWithCommentsGivesEveryValueSilently) {
    const ServerLoad got = loadserver(
        "% camera server\n1\n320\n240\n// change detection\n5\n8\n2\n75\n"
        "1  method 1 = divisor budget\n100\n# network\n27254\n9\n");
    EXPECT_EQ(got.printed, "");
    EXPECT_EQ(numbers(got.config), (std::vector<int>{1, 320, 240, 5, 8, 2, 75, 1, 100}));
    EXPECT_STREQ(got.config.port, "27254");
}

TEST(ServerSettings, MissingAndEmptyFilesKeepEveryDefault) {
    const ServerLoad missing = loadserver(nullptr);
    EXPECT_EQ(missing.printed, "Configuration file not found.\n");
    EXPECT_EQ(numbers(missing.config), kServerDefaults);
    EXPECT_STREQ(missing.config.port, "27254");
    // The text field is zero-filled behind its default.
    EXPECT_EQ(std::string(missing.config.port, sizeof missing.config.port),
              std::string("27254") + std::string(kConfigTextSize - 5, '\0'));

    const ServerLoad empty = loadserver("");
    EXPECT_EQ(empty.printed, repeat(kInvalid, 20));  // no line, then a failed conversion
    EXPECT_EQ(numbers(empty.config), kServerDefaults);
    EXPECT_STREQ(empty.config.port, "27254");
}

TEST(ServerSettings, ShortFileConvertsTheLastLineReadForEveryMissingSetting) {
    const ServerLoad got = loadserver("1\n320\n");
    EXPECT_EQ(got.printed, repeat(kInvalid, 8));
    EXPECT_EQ(numbers(got.config), (std::vector<int>{1, 320, 320, 320, 320, 320, 320, 320, 320}));
    EXPECT_STREQ(got.config.port, "320");
}

TEST(ServerSettings, NumericConversions) {
    const struct {
        const char* line;
        int camid;
        int messages;
    } cases[] = {
        {"   640", 640, 0},
        {"640 480", 640, 0},
        {"-5", -5, 0},
        {"+7", 7, 0},
        {"12abc", 12, 0},
        {"0x1F", 0, 0},
        {"\t42", 42, 0},
        {"abc", 0, 1},
        {"", 0, 1},
        {"   ", 0, 1},
        {"-", 0, 1},
        {"+ 3", 0, 1},
        {" #5", 0, 1},  // a blank before '#' makes no
                        // comment
        {"/5", 0, 1},   // nor does a single '/'
        {"$7", 0, 2},   // a '$' line is no line, and "%d" fails on it as well
    };
    for (const auto& c : cases) {
        const std::string file = std::string(c.line) + "\n320\n240\n5\n8\n2\n75\n1\n100\n4000\n";
        const ServerLoad got = loadserver(file.c_str());
        EXPECT_EQ(got.config.camid, c.camid) << '"' << c.line << '"';
        EXPECT_EQ(got.printed, repeat(kInvalid, c.messages)) << '"' << c.line << '"';
        EXPECT_EQ(got.config.width, 320) << "a bad line costs only its own setting";
        EXPECT_STREQ(got.config.port, "4000");
    }
}

TEST(ServerSettings, DollarLineStillCountsAsTheSettingsLine) {
    const ServerLoad camera = loadserver("$\n320\n240\n5\n8\n2\n75\n1\n100\n4000\n");
    EXPECT_EQ(camera.printed, repeat(kInvalid, 2));
    EXPECT_EQ(camera.config.camid, 0);
    EXPECT_EQ(camera.config.width, 320);
    EXPECT_STREQ(camera.config.port, "4000");

    const ServerLoad port = loadserver("1\n320\n240\n5\n8\n2\n75\n1\n100\n$\n");
    EXPECT_EQ(port.printed, kInvalid);
    EXPECT_STREQ(port.config.port, "$");
}

TEST(ServerSettings, CarriageReturnLineEndsReadAsNewlines) {
    const ServerLoad got = loadserver(
        "# windows file\r\n1\r\n320\r\n240\r\n5\r\n8\r\n2\r\n75\r\n1\r\n100\r\n4000\r\n");
    EXPECT_EQ(got.printed, "");
    EXPECT_EQ(numbers(got.config), (std::vector<int>{1, 320, 240, 5, 8, 2, 75, 1, 100}));
    EXPECT_STREQ(got.config.port, "4000");
}

TEST(ServerSettings, ControlZIsAnOrdinaryCharacterAndNoEndOfFile) {
    const ServerLoad got =
        loadserver("# saved by an old editor \x1a\n1\n320\n240\n5\n8\n2\n75\n1\n100\n4000\n");
    EXPECT_EQ(got.printed, "");
    EXPECT_EQ(numbers(got.config), (std::vector<int>{1, 320, 240, 5, 8, 2, 75, 1, 100}));
    EXPECT_STREQ(got.config.port, "4000");
}

TEST(ServerSettings, LongLinesAreReadIn255CharacterPieces) {
    // 255 characters and a newline: two lines, the second empty, which fails the width.
    const std::string exact = "7" + std::string(254, ' ') + "\n320\n240\n5\n8\n2\n75\n1\n100\n";
    const ServerLoad exactload = loadserver(exact.c_str());
    EXPECT_EQ(exactload.config.camid, 7);
    EXPECT_EQ(exactload.config.width, 640);
    EXPECT_EQ(exactload.config.height, 320);  // every later setting moves down one line
    EXPECT_STREQ(exactload.config.port, "100");
    EXPECT_EQ(exactload.printed, kInvalid);

    // A 300-character comment: the 45 characters behind its first piece are a line of their own.
    const std::string comment = "#" + std::string(254, 'c') + "9" + std::string(44, 'x') +
                                "\n320\n240\n5\n8\n2\n75\n1\n100\n4000\n";
    const ServerLoad commentload = loadserver(comment.c_str());
    EXPECT_EQ(commentload.config.camid, 9);
    EXPECT_EQ(commentload.config.width, 320);
    EXPECT_EQ(commentload.config.timeout, 100);
    EXPECT_STREQ(commentload.config.port, "4000");
    EXPECT_EQ(commentload.printed, "");
}

TEST(ClientSettings, ExampleFileWithAnEmptyPortLine) {
    const ClientLoad got = loadclient("# viewer\n800\n600\n20\n10.0.0.7\n\n27254\n");
    EXPECT_EQ(got.printed, kInvalid);
    EXPECT_EQ(got.config.width, 800);
    EXPECT_EQ(got.config.height, 600);
    EXPECT_EQ(got.config.timeout, 20);
    EXPECT_STREQ(got.config.address, "10.0.0.7");
    EXPECT_STREQ(got.config.port, "27254");
}

TEST(ClientSettings, EdgeFiles) {
    const std::string longaddress = std::string(255, 'a') + std::string(45, 'b') + "\n";
    const struct {
        std::string file;
        std::string printed;
        const char* address;
        const char* port;
    } cases[] = {
        {"", repeat(kInvalid, 10), "127.0.0.1", "27254"},
        // A last comment line right after the timeout: both texts take its first word.
        {"800\n600\n20\n# end\n", repeat(kInvalid, 2), "#", "#"},
        {"800\n600\n20\n #here\n$port\n", kInvalid, "#here", "$port"},
    };
    for (const auto& c : cases) {
        const ClientLoad got = loadclient(c.file.c_str());
        EXPECT_EQ(got.printed, c.printed) << c.file;
        EXPECT_STREQ(got.config.address, c.address) << c.file;
        EXPECT_STREQ(got.config.port, c.port) << c.file;
    }
    // An address of 300 characters: its last 45 become the port's line.
    const ClientLoad split = loadclient(("800\n600\n20\n" + longaddress).c_str());
    EXPECT_EQ(split.printed, "");
    EXPECT_EQ(std::string(split.config.address), std::string(255, 'a'));
    EXPECT_EQ(std::string(split.config.port), std::string(45, 'b'));
}

TEST(ClientSettings, MissingFilePrintsExactlyOneMessage) {
    const ClientLoad got = loadclient(nullptr);
    EXPECT_EQ(got.printed, "Configuration file not found.\n");
    EXPECT_EQ(got.config.width, 640);
    EXPECT_EQ(got.config.height, 480);
    EXPECT_EQ(got.config.timeout, 0);
    EXPECT_STREQ(got.config.address, "127.0.0.1");
    EXPECT_STREQ(got.config.port, "27254");
}

// The commented examples that the package installs: every setting is read, nothing is reported,
// and the values are the built-in defaults, so copying one as it is changes nothing.
TEST(ShippedExamples, GiveEveryDefaultSilently) {
    ServerConfig server;
    ClientConfig client;
    testing::internal::CaptureStdout();
    loadserverconfig(server, ORRELIN_DIST_DIR "/OrrelinSrv.txt");
    loadclientconfig(client, ORRELIN_DIST_DIR "/OrrelinCli.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(numbers(server), kServerDefaults);
    EXPECT_STREQ(server.port, "27254");
    EXPECT_EQ(client.width, 640);
    EXPECT_EQ(client.height, 480);
    EXPECT_EQ(client.timeout, 0);
    EXPECT_STREQ(client.address, "127.0.0.1");
    EXPECT_STREQ(client.port, "27254");
}

// A name that is no regular file counts as no file: a directory would read as empty, a FIFO would
// hold the program in its open for as long as nothing writes to it.
TEST(SettingsFileOfAnotherKind, CountsAsMissingAtOnceForBothPrograms) {
    const NonFiles others;
    for (const std::string& path : others.paths()) {
        const ServerLoad server = loadserverfrom(path);
        EXPECT_EQ(server.printed, "Configuration file not found.\n") << path;
        EXPECT_EQ(numbers(server.config), kServerDefaults) << path;
        EXPECT_STREQ(server.config.port, "27254") << path;
        const ClientLoad client = loadclientfrom(path);
        EXPECT_EQ(client.printed, "Configuration file not found.\n") << path;
        EXPECT_EQ(client.config.width, 640) << path;
        EXPECT_STREQ(client.config.address, "127.0.0.1") << path;
    }
}
