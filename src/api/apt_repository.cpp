/*
 * Builds, signs and caches the apt repository served under /apt/. Current() fingerprints the
 * downloads folder's .deb files, and only when that fingerprint changes does build() run: it reads
 * each package's control fields with dpkg-deb, hashes the file, groups the entries by
 * architecture, writes the Release text and has gpg sign it twice in a throwaway folder.
 * ensureKey() supplies the signing key first, from memory, then from its file, and only then from
 * gpg, which generates one if no secret key exists. Both public calls hold mu_ for all of their
 * work, so builds and key creation never overlap in the key folder.
 */
#include "api/apt_repository.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "api/downloads.hpp"
#include "auth/password.hpp"
#include "core/files.hpp"
#include "core/program.hpp"

namespace orblat::api {

namespace fs = std::filesystem;

namespace {

constexpr auto kGpgLimit = std::chrono::seconds(60);
constexpr auto kDpkgLimit = std::chrono::seconds(30);
constexpr const char* kKeyName = "ORB-Lattice package repository";

// Writes two lowercase digits per byte, high nibble first: byte 0xAB becomes "ab", so a 32-byte
// SHA-256 digest becomes 64 characters.
std::string hex(const unsigned char* p, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 15]);
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    const std::string d = auth::Sha256(data);
    return hex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

// A package file is hashed as it is read: it may be larger than is wise to hold.
Result<std::string> fileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::New("reading " + path);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // Reads in 64 KiB chunks. The loop body still runs when read() fails on a short last chunk,
    // because gcount() is above zero, and the loop stops once a read returns nothing.
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex(md, len);
}

// Returns the value of the first line that starts exactly with name and a colon, with leading
// blanks and trailing spaces or CR removed, or an empty string if no line matches. "Architecture:
// amd64" followed by a CR gives "amd64", and "Package-Type:" never matches "Package" because the
// character after the name must be the colon.
std::string fieldOf(const std::string& control, const std::string& name) {
    size_t at = 0;
    while (at < control.size()) {
        const size_t end = control.find('\n', at);
        const std::string line = control.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            std::string v = line.substr(name.size() + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
            while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
            return v;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// The test is case-sensitive, and a bare ".deb" does not count because something must come before
// the extension.
bool isDeb(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0; }

}  // namespace

// Trailing line ends of the control text are dropped so that the three added fields follow it
// directly, and the entry ends in exactly one newline.
std::string PackagesEntry(std::string control, const std::string& filename, int64_t size, const std::string& sha256) {
    while (!control.empty() && (control.back() == '\n' || control.back() == '\r')) control.pop_back();
    return control + "\nFilename: " + filename + "\nSize: " + std::to_string(size) + "\nSHA256: " + sha256 + "\n";
}

std::string ReleaseText(const std::map<std::string, std::string>& packages, int64_t unix_time) {
    std::string archs;
    // Architectures are the keys after their first dash, in the map's sorted order: binary-amd64
    // and binary-arm64 give "amd64 arm64".
    for (const auto& [dir, text] : packages) archs += (archs.empty() ? "" : " ") + dir.substr(dir.find('-') + 1);
    char date[64];
    const std::time_t t = static_cast<std::time_t>(unix_time);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S UTC", &tm);
    std::string r = "Origin: ORB-Lattice\nLabel: ORB-Lattice\nSuite: stable\nCodename: stable\nDate: " +
                    std::string(date) + "\nArchitectures: " + archs +
                    "\nComponents: main\nDescription: ORB-Lattice client packages\nSHA256:\n";
    for (const auto& [dir, text] : packages) {
        // Writes one line per index: a space, the hex SHA-256 of its text, its byte size, and its
        // path under the component, such as main/binary-amd64/Packages.
        r += " " + sha256Hex(text) + " " + std::to_string(text.size()) + " main/" + dir + "/Packages\n";
    }
    return r;
}

// Every call uses the same key folder and runs non-interactively with an empty passphrase through
// loopback pinentry. Stdout is the result, and a nonzero exit becomes an error carrying gpg's
// stderr without its trailing newlines.
Result<std::string> AptRepository::gpg(std::vector<std::string> args) {
    std::vector<std::string> argv{"gpg", "--homedir", key_dir_, "--batch", "--no-tty", "--quiet",
                                  "--pinentry-mode", "loopback", "--passphrase", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv, kGpgLimit);
    if (!r) return r.error().wrap("signing the package repository");
    if (r->status != 0) {
        std::string why = r->err;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return Error::New("signing the package repository: gpg: " + why);
    }
    return std::move(r->out);
}

// gpg leaves an agent behind for its key folder; it is not needed between builds.
void AptRepository::stopAgent() { (void)RunProgram({"gpgconf", "--homedir", key_dir_, "--kill", "gpg-agent"}, kGpgLimit); }

// The key is taken from memory first, then from a non-empty key file, and only then from gpg. The
// exported key is saved with mode 0644 before it is cached, so later starts read the file instead
// of running gpg.
Error AptRepository::ensureKey() {
    if (!public_key_.empty()) return {};
    const std::string key_file = key_dir_ + "/orb-repo.gpg";
    if (auto have = files::ReadFile(key_file); have && !have->empty()) {
        public_key_ = std::move(*have);
        return {};
    }
    if (auto err = files::MakeDirs(key_dir_, 0700)) return err.wrap("preparing the repository key");
    ::chmod(key_dir_.c_str(), 0700);
    // A secret key left by an interrupted first run is used, not doubled.
    auto listed = gpg({"--with-colons", "--list-secret-keys"});
    // gpg's colon listing begins secret-key records with "sec:", either at the very start or after
    // a newline. A failed listing counts as no secret key, so a new one is generated.
    const bool have_secret = listed && (listed->rfind("sec:", 0) == 0 || listed->find("\nsec:") != std::string::npos);
    if (!have_secret) {
        auto made = gpg({"--quick-generate-key", kKeyName, "ed25519", "sign", "never"});
        stopAgent();
        if (!made) return made.error();
        log_.info("package repository key created", {{"dir", key_dir_}});
    }
    auto exported = gpg({"--export"});
    if (!exported) return exported.error();
    if (exported->empty()) return Error::New("signing the package repository: gpg exported no key");
    if (auto err = files::WriteAtomic(key_file, *exported, 0644, false)) return err.wrap("saving the repository key");
    public_key_ = std::move(*exported);
    return {};
}

Result<std::string> AptRepository::PublicKey() {
    std::lock_guard lk(mu_);
    if (auto err = ensureKey()) return err;
    return public_key_;
}

Result<std::shared_ptr<const AptIndex>> AptRepository::Current() {
    std::lock_guard lk(mu_);
    std::string stamp;
    // The stamp records each .deb's name, size and modification time. An unchanged stamp with an
    // index already built returns the same shared index without running gpg or dpkg-deb.
    for (const auto& f : listDownloads(downloads_)) {
        if (isDeb(f.name)) stamp += f.name + "\n" + std::to_string(f.size) + "\n" + std::to_string(f.modified) + "\n";
    }
    if (index_ && stamp == stamp_) return index_;
    if (auto err = ensureKey()) return err;
    auto built = build();
    stopAgent();
    // On failure stamp_ and index_ stay as they were, so the next call tries the build again. The
    // older index is not returned in the meantime.
    if (!built) return built.error();
    index_ = std::make_shared<const AptIndex>(std::move(*built));
    stamp_ = std::move(stamp);
    return index_;
}

// A package is logged and left out, rather than failing the whole build, if dpkg-deb cannot read
// it, if it lacks Package or Architecture, or if it cannot be hashed.
Result<AptIndex> AptRepository::build() {
    std::map<std::string, std::vector<std::string>> by_arch;  // "amd64" -> entries; "all" too
    int64_t count = 0;
    for (const auto& f : listDownloads(downloads_)) {
        if (!isDeb(f.name)) continue;
        const std::string path = downloads_ + "/" + f.name;
        auto control = RunProgram({"dpkg-deb", "--field", path}, kDpkgLimit);
        if (!control || control->status != 0) {
            log_.warn("a package in the downloads folder cannot be read",
                      {{"name", f.name}, {"err", control ? control->err : control.error().text()}});
            continue;
        }
        const std::string arch = fieldOf(control->out, "Architecture");
        if (arch.empty() || fieldOf(control->out, "Package").empty()) {
            log_.warn("a package in the downloads folder has no name or architecture", {{"name", f.name}});
            continue;
        }
        auto sum = fileSha256(path);
        if (!sum) {
            log_.warn("a package in the downloads folder cannot be read", {{"name", f.name}, {"err", sum.error()}});
            continue;
        }
        // The file may have changed between listing and reading; the next
        // request sees a new stamp and builds again.
        struct stat st{};
        // Size comes from a fresh stat rather than from the listing, and falls back to the listed
        // size when stat fails.
        const int64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : f.size;
        by_arch[arch].push_back(PackagesEntry(control->out, "pool/main/" + f.name, size, *sum));
        ++count;
    }
    // Architecture "all" gets no index of its own; its entries are appended to every other index.
    // With packages for amd64, arm64 and all, binary-amd64 holds the amd64 entries and then the
    // all entries, and binary-arm64 does likewise. If the only packages are "all", or there are
    // none, a binary-amd64 index is still made.
    std::set<std::string> archs;
    for (const auto& [arch, entries] : by_arch) {
        if (arch != "all") archs.insert(arch);
    }
    if (archs.empty()) archs.insert("amd64");
    AptIndex idx;
    for (const auto& arch : archs) {
        std::vector<std::string> entries = by_arch[arch];
        for (const auto& e : by_arch["all"]) entries.push_back(e);
        std::string text;
        // Entries are joined with a newline. Each one already ends in a newline, so the stanzas
        // end up separated by a blank line.
        for (const auto& e : entries) text += (text.empty() ? "" : "\n") + e;
        idx.packages["binary-" + arch] = std::move(text);
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    idx.release = ReleaseText(idx.packages, now.count());

    // gpg signs files: a private folder inside the key folder for the two signatures.
    std::string tmpl = key_dir_ + "/build-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl becomes the real path of the work
    // folder inside the key folder.
    if (!::mkdtemp(tmpl.data())) return Error::New("signing the package repository: no work folder");
    // Removes the work folder on every return from this point on, ignoring errors.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{tmpl};
    const std::string release_path = tmpl + "/Release";
    if (auto err = files::WriteAtomic(release_path, idx.release, 0600, false)) return err;
    // The same Release file is signed twice with SHA512: clearsigned into InRelease, and as an
    // armored detached signature into Release.gpg. Both files must be readable afterwards, or the
    // build fails.
    auto clear = gpg({"--digest-algo", "SHA512", "--output", tmpl + "/InRelease", "--clearsign", release_path});
    if (!clear) return clear.error();
    auto detached = gpg({"--digest-algo", "SHA512", "--armor", "--output", tmpl + "/Release.gpg", "--detach-sign",
                         release_path});
    if (!detached) return detached.error();
    auto in_release = files::ReadFile(tmpl + "/InRelease");
    auto release_gpg = files::ReadFile(tmpl + "/Release.gpg");
    if (!in_release || !release_gpg) return Error::New("signing the package repository: gpg wrote no signature");
    idx.inRelease = std::move(*in_release);
    idx.releaseGpg = std::move(*release_gpg);
    log_.info("package repository built",
              {{"packages", count}, {"architectures", static_cast<int64_t>(idx.packages.size())}});
    return idx;
}

}  // namespace orblat::api
