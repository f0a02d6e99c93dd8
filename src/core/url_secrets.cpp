/*
 * Strips credentials and query strings from URLs before text is shown. HideUrlSecrets finds each
 * "://", walks back to the scheme and forward to a delimiter, then passes that slice to
 * UrlWithoutSecrets and copies the text between slices unchanged.
 */
#include "core/url_secrets.h"

#include <cctype>
#include <cstring>

namespace sorvane {
namespace {

bool SchemeChar(unsigned char c, bool first) {
    return std::isalpha(c) || (!first && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
}

// Where the scheme that ends at `end` ("://" follows) begins; npos when none does.
size_t SchemeBegin(const std::string& text, size_t end) {
    // Walks back over scheme characters, then forward to a letter, since a scheme cannot start
    // with a digit or sign: "1http" begins at 1.
    size_t begin = end;
    while (begin > 0 && SchemeChar(static_cast<unsigned char>(text[begin - 1]), false)) --begin;
    while (begin < end && !SchemeChar(static_cast<unsigned char>(text[begin]), true)) ++begin;
    return begin < end ? begin : std::string::npos;
}

// strchr also matches the terminator, so a NUL ends a URL too.
bool EndsUrl(char c) { return std::isspace(static_cast<unsigned char>(c)) || std::strchr("'\"<>`", c); }

}  // namespace

std::string UrlWithoutSecrets(const std::string& name) {
    const size_t separator = name.find("://");
    if (separator == std::string::npos || separator == 0 || SchemeBegin(name, separator) != 0) return name;
    std::string shown = name.substr(0, name.find('?'));
    const size_t authority = separator + 3;
    const size_t end = shown.find('/', authority);
    // The last '@' before the path counts, so one inside a password goes with it.
    const size_t at = shown.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= authority) shown.erase(authority, at + 1 - authority);
    return shown;
}

std::string HideUrlSecrets(const std::string& line) {
    std::string shown;
    size_t copied = 0;
    for (size_t separator = line.find("://"); separator != std::string::npos;
         separator = line.find("://", separator + 3)) {
        const size_t begin = SchemeBegin(line, separator);
        if (begin == std::string::npos || begin < copied) continue;
        size_t end = separator + 3;
        while (end < line.size() && !EndsUrl(line[end])) ++end;
        shown.append(line, copied, begin - copied);
        shown += UrlWithoutSecrets(line.substr(begin, end - begin));
        copied = end;
        // The loop adds 3, so the search resumes exactly at end.
        separator = end > 3 ? end - 3 : end;
    }
    shown.append(line, copied, std::string::npos);
    return shown;
}

}  // namespace sorvane
