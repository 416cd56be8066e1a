/*
 * Checks the realtime URL helpers against fixed tables. It covers turning a backend origin into
 * the socket URL and splitting a socket URL into the parts a plain or TLS handshake needs. It also
 * covers recognising connection-id text, and building and matching the subprotocol list that
 * carries the session credential.
 */
#include "desktop/src/realtime/realtime_url.hpp"

#include <gtest/gtest.h>

namespace zarvel::realtime {
namespace {

TEST(RealtimeUrl, SocketUrlFromTheOrigin) {
    struct Case {
        const char* origin;
        const char* result;  // the URL, or the error text
    };
    // http maps to ws and https to wss, and default ports 443 and 80 are dropped. Scheme and host
    // are lower-cased, and an empty path, '/' or '/ws' becomes /ws. Any other path, a query (even
    // a bare '?'), a fragment, user info or another scheme is refused as not an origin. Text that
    // does not parse as a URL at all gets the separate invalid-URL error.
    const Case cases[] = {
        {"https://core.example.com", "wss://core.example.com/ws"},
        {"https://core.example.com:8443/", "wss://core.example.com:8443/ws"},
        {"https://core.example.com:443", "wss://core.example.com/ws"},
        {"http://127.0.0.1:18410", "ws://127.0.0.1:18410/ws"},
        {"http://core.example.com:80/ws", "ws://core.example.com/ws"},
        {"wss://core.example.com/", "wss://core.example.com/ws"},
        {"ws://[::1]:9/", "ws://[::1]:9/ws"},
        {"HTTPS://Core.Example.COM", "wss://core.example.com/ws"},
        {"https://core.example.com/api", "Zarvel realtime URL must be an http(s) or ws(s) origin"},
        {"https://core.example.com/?x=1", "Zarvel realtime URL must be an http(s) or ws(s) origin"},
        {"https://core.example.com/?", "Zarvel realtime URL must be an http(s) or ws(s) origin"},
        {"https://core.example.com/#f", "Zarvel realtime URL must be an http(s) or ws(s) origin"},
        {"https://user@core.example.com/", "Zarvel realtime URL must be an http(s) or ws(s) origin"},
        {"https://:pw@core.example.com/", "Zarvel realtime URL must be an http(s) or ws(s) origin"},
        {"ftp://core.example.com/", "Zarvel realtime URL must be an http(s) or ws(s) origin"},
        {"mailto:someone", "Zarvel realtime URL must be an http(s) or ws(s) origin"},
        {"core.example.com", "Invalid Zarvel realtime URL"},
        {"https://exa mple.com", "Invalid Zarvel realtime URL"},
    };
    for (const auto& c : cases) {
        auto r = realtime_socket_url(c.origin);
        // Comparing either the value or the error text lets every row state a single expected
        // string.
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.origin;
    }
}

TEST(RealtimeUrl, HandshakeTarget) {
    // An IPv6 host comes back without brackets for connecting, but keeps them, with the explicit
    // port, in the Host header.
    auto t = socket_target("wss://[::1]:8443/ws");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->tls);
    EXPECT_EQ(t->host, "::1");
    EXPECT_EQ(t->port, "8443");
    EXPECT_EQ(t->host_header, "[::1]:8443");
    EXPECT_EQ(t->path, "/ws");
    // Without a port, ws defaults to 80 and the Host header is the bare host.
    t = socket_target("ws://h/ws");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->port, "80");
    EXPECT_EQ(t->host_header, "h");
    // Only ws and wss URLs are accepted here, although the origin function above takes http.
    EXPECT_EQ(socket_target("http://h/ws").error(), "Invalid Zarvel realtime connection URL");
}

TEST(RealtimeUrl, ConnectionIdForms) {
    // Accepted forms are 32 bare hex digits, the hyphenated 8-4-4-4-12 form, that form in braces,
    // and that form after a urn:uuid: prefix in either letter case. Hex digits may be upper or
    // lower case.
    for (const char* ok :
         {"0123456789abcdef0123456789ABCDEF", "01234567-89ab-cdef-0123-456789ABCDEF",
          "{01234567-89ab-cdef-0123-456789abcdef}", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
          "URN:UUID:01234567-89ab-cdef-0123-456789abcdef"})
        EXPECT_TRUE(is_uuid_text(ok)) << ok;
    // Refused forms are empty text, 31 digits, a non-hex digit, braces around the bare form, a
    // trailing space, misplaced hyphens, parentheses, and braces after the urn prefix.
    for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg",
                            "{0123456789abcdef0123456789abcdef}", "01234567-89ab-cdef-0123-456789abcdef ",
                            "0123456-789ab-cdef-0123-456789abcdef", "(01234567-89ab-cdef-0123-456789abcdef)",
                            "urn:uuid:{01234567-89ab-cdef-0123-456789abcdef}"})
        EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

TEST(RealtimeUrl, ProtocolList) {
    // The list keeps its order: base protocol, session credential, then the optional proof, joined
    // by comma and space.
    const auto items = protocol_items("zrvl", "zrvl.abc.sig", std::string("zproof.1.sig"));
    EXPECT_EQ(protocol_header(items), "zrvl, zrvl.abc.sig, zproof.1.sig");
    EXPECT_EQ(protocol_header(protocol_items("zrvl", "zrvl.abc.sig", std::nullopt)), "zrvl, zrvl.abc.sig");
    // A CR LF that would start a new header line is refused, and so are non-ASCII bytes.
    EXPECT_EQ(protocol_header(protocol_items("zrvl", "zrvl.a\r\nX: y", std::nullopt)).error(),
              "Invalid Zarvel session credential");
    EXPECT_EQ(protocol_header(protocol_items("zrvl", "zrvl.\xc3\xa9", std::nullopt)).error(),
              "Invalid Zarvel session credential");
    // The server's chosen protocol must equal one item exactly; empty text or the whole joined
    // list does not match.
    EXPECT_TRUE(accepted_protocol("zrvl", items));
    EXPECT_TRUE(accepted_protocol("zproof.1.sig", items));
    EXPECT_FALSE(accepted_protocol("", items));
    EXPECT_FALSE(accepted_protocol("other", items));
    EXPECT_FALSE(accepted_protocol("zrvl, zrvl.abc.sig", items));
}

}  // namespace
}  // namespace zarvel::realtime
