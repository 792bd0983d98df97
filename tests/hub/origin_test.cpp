// Which pages may open the hub's WebSocket, judged by Origin against the Host asked for and the
// --allow-origin list.
#include "hub/origin.h"

#include <gtest/gtest.h>

namespace {

TEST(WebSocketOrigin, TheHubsOwnPagesAndListedOnesPassOthersDoNot) {
    const std::vector<std::string> listed = {"https://Viewer.Example", "http://10.0.0.5:3000/"};
    struct Case {
        const char* origin;
        const char* host;
        bool tls;
        bool allowed;
    };
    const Case cases[] = {
        {"", "127.0.0.1:8080", false, true},  // not a browser
        {"", "", false, true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
        {"HTTP://Camera.Local:8080", "camera.local:8080", false, true},
        {"https://camera.local", "camera.local", true, true},
        {"https://camera.local:443", "camera.local", true, true},
        {"https://camera.local", "camera.local:443", true, true},
        {"http://camera.local", "camera.local:80", false, true},
        {"http://[::1]:8080", "[::1]:8080", false, true},
        // One port speaks one scheme: that host and port is the hub's own either way.
        {"http://127.0.0.1:8443", "127.0.0.1:8443", true, true},
        {"http://camera.local", "camera.local", true, false},  // port 80, another server
        {"https://camera.local", "camera.local", false, false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false, false},  // another port
        {"http://127.0.0.1", "127.0.0.1:8080", false, false},
        {"http://localhost:8080", "127.0.0.1:8080", false, false},  // another host name
        {"http://camera.local.evil.example:8080", "camera.local:8080", false, false},
        {"http://127.0.0.1:8080", "", false, false},
        {"null", "127.0.0.1:8080", false, false},
        {"file://", "127.0.0.1:8080", false, false},
        {"https://viewer.example", "127.0.0.1:8080", false, true},  // listed
        {"https://viewer.example:443", "camera.local", true, true},
        {"http://10.0.0.5:3000", "127.0.0.1:8080", false, true},
        {"http://viewer.example", "127.0.0.1:8080", false, false},
        {"https://viewer.example:8443", "127.0.0.1:8080", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(originallowed(c.origin, c.host, c.tls, listed), c.allowed)
            << c.origin << " asking " << c.host << (c.tls ? " over TLS" : "");
    }
}

TEST(WebSocketOrigin, ValidOriginsAreASchemeAHostAndPerhapsAPort) {
    for (const char* good : {"https://camera.example", "http://10.0.0.5:3000", "HTTPS://A.B/",
                             "http://[::1]:8080", "http://[fe80::1]", "https://h:65535"}) {
        EXPECT_TRUE(validorigin(good)) << good;
    }
    for (const char* bad : {"", "camera.example", "ftp://camera.example", "http://",
                            "https://:8443", "http://h:0", "http://h:65536", "http://h:8a",
                            "http://h/x", "http://u@h", "http://h?x", "null", "http://h:"}) {
        EXPECT_FALSE(validorigin(bad)) << bad;
    }
}

}  // namespace
