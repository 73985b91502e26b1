/*
 * Checks how the build's version and build stamp become text, and that the changelog compiled into
 * the binary matches its source file and parses. Describe appends a readable build time only when
 * the stamp is a complete, valid timestamp, and otherwise prints the bare version. ParseStamp
 * reduces a stamp to one instant while keeping its offset. The changelog is loaded once, then
 * rendered per language, with English standing in for languages an entry lacks and a flag that
 * tells the two apart.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/files.hpp"
#include "core/json.hpp"
#include "version/changelog.hpp"
#include "version/version.hpp"

namespace version = orblat::version;
namespace changelog = orblat::version::changelog;
namespace json = orblat::json;
using namespace std::chrono;

// An offset stamp keeps its local wall time and prints the offset, so 14:04:39+03:00 prints as
// "14:04:39 +0300". Fractions are dropped. A missing "T", a missing zone, an impossible date or
// hour, trailing text or a dot without digits all give the bare version.
TEST(Version, Describe) {
    struct Case {
        std::string version, stamp, want;
    };
    const Case cases[] = {
        {"1.0.103", "2026-10-03T11:04:39Z", "1.0.103 (built 2026-10-03 11:04:39 UTC)"},
        {"1.0.103", "2026-10-03T11:04:39.123456789Z", "1.0.103 (built 2026-10-03 11:04:39 UTC)"},
        {"1.0.103", "2026-10-03T14:04:39+03:00", "1.0.103 (built 2026-10-03 14:04:39 +0300)"},
        {"1.0.103", "2026-10-03T06:34:39-04:30", "1.0.103 (built 2026-10-03 06:34:39 -0430)"},
        {"1.0.103", "", "1.0.103"},
        {"1.0.103", "yesterday", "1.0.103"},
        {"1.0.103", "2026-10-03 11:04:39Z", "1.0.103"},
        {"1.0.103", "2026-10-03T11:04:39", "1.0.103"},
        {"1.0.103", "2026-02-29T11:04:39Z", "1.0.103"},  // not a leap year
        {"1.0.103", "2026-10-03T24:00:00Z", "1.0.103"},
        {"1.0.103", "2026-10-03T11:04:39Zjunk", "1.0.103"},
        {"1.0.103", "2026-10-03T11:04:39.Z", "1.0.103"},
    };
    for (const auto& c : cases) EXPECT_EQ(version::Describe(c.version, c.stamp), c.want) << c.stamp;
}

// The build is the text after the last dot, so "2.5" gives "5". No dot, or nothing after the last
// dot, gives an empty string.
TEST(Version, BuildOf) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.0.103", "103"}, {"2.5", "5"}, {"7", ""}, {"1.0.", ""}, {"", ""},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(version::BuildOf(v), want) << v;
}

// The Z and +03:00 stamps name the same instant, and the offset is kept separately as 10800
// seconds. ".5" adds 500ms.
TEST(Version, ParseStampIsTheInstant) {
    const auto want = sys_days(year(2026) / October / 3) + hours(11) + minutes(4) + seconds(39);
    auto z = version::ParseStamp("2026-10-03T11:04:39Z");
    auto plus = version::ParseStamp("2026-10-03T14:04:39+03:00");
    ASSERT_TRUE(z && plus);
    EXPECT_EQ(z->time, want);
    EXPECT_EQ(plus->time, want);
    EXPECT_EQ(plus->offset_seconds, 3 * 3600);
    auto frac = version::ParseStamp("2026-10-03T11:04:39.5Z");
    ASSERT_TRUE(frac);
    EXPECT_EQ(frac->time, want + milliseconds(500));
}

// ORBLAT_EXPECTED_VERSION comes from the build, so this catches a version that differs from what
// the build declared.
TEST(Version, ThisBuild) {
    EXPECT_EQ(version::Version(), ORBLAT_EXPECTED_VERSION);
    EXPECT_TRUE(std::regex_match(std::string(version::Version()), std::regex(R"(\d+\.\d+\.\d+)")));
    EXPECT_EQ(version::Build(), version::BuildOf(version::Version()));
    EXPECT_EQ(version::String(), version::Describe(version::Version(), version::BuildStamp()));
    // The build stamp is written by the build in UTC, so it parses and prints as UTC.
    auto built = version::Built();
    ASSERT_TRUE(built) << version::BuildStamp();
    EXPECT_LE(*built, system_clock::now());
    EXPECT_NE(version::String().find(" UTC)"), std::string::npos) << version::String();
}

TEST(Changelog, BuiltInFile) {
    // Load returns an error value, so falsy means success.
    ASSERT_FALSE(changelog::Load()) << changelog::Load().text();
    auto file = orblat::files::ReadFile(ORBLAT_CHANGELOG_SOURCE);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(changelog::Text(), *file);  // embedded byte for byte

    auto h = changelog::Parse(changelog::Text());
    ASSERT_TRUE(h);
    ASSERT_FALSE(h->server.empty());
    ASSERT_FALSE(h->client.empty());
    // The newest server entry describes this build.
    EXPECT_EQ(h->server.front().version, version::Version());
    // Every entry on both sides needs a YYYY-MM-DD date and non-empty English and Russian notes.
    for (const auto* list : {&h->server, &h->client}) {
        for (const auto& e : *list) {
            EXPECT_TRUE(std::regex_match(e.date, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << e.version;
            for (const char* lang : {"en", "ru"}) {
                auto it = e.notes.find(lang);
                ASSERT_TRUE(it != e.notes.end() && !it->second.empty()) << e.version << " " << lang;
            }
        }
    }

    // Russian readers get Russian, German readers the English fallback.
    const auto ru = changelog::For("ru");
    const auto de = changelog::For("de");
    // German has no notes, so each line falls back to the English notes and is marked
    // untranslated. Russian lines are marked translated.
    for (const char* side : {"server", "client"}) {
        const auto& ru_lines = ru.at(side).as_array();
        const auto& de_lines = de.at(side).as_array();
        ASSERT_EQ(ru_lines.size(), de_lines.size());
        for (size_t i = 0; i < ru_lines.size(); ++i) {
            EXPECT_TRUE(ru_lines[i].at("translated").as_bool());
            EXPECT_FALSE(de_lines[i].at("translated").as_bool());
            EXPECT_EQ(de_lines[i].at("notes"), changelog::For("en").at(side).as_array()[i].at("notes"));
        }
    }
    // The encoded object begins with the "client" key.
    EXPECT_EQ(json::Encode(de).rfind(R"({"client":[{"version":")", 0), 0u);
}

// Capitalised "Server" and "Version" keys are accepted and unknown fields are ignored. An empty
// list in the requested language falls back to English, an empty English list stays [], and no
// notes at all gives null. An empty or missing date is left out of the output.
TEST(Changelog, LinesAndFallback) {
    auto h = changelog::Parse(R"({
      "Server": [
        {"version": "1.0.2", "date": "2026-01-02", "notes": {"en": ["two"], "ru": ["два"], "de": []}},
        {"Version": "1.0.0 – 1.0.1", "notes": {"ru": ["ноль"]}},
        {"version": "0.9", "date": "", "notes": {"en": []}},
        {"version": "0.8"}
      ],
      "extra": true
    })");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_TRUE(h->client.empty());
    EXPECT_EQ(json::Encode(changelog::For(*h, "de")),
              R"({"client":[],"server":[)"
              R"({"version":"1.0.2","date":"2026-01-02","notes":["two"],"translated":false},)"
              R"({"version":"1.0.0 – 1.0.1","notes":null,"translated":false},)"
              R"({"version":"0.9","notes":[],"translated":false},)"
              R"({"version":"0.8","notes":null,"translated":false}]})");
    EXPECT_EQ(json::Encode(changelog::For(*h, "ru").at("server").as_array()[1]),
              R"({"version":"1.0.0 – 1.0.1","notes":["ноль"],"translated":true})");
    // Language codes are matched exactly.
    EXPECT_FALSE(changelog::For(*h, "RU").at("server").as_array()[1].at("translated").as_bool());
}

// Each input fails with an error starting "json: " for unparsable text or "field " for a wrong
// shape: a non-object top level, a non-array list, a non-object entry, a non-string version, notes
// that are not an object, or notes that are not string arrays.
TEST(Changelog, ParseErrors) {
    const char* bad[] = {
        "",
        "{",
        "[]",
        R"({"server": {}})",
        R"({"server": [1]})",
        R"({"server": [{"version": 1}]})",
        R"({"client": [{"version": "1", "notes": []}]})",
        R"({"client": [{"version": "1", "notes": {"en": "text"}}]})",
        R"({"client": [{"version": "1", "notes": {"en": [1]}}]})",
    };
    for (const char* text : bad) {
        auto h = changelog::Parse(text);
        ASSERT_FALSE(h) << text;
        EXPECT_EQ(h.error().text().rfind("json: ", 0) == 0 || h.error().text().rfind("field ", 0) == 0, true)
            << h.error().text();
    }
}
