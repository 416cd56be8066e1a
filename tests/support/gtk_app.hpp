#pragma once
// What a test of the GTK shell needs around its App: an X display, a private HOME and XDG folders,
// WebKit's sandbox off when run as root, and a pages scheme that serves one HTML page.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "shell/app.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {

inline bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

class GtkTestHome {
public:
    GtkTestHome() {
        if (::geteuid() == 0) sandbox_.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    }
    const PrivateHome& home() const { return home_; }

private:
    PrivateHome home_;
    std::optional<ScopedEnv> sandbox_;
};

// Settings under identifier whose pages scheme answers every request with html.
inline shell::AppSettings one_page_settings(std::string identifier, std::string html) {
    shell::AppSettings settings;
    settings.identifier = std::move(identifier);
    settings.pages = [html = std::move(html)](shell::SchemeRequest, shell::SchemeResponder responder) {
        shell::SchemeResponse r;
        r.headers = {{"Content-Type", "text/html"}};
        r.body = shell::Bytes(html.begin(), html.end());
        responder.respond(std::move(r));
    };
    return settings;
}

}  // namespace zarvel::test
