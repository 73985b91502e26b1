/*
 * Queues composed notifications and delivers them on one worker thread. Event methods resolve a
 * segment's owner from the store, check that owner's switches, compose through the message
 * functions and pass the result to send. send appends to a bounded deque under mu_, or drops and
 * counts the message when the deque is full. The worker pops messages in order and reads the
 * switches and settings again before each channel delivery. Reconnect notices are limited per
 * owner by holdBack under a separate mutex, and the two tests skip the queue entirely.
 */
#include "notify/notifier.hpp"

#include <utility>

#include "store/names.hpp"

namespace orblat::notify {

namespace {

mail::Settings mailSettings(const store::SMTPSettings& s) {
    // Field order follows the aggregate layout of mail::Settings.
    return mail::Settings{s.Host, s.Port, s.Username, s.Password, s.From, s.FromName, s.TLS};
}

}  // namespace

Error ErrNoNotifier() {
    // Built once on first use; static initialization is thread-safe, and every call returns the
    // same Error.
    static const Error err = Error::New("notify: this server has no notifier");
    return err;
}

Notifier::Notifier(store::Store& store, const log::Logger& log, Options options)
    : store_(store), log_(log), options_(std::move(options)) {
    // Without a registry, the Delivery pointers stay null and note ignores them. With one, each
    // channel gets three counters labelled sent, failed and dropped.
    if (auto* r = options_.metrics) {
        const auto counts = [r](const std::string& channel) {
            const auto one = [&](const char* outcome) {
                return &r->counter("orblat_notifier_deliveries_total",
                                   "Notifications by channel and outcome (sent, failed, dropped from a full queue).",
                                   {{"channel", channel}, {"outcome", outcome}});
            };
            return Delivery{one("sent"), one("failed"), one("dropped")};
        };
        telegram_counts_ = counts("telegram");
        mail_counts_ = counts("mail");
        // The gauge reads the queue depth under mu_ at each scrape.
        r->gauge("orblat_notifier_queue_messages", "Notifications waiting to be sent.", [this] {
            std::lock_guard lock(mu_);
            return static_cast<double>(queue_.size());
        });
    }
    // The worker starts last, after the counters are set, so run never sees them half-initialized.
    worker_ = std::thread([this] { run(); });
}

Notifier::~Notifier() { Close(); }

void Notifier::Close() {
    // close_mu_ lets only one of several concurrent Close calls join. A later call finds the
    // thread no longer joinable. A delivery already in progress finishes before the join returns.
    std::lock_guard close_lock(close_mu_);
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

Notifier::Clock::time_point Notifier::now() const { return options_.clock ? options_.clock() : Clock::now(); }

// ---- Queue and worker ----

void Notifier::send(Message m) {
    // A message with both channels off is never queued. After Close, a message is discarded
    // without being counted.
    if (!m.telegram && !m.mail) return;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        if (queue_.size() < kQueueSize) {
            queue_.push_back(std::move(m));
            wake_.notify_one();
            return;
        }
    }
    if (m.telegram) note(telegram_counts_.dropped);
    if (m.mail) note(mail_counts_.dropped);
    // m is still intact here, because it is only moved on the success path above.
    log_.warn("a notification was dropped: the sender is behind", {{"user", m.userID}});
}

void Notifier::run() {
    for (;;) {
        Message m;
        {
            std::unique_lock lock(mu_);
            // The predicate covers spurious wakeups. Checking closed_ first makes the worker exit
            // even if items remain.
            wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (closed_) return;
            m = std::move(queue_.front());
            queue_.pop_front();
        }
        // Delivery happens outside the lock, so callers of send never wait on the network.
        // Telegram goes before mail.
        if (m.telegram) sendTelegram(m);
        if (m.mail) sendMail(m);
    }
}

telegram::Config Notifier::telegramConfig(const store::Notifications& n, const store::Settings& s) const {
    // The token, chats and silent flag are the owner's; the proxy is server-wide.
    return telegram::Config{n.TelegramToken, n.TelegramChats, s.TelegramProxy.URL(), n.TelegramSilent};
}

// The channel switches are read again here, so turning a channel off also
// stops what is already queued.
void Notifier::sendTelegram(const Message& m) {
    auto n = store_.Notifications(m.userID);
    // A switch turned off, a missing owner record or unreadable settings skip the delivery without
    // counting a failure.
    if (!n || !n->TelegramOn) return;
    auto [settings, err] = store_.Settings();
    if (err) return;
    const auto cfg = telegramConfig(*n, settings);
    if (!cfg.Configured()) return;
    // The deadline runs from the start of this attempt, not from when the message was queued.
    const auto deadline = std::chrono::steady_clock::now() + kTelegramDeadline;
    if (auto e = telegram::Send(deadline, cfg, m.text, options_.telegram)) {
        note(telegram_counts_.failed);
        log_.warn("could not send a Telegram message", {{"err", e}});
    } else {
        note(telegram_counts_.sent);
    }
}

void Notifier::sendMail(const Message& m) {
    auto n = store_.Notifications(m.userID);
    if (!n || !n->MailOn) return;
    // An empty MailTo falls back to the account's email. A user who no longer exists gets nothing.
    std::string to(store::trimSpace(n->MailTo));
    if (to.empty()) {
        auto user = store_.GetUser(m.userID);
        if (!user) return;
        to = user->Email;
    }
    auto [settings, err] = store_.Settings();
    if (err) return;
    const mail::Settings smtp = mailSettings(settings.SMTP);
    if (to.empty() || !smtp.Configured()) return;
    if (auto e = mail::Send(to, m.subject, m.plain, smtp, options_.mail)) {
        note(mail_counts_.failed);
        log_.warn("could not send a notification letter", {{"to", to}, {"err", e}});
    } else {
        note(mail_counts_.sent);
    }
}

// ---- Events ----

std::optional<Notifier::Owner> Notifier::ownerOf(std::string_view segment_id) {
    auto seg = store_.GetSegment(segment_id);
    // A segment without an owner produces no notice.
    if (!seg || seg->UserID.empty()) return std::nullopt;
    auto n = store_.Notifications(seg->UserID);
    if (!n) return std::nullopt;
    return Owner{seg->UserID, std::move(*n)};
}

void Notifier::machineEvent(const store::Node& given, const std::string& segment_name, std::string_view kind,
                            std::string_view mark, std::string_view reason) {
    auto owner = ownerOf(given.SegmentID);
    if (!owner) return;
    const auto& n = owner->settings;
    // Only "online" and "offline" have their own switch here; any other kind passes this check.
    if ((kind == "online" && !n.NodeOnline) || (kind == "offline" && !n.NodeOffline)) return;
    // The current name and switches, when the machine can still be read.
    auto fresh = store_.GetNode(given.ID);
    // The stored copy supplies the current name and per-machine flags. The given node is used only
    // if the machine can no longer be read.
    const store::Node& node = fresh ? *fresh : given;

    Message m = compose(node, segment_name, kind, mark, reason, n, stamp(n.TZ, now()));
    m.userID = owner->id;
    // When AllNodes is off, each channel also needs the machine's own flag. If both end up off,
    // send discards the message.
    if (!n.AllNodes) {
        m.telegram = m.telegram && node.NotifyTelegram;
        m.mail = m.mail && node.NotifyMail;
    }
    send(std::move(m));
}

void Notifier::NodeOnline(const store::Node& node, const std::string& segment_name) {
    machineEvent(node, segment_name, "online", kMarkOnline, "");
}

void Notifier::NodeOffline(const store::Node& node, const std::string& segment_name, const std::string& reason) {
    machineEvent(node, segment_name, "offline", kMarkOffline, reason);
}

void Notifier::NodePending(const store::Node& node, const std::string& segment_name) {
    auto owner = ownerOf(node.SegmentID);
    if (!owner || !owner->settings.NodePending) return;
    const auto& n = owner->settings;
    // Pending notices apply no per-machine filter and use the node as given.
    Message m = compose(node, segment_name, "pending", kMarkPending, "", n, stamp(n.TZ, now()));
    m.userID = owner->id;
    send(std::move(m));
}

void Notifier::LoginFailed(std::string_view user_id, std::string_view email, std::string_view ip,
                           std::string_view origin) {
    if (user_id.empty()) return;
    auto n = store_.Notifications(user_id);
    if (!n || !n->LoginFailed) return;
    Message m = composeLoginFailed(email, ip, origin, *n, stamp(n->TZ, now()));
    m.userID = std::string(user_id);
    send(std::move(m));
}

// While the owner's last notice is younger than kHoldBack, the machine is recorded and -1 is
// returned. Otherwise the result counts the recorded machines other than this one, then the record
// is cleared and the time is stamped. Example: A is reported at 10:00, B and C are held at 10:05
// and 10:10, and A again at 10:20 gets others = 2.
int64_t Notifier::holdBack(const std::string& user_id, const std::string& node_id) {
    std::lock_guard lock(flap_mu_);
    auto& seen = flap_seen_[user_id];
    const auto t = now();
    if (auto said = flap_said_.find(user_id); said != flap_said_.end() && t - said->second < kHoldBack) {
        seen.insert(node_id);
        return -1;
    }
    const auto others = static_cast<int64_t>(seen.size() - seen.count(node_id));
    seen.clear();
    flap_said_[user_id] = t;
    return others;
}

void Notifier::NodeFlapping(const store::Node& node, const std::string& segment_name, int connections,
                            std::chrono::seconds window) {
    auto owner = ownerOf(node.SegmentID);
    if (!owner || !owner->settings.NodeFlapping) return;
    const int64_t others = holdBack(owner->id, node.ID);
    if (others < 0) return;
    const auto& n = owner->settings;
    // The window is truncated to whole minutes, so 90 s becomes 1.
    const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(window).count();
    Message m = composeFlapping(node, segment_name, connections, minutes, others, n, stamp(n.TZ, now()));
    m.userID = owner->id;
    log_.info("telling the owner that a machine keeps reconnecting",
              {{"node", node.ID},
               {"name", node.Name.empty() ? node.ID : node.Name},
               {"connections", connections},
               {"others", others},
               {"telegram", n.TelegramOn},
               {"mail", n.MailOn}});
    send(std::move(m));
}

// ---- Tests ----

Error Notifier::TestTelegram(std::chrono::steady_clock::time_point deadline, std::string_view user_id) {
    // Neither test checks the channel switch or whether the channel is configured; the sender's
    // error is returned as is.
    auto n = store_.Notifications(user_id);
    if (!n) return n.error();
    auto [settings, err] = store_.Settings();
    if (err) return err;
    const auto cfg = telegramConfig(*n, settings);
    const std::string text = testTelegramText(n->Lang, stamp(n->TZ, now()));
    return telegram::Send(deadline, cfg, text, options_.telegram);
}

Error Notifier::TestMail(std::string_view user_id) {
    auto n = store_.Notifications(user_id);
    if (!n) return n.error();
    // The account must exist even when MailTo is set.
    auto user = store_.GetUser(user_id);
    if (!user) return user.error();
    std::string to(store::trimSpace(n->MailTo));
    if (to.empty()) to = user->Email;
    auto [settings, err] = store_.Settings();
    if (err) return err;
    return mail::Send(to, testMailSubject(n->Lang), testMailBody(n->Lang, stamp(n->TZ, now())),
                      mailSettings(settings.SMTP), options_.mail);
}

}  // namespace orblat::notify
