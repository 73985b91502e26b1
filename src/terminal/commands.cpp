#include "terminal/commands.hpp"

#include "auth/password.hpp"

namespace orblat::terminal {

std::string_view UpdateScript() {
    // Installing restarts the client, and the client carries this very
    // connection: the install runs detached and logs to a file that the
    // command follows, so losing the connection loses nothing.
    static const std::string script =
        "LOG=/var/tmp/orb-lattice-update.log\n"
        // `true`, not `:`: a failed redirection of a special built-in would end the shell.
        "true 2>/dev/null > \"$LOG\" || LOG=/tmp/orb-lattice-update.log\n"
        "echo \"$(date '+%F %T')  updating orb-lattice\" > \"$LOG\"\n"
        "setsid sh -c 'apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install --only-upgrade -y "
        "orb-lattice; echo \"ORB-UPDATE-DONE rc=$?\"' < /dev/null >> \"$LOG\" 2>&1 &\n"
        "sleep 1\n"
        "tail -f -n +1 \"$LOG\" | sed -u '/ORB-UPDATE-DONE/q'\n";
    return script;
}

std::string UpdateCommand(std::string_view user) {
    // base64 carries the many-line script with its quotes through one command line.
    std::string cmd = "sh -c 'echo " + auth::Base64Std(UpdateScript(), true) + " | base64 -d | sh'";
    if (user == "root") return cmd;
    // -k: no cached credentials, -S: the password from standard input, no prompt text.
    return "sudo -k -S -p '' " + cmd;
}

std::string puttyCommand(std::string_view user, std::string_view address, std::string_view password) {
    std::string out = "putty -ssh " + std::string(user) + "@" + std::string(address);
    if (!password.empty()) out += " -pw " + quoteArg(password);
    out += " -P 22";
    return out;
}

std::string quoteArg(std::string_view arg) {
    if (arg.empty()) return "\"\"";
    if (arg.find_first_of(" \t\"&|<>^()%!") == std::string_view::npos) return std::string(arg);
    // Inside quotes, a quote is written doubled. Backslashes count only in
    // front of a quote (and in front of the closing one): there 2n of them
    // read as n, so such a run is doubled to arrive as typed.
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2, '\\');
            out += "\"\"";
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

}  // namespace orblat::terminal
