#pragma once
// The texts of the letters and of the two pages the server makes itself
// (address confirmed / link dead, and the reset form), in the nine languages.
// Every language carries the same 21 keys; a key a language lacks, or leaves
// empty, reads as its English text. The administrator's test letter uses
// "mailtest.*" from here too.
//
// Pure data and formatting: no I/O, safe from any thread.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orblat::api {

// The 21 keys, in table order.
const std::vector<std::string_view>& letterKeys();
// The nine language codes ("en" first).
const std::vector<std::string_view>& letterLanguages();

// The text of `key` in `lang`, falling back to English; empty for an unknown key.
std::string_view letterText(std::string_view lang, std::string_view key);
// Only the text the language itself carries (empty when it has none); for tests.
std::string_view ownLetterText(std::string_view lang, std::string_view key);

// `text` with each "%s" replaced by the next value, in order; marks without
// a value stay as they are.
std::string fillMarks(std::string_view text, std::initializer_list<std::string_view> values);

struct Letter {
    std::string subject;
    std::string body;  // LF line ends, ends with a line end
};

// `server` is the server's public address, `link` the whole link.
Letter confirmLetter(std::string_view lang, std::string_view server, std::string_view link);
Letter resetLetter(std::string_view lang, std::string_view server, std::string_view link);
Letter mailTestLetter(std::string_view lang);

}  // namespace orblat::api
