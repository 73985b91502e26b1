/*
 * Keeps families of named series and writes them out as Prometheus text. Each registering call
 * takes mu_, finds or appends a Family by name and a Series inside it, and hands back a Counter or
 * Histogram that callers then add to without the lock. Expose takes the same lock and walks
 * families in registration order. For each series it reads the counter, turns histogram counts
 * into cumulative buckets plus _sum and _count, or calls the stored read function.
 * AddProcessMetrics registers read functions that query /proc, getrlimit and getrusage on every
 * exposition.
 */
#include "core/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace orblat::metrics {

namespace {

// Hands out shard slots to threads round-robin; only the remainder modulo kShards is used, so it
// may wrap freely.
std::atomic<size_t> next_shard{0};

// Whole numbers without a fraction, others with enough digits to round-trip.
std::string number(double v) {
    // For example, 5.0 gives "5" and 0.00025 gives "0.00025" through %.9g. The 1e15 bound keeps
    // the int64 cast well inside range.
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v)) return "NaN";
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Gives "" when there are no labels, else {k="v",...}. The extra pair (a histogram's le) goes last
// and is written as given, since here its value is a number text or +Inf.
std::string labelText(const Labels& labels, std::string_view extra_key = {}, std::string_view extra_value = {}) {
    if (labels.empty() && extra_key.empty()) return {};
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first) out += ',';
        first = false;
        out += k + "=\"" + EscapeLabel(v) + "\"";
    }
    if (!extra_key.empty()) {
        if (!first) out += ',';
        out += std::string(extra_key) + "=\"" + std::string(extra_value) + "\"";
    }
    return out + "}";
}

// HELP text escapes only backslash and newline; quotes stay as they are, unlike in label values.
std::string escapeHelp(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

size_t Counter::shard() noexcept {
    // Fixed per thread on first use: with 8 shards, the ninth thread to count shares shard 0 with
    // the first.
    thread_local const size_t mine = next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return mine;
}

// Loads each shard in turn with relaxed order, so while others add, the sum may mix moments.
uint64_t Counter::value() const noexcept {
    uint64_t sum = 0;
    for (const auto& s : shards_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<Counter[]>(bounds_.size() + 1)) {}

void Histogram::observe(double v) noexcept {
    // Scans for the first bound not below v: with bounds {0.1, 0.5}, 0.1 lands in bucket 0, 0.3 in
    // bucket 1 and 0.7 in the +Inf bucket 2.
    size_t i = 0;
    while (i < bounds_.size() && v > bounds_[i]) ++i;
    buckets_[i].add();
    // The sum counts whole millionths, rounded. A negative or zero value is still counted in its
    // bucket but adds nothing to the sum.
    if (v > 0) sum_micros_.add(static_cast<uint64_t>(std::llround(v * 1e6)));
}

std::vector<uint64_t> Histogram::counts() const {
    std::vector<uint64_t> out(bounds_.size() + 1);
    for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].value();
    return out;
}

// One metric name with its help and type, both fixed by the first registration. Each series holds
// whichever of counter, histogram or read function its registering call filled in.
struct Registry::Family {
    std::string name, help, type;
    struct Series {
        Labels labels;
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Histogram> histogram;
        std::function<double()> read;
        bool sparse = false;
    };
    std::vector<Series> series;

    Series* find(const Labels& labels) {
        for (auto& s : series) {
            if (s.labels == labels) return &s;
        }
        return nullptr;
    }
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Searches by name; help and type passed later for a known name are ignored. Callers hold mu_.
// Families sit behind unique_ptr, so references stay valid as the vector grows.
Registry::Family& Registry::family(std::string_view name, std::string_view help, std::string_view type) {
    for (auto& f : families_) {
        if (f->name == name) return *f;
    }
    auto f = std::make_unique<Family>();
    f->name = std::string(name);
    f->help = std::string(help);
    f->type = std::string(type);
    families_.push_back(std::move(f));
    return *families_.back();
}

Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels, bool sparse) {
    std::lock_guard lock(mu_);
    auto& f = family(name, help, "counter");
    // Labels compare as ordered lists, so the same pairs in another order make a new series.
    if (auto* s = f.find(labels); s && s->counter) return *s->counter;
    f.series.push_back({std::move(labels), std::make_unique<Counter>(), nullptr, {}, sparse});
    return *f.series.back().counter;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                               Labels labels) {
    std::lock_guard lock(mu_);
    auto& f = family(name, help, "histogram");
    if (auto* s = f.find(labels); s && s->histogram) return *s->histogram;
    f.series.push_back({std::move(labels), nullptr, std::make_unique<Histogram>(std::move(bounds)), {}});
    return *f.series.back().histogram;
}

void Registry::gauge(std::string_view name, std::string_view help, std::function<double()> read, Labels labels) {
    std::lock_guard lock(mu_);
    // There is no lookup here: each call appends another series, even for labels already present.
    family(name, help, "gauge").series.push_back({std::move(labels), nullptr, nullptr, std::move(read)});
}

void Registry::counterFunc(std::string_view name, std::string_view help, std::function<double()> read,
                           Labels labels) {
    std::lock_guard lock(mu_);
    family(name, help, "counter").series.push_back({std::move(labels), nullptr, nullptr, std::move(read)});
}

std::string Registry::Expose() const {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    for (const auto& f : families_) {
        out << "# HELP " << f->name << ' ' << escapeHelp(f->help) << '\n';
        out << "# TYPE " << f->name << ' ' << f->type << '\n';
        for (const auto& s : f->series) {
            if (s.counter) {
                const uint64_t v = s.counter->value();
                if (s.sparse && v == 0) continue;
                out << f->name << labelText(s.labels) << ' ' << v << '\n';
            } else if (s.histogram) {
                const auto counts = s.histogram->counts();
                const auto& bounds = s.histogram->bounds();
                uint64_t cumulative = 0;
                // Counts {2, 3, 1} over bounds {0.1, 0.5} print le="0.1" 2, le="0.5" 5 and
                // le="+Inf" 6; that last total is also written as _count.
                for (size_t i = 0; i < counts.size(); ++i) {
                    cumulative += counts[i];
                    const std::string le = i < bounds.size() ? number(bounds[i]) : "+Inf";
                    out << f->name << "_bucket" << labelText(s.labels, "le", le) << ' ' << cumulative << '\n';
                }
                out << f->name << "_sum" << labelText(s.labels) << ' ' << number(s.histogram->sum()) << '\n';
                out << f->name << "_count" << labelText(s.labels) << ' ' << cumulative << '\n';
            } else if (s.read) {
                out << f->name << labelText(s.labels) << ' ' << number(s.read()) << '\n';
            }
        }
    }
    return out.str();
}

std::vector<double> LatencyBuckets() {
    return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
}

std::string EscapeLabel(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void AddProcessMetrics(Registry& r) {
    r.gauge("orblat_process_resident_memory_bytes", "Resident memory of the server process in bytes.", [] {
        // The second field of statm is resident pages, and multiplying by the page size gives
        // bytes. A failed read leaves 0.
        std::ifstream in("/proc/self/statm");
        long long size = 0, resident = 0;
        in >> size >> resident;
        return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
    });
    r.gauge("orblat_process_open_fds", "Open file descriptors of the server process.", [] {
        DIR* d = opendir("/proc/self/fd");
        if (!d) return 0.0;
        double n = 0;
        // Descriptor names are digits, so skipping names that begin with a dot drops only . and ..
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
        return n - 1;  // the descriptor of this very listing
    });
    r.gauge("orblat_process_max_fds", "The open-file limit of the server process.", [] {
        rlimit rl{};
        // An unlimited or unreadable limit is shown as 0.
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0.0;
        return static_cast<double>(rl.rlim_cur);
    });
    r.counterFunc("orblat_process_cpu_seconds_total", "User and system CPU time of the server process in seconds.", [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return secs(ru.ru_utime) + secs(ru.ru_stime);
    });
    // Taken once, when the metrics are added, not on each scrape.
    const double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    r.gauge("orblat_process_start_time_seconds", "Start of the server process in Unix seconds.",
            [started] { return std::floor(started); });
}

}  // namespace orblat::metrics
