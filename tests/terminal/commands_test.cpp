// The pure pieces of remote access: quoting for PuTTY, the update command,
// the browser's hello and window sizes, and the words for SSH failures.

#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "terminal/commands.hpp"
#include "terminal/hello.hpp"
#include "terminal/ssh_client.hpp"

namespace orblat::terminal {
namespace {

// How the Windows command line (and PuTTY) splits a command into
// arguments: the reference that quoteArg must round-trip through.
std::vector<std::string> windowsArgs(std::string_view line) {
    // Each pass of the outer loop skips leading spaces and tabs, then builds one argument until it
    // meets a space or tab outside quotes; quote characters only switch the quoted state and are
    // never copied.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted as a run because their meaning depends on what follows.
            // Before a quote, each pair gives one backslash and an odd leftover escapes the quote.
            // Three backslashes and a quote give one backslash and a literal quote.
            size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // a doubled quote inside quotes
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                // A run not followed by a quote is copied as it stands, so back\slash keeps its
                // single backslash.
                arg.append(slashes, '\\');
                // A space or tab outside quotes is not consumed here; the inner loop's condition
                // then ends the argument.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        // An argument is pushed even when empty, so a bare pair of quotes still counts as one
        // argument.
        out.push_back(arg);
    }
    return out;
}

TEST(QuoteArg, WritesWhatTheWindowsCommandLineReadsBack) {
    struct Case {
        std::string in;
        std::string quoted;
    };
    // Each case pairs an input with the exact text quoteArg must give. Plain words pass bare.
    // Spaces, quotes and the characters & % ! ( ) | < > ^ force surrounding quotes. Inner quotes
    // are doubled, and backslashes before a quote or at the very end are doubled so they cannot
    // escape the closing quote.
    const Case cases[] = {
        {"", "\"\""},
        {"Secret99", "Secret99"},
        {"back\\slash", "back\\slash"},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a&b", "\"a&b\""},
        {"100%", "\"100%\""},
        {"wow!", "\"wow!\""},
        {"a\\\"b", "\"a\\\\\"\"b\""},
        {"end with \\", "\"end with \\\\\""},
        {"(x)|<y>^", "\"(x)|<y>^\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoteArg(c.in), c.quoted) << c.in;
        // Whatever the quoted form, splitting "putty -pw X" must give exactly three arguments with
        // the input unchanged as the third.
        const auto args = windowsArgs("putty -pw " + quoteArg(c.in));
        ASSERT_EQ(args.size(), 3u) << c.in;
        EXPECT_EQ(args[2], c.in) << "quoted as " << quoteArg(c.in);
    }
}

TEST(PuttyCommand, AddsThePasswordOnlyWhenGiven) {
    // The -pw flag appears only for a non-empty password and uses the same quoting, so "pa ss" is
    // quoted and abc123 is not; -P 22 always comes last.
    EXPECT_EQ(puttyCommand("admin", "10.77.0.5", ""), "putty -ssh admin@10.77.0.5 -P 22");
    EXPECT_EQ(puttyCommand("admin", "10.77.0.5", "pa ss"), "putty -ssh admin@10.77.0.5 -pw \"pa ss\" -P 22");
    EXPECT_EQ(puttyCommand("root", "10.77.0.6", "abc123"), "putty -ssh root@10.77.0.6 -pw abc123 -P 22");
}

TEST(UpdateCommand, RunsTheScriptThroughBase64WithSudoForOthersThanRoot) {
    const std::string root = UpdateCommand("root");
    const std::string other = UpdateCommand("pi");
    // rfind at position 0 checks for a prefix.
    EXPECT_EQ(root.rfind("sh -c 'echo ", 0), 0u) << root;
    // Other users get the root command behind sudo: -k ignores cached credentials, -S reads the
    // password from standard input, and -p '' prints no prompt.
    EXPECT_EQ(other, "sudo -k -S -p '' " + root);
    const auto start = std::string("sh -c 'echo ").size();
    // The encoded script runs from just after "echo " up to the next space.
    const auto b64 = root.substr(start, root.find(' ', start) - start);
    auto script = auth::Base64Decode(b64, false, true);
    ASSERT_TRUE(script) << script.error().text();
    // The decoded payload must equal UpdateScript byte for byte.
    EXPECT_EQ(*script, UpdateScript());
    EXPECT_NE(script->find("LOG=/var/tmp/orb-lattice-update.log"), std::string::npos);
    EXPECT_NE(script->find("|| LOG=/tmp/orb-lattice-update.log"), std::string::npos);
    EXPECT_NE(script->find("apt-get install --only-upgrade -y orb-lattice"), std::string::npos);
    // sed '/marker/q' prints up to and including the first line with the marker, then quits, so
    // output stops at the end marker.
    EXPECT_NE(script->find("sed -u '/ORB-UPDATE-DONE/q'"), std::string::npos);
    // Inside the single quotes the payload is decoded and piped into sh.
    EXPECT_TRUE(root.ends_with(" | base64 -d | sh'")) << root;
}

TEST(UpdateScript, LogsToTmpWhenVarTmpIsNotWritableAndEndsAtTheMarker) {
    // The script itself, with apt-get and setsid replaced by stand-ins on
    // PATH, and a /var/tmp that cannot be written (a file in its place).
    char tmpl[] = "/tmp/orbupd-XXXXXX";
    // mkdtemp overwrites the X's in place, so tmpl then holds the new directory's path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string bin = dir + "/bin";
    std::string script(UpdateScript());
    const std::string var_log = "/var/tmp/orb-lattice-update.log";
    // not-a-dir is created as a regular file, so no log can be created beneath it, just as when
    // /var/tmp cannot be written.
    const std::string blocked = dir + "/not-a-dir/orb-lattice-update.log";
    const std::string tmp_log = "/tmp/orb-lattice-update.log";
    const std::string own_log = dir + "/fallback.log";
    // Only the first occurrence of each log path is replaced: the main log goes to the blocked
    // path and the fallback into the test directory.
    script.replace(script.find(var_log), var_log.size(), blocked);
    script.replace(script.find(tmp_log), tmp_log.size(), own_log);
    // One shell line makes bin, the file that blocks the directory, and an apt-get script that
    // only prints its arguments.
    ASSERT_EQ(std::system(("mkdir -p " + bin + " && touch " + dir + "/not-a-dir && printf '#!/bin/sh\\necho \"apt-get $*\"\\n' > " +
                           bin + "/apt-get && chmod +x " + bin + "/apt-get")
                              .c_str()),
              0);
    {
        FILE* f = std::fopen((dir + "/script.sh").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
    }
    std::string out;
    // bin comes first on PATH so the script reaches the printing apt-get; timeout bounds a hang at
    // 20 seconds, and 2>&1 captures the shell's errors too.
    FILE* p = ::popen(("PATH=" + bin + ":$PATH timeout 20 sh " + dir + "/script.sh 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    // "cannot create" is the shell's redirection error, so its absence shows the script tested the
    // main log and switched to the fallback before writing.
    EXPECT_EQ(out.find("cannot create"), std::string::npos) << out;
    EXPECT_NE(out.find("updating orb-lattice"), std::string::npos) << out;
    EXPECT_NE(out.find("apt-get install --only-upgrade -y orb-lattice"), std::string::npos) << out;
    EXPECT_NE(out.find("ORB-UPDATE-DONE rc=0"), std::string::npos) << out;
    std::system(("rm -rf " + dir).c_str());
}

TEST(Hello, ParsesTheLoginAndFallsBackToSaneSizes) {
    // cols 0 and rows 5000 are out of range, and the extra fields must still parse.
    auto h = ParseHello(R"({"type":"hello","user":"pi","password":"x","cols":0,"rows":5000,"remember":true,"action":"update"})");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->User, "pi");
    EXPECT_TRUE(h->Remember);
    EXPECT_EQ(h->Action, "update");
    // With no fallback given, out-of-range values become 80 columns by 24 rows.
    auto s = sizeOf(*h);
    EXPECT_EQ(s.cols, 80);
    EXPECT_EQ(s.rows, 24);

    auto r = ParseHello(R"({"type":"resize","cols":132,"rows":0})");
    ASSERT_TRUE(r);
    // With fallback 100x30, the valid 132 columns stay and rows 0 takes the fallback's 30.
    s = sizeOf(*r, TermSize{100, 30});
    EXPECT_EQ(s.cols, 132);
    EXPECT_EQ(s.rows, 30);

    EXPECT_FALSE(ParseHello("not json"));
    // A user field that is a number is rejected.
    EXPECT_FALSE(ParseHello(R"({"user": 5})"));
    EXPECT_EQ(noteText("the machine did not answer"), R"({"type":"error","error":"the machine did not answer"})");
    // An empty text leaves out the error field entirely.
    EXPECT_EQ(noteText(""), R"({"type":"error"})");
}

TEST(SshFailure, NamesTheCause) {
    // Two different authentication wordings map to the same sentence.
    EXPECT_EQ(sshFailure(Error::New("ssh: unable to authenticate, attempted methods [password]")),
              "the machine refused this user name or password");
    EXPECT_EQ(sshFailure(Error::New("Access denied: Permission denied (password)")),
              "the machine refused this user name or password");
    EXPECT_EQ(sshFailure(Error::New("dial: connection refused: port 22")), "no SSH server answered on that machine");
    // Any error not recognised is passed on in full behind a fixed prefix.
    EXPECT_EQ(sshFailure(Error::New("ssh: handshake failed: the machine's host key has changed")),
              "could not open a session: ssh: handshake failed: the machine's host key has changed");
}

}  // namespace
}  // namespace orblat::terminal
