#pragma once
// The letter as it goes over the wire: headers, MIME encoded words for names
// and subjects that are not plain ASCII, CR LF line ends and dot-stuffing.

#include <ctime>
#include <string>
#include <string_view>

namespace orblat::mail {

struct Settings;

// The whole letter with CR LF line ends, before dot-stuffing: headers, an
// empty line, the body (every CR, LF or CR LF in it made CR LF), CR LF.
std::string compose(const Settings& settings, std::string_view to, std::string_view subject, std::string_view body,
                    std::time_t now);

// Text for a header: unchanged when it is printable ASCII (tab allowed),
// otherwise RFC 2047 Q-encoded words in utf-8 of at most 75 characters,
// separated by single blanks. `phrase` keeps the words to the characters a
// display name may hold.
std::string encodeHeaderText(std::string_view text, bool phrase);

// The display name as it goes before the address: encoded words, the name
// as it is, or a quoted string when it holds characters such as a comma
// that a bare name may not.
std::string encodeDisplayName(std::string_view name);

// RFC 5322 date-time in the server's local zone: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string formatDate(std::time_t t);

// CR, LF and CR LF all become CR LF.
std::string normalizeLineEnds(std::string_view text);

// The data of the DATA command: one more dot before every line that starts
// with a dot, then the closing line with a single dot.
std::string dotStuff(std::string_view letter);

}  // namespace orblat::mail
