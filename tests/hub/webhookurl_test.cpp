// A webhook's URL taken apart, and shown without its credentials.
#include "hub/webhookurl.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    std::string text;
    std::string parts;  // "scheme user:password host port target shown", or "refused"
};

// Flattens the parsed fields and the shown form into one line, so that a single string comparison
// covers them all.
std::string parts(const std::string& text) {
    WebhookUrl url;
    if (!parsewebhookurl(text, &url)) {
        return "refused";
    }
    return std::string(url.https ? "https " : "http ") + url.user + ":" + url.password + " " +
           url.host + " " + std::to_string(url.port) + " " + url.target + " " + shownurl(url);
}

TEST(WebhookUrl, EachUrlIsTakenApartOrRefused) {
    // A missing port becomes 80 or 443 by scheme, and a missing path becomes "/". In
    // ann:p@ss:w0rd@[::1]:8443 the last @ ends the credentials and the first colon ends the user,
    // leaving p@ss:w0rd as the password. The host loses its brackets, but the shown form puts them
    // back. Spaces and line breaks are refused, since in an HTTP request they would end the target
    // or begin another header.
    const UrlCase cases[] = {
        {"http://127.0.0.1:8123/api/webhook/door",
         "http : 127.0.0.1 8123 /api/webhook/door http://127.0.0.1:8123/api/webhook/door"},
        {"https://hooks.example", "https : hooks.example 443 / https://hooks.example:443/"},
        {"http://hooks.example?x=1", "refused"},  // a query needs its path
        {"http://hooks.example/?x=1", "http : hooks.example 80 /?x=1 http://hooks.example:80/?x=1"},
        {"https://ann:p@ss:w0rd@[::1]:8443/hook",
         "https ann:p@ss:w0rd ::1 8443 /hook https://[::1]:8443/hook"},
        {"http://ann@10.0.0.9/", "http ann: 10.0.0.9 80 / http://10.0.0.9:80/"},
        {"ftp://10.0.0.9/", "refused"},
        {"HTTP://10.0.0.9/", "refused"},
        {"http://", "refused"},
        {"http:///hook", "refused"},
        {"http://user:pw@/hook", "refused"},
        {"http://10.0.0.9:/hook", "refused"},
        {"http://10.0.0.9:0/hook", "refused"},
        {"http://10.0.0.9:65536/hook", "refused"},
        {"http://10.0.0.9:80x/hook", "refused"},
        {"http://[::1/hook", "refused"},
        {"http://[::1]x/hook", "refused"},
        {"http://10.0.0.9/a hook", "refused"},
        {"http://10.0.0.9/hook\r\nX-Injected: 1", "refused"},
    };
    for (const UrlCase& c : cases) {
        EXPECT_EQ(parts(c.text), c.parts) << c.text;
    }
}

}  // namespace
