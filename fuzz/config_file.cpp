// The configuration file, read from disk as the server does at start-up.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"

namespace {
// One folder per process, made once; the file is rewritten for each input.
// In memory where there is a tmpfs: on a disk, rewriting the file twice per
// input leaves the fuzzer waiting on I/O most of the time.
// libFuzzer ends with _Exit, so the small folder stays behind.
const std::string& folder() {
    static const std::string dir = [] {
        std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/orblat-fuzz-config-XXXXXX"
                                                         : "/tmp/orblat-fuzz-config-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    return dir;
}
void writeFile(const std::string& path, const void* p, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (n > 0) std::fwrite(p, 1, n, f);
    std::fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = folder() + "/config.json";
    writeFile(path, data, size);
    auto loaded = orblat::config::Load(path);
    if (!loaded) return 0;
    (void)loaded->config.CheckCredentials();
    // What loaded writes a file that loads back to the same file.
    const std::string once = orblat::config::Encode(loaded->config);
    writeFile(path, once.data(), once.size());
    auto again = orblat::config::Load(path);
    if (!again || orblat::config::Encode(again->config) != once) std::abort();
    return 0;
}
