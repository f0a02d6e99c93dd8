#pragma once
// The one rule for showing an output's name or URL in a message: a URL without its
// user and password, nor its query string (where tokens and SRT's passphrase go).
#include <string>

namespace sorvane {

// The name as messages show it; a name that is not "scheme://..." is kept whole.
std::string UrlWithoutSecrets(const std::string& name);

// A line of text with the rule applied to every URL in it: a URL runs from its
// scheme to the first blank or quote. For lines the library did not write itself
// (FFmpeg's).
std::string HideUrlSecrets(const std::string& line);

}  // namespace sorvane
