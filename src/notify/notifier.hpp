#pragma once
// The Notifier tells a segment's owner, by Telegram and/or mail, that a
// machine came online, went offline, waits for approval or keeps
// reconnecting, and tells an account holder of a wrong password.
//
// Event calls read the owner's settings from the store (blocking, so call
// them from the worker pool), compose the message in the owner's language
// and zone and put it on a bounded queue without waiting; a full queue drops
// the new message. One worker thread sends the queue in order, so a slow
// mail or Telegram server delays only the queue, never a caller.
//
// The two tests send at once on the caller's thread and return the sender's
// error, for the console's test buttons.
//
// Close (or the destructor) stops the worker; messages still queued are
// dropped. Close it before the store it reads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "mail/mail.hpp"
#include "notify/message.hpp"
#include "relay/notifier.hpp"
#include "store/store.hpp"
#include "telegram/telegram.hpp"

namespace orblat::notify {

// What a caller without a notifier answers the two tests with.
Error ErrNoNotifier();

class Notifier : public relay::Notifier {
public:
    using Clock = std::chrono::system_clock;

    static constexpr size_t kQueueSize = 64;
    // The most one worker send to Telegram may take.
    static constexpr std::chrono::seconds kTelegramDeadline{20};
    // At most one reconnecting notice per owner within this time.
    static constexpr std::chrono::minutes kHoldBack{15};

    struct Options {
        telegram::Options telegram;  // the Bot API's address, among others
        mail::Options mail;
        std::function<Clock::time_point()> clock;  // tests move time; none: the system clock
        // Where queue depth and deliveries are counted; none: not counted.
        metrics::Registry* metrics = nullptr;
    };

    // Starts the worker.
    Notifier(store::Store& store, const log::Logger& log, Options options);
    Notifier(store::Store& store, const log::Logger& log) : Notifier(store, log, Options{}) {}
    ~Notifier() override;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Stops the worker and drops what is still queued; later events do
    // nothing. Safe to call more than once.
    void Close();

    void NodeOnline(const store::Node& node, const std::string& segment_name) override;
    void NodeOffline(const store::Node& node, const std::string& segment_name, const std::string& reason) override;
    void NodeFlapping(const store::Node& node, const std::string& segment_name, int connections,
                      std::chrono::seconds window) override;
    // The machine enrolled or rejoined and waits for approval.
    void NodePending(const store::Node& node, const std::string& segment_name);
    // A wrong password for an existing account; `origin` is the country of
    // the address, possibly empty.
    void LoginFailed(std::string_view user_id, std::string_view email, std::string_view ip,
                     std::string_view origin);

    // Send a test message now, whether or not the channel is switched on.
    Error TestTelegram(std::chrono::steady_clock::time_point deadline, std::string_view user_id);
    Error TestMail(std::string_view user_id);

private:
    struct Owner {
        std::string id;
        store::Notifications settings;
    };

    Clock::time_point now() const;
    void send(Message m);
    void run();
    void sendTelegram(const Message& m);
    void sendMail(const Message& m);
    telegram::Config telegramConfig(const store::Notifications& n, const store::Settings& s) const;
    std::optional<Owner> ownerOf(std::string_view segment_id);
    void machineEvent(const store::Node& node, const std::string& segment_name, std::string_view kind,
                      std::string_view mark, std::string_view reason);
    int64_t holdBack(const std::string& user_id, const std::string& node_id);

    // Deliveries per channel (0 Telegram, 1 mail) and outcome; null without a registry.
    struct Delivery {
        metrics::Counter* sent = nullptr;
        metrics::Counter* failed = nullptr;
        metrics::Counter* dropped = nullptr;
    };
    static void note(metrics::Counter* c) {
        if (c) c->add();
    }

    store::Store& store_;
    const log::Logger& log_;
    Options options_;
    Delivery telegram_counts_, mail_counts_;

    std::mutex mu_;  // guards queue_ and closed_
    std::condition_variable wake_;
    std::deque<Message> queue_;
    bool closed_ = false;

    std::mutex flap_mu_;  // guards the two maps below
    std::map<std::string, std::set<std::string>> flap_seen_;  // user -> machines held back
    std::map<std::string, Clock::time_point> flap_said_;      // user -> last notice composed

    std::mutex close_mu_;  // one Close joins the worker
    std::thread worker_;
};

}  // namespace orblat::notify
