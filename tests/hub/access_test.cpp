// Who may watch a running OrrelinHub, asked by clients nobody here wrote: curl over http and
// https, python3-websocket over ws and wss, in front of a scripted server that sends one
// keyframe; and the users file written by the program itself from its standard input. Always
// this build's hub: users files and TLS need OpenSSL, which the Windows build has not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/netutil.h"
#include "common/platform.h"
#include "hub/auth.h"
#include "hub/base64.h"
#include "hub/hashqueue.h"
#include "hub/request.h"
#include "hub/routing.h"
#include "hub/server.h"
#include "tests/hub/hubfixture.h"
#include "tests/support/loopback.h"
#include "tests/support/messages.h"
#include "tests/support/process.h"

namespace {

constexpr const char* kWsRead = ORRELIN_TESTS_DIR "/hub/wsread.py";

std::string readfile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Runs `command` through the shell in `dir` and waits for it (at most 60 s). Its output.
std::string runshell(const TempDir& dir, const std::string& command, int* status) {
    ChildProcess shell("sh", dir.path(), {}, {"-c", command});
    EXPECT_TRUE(shell.waitforexit(60)) << command;
    *status = shell.exited() ? shell.status() : -1;
    return shell.output();
}

// Writes `name`'s entry with `password` into `users` the way a user does: through
// OrrelinHub --add-user, the password on its standard input. The program's output.
std::string addbyprogram(const TempDir& dir, const std::string& users, const std::string& name,
                         const std::string& input, int* status) {
    return runshell(dir,
                    "printf '" + input + "' | '" ORRELIN_HUB_PATH "' --users '" + users +
                        "' --add-user '" + name + "'",
                    status);
}

// A connection to `port` from `address` (all of 127/8 is this machine's); -1 when it fails.
int connectfrom(const std::string& address, uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (sock >= 0) {
            close(sock);
        }
        return -1;
    }
    return sock;
}

// A GET of `path` with `headers` (each ending in CR LF), sent on a connection from `address`.
int sendget(const std::string& address, uint16_t port, const std::string& path,
            const std::string& headers) {
    const int sock = connectfrom(address, port);
    EXPECT_GE(sock, 0) << address;
    writeall(sock, bytes("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\n" + headers + "\r\n"));
    return sock;
}

// The next answer on `sock`: its head and, when it gives a Content-Length, its body; what came
// when it did not end within 30 s.
std::string readanswer(int sock) {
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const Bytes byte = readexactly(sock, 1, 30);
        if (byte.empty()) {
            return answer;
        }
        answer += char(byte[0]);
    }
    const size_t length = answer.find("Content-Length: ");
    if (length != std::string::npos) {
        answer += text(readexactly(sock, std::stoul(answer.substr(length + 16)), 30));
    }
    return answer;
}

// The status code of the next answer on `sock` ("401"); empty when none came.
std::string statusof(int sock) {
    const std::string answer = readanswer(sock);
    return answer.size() >= 12 ? answer.substr(9, 3) : "";
}

std::string authorization(const std::string& credentials) {
    return "Authorization: Basic " + encodebase64(credentials) + "\r\n";
}

// A server that sends every connection one keyframe message, then keeps it open, silent.
class ScriptedServer {
  public:
    explicit ScriptedServer(Bytes message) : message_(std::move(message)) {
        listener_ = listenloopback(&port_);
        thread_ = std::thread([this] {
            while (!stopping_) {
                const Socket peer = acceptwithin(listener_, 0.2);
                if (peer != kInvalidSocket) {
                    writeall(peer, message_);
                    peers_.push_back(peer);
                }
            }
        });
    }
    ~ScriptedServer() {
        stopping_ = true;
        thread_.join();
        for (const Socket peer : peers_) {
            closetcpsocket(peer);
        }
        closetcpsocket(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    Bytes message_;
    uint16_t port_ = 0;
    Socket listener_ = kInvalidSocket;
    std::vector<Socket> peers_;  // the accepting thread's alone
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What curl got for one request.
struct Answer {
    int status = 0;       // curl's exit status
    std::string code;     // the HTTP status, "000" when none came
    std::string headers;  // as received
    std::string body;
    double seconds = 0;  // curl's own measure of the whole request
};

// A hub with the users alice ("secret") and bob ("pass:word") in front of a scripted server
// that sends one keyframe, over TLS when the test asks, with a certificate made by openssl.
class HubAccess : public testing::Test {
  protected:
    HubAccess()
        : jpeg_(jpegof(patternpicture(16, 12, 5))),
          message_(keyframemessage(jpeg_)),
          upstream_(message_) {}

    void SetUp() override {
        users_ = dir_.path() + "/users";
        int status = 0;
        addbyprogram(dir_, users_, "alice", "secret\\n", &status);
        ASSERT_EQ(status, 0);
        addbyprogram(dir_, users_, "bob", "pass:word\\n", &status);
        ASSERT_EQ(status, 0);
    }

    // Makes a self-signed certificate for 127.0.0.1 with `openssl req`.
    void makecertificate() {
        int status = 0;
        const std::string output =
            runshell(dir_,
                     "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                     "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem",
                     &status);
        ASSERT_EQ(status, 0) << output;
        cert_ = dir_.path() + "/cert.pem";
        key_ = dir_.path() + "/key.pem";
    }

    // Starts the hub with `arguments` on a free loopback port and waits for its picture.
    void starthub(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--listen", "127.0.0.1:0", "--upstream",
                                           "127.0.0.1:" + std::to_string(upstream_.port())});
        hub_ = std::make_unique<ChildProcess>(ORRELIN_HUB_PATH, dir_.path(),
                                              std::vector<std::pair<std::string, std::string>>{},
                                              arguments);
        const std::string line = hub_->waitforline("Serving ", 20);
        ASSERT_FALSE(line.empty()) << hub_->output();
        const size_t colon = line.find(':', line.find("://") + 3);
        base_ = line.substr(std::string("Serving ").size(),
                            line.find('/', colon) - std::string("Serving ").size());
        port_ = line.substr(colon + 1, line.find('/', colon) - colon - 1);
        const std::string relay = hub_->waitforline("Relaying the server's stream", 1);
        if (!relay.empty()) {
            relayport_ = static_cast<uint16_t>(std::stoi(relay.substr(relay.rfind(':') + 1)));
        }
        ASSERT_TRUE(hub_->waitforoutput("Connected to the server", 20)) << hub_->output();
    }

    // Asks for `path` of the hub with curl and the extra `arguments`.
    Answer get(const std::string& path, std::vector<std::string> arguments = {}) {
        return fetch(base_ + path, std::move(arguments));
    }

    // Asks for `url` with curl and the extra `arguments`, waiting at most 20 s.
    Answer fetch(const std::string& url, std::vector<std::string> arguments) {
        const std::string body = dir_.path() + "/body", headers = dir_.path() + "/headers";
        std::filesystem::remove(body);
        std::filesystem::remove(headers);
        arguments.insert(arguments.end(), {"-s", "-o", body, "-D", headers, "-w",
                                           "%{http_code} %{time_total}", url});
        ChildProcess curl("curl", dir_.path(), {}, arguments);
        EXPECT_TRUE(curl.waitforexit(20));
        Answer answer;
        answer.status = curl.status();
        std::istringstream written(curl.output());
        written >> answer.code >> answer.seconds;
        answer.headers = readfile(headers);
        answer.body = readfile(body);
        return answer;
    }

    // Reads `count` messages of /ws with python3-websocket as `user` (empty: no credentials).
    // Its verdict line ("status 101", "status 401", "failed: ...") and, through *messages, what
    // it read.
    std::string readws(const std::string& scheme, const std::string& user, int count,
                       std::string* messages) {
        const std::string out = dir_.path() + "/messages";
        std::filesystem::remove(out);
        std::vector<std::string> arguments = {kWsRead, scheme + "://127.0.0.1:" + port_ + "/ws",
                                              out, "--count", std::to_string(count)};
        if (!user.empty()) {
            arguments.insert(arguments.end(), {"--user", user});
        }
        if (!cert_.empty()) {
            arguments.insert(arguments.end(), {"--cafile", cert_});
        }
        ChildProcess client(kPython, dir_.path(), {}, arguments);
        EXPECT_TRUE(client.waitforexit(30));
        *messages = readfile(out);
        std::string verdict = client.output();
        return verdict.substr(0, verdict.find('\n'));
    }

    TempDir dir_;
    Bytes jpeg_;
    Bytes message_;
    ScriptedServer upstream_;
    std::string users_;
    std::string cert_, key_;
    std::unique_ptr<ChildProcess> hub_;
    std::string base_;  // "http://127.0.0.1:PORT"
    std::string port_;
    uint16_t relayport_ = 0;

    uint16_t port() const { return static_cast<uint16_t>(std::stoi(port_)); }
    // The number at `group`.`key` of the hub's /stats.json, asked as alice; -1 when absent.
    long long stats(const std::string& group, const std::string& key) {
        std::vector<std::string> arguments = {"-u", "alice:secret"};
        if (!cert_.empty()) {
            arguments.insert(arguments.end(), {"--cacert", cert_});
        }
        const std::string json = get("/stats.json", arguments).body;
        const size_t from = group.empty() ? 0 : json.find("\"" + group + "\": ");
        const size_t at = from == std::string::npos ? from : json.find("\"" + key + "\": ", from);
        return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size() + 4));
    }
};

const std::string kChallengeLine =
    std::string("WWW-Authenticate: ") + Authenticator::kChallenge + "\r\n";

// True when `bytes` hold the start of a JPEG anywhere.
bool holdsjpeg(const std::string& bytes) {
    return bytes.find("\xff\xd8\xff") != std::string::npos;
}

TEST_F(HubAccess, EveryPathAsksForCredentialsAndShowsNothingWithoutTheRightOnes) {
    ASSERT_NO_FATAL_FAILURE(starthub({"--users", users_}));
    const std::vector<std::string> paths = {"/",        "/snapshot.jpg",    "/stream.mjpg",
                                            "/ws",      "/stats.json",      "/metrics",
                                            "/missing", "/snapshot.jpg?x=1"};
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"-u", "alice:wrong"},
        {"-u", "carol:secret"},
        {"-H", "Authorization: Basic !!!!"},
        {"-H", "Authorization: Bearer YWxpY2U6c2VjcmV0"},
    };
    // The same short refusal on every path: nothing of what is there shows through.
    const std::string refusal = get("/").body;
    EXPECT_FALSE(refusal.empty());
    // Each from an address of its own (all of 127/8 is this machine's), so that no address
    // fails often enough to be held back.
    int address = 0;
    for (const std::string& path : paths) {
        for (std::vector<std::string> credentials : refused) {
            credentials.insert(credentials.end(),
                               {"--interface", "127.0.1." + std::to_string(++address)});
            const Answer answer = get(path, credentials);
            EXPECT_EQ(answer.code, "401") << path << " " << answer.headers;
            EXPECT_NE(answer.headers.find(kChallengeLine), std::string::npos) << answer.headers;
            EXPECT_EQ(answer.body, refusal) << path;
            EXPECT_FALSE(holdsjpeg(answer.body)) << path;
        }
    }
    std::string messages;
    EXPECT_EQ(readws("ws", "", 1, &messages), "status 401");
    EXPECT_EQ(readws("ws", "alice:wrong", 1, &messages), "status 401");
    EXPECT_EQ(messages, "");
}

TEST_F(HubAccess, TheRightCredentialsGetThePictureAsTheServerSentIt) {
    ASSERT_NO_FATAL_FAILURE(starthub({"--users", users_}));
    const Answer snapshot = get("/snapshot.jpg", {"-u", "alice:secret"});
    EXPECT_EQ(snapshot.code, "200") << snapshot.headers;
    EXPECT_TRUE(snapshot.body == text(jpeg_));
    EXPECT_EQ(get("/", {"-u", "bob:pass:word"}).code, "200");
    EXPECT_EQ(get("/stats.json", {"-u", "bob:pass:word"}).code, "200");
    EXPECT_EQ(get("/missing", {"-u", "bob:pass:word"}).code, "404");
    // curl's own way: asked first, then sending the credentials.
    EXPECT_EQ(get("/snapshot.jpg", {"--anyauth", "-u", "alice:secret"}).code, "200");
    // HEAD asks for credentials as GET does, and then gets the picture's length alone.
    const Answer head = get("/snapshot.jpg", {"-I", "-u", "alice:secret"});
    EXPECT_EQ(head.code, "200");
    EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(jpeg_.size()) + "\r\n"),
              std::string::npos)
        << head.headers;
    EXPECT_EQ(get("/snapshot.jpg", {"-I"}).code, "401");
    const Answer stream = get("/stream.mjpg", {"-u", "alice:secret", "--max-time", "2"});
    EXPECT_EQ(stream.code, "200");
    EXPECT_NE(stream.body.find(text(jpeg_)), std::string::npos);

    std::string messages;
    EXPECT_EQ(readws("ws", "alice:secret", 1, &messages), "status 101");
    EXPECT_TRUE(messages == text(message_)) << messages.size() << " bytes";
}

TEST_F(HubAccess, RepeatedFailuresFromOneAddressAreSlowedDown) {
    ASSERT_NO_FATAL_FAILURE(starthub({"--users", users_}));
    // The first few failures are answered at once; then each waits longer (at least
    // kFirstPenalty, then twice that), and the right password waits its turn too.
    for (unsigned i = 0; i < kFreeFailures + 1; ++i) {
        EXPECT_EQ(get("/snapshot.jpg", {"-u", "alice:guess"}).code, "401");
    }
    const Answer held = get("/snapshot.jpg", {"-u", "alice:guess"});
    EXPECT_EQ(held.code, "401");
    EXPECT_GE(held.seconds, 0.25);
    const Answer longer = get("/snapshot.jpg", {"-u", "alice:guess"});
    EXPECT_GE(longer.seconds, 0.5);
    EXPECT_EQ(longer.code, "401");
    // Another address is not held back.
    EXPECT_EQ(get("/snapshot.jpg", {"-u", "alice:secret", "--interface", "127.0.0.2"}).code, "200");
    // After the hold, the right password passes and clears the address's record.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(get("/snapshot.jpg", {"-u", "alice:secret"}).code, "200");
}

TEST_F(HubAccess, TlsServesHttpsAndWssOnOnePort) {
    ASSERT_NO_FATAL_FAILURE(makecertificate());
    ASSERT_NO_FATAL_FAILURE(starthub({"--users", users_, "--tls-cert", cert_, "--tls-key", key_}));
    ASSERT_EQ(base_.substr(0, 8), "https://");
    const Answer snapshot = get("/snapshot.jpg", {"--cacert", cert_, "-u", "alice:secret"});
    EXPECT_EQ(snapshot.code, "200");
    EXPECT_TRUE(snapshot.body == text(jpeg_));
    const Answer refused = get("/snapshot.jpg", {"--cacert", cert_});
    EXPECT_EQ(refused.code, "401");
    EXPECT_NE(refused.headers.find(kChallengeLine), std::string::npos);
    // An unknown certificate is refused by curl (60); plain http on that port gets no answer.
    EXPECT_EQ(get("/snapshot.jpg", {"-u", "alice:secret"}).status, 60);
    const Answer plain = fetch("http://127.0.0.1:" + port_ + "/snapshot.jpg",
                               {"-u", "alice:secret", "--max-time", "10"});
    EXPECT_FALSE(holdsjpeg(plain.body));
    EXPECT_NE(plain.code, "200");

    std::string messages;
    EXPECT_EQ(readws("wss", "alice:secret", 1, &messages), "status 101");
    EXPECT_TRUE(messages == text(message_)) << messages.size() << " bytes";
    EXPECT_EQ(readws("wss", "", 1, &messages), "status 401");
    EXPECT_EQ(messages, "");
    // The hub goes on serving after all that.
    EXPECT_EQ(get("/snapshot.jpg", {"--cacert", cert_, "-u", "bob:pass:word"}).code, "200");
}

// Connections that fail are counted by how, in /stats.json and /metrics: a TLS handshake that
// fails, a request that cannot be read.
TEST_F(HubAccess, FailedConnectionsAreCountedByHow) {
    ASSERT_NO_FATAL_FAILURE(makecertificate());
    ASSERT_NO_FATAL_FAILURE(starthub({"--users", users_, "--tls-cert", cert_, "--tls-key", key_}));
    EXPECT_EQ(stats("failed", "handshakes"), 0);
    // Plain HTTP on the TLS port: the hub closes it once the handshake has failed.
    const int plain = sendget("127.0.0.1", port(), "/snapshot.jpg", authorization("alice:secret"));
    readanswer(plain);
    close(plain);
    const std::vector<std::string> login = {"--cacert", cert_, "-u", "alice:secret"};
    std::vector<std::string> toolong = login;
    toolong.insert(toolong.end(), {"-H", "X-Long: " + std::string(kHeaderLimit, 'a')});
    EXPECT_EQ(get("/snapshot.jpg", toolong).code, "431");
    EXPECT_EQ(get("/snapshot.jpg", login).code, "200");

    EXPECT_EQ(stats("failed", "handshakes"), 1);
    EXPECT_EQ(stats("failed", "requests"), 1);
    EXPECT_EQ(stats("failed", "writes"), 0);
    const std::string metrics = get("/metrics", login).body;
    for (const char* sample : {"orrelinhub_failed_total{kind=\"handshakes\"} 1\n",
                               "orrelinhub_failed_total{kind=\"requests\"} 1\n",
                               "orrelinhub_failed_total{kind=\"writes\"} 0\n"}) {
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << "\n" << metrics;
    }
}

TEST_F(HubAccess, WithoutAUsersFileOnLoopbackNothingIsAsked) {
    ASSERT_NO_FATAL_FAILURE(starthub({}));
    const Answer snapshot = get("/snapshot.jpg");
    EXPECT_EQ(snapshot.code, "200");
    EXPECT_TRUE(snapshot.body == text(jpeg_));
    EXPECT_EQ(snapshot.headers.find("WWW-Authenticate"), std::string::npos);
}

// Each start that cannot be served as asked ends with one line saying why.
TEST(HubStart, RefusesWhatItCannotServeWithOneLine) {
    TempDir dir;
    const std::string users = dir.write("users", "alice:plain\n");
    // A certificate, and a key that is not its own.
    int made = 0;
    const std::string madeoutput = runshell(
        dir,
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout key.pem "
        "-out cert.pem && openssl genpkey -algorithm RSA -out other.pem",
        &made);
    ASSERT_EQ(made, 0) << madeoutput;
    const std::string cert = dir.path() + "/cert.pem", other = dir.path() + "/other.pem";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string line;  // the start of the one line printed
    };
    const std::vector<Case> cases = {
        {{"--listen", "0.0.0.0:0"}, 2, "Refusing to serve the camera on 0.0.0.0 without"},
        {{"--listen", "192.0.2.1:8080"}, 2, "Refusing to serve the camera on 192.0.2.1 without"},
        {{"--listen", "[::]:0"}, 2, "Refusing to serve the camera on :: without"},
        {{"--users", users}, 1, "Users file " + users + ", line 1: not NAME:scrypt"},
        {{"--users", dir.path() + "/none"}, 1, "Users file " + dir.path() + "/none is missing"},
        {{"--tls-cert", dir.path() + "/none", "--tls-key", users, "--listen", "127.0.0.1:0"},
         1,
         "Cannot use the TLS certificate " + dir.path() + "/none"},
        {{"--tls-cert", cert, "--tls-key", other, "--listen", "127.0.0.1:0"},
         1,
         "Cannot use the TLS key " + other},
        {{"--tls-cert", cert, "--tls-key", users, "--listen", "127.0.0.1:0"},
         1,
         "Cannot use the TLS key " + users},
    };
    for (const Case& c : cases) {
        ChildProcess hub(ORRELIN_HUB_PATH, dir.path(), {}, c.arguments);
        ASSERT_TRUE(hub.waitforexit(20)) << hub.output();
        EXPECT_TRUE(hub.exited());
        EXPECT_EQ(hub.status(), c.status) << hub.output();
        EXPECT_EQ(hub.output().find(c.line), 0u) << hub.output();
        EXPECT_EQ(countoccurrences(hub.output(), "\n"), 1) << hub.output();
        if (c.status == 2) {
            EXPECT_NE(hub.output().find("--users"), std::string::npos);
            EXPECT_NE(hub.output().find("--no-auth"), std::string::npos);
        }
    }
}

// The certificate and key are judged at start, each verdict one line: an expired certificate is
// named and served all the same; a key under a passphrase is refused, never asked for.
TEST(HubStart, JudgesItsTlsFilesInOneLine) {
    TempDir dir;
    int made = 0;
    const std::string madeoutput = runshell(
        dir,
        "openssl req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout key.pem "
        "-out request.csr && "
        "openssl x509 -req -in request.csr -signkey key.pem -days 1 -out cert.pem && "
        "printf '[ca]\\ndefault_ca = test\\n[test]\\ndatabase = index.txt\\n"
        "new_certs_dir = .\\nserial = serial\\ndefault_md = sha256\\npolicy = any\\n"
        "[any]\\ncommonName = supplied\\n' > ca.cnf && : > index.txt && echo 01 > serial && "
        "openssl ca -batch -notext -config ca.cnf -selfsign -keyfile key.pem -in request.csr "
        "-startdate 20200101000000Z -enddate 20200102000000Z -out expired.pem && "
        "openssl pkey -in key.pem -aes256 -passout pass:secret -out encrypted.pem && "
        "openssl rsa -in key.pem -aes256 -passout pass:secret -traditional -out traditional.pem",
        &made);
    ASSERT_EQ(made, 0) << madeoutput;
    const std::string at = dir.path() + "/";
    const std::string encrypted =
        " is encrypted with a passphrase, which OrrelinHub does not ask "
        "for: give it the key decrypted (openssl pkey -in KEY -out "
        "NEWKEY).\n";
    const struct {
        std::string cert, key;
        bool serves;
        std::string line;  // printed before it serves, or as it ends
    } cases[] = {
        {"cert.pem", "key.pem", true, ""},
        {"expired.pem", "key.pem", true,
         "The TLS certificate " + at +
             "expired.pem expired on 2020-01-02 00:00 UTC: clients will refuse it until it is "
             "renewed.\n"},
        {"cert.pem", "encrypted.pem", false, "The TLS key " + at + "encrypted.pem" + encrypted},
        {"cert.pem", "traditional.pem", false, "The TLS key " + at + "traditional.pem" + encrypted},
    };
    for (const auto& c : cases) {
        ChildProcess hub(
            ORRELIN_HUB_PATH, dir.path(), {},
            {"--listen", "127.0.0.1:0", "--tls-cert", at + c.cert, "--tls-key", at + c.key});
        if (!c.serves) {
            ASSERT_TRUE(hub.waitforexit(20)) << hub.output();
            EXPECT_EQ(hub.status(), 1);
            EXPECT_EQ(hub.output(), c.line);
            continue;
        }
        const std::string serving = hub.waitforline("Serving https://127.0.0.1:", 20);
        ASSERT_FALSE(serving.empty()) << hub.output();
        EXPECT_EQ(hub.output().substr(0, hub.output().find("Serving ")), c.line);
        const std::string url = serving.substr(8, serving.find('/', 16) - 8) + "/stats.json";
        ChildProcess curl("curl", dir.path(), {},
                          {"-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", url});
        ASSERT_TRUE(curl.waitforexit(20));
        EXPECT_EQ(curl.output(), "200") << url;
    }
}

TEST(HubAddUser, WritesAPrivateFileFromStandardInputWithoutThePassword) {
    TempDir dir;
    const std::string users = dir.path() + "/users";
    int status = 0;
    EXPECT_EQ(addbyprogram(dir, users, "alice", "open sesame\\r\\n", &status),
              "Wrote the user alice into " + users + ".\n");
    EXPECT_EQ(status, 0);
    addbyprogram(dir, users, "bob", "other\\n", &status);
    EXPECT_EQ(status, 0);
    const std::string before = readfile(users);
    EXPECT_EQ(before.find("open sesame"), std::string::npos);
    EXPECT_NE(before.find("\nalice:scrypt:"), std::string::npos);
    struct stat mode {};
    ASSERT_EQ(stat(users.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);

    // A new password replaces alice's entry alone; the carriage return was not part of it.
    addbyprogram(dir, users, "alice", "changed\\n", &status);
    EXPECT_EQ(status, 0);
    UserTable table;
    ASSERT_EQ(UserTable::load(users, &table), 0);
    EXPECT_TRUE(table.verify("alice", "changed"));
    EXPECT_FALSE(table.verify("alice", "open sesame"));
    EXPECT_TRUE(table.verify("bob", "other"));

    // Nothing to read, or a bad name: one line, and the file as it was.
    const std::string kept = readfile(users);
    EXPECT_EQ(addbyprogram(dir, users, "carol", "", &status),
              "No password on standard input for carol.\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(addbyprogram(dir, users, "ca:rol", "secret\\n", &status).find("A user name is"), 0u);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readfile(users), kept);
}

// Twenty users added at once by twenty programs are all in the file, each with its own password,
// and nothing is left beside it.
TEST(HubAddUser, KeepsEveryUserAddedAtTheSameTime) {
    TempDir dir;
    const std::string users = dir.path() + "/users";
    constexpr int kAdders = 20;
    std::vector<std::unique_ptr<ChildProcess>> adders;
    for (int i = 0; i < kAdders; ++i) {
        const std::string name = "user" + std::to_string(i);
        adders.push_back(std::make_unique<ChildProcess>(
            "sh", dir.path(), std::vector<std::pair<std::string, std::string>>{},
            std::vector<std::string>{"-c", "printf 'pass" + std::to_string(i) + "\\n' | '" +
                                               ORRELIN_HUB_PATH "' --users '" + users +
                                               "' --add-user " + name}));
    }
    for (int i = 0; i < kAdders; ++i) {
        ASSERT_TRUE(adders[i]->waitforexit(120)) << i;
        EXPECT_EQ(adders[i]->status(), 0) << adders[i]->output();
        EXPECT_EQ(adders[i]->output(),
                  "Wrote the user user" + std::to_string(i) + " into " + users + ".\n");
    }
    UserTable table;
    ASSERT_EQ(UserTable::load(users, &table), 0);
    for (int i = 0; i < kAdders; ++i) {
        EXPECT_TRUE(table.verify("user" + std::to_string(i), "pass" + std::to_string(i))) << i;
    }
    EXPECT_EQ(countoccurrences(readfile(users), "\nuser"), kAdders);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A browser sends the credentials it holds for the hub with any page's WebSocket: only the
// hub's own pages, those of --allow-origin and clients without Origin get the stream.
TEST_F(HubAccess, WebSocketFromAnotherSitesPageIsRefused) {
    ASSERT_NO_FATAL_FAILURE(
        starthub({"--users", users_, "--allow-origin", "https://viewer.example"}));
    const std::string upgrade =
        authorization("alice:secret") +
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const struct {
        std::string origin;  // empty: none sent
        std::string status;
    } cases[] = {
        {"http://127.0.0.1:" + port_, "101"},  // the hub's own
        {"http://127.0.0.1:" + std::to_string(port() == 65535 ? 1 : port() + 1), "403"},  // port
        {"http://localhost:" + port_, "403"},  // another host
        {"https://viewer.example", "101"},     // listed
        {"", "101"},                           // not a browser
    };
    for (const auto& c : cases) {
        const int sock =
            sendget("127.0.0.1", port(), "/ws",
                    upgrade + (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n"));
        const std::string answer = readanswer(sock);
        EXPECT_EQ(answer.substr(9, 3), c.status) << c.origin << "\n" << answer;
        if (c.status == "403") {
            // One line saying why, and nothing of the stream.
            const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
            EXPECT_EQ(body, refusalfor(RouteKind::kForeignOrigin).body) << answer;
            EXPECT_EQ(countoccurrences(body, "\n"), 1);
        }
        close(sock);
    }
    EXPECT_EQ(stats("refused", "origin"), 2);
}

// Relay readers need no password and have a limit of their own: they leave --max-viewers to
// the viewers who logged in.
TEST_F(HubAccess, RelayViewersDoNotFillTheViewersLimit) {
    ASSERT_NO_FATAL_FAILURE(starthub({"--users", users_, "--relay", "127.0.0.1:0", "--max-viewers",
                                      "1", "--max-relay-viewers", "2"}));
    ASSERT_NE(relayport_, 0);
    std::vector<int> relays;
    for (int i = 0; i < 3; ++i) {
        relays.push_back(connectloopback(relayport_));
        ASSERT_GE(relays.back(), 0);
    }
    EXPECT_TRUE(readexactly(relays[0], message_.size(), 10) == message_);
    EXPECT_TRUE(readexactly(relays[1], message_.size(), 10) == message_);
    EXPECT_TRUE(readexactly(relays[2], 1, 10).empty());  // one beyond its limit: closed
    const int mjpeg = sendget("127.0.0.1", port(), "/stream.mjpg", authorization("alice:secret"));
    EXPECT_EQ(statusof(mjpeg), "200");
    const int second = sendget("127.0.0.1", port(), "/stream.mjpg", authorization("bob:pass:word"));
    EXPECT_EQ(statusof(second), "503");
    EXPECT_EQ(stats("viewers", "relay"), 2);
    EXPECT_EQ(stats("refused", "relay"), 1);
    for (const int sock : relays) {
        close(sock);
    }
    close(mjpeg);
    close(second);
}

// A flood of bare connections from one address makes room by closing its own newest: a client
// of another address that sends its request late still gets its answer.
TEST_F(HubAccess, AConnectFloodFromOneAddressLeavesAnotherAddressesSlowClient) {
    ASSERT_NO_FATAL_FAILURE(starthub({}));
    const int slow = connectfrom("127.0.0.3", port());
    ASSERT_GE(slow, 0);
    std::vector<int> flood;
    for (size_t i = 0; i < kMaxWaitingConnections + 50; ++i) {
        flood.push_back(connectfrom("127.0.0.2", port()));
        ASSERT_GE(flood.back(), 0);
    }
    // Once the hub has taken them all, 50 or more were closed to make room.
    for (int tries = 0; tries < 300 && stats("refused", "evicted") < 51; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(stats("refused", "evicted"), 51);
    writeall(slow, bytes("GET /snapshot.jpg HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(statusof(slow), "200");
    close(slow);
    for (const int sock : flood) {
        close(sock);
    }
}

// Wrong passwords from many addresses at once: the hashes waiting are bounded (the rest refused
// with 503 at once), those of connections that left are dropped, and a new login from an
// address without failures goes before every address that has failed.
TEST_F(HubAccess, WrongPasswordsFromManyAddressesLeaveANewLoginThrough) {
    ASSERT_NO_FATAL_FAILURE(starthub({"--users", users_}));
    const int attackers = 3 * kMaxQueuedHashes;
    const auto attacker = [](int i) { return "127.0.3." + std::to_string(i + 1); };
    const auto sendwrong = [&](int i) {
        return sendget(attacker(i), port(), "/snapshot.jpg",
                       authorization("alice:guess" + std::to_string(i)));
    };
    // A first round: each address has failed once (or been refused, which counts the same).
    std::vector<int> socks;
    for (int i = 0; i < attackers; ++i) {
        socks.push_back(sendwrong(i));
    }
    std::map<std::string, int> answers;
    for (const int sock : socks) {
        ++answers[statusof(sock)];
        close(sock);
    }
    EXPECT_EQ(answers["401"] + answers["503"], attackers);
    EXPECT_GE(answers["503"], 1);
    // A second round, half of whose connections leave at once, and a new login behind it.
    socks.clear();
    for (int i = 0; i < attackers; ++i) {
        socks.push_back(sendwrong(i));
        if (i % 2 == 0) {
            close(socks.back());
        }
    }
    const int login = sendget("127.0.0.9", port(), "/snapshot.jpg", authorization("bob:pass:word"));
    EXPECT_EQ(statusof(login), "200");
    close(login);
    for (int i = 1; i < attackers; i += 2) {
        EXPECT_NE(statusof(socks[i]), "");
        close(socks[i]);
    }
    EXPECT_GE(stats("refused", "logins"), 1);
    EXPECT_GE(stats("", "droppedhashes"), 1);
}

}  // namespace
