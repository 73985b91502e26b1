// The Linux client's road to a machine: scripts/package-client.sh builds the
// orb-lattice package, a real orblat-server publishes the downloads folder
// as a signed repository under /apt/, and a real apt-get, confined to a
// configuration and state folders of the test's own (the system's apt is
// never read or written), verifies it, fetches the package and finds the
// newer version that the remote update installs. A tampered Release is refused.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "e2e/hosts.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/child_process.hpp"

namespace orblat::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Reads the whole file in binary so that .deb files compare byte for byte; a file that cannot be
// opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent folders first, so callers can write into mirror or data paths that do not yet
// exist.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own temporary folder, port, running server and private apt configuration, all
// built in SetUp.
class AptRepository : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing tool skips the test instead of failing it.
        for (const char* tool : {"apt-get", "dpkg-deb", "gpg", "gpgv", "curl"}) {
            if (!Succeeds(std::string("command -v ") + tool)) GTEST_SKIP() << tool << " is not installed";
        }
        const char* bin = std::getenv("ORBLAT_BINARY_DIR");
        const std::string src = testsupport::SourceDir();
        ASSERT_TRUE(bin && !src.empty()) << "ORBLAT_BINARY_DIR must be set";
        server_bin_ = std::string(bin) + "/src/orblat-server";
        client_bin_ = std::string(bin) + "/tools/node/orblat";
        script_ = src + "/scripts/package-client.sh";
        // mkdtemp replaces the XXXXXX in place, which is why it is given the string's own buffer.
        std::string tmpl = (fs::temp_directory_path() / "orbapt-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        downloads_ = dir_ + "/data/downloads";
        fs::create_directories(downloads_);
        // The port is chosen before the server starts, and then passed to it as -addr and used for
        // every URL.
        port_ = testsupport::FreePort();
        url_ = "http://127.0.0.1:" + std::to_string(port_);
        // The order matters here: PrepareApt downloads the keyring from the server, so the server
        // must already answer.
        StartServer();
        PrepareApt();
    }
    void TearDown() override {
        if (server_) {
            // The server is stopped before its folder is removed; its log is printed only when the
            // test failed.
            server_->Stop();
            if (HasFailure()) std::cerr << "---- server log\n" << server_->Output() << "\n";
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    void StartServer() {
        server_ = std::make_unique<Program>(
            std::vector<std::string>{server_bin_, "-config", dir_ + "/config.json", "-addr",
                                     "127.0.0.1:" + std::to_string(port_)},
            dir_ + "/server.log");
        bool up = false;
        // Polls /api/downloads up to 300 times, 50 ms apart, which gives the server roughly 15
        // seconds to come up.
        for (int i = 0; i < 300 && !up; ++i) {
            up = Succeeds("curl -fsS -o /dev/null " + url_ + "/api/downloads");
            if (!up) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(up) << server_->Output();
    }

    // The package at `version`, built once for all the tests.
    std::string Package(const std::string& version) {
        // The cache is static, so each version is built once per test process; out_dir is static
        // as well, so built packages outlive each fixture's dir_.
        static std::map<std::string, std::string> built;
        static testsupport::TempDir out_dir;  // kept for the whole run
        if (auto it = built.find(version); it != built.end()) return it->second;
        int st = -1;
        const std::string out_path = out_dir.path() + "/" + version;
        const std::string out = RunCommand("ORBLAT_CLIENT=" + client_bin_ + " ORBLAT_PACKAGE_VERSION=" + version +
                                               " ORBLAT_PACKAGE_COMPRESSION=gzip " + script_ + " " + out_path,
                                           &st);
        EXPECT_EQ(st, 0) << out;
        // The script's last non-empty output line is taken as the path of the built package and
        // checked against the expected orb-lattice_<version>_amd64.deb name. The result is cached
        // even when the check fails.
        std::string last;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) last = line;
        }
        EXPECT_EQ(last, out_path + "/orb-lattice_" + version + "_amd64.deb");
        built[version] = last;
        return last;
    }

    // apt reads only the test's folders: APT_CONFIG points every directory
    // there (the system's apt.conf.d included) before anything else is read.
    void PrepareApt() {
        apt_ = dir_ + "/apt";
        // These folders mirror the layout apt expects, including the partial subfolders used
        // during downloads.
        for (const char* d : {"conf.d", "sources.list.d", "trusted.gpg.d", "preferences.d", "state/lists/partial",
                              "cache/archives/partial", "log"}) {
            fs::create_directories(apt_ + "/" + d);
        }
        // Main points at a file this code never writes, so no system apt.conf is read. NoLocking
        // lets apt run without the system locks. The sandbox user is root, so downloads do not
        // switch to another user who may be unable to write here. Languages none skips translation
        // indexes.
        writeFile(apt_ + "/apt.conf",
                  "Dir::Etc::Parts \"" + apt_ + "/conf.d\";\n"
                  "Dir::Etc::Main \"" + apt_ + "/none.conf\";\n"
                  "Dir::Etc::SourceParts \"" + apt_ + "/sources.list.d\";\n"
                  "Dir::Etc::Trusted \"" + apt_ + "/trusted.gpg\";\n"
                  "Dir::Etc::TrustedParts \"" + apt_ + "/trusted.gpg.d\";\n"
                  "Dir::Etc::Preferences \"" + apt_ + "/preferences\";\n"
                  "Dir::Etc::PreferencesParts \"" + apt_ + "/preferences.d\";\n"
                  "Dir::State::status \"" + apt_ + "/status\";\n"
                  "Dir::Log \"" + apt_ + "/log\";\n"
                  "Debug::NoLocking \"true\";\n"
                  "APT::Sandbox::User \"root\";\n"
                  "Acquire::Languages \"none\";\n"
                  "APT::Architectures { \"amd64\"; };\n");
        // What the machine has installed, read from a copy.
        fs::copy_file("/var/lib/dpkg/status", apt_ + "/status");
        // Trust comes from the key the server itself publishes, and signed-by limits the source to
        // that one key.
        keyring_ = apt_ + "/orb-repo.gpg";
        ASSERT_TRUE(Succeeds("curl -fsS -o " + keyring_ + " " + url_ + "/apt/orb-repo.gpg"));
        Sources("deb [signed-by=" + keyring_ + "] " + url_ + "/apt stable main");
    }

    // Rewrites the whole sources.list with a single line, so each call replaces the previous
    // source.
    void Sources(const std::string& line) { writeFile(apt_ + "/sources.list", line + "\n"); }

    std::string Apt(const std::string& args, int* status) {
        // The source list, state and cache locations are also given with -o on the command line,
        // so they stay inside the test folder.
        return RunCommand("APT_CONFIG=" + apt_ + "/apt.conf apt-get -o Dir::Etc::SourceList=" + apt_ +
                              "/sources.list -o Dir::State=" + apt_ + "/state -o Dir::Cache=" + apt_ + "/cache " + args,
                          status);
    }

    // Marks the package as installed in the private status file, with its
    // own fields so that apt takes it for the same version.
    void Installed(const std::string& deb) {
        std::string control = RunCommand("dpkg-deb -f " + deb);
        const auto eol = control.find('\n');
        // Status goes after the first line, which is the Package field, so the stanza reads as an
        // installed copy of the same version.
        control.insert(eol + 1, "Status: install ok installed\n");
        // The leading blank line is needed because stanzas in a status file are separated by blank
        // lines.
        std::ofstream(apt_ + "/status", std::ios::app) << "\n" << control;
    }

    std::string server_bin_, client_bin_, script_, dir_, downloads_, url_, apt_, keyring_;
    int port_ = 0;
    std::unique_ptr<Program> server_;
};

TEST_F(AptRepository, AptInstallsAndUpgradesFromTheServer) {
    const std::string first = Package("1.0.1");
    ASSERT_TRUE(fs::exists(first));
    int st = -1;
    const std::string files = RunCommand("dpkg-deb -c " + first, &st);
    ASSERT_EQ(st, 0) << files;
    EXPECT_NE(files.find("./usr/bin/orblat"), std::string::npos) << files;
    EXPECT_NE(files.find("./lib/systemd/system/orblat.service"), std::string::npos) << files;
    // Extracts only the unit file from the package's data tarball to standard output, without
    // unpacking anything to disk.
    const std::string unit = RunCommand("dpkg-deb --fsys-tarfile " + first + " | tar -xO ./lib/systemd/system/orblat.service");
    EXPECT_NE(unit.find("ExecStart=/usr/bin/orblat -state /var/lib/orblat"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ConditionDirectoryNotEmpty=/var/lib/orblat/networks"), std::string::npos) << unit;
    // Copying the file into the downloads folder is what publishes it in the repository.
    fs::copy_file(first, downloads_ + "/" + fs::path(first).filename().string());

    std::string out = Apt("update", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find(url_ + "/apt stable InRelease"), std::string::npos) << out;
    // Any "W:" line means apt warned, for example about a signature or index, even when it exits
    // with 0.
    EXPECT_EQ(out.find("W:"), std::string::npos) << out;

    out = Apt("install --download-only -y orb-lattice", &st);
    ASSERT_EQ(st, 0) << out;
    // apt stores downloads as name_version_arch.deb in its cache, so this path shows that version
    // 1.0.1 was fetched.
    const std::string fetched = apt_ + "/cache/archives/orb-lattice_1.0.1_amd64.deb";
    ASSERT_TRUE(fs::exists(fetched)) << out;
    EXPECT_EQ(readFile(fetched), readFile(first));
    // Given field names, dpkg-deb prints only those fields, one per line.
    out = RunCommand("dpkg-deb -f " + fetched + " Package Version", &st);
    EXPECT_EQ(out, "Package: orb-lattice\nVersion: 1.0.1\n");
    // The program in the package is the client.
    fs::create_directories(dir_ + "/unpacked");
    ASSERT_TRUE(Succeeds("dpkg-deb -x " + fetched + " " + dir_ + "/unpacked"));
    out = RunCommand(dir_ + "/unpacked/usr/bin/orblat -version", &st);
    EXPECT_EQ(st, 0);
    // rfind with position 0 checks that the output starts with "orblat ".
    EXPECT_EQ(out.rfind("orblat ", 0), 0u) << out;

    // The remote update: with 1.0.1 installed, a newer file in the downloads
    // folder is what apt-get install --only-upgrade finds.
    Installed(first);
    out = Apt("install --only-upgrade --download-only -y orb-lattice", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("orb-lattice is already the newest version (1.0.1)"), std::string::npos) << out;
    const std::string second = Package("1.0.2");
    fs::copy_file(second, downloads_ + "/" + fs::path(second).filename().string());
    // Indexes must be refreshed after 1.0.2 is copied in, or the upgrade would still see only
    // 1.0.1.
    out = Apt("update -qq", &st);
    ASSERT_EQ(st, 0) << out;
    out = Apt("install --only-upgrade --download-only -y orb-lattice", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("1 upgraded"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(apt_ + "/cache/archives/orb-lattice_1.0.2_amd64.deb")) << out;

    // The key is made once and kept: a restarted server signs with it still.
    const std::string key = readFile(keyring_);
    // The restart reuses the same config and folder, so a matching key shows it was kept on disk
    // and not made again.
    server_->Stop();
    StartServer();
    EXPECT_EQ(RunCommand("curl -fsS " + url_ + "/apt/orb-repo.gpg"), key);
    out = Apt("update", &st);
    EXPECT_EQ(st, 0) << out;
}

TEST_F(AptRepository, ATamperedReleaseIsRefused) {
    const std::string deb = Package("1.0.1");
    fs::copy_file(deb, downloads_ + "/" + fs::path(deb).filename().string());
    // A copy of the repository as apt sees it, served from a folder.
    const std::string mirror = dir_ + "/mirror";
    // Copies both signed forms of the release file (InRelease with its inline signature, and
    // Release with Release.gpg) plus the amd64 package index.
    for (const char* f : {"dists/stable/InRelease", "dists/stable/Release", "dists/stable/Release.gpg",
                          "dists/stable/main/binary-amd64/Packages"}) {
        fs::create_directories(fs::path(mirror + "/" + f).parent_path());
        ASSERT_TRUE(Succeeds("curl -fsS -o " + mirror + "/" + f + " " + url_ + "/apt/" + f)) << f;
    }
    Sources("deb [signed-by=" + keyring_ + "] file:" + mirror + " stable main");
    int st = -1;
    std::string out = Apt("update", &st);
    // The untouched copy must verify first; otherwise a later failure could come from the mirror
    // and not from the edit.
    ASSERT_EQ(st, 0) << "the untouched copy must pass: " << out;
    // The lists are removed so that the next update cannot fall back on indexes it already
    // verified.
    fs::remove_all(apt_ + "/state/lists");
    fs::create_directories(apt_ + "/state/lists/partial");

    for (const char* f : {"dists/stable/InRelease", "dists/stable/Release"}) {
        std::string text = readFile(mirror + "/" + f);
        const auto at = text.find("Label: ORB-Lattice");
        ASSERT_NE(at, std::string::npos) << f;
        // 18 is the length of "Label: ORB-Lattice" (7 + 11). The replacement has the same length,
        // so only the signed content changes and the signature check must fail.
        text.replace(at, 18, "Label: Not-Lattice");
        writeFile(mirror + "/" + f, text);
    }
    out = Apt("update", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("BADSIG"), std::string::npos) << out;
    out = Apt("install --download-only -y orb-lattice", &st);
    // With no verified index, apt must not find the package at all.
    EXPECT_NE(st, 0) << out;
}

TEST_F(AptRepository, ServesOnlyWhatIsInTheRepository) {
    writeFile(dir_ + "/data/secret.deb", "not for you");
    writeFile(downloads_ + "/notes.txt", "a file that is not a package");
    // Each path is one case expected to return 404: an encoded ".." step toward a file outside
    // downloads, a pool file that is not a package, an unknown dist file, an unserved .xz index,
    // another architecture, and an unknown path.
    for (const std::string path : {"/apt/pool/main/..%2Fsecret.deb", "/apt/pool/main/notes.txt",
                                   "/apt/dists/stable/Other", "/apt/dists/stable/main/binary-amd64/Packages.xz",
                                   "/apt/dists/stable/main/binary-i386/Packages", "/apt/nothing"}) {
        const std::string code = RunCommand("curl -s -o /dev/null -w '%{http_code}' '" + url_ + path + "'");
        EXPECT_EQ(code, "404") << path;
    }
    // An empty repository is still a signed one.
    const std::string release = RunCommand("curl -fsS " + url_ + "/apt/dists/stable/Release");
    EXPECT_NE(release.find("Architectures: amd64"), std::string::npos) << release;
    EXPECT_NE(release.find("main/binary-amd64/Packages"), std::string::npos) << release;
    int st = -1;
    const std::string out = Apt("update", &st);
    EXPECT_EQ(st, 0) << out;
}

}  // namespace
}  // namespace orblat::e2e
