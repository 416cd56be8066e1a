/*
 * Splits and builds command-line texts for uninstall records. split_command_line reads the program
 * path with quotes that only group, then reads each argument under the backslash and quote rules.
 * quote_argument wraps one argument so that splitting returns it unchanged, and join_command_line
 * combines a program path with such arguments. parse_uninstall_command refuses empty, blank or
 * NUL-bearing text before splitting.
 */
#include "installer/src/command_line.hpp"

#include "common/text.hpp"

namespace zarvel::installer {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> items;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // An empty text gives no items at all, not even an empty program path.
    if (n == 0) return items;

    // The program path: up to the first blank outside quotes; quotes only group.
    {
        std::string program;
        bool quoted = false;
        while (i < n) {
            char c = text[i];
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && is_blank(c)) break;
            program += c;
            ++i;
        }
        // The program item is pushed even when it is empty, as for a text that starts with a
        // blank.
        items.push_back(std::move(program));
    }

    while (true) {
        while (i < n && is_blank(text[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = text[i];
            if (c == '\\') {
                std::size_t slashes = 0;
                while (i < n && text[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    // Example: three backslashes then a quote give one backslash and a literal
                    // quote, while two give one backslash and leave the quote to toggle quoting.
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // An even count leaves the quote to toggle below.
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, a doubled quote yields one literal quote and keeps quoting on, so
                // the text "a""b" gives a"b.
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && is_blank(c)) break;
            arg += c;
            ++i;
        }
        items.push_back(std::move(arg));
    }
    return items;
}

std::string quote_argument(std::string_view arg) {
    // An empty argument must be quoted, or it would vanish as white space between items.
    bool needs = arg.empty();
    for (char c : arg)
        if (is_blank(c) || c == '"' || c == '\n' || c == '\v') needs = true;
    if (!needs) return std::string(arg);
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            // A backslash followed by a quote is written as three backslashes and the quote, which
            // splitting turns back into one backslash and a literal quote.
            out.append(slashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(slashes, '\\');
            out += c;
        }
        slashes = 0;
    }
    // Trailing backslashes are doubled so that the closing quote is not escaped.
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

std::string join_command_line(std::string_view program, const std::vector<std::string>& args) {
    // The program path is taken up to the next quote: it can hold no quote itself.
    std::string out = "\"" + std::string(program) + "\"";
    for (const auto& a : args) {
        out += ' ';
        out += quote_argument(a);
    }
    return out;
}

Result<std::vector<std::string>> parse_uninstall_command(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || trim_unicode(text).empty())
        return fail("No valid uninstaller is registered.");
    return split_command_line(text);
}

}  // namespace zarvel::installer
