#pragma once
// The notifier's outside peers, started by the tests on loopback: the Bot API
// stand-in, a real SMTP server (aiosmtpd), and a listener that takes
// connections and never answers, to hold the worker inside a send.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace orblat::notifytest {

namespace ts = orblat::testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;

inline std::string str(const bj::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}


class BotApi {
public:
    explicit BotApi(const std::string& token) {
        proc_ = ts::ChildProcess::Start({"/usr/bin/python3", ts::SupportDir() + "/bot_api.py", "--out",
                                         dir_.file("requests.jsonl"), "--token", token});
        if (proc_) {
            if (auto p = proc_->WaitFor("PORT ", 20s)) port_ = std::stoi(*p);
        }
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The forms of the messages that reached it, in order of arrival.
    std::vector<bj::object> messages() const {
        std::vector<bj::object> out;
        const std::string text = ts::ReadFile(dir_.file("requests.jsonl"));
        size_t start = 0;
        while (start < text.size()) {
            const size_t nl = text.find('\n', start);
            if (nl == std::string::npos) break;  // a line still being written
            auto v = orblat::json::Parse(text.substr(start, nl - start));
            if (v) out.push_back(v->as_object().at("form").as_object());
            start = nl + 1;
        }
        return out;
    }
    // The texts sent to one chat.
    std::vector<std::string> texts(const std::string& chat) const {
        std::vector<std::string> out;
        for (const auto& m : messages()) {
            if (str(m, "chat_id") == chat) out.push_back(str(m, "text"));
        }
        return out;
    }

private:
    ts::TempDir dir_;
    std::unique_ptr<ts::ChildProcess> proc_;
    int port_ = 0;
};

// One accepted letter, as the server parsed it; the body with LF line ends
// and the one line end the letter puts after every body.
struct Letter {
    std::string to;
    std::string subject;
    std::string body;
};

class SmtpServer {
public:
    SmtpServer() {
        proc_ = ts::ChildProcess::Start({"/usr/bin/python3", ts::SupportDir() + "/smtp_server.py", "--mode",
                                         "plain", "--out", out_.path()});
        if (proc_) {
            if (auto p = proc_->WaitFor("PORT ", 20s)) port_ = std::stoi(*p);
        }
    }
    int port() const { return port_; }

    std::vector<Letter> letters() const {
        std::vector<Letter> out;
        for (int i = 1;; ++i) {
            const std::string path = out_.file(std::to_string(i) + ".json");
            if (!std::filesystem::exists(path)) return out;
            auto v = orblat::json::Parse(ts::ReadFile(path));
            if (!v) return out;
            const auto& o = v->as_object();
            std::string body = str(o, "body");
            for (size_t p; (p = body.find("\r\n")) != std::string::npos;) body.erase(p, 1);
            out.push_back(Letter{bj::value_to<std::vector<std::string>>(o.at("rcptTos")).at(0), str(o, "subject"),
                                 body});
        }
    }
    std::vector<Letter> lettersTo(const std::string& to) const {
        std::vector<Letter> out;
        for (auto& l : letters()) {
            if (l.to == to) out.push_back(l);
        }
        return out;
    }

private:
    ts::TempDir out_;
    std::unique_ptr<ts::ChildProcess> proc_;
    int port_ = 0;
};

// Listens but never accepts: a client's connection completes in the kernel
// and then waits for a greeting that never comes. Release closes the
// listener, which resets that connection.
class StuckServer {
public:
    StuckServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~StuckServer() { Release(); }
    int port() const { return port_; }

    // True once a client's connection waits in the listener.
    bool HasCaller(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace orblat::notifytest
