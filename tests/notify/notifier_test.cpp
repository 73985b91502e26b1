// The notifier against a real store in a temporary folder, the Bot API
// stand-in and a real SMTP server: what the worker sends, what the filters
// keep back, the hold-back of reconnecting notices, the bounded queue and
// the two test operations.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "auth/password.hpp"
#include "core/log.hpp"
#include "notify/notifier.hpp"
#include "peers.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace notify = orblat::notify;
namespace store = orblat::store;
namespace ts = orblat::testsupport;
using namespace orblat::notifytest;
using namespace std::chrono_literals;

namespace {

// This is the only token the Bot API test server accepts. Any other token gets 404 for every chat,
// as SendFailuresAreLoggedAndTheWorkerGoesOn relies on.
const std::string kToken = "123456:AAH-notify_test_token";
using Clock = std::chrono::system_clock;
// 2024-07-01 09:30:00 UTC.
const Clock::time_point kSummer{1719826200s};

// A valid hash at the lowest accepted cost: these accounts never sign in.
std::string cheapHash() {
    // A fixed salt and 1000 iterations keep account creation fast in every test.
    const std::string salt = "0123456789abcdef";
    const std::string key = orblat::auth::Pbkdf2Sha256("pw", salt, 1000, 32);
    // The stored form is the scheme, the iteration count, the salt and the derived key, separated
    // by '$', with salt and key base64-encoded.
    return "pbkdf2-sha256$1000$" + orblat::auth::Base64Std(salt, false) + "$" +
           orblat::auth::Base64Std(key, false);
}

// Counts matches, overlapping ones included, because each search restarts one byte after the
// previous hit.
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

class NotifierTest : public ::testing::Test {
protected:
    // Store and Db open the same file. The raw Db lets tests write rows, such as broken JSON or
    // odd names, that the Store's API would not produce.
    void SetUp() override {
        ASSERT_NE(api_.port(), 0) << "the Bot API stand-in did not start";
        ASSERT_NE(smtp_.port(), 0) << "the SMTP server did not start";
        auto s = store::Store::Open(dir_.file("lattice.db"));
        ASSERT_TRUE(s) << s.error().text();
        store_ = std::move(*s);
        auto db = store::Db::Open(dir_.file("lattice.db"));
        ASSERT_TRUE(db) << db.error().text();
        raw_ = std::move(*db);
        // The logger writes to a file in the temporary folder, so tests can search for the exact
        // lines the notifier logged.
        log_fd_ = ::open(dir_.file("log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(log_fd_, 0);
        logger_ = std::make_unique<orblat::log::Logger>(orblat::log::Level::Debug, log_fd_);
        // Mail goes to the local SMTP server without TLS. A later call can point it elsewhere, and
        // the running notifier follows it.
        useMailServer(smtp_.port());
        start();
        // The marker account, chat 9999, exists in every test so that drain() has something to
        // wait for.
        marker_ = user("marker@orblat.test", "9999", "en", "UTC");
    }
    void TearDown() override {
        // The notifier is closed and destroyed first, so its worker stops while the store it reads
        // is still open; the store is closed after it.
        if (notifier_) notifier_->Close();
        notifier_.reset();
        if (store_) store_->Close();
        if (log_fd_ >= 0) ::close(log_fd_);
    }

    void start() {
        // The previous notifier is closed before it is replaced, so each start() begins with an
        // empty queue and no hold-back history.
        if (notifier_) notifier_->Close();
        notify::Notifier::Options o;
        o.telegram.base_url = api_.base();
        o.mail.dialogue_timeout = 10s;
        // The clock reads now_, so at() moves time for stamps and hold-back without sleeping. now_
        // is atomic because the worker thread reads it while the test writes it.
        o.clock = [this] { return Clock::time_point(std::chrono::seconds(now_.load())); };
        notifier_ = std::make_unique<notify::Notifier>(*store_, *logger_, o);
    }
    void at(Clock::time_point t) {
        // Sub-second parts are dropped; now_ holds whole seconds.
        now_ = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }

    void sql(const std::string& text, store::Params params = {}) {
        // Runs the statement under the Db's lock. Any error fails the current test with the SQL
        // text.
        auto c = raw_->lock();
        const orblat::Error e = c.exec(text, params);
        ASSERT_FALSE(e) << e.text() << " in " << text;
    }
    std::string log() const { return ts::ReadFile(dir_.file("log.txt")); }

    void useMailServer(int port) {
        auto [s, err] = store_->Settings();
        s.SMTP.Host = "127.0.0.1";
        s.SMTP.Port = port;
        s.SMTP.TLS = "none";
        s.SMTP.From = "robot@orblat.test";
        ASSERT_FALSE(store_->SaveSettings(s));
    }

    // An account whose notices go to Telegram chat `chat` and to its own
    // address, both on; the rest as given.
    std::string user(const std::string& email, const std::string& chat, const std::string& lang,
                     const std::string& tz) {
        // Store writes return an error value that tests false on success; the same convention
        // holds for every write below.
        EXPECT_FALSE(store_->ImportUser(email, cheapHash(), 1, 1, false, ""));
        auto u = store_->UserByEmail(email);
        EXPECT_TRUE(u) << u.error().text();
        // An empty id is returned if the lookup failed, so callers go on with the failure already
        // reported.
        if (!u) return "";
        store::Notifications n;
        n.TelegramOn = true;
        n.TelegramToken = kToken;
        n.TelegramChats = chat;
        n.MailOn = true;
        n.Lang = lang;
        n.TZ = tz;
        EXPECT_FALSE(store_->SaveNotifications(u->ID, n));
        return u->ID;
    }
    template <class F>
    void edit(const std::string& user_id, F change) {
        auto n = store_->Notifications(user_id);
        ASSERT_TRUE(n) << n.error().text();
        change(*n);
        ASSERT_FALSE(store_->SaveNotifications(user_id, *n));
    }

    store::Segment segment(const std::string& owner, const std::string& name) {
        // SuggestCIDR supplies a free range for each new segment. An empty owner gives a segment
        // nobody owns, which Filters uses.
        auto seg = store_->CreateSegment(owner, name, store_->SuggestCIDR(), 1400, true);
        EXPECT_TRUE(seg) << seg.error().text();
        return seg ? *seg : store::Segment{};
    }
    store::Node node(const store::Segment& seg, const std::string& name, bool telegram = true, bool mail = true) {
        store::Invite inv;
        inv.SegmentID = seg.ID;
        store::EnrollRequest req;
        req.Name = name;
        req.Platform = "linux";
        // An invite holding only the segment ID is enough to enroll a node here.
        auto e = store_->EnrollNode(inv, req);
        EXPECT_TRUE(e) << e.error().text();
        if (!e) return {};
        // The per-node switches are saved after enrolling, and the node is read back so the copy
        // returned holds them and its assigned address.
        EXPECT_FALSE(store_->SetNodeNotify(e->node.ID, telegram, mail));
        auto n = store_->GetNode(e->node.ID);
        return n ? *n : store::Node{};
    }

    // Everything queued before this call has been sent once the marker's
    // own notice has arrived by both channels: one worker sends in order.
    void drain() {
        const size_t before = api_.texts("9999").size();
        const size_t letters = smtp_.lettersTo("marker@orblat.test").size();
        // The marker's settings keep both channels and login notices on. Because one worker sends
        // in queue order, its arrival means every earlier item has been handled.
        notifier_->LoginFailed(marker_, "marker@orblat.test", "192.0.2.1", "");
        // Waits until both counts grow, and prints the log on timeout to show what the worker did.
        ASSERT_TRUE(ts::Eventually([&] {
            return api_.texts("9999").size() > before && smtp_.lettersTo("marker@orblat.test").size() > letters;
        })) << log();
    }

    ts::TempDir dir_;
    BotApi api_{kToken};
    SmtpServer smtp_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<store::Db> raw_;
    int log_fd_ = -1;
    std::unique_ptr<orblat::log::Logger> logger_;
    // Starts at the same instant as kSummer, so stamps match it until at() moves the clock.
    std::atomic<int64_t> now_{1719826200};
    std::unique_ptr<notify::Notifier> notifier_;
    std::string marker_;
};

TEST_F(NotifierTest, MachineEventsInTheOwnersLanguageAndZone) {
    const std::string ru = user("ivan@orblat.test", "101", "ru", "Europe/Moscow");
    // A MailTo with surrounding spaces is trimmed and replaces the account's own address for
    // letters.
    edit(ru, [](store::Notifications& n) { n.MailTo = "  alerts@orblat.test "; });
    const auto office = segment(ru, "офис");
    const auto pc = node(office, "srv-1");
    ASSERT_FALSE(pc.ID.empty());

    const std::string en = user("jane@orblat.test", "202", "en", "America/New_York");
    const auto lab = segment(en, "lab");
    const auto box = node(lab, "box");

    // Each event goes to the owner of the node's segment, in that owner's language and time zone.
    notifier_->NodeOnline(pc, office.Name);
    notifier_->NodeOffline(box, lab.Name, "  the link timed out ");
    // 61 seconds later, so the pending notice is stamped 05:31:01 New York time.
    at(kSummer + 61s);
    notifier_->NodePending(box, lab.Name);
    drain();

    EXPECT_EQ(api_.texts("101"), std::vector<std::string>{"🟢 <b>srv-1</b> в сети\n"
                                                          "<code>" + pc.Address + "</code> · сегмент офис\n"
                                                          "<i>2024-07-01 12:30:00 (MSK)</i>"});
    const auto ru_letters = smtp_.lettersTo("alerts@orblat.test");
    ASSERT_EQ(ru_letters.size(), 1u);
    EXPECT_EQ(ru_letters[0].subject, "🟢 srv-1 — в сети");
    // The plain text ends with a newline and the letter ends its last line again, hence the blank
    // line at the end.
    EXPECT_EQ(ru_letters[0].body, "srv-1 в сети\nадрес: " + pc.Address +
                                      "\nсегмент: офис\nвремя: 2024-07-01 12:30:00 (MSK)\n\n");

    EXPECT_EQ(api_.texts("202"),
              (std::vector<std::string>{"🔴 <b>box</b> has gone\n"
                                        "<code>" + box.Address + "</code> · segment lab\n"
                                        "reason: the link timed out\n"
                                        "<i>2024-07-01 05:30:00 (EDT)</i>",
                                        "🟡 <b>box</b> is waiting to be let in\n"
                                        "<code>" + box.Address + "</code> · segment lab\n"
                                        "<i>2024-07-01 05:31:01 (EDT)</i>"}));
    const auto en_letters = smtp_.lettersTo("jane@orblat.test");
    ASSERT_EQ(en_letters.size(), 2u);
    EXPECT_EQ(en_letters[0].subject, "🔴 box — has gone");
    EXPECT_EQ(en_letters[0].body, "box has gone\naddress: " + box.Address +
                                      "\nsegment: lab\nreason: the link timed out\n"
                                      "time: 2024-07-01 05:30:00 (EDT)\n\n");
    EXPECT_EQ(en_letters[1].subject, "🟡 box — is waiting to be let in");
    EXPECT_EQ(en_letters[1].body,
              "box is waiting to be let in\naddress: " + box.Address +
                  "\nsegment: lab\ntime: 2024-07-01 05:31:01 (EDT)\n\n");
}

TEST_F(NotifierTest, LoginFailedAndZoneFallbacks) {
    // An empty zone gives UTC stamps, and German selects the German phrase.
    const std::string a = user("a@orblat.test", "301", "de", "");
    const std::string b = user("b@orblat.test", "302", "xx", "No/Such_Zone");
    notifier_->LoginFailed(a, "a@orblat.test", "203.0.113.7", "Deutschland");
    notifier_->LoginFailed(b, "b@orblat.test", "2001:db8::7", "");
    // A notice with an empty user id reaches nobody.
    notifier_->LoginFailed("", "nobody@orblat.test", "203.0.113.8", "");
    drain();

    EXPECT_EQ(api_.texts("301"), std::vector<std::string>{"⚠️ <b>a@orblat.test</b> jemand hat das Passwort falsch "
                                                          "eingegeben\n<code>203.0.113.7 · Deutschland</code>\n"
                                                          "<i>2024-07-01 09:30:00 (UTC)</i>"});
    const auto la = smtp_.lettersTo("a@orblat.test");
    ASSERT_EQ(la.size(), 1u);
    EXPECT_EQ(la[0].subject, "⚠️ a@orblat.test — jemand hat das Passwort falsch eingegeben");
    EXPECT_EQ(la[0].body,
              "⚠️ a@orblat.test — jemand hat das Passwort falsch eingegeben\nvon: 203.0.113.7 · Deutschland\n"
              "2024-07-01 09:30:00 (UTC)\n");  // the letter itself ends the last line

    // An unknown language reads English; an unknown zone, the server's own.
    const auto tb = api_.texts("302");
    ASSERT_EQ(tb.size(), 1u);
    // The expected stamp is computed through the same fallback, with a name that is not a zone, so
    // the check holds whatever zone the test machine uses.
    const std::string local = notify::stamp("Local/None", kSummer);
    EXPECT_EQ(tb[0], "⚠️ <b>b@orblat.test</b> somebody got the password wrong\n<code>2001:db8::7</code>\n<i>" +
                         local + "</i>");
    EXPECT_EQ(smtp_.letters().size(), 3u);  // a, b and the marker; nothing for the empty id
}

TEST_F(NotifierTest, Filters) {
    struct Case {
        const char* name;
        bool all_nodes;
        bool node_telegram, node_mail;            // the stored switches
        std::function<void(store::Notifications&)> settings;
        std::function<void(notify::Notifier&, const store::Node&, const std::string&, const std::string&)> event;
        size_t telegram, mail;  // what arrives
    };
    auto online = [](notify::Notifier& n, const store::Node& node, const std::string& seg, const std::string&) {
        n.NodeOnline(node, seg);
    };
    auto offline = [](notify::Notifier& n, const store::Node& node, const std::string& seg, const std::string&) {
        n.NodeOffline(node, seg, "bye");
    };
    auto pending = [](notify::Notifier& n, const store::Node& node, const std::string& seg, const std::string&) {
        n.NodePending(node, seg);
    };
    auto login = [](notify::Notifier& n, const store::Node&, const std::string&, const std::string& user) {
        n.LoginFailed(user, "x@orblat.test", "192.0.2.9", "");
    };
    auto flapping = [](notify::Notifier& n, const store::Node& node, const std::string& seg, const std::string&) {
        n.NodeFlapping(node, seg, 9, 5min);
    };
    // The hub's record may be older than the store's: the stored switches count.
    auto stale_online = [](notify::Notifier& n, const store::Node& node, const std::string& seg,
                           const std::string&) {
        store::Node given = node;
        given.NotifyTelegram = given.NotifyMail = true;
        n.NodeOnline(given, seg);
    };
    auto keep = [](store::Notifications&) {};
    // With AllNodes off, pending and reconnecting notices still reach the owner, while online and
    // offline need the node's own switch for each channel. With AllNodes on, the node switches no
    // longer matter, and each event's switch and each channel switch decide.
    const Case cases[] = {
        {"machine off, online", false, false, false, keep, online, 0, 0},
        {"machine off, offline", false, false, false, keep, offline, 0, 0},
        {"machine off, pending", false, false, false, keep, pending, 1, 1},
        {"machine off, reconnecting", false, false, false, keep, flapping, 1, 1},
        {"machine off, stale record", false, false, false, keep, stale_online, 0, 0},
        {"machine telegram only", false, true, false, keep, online, 1, 0},
        {"machine mail only", false, false, true, keep, offline, 0, 1},
        {"all machines", true, false, false, keep, online, 1, 1},
        {"online off", true, true, true, [](store::Notifications& n) { n.NodeOnline = false; }, online, 0, 0},
        {"online off, offline", true, true, true, [](store::Notifications& n) { n.NodeOnline = false; }, offline, 1,
         1},
        {"offline off", true, true, true, [](store::Notifications& n) { n.NodeOffline = false; }, offline, 0, 0},
        {"pending off", true, true, true, [](store::Notifications& n) { n.NodePending = false; }, pending, 0, 0},
        {"login off", true, true, true, [](store::Notifications& n) { n.LoginFailed = false; }, login, 0, 0},
        {"reconnecting off", true, true, true, [](store::Notifications& n) { n.NodeFlapping = false; }, flapping, 0,
         0},
        {"channels off", true, true, true,
         [](store::Notifications& n) { n.TelegramOn = n.MailOn = false; }, pending, 0, 0},
        {"telegram off", true, true, true, [](store::Notifications& n) { n.TelegramOn = false; }, login, 0, 1},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case gets its own account, chat and address, so the counts checked later cannot
        // mix.
        const std::string chat = std::to_string(1000 + i);
        const std::string email = "f" + std::to_string(i++) + "@orblat.test";
        const std::string id = user(email, chat, "en", "UTC");
        edit(id, [&](store::Notifications& n) {
            n.AllNodes = c.all_nodes;
            c.settings(n);
        });
        const auto seg = segment(id, "seg");
        const auto n = node(seg, "pc", c.node_telegram, c.node_mail);
        // Events are only queued here. A single drain() below waits for all of them before the
        // counts are checked.
        c.event(*notifier_, n, seg.Name, id);
    }

    // Settings stored as something that is not JSON read as the defaults:
    // every channel off, so silence, and no harm.
    const std::string broken = user("broken@orblat.test", "1999", "en", "UTC");
    // The row is overwritten with truncated JSON that the settings reader cannot parse.
    sql("UPDATE users SET notify = ? WHERE id = ?", {"{\"telegramOn\": tru", broken});
    const auto bseg = segment(broken, "seg");
    const auto bnode = node(bseg, "pc");
    notifier_->NodeOnline(bnode, bseg.Name);
    notifier_->NodePending(bnode, bseg.Name);
    notifier_->LoginFailed(broken, "broken@orblat.test", "192.0.2.9", "");
    // Nobody to tell: a segment without an owner, a machine of no segment.
    const auto orphan = segment("", "orphan");
    const auto onode = node(orphan, "pc");
    notifier_->NodeOnline(onode, orphan.Name);
    notifier_->NodePending(onode, orphan.Name);
    store::Node ghost;
    ghost.ID = "0000000000000000";
    ghost.SegmentID = "1111111111111111";
    // The segment ID names no stored segment, so no owner can be found.
    notifier_->NodeOffline(ghost, "", "");
    drain();

    // Rebuilds the same chat and address names, in the same order as the loop that sent them.
    i = 0;
    for (const auto& c : cases) {
        const std::string chat = std::to_string(1000 + i);
        const std::string email = "f" + std::to_string(i++) + "@orblat.test";
        EXPECT_EQ(api_.texts(chat).size(), c.telegram) << c.name;
        EXPECT_EQ(smtp_.lettersTo(email).size(), c.mail) << c.name;
    }
    EXPECT_TRUE(api_.texts("1999").empty());
    EXPECT_TRUE(smtp_.lettersTo("broken@orblat.test").empty());
}

TEST_F(NotifierTest, HTMLOnlyInTelegram) {
    const std::string id = user("h@orblat.test", "401", "en", "UTC");
    const auto seg = segment(id, "R&D <lab>");
    const auto pc = node(seg, "pc");
    // Names from before the name rules, or from an import, reach the notices
    // as they are stored.
    sql("UPDATE nodes SET name = ? WHERE id = ?", {"<b>&", pc.ID});

    store::Node given = pc;
    given.Name = "old-name";
    notifier_->NodeOnline(given, seg.Name);  // read afresh: the stored name
    given.Name = "a<b>";
    notifier_->NodePending(given, seg.Name);  // taken as given
    notifier_->NodeOffline(pc, seg.Name, "it's \"gone\"");
    drain();

    const auto texts = api_.texts("401");
    ASSERT_EQ(texts.size(), 3u);
    // The stored name and the segment name are both escaped in the Telegram text.
    EXPECT_EQ(texts[0], "🟢 <b>&lt;b&gt;&amp;</b> is on the network\n<code>" + pc.Address +
                            "</code> · segment R&amp;D &lt;lab&gt;\n<i>2024-07-01 09:30:00 (UTC)</i>");
    EXPECT_EQ(texts[1].substr(0, texts[1].find('\n')), "🟡 <b>a&lt;b&gt;</b> is waiting to be let in");
    EXPECT_EQ(texts[2].substr(texts[2].find("reason")),
              "reason: it&#39;s &#34;gone&#34;\n<i>2024-07-01 09:30:00 (UTC)</i>");

    const auto letters = smtp_.lettersTo("h@orblat.test");
    ASSERT_EQ(letters.size(), 3u);
    // Letters carry the stored name and the segment name raw, in the subject and in the body.
    EXPECT_EQ(letters[0].subject, "🟢 <b>& — is on the network");
    EXPECT_EQ(letters[0].body, "<b>& is on the network\naddress: " + pc.Address +
                                   "\nsegment: R&D <lab>\ntime: 2024-07-01 09:30:00 (UTC)\n\n");
    EXPECT_EQ(letters[1].subject, "🟡 a<b> — is waiting to be let in");
    EXPECT_NE(letters[2].body.find("\nreason: it's \"gone\"\n"), std::string::npos) << letters[2].body;
}

TEST_F(NotifierTest, ReconnectingNoticesAreHeldBack) {
    // Machine A is reported at 10:00 (told), B at 10:05 and C at 10:10 (held
    // back); then at 10:16 either A again (two others) or B (one other: the
    // machine being reported is not counted).
    const Clock::time_point ten = kSummer + 30min;  // 10:00 UTC
    struct Case {
        const char* again;
        const char* others_line;
    };
    const Case cases[] = {{"A", "and 2 other machines are doing the same"},
                          {"B", "and 1 other machines are doing the same"}};
    int round = 0;
    for (const auto& c : cases) {
        start();  // hold-back state lives in the notifier
        const std::string chat = std::to_string(500 + round);
        const std::string id = user("r" + std::to_string(round++) + "@orblat.test", chat, "en", "UTC");
        // Mail is switched off, so only Telegram texts count in this test.
        edit(id, [](store::Notifications& n) { n.MailOn = false; });
        const auto seg = segment(id, "lab");
        std::map<std::string, store::Node> nodes;
        // Node switches are off; Filters shows that reconnecting notices reach the owner
        // regardless.
        for (const char* name : {"A", "B", "C"}) nodes[name] = node(seg, name, false, false);

        at(ten);
        notifier_->NodeFlapping(nodes["A"], seg.Name, 12, 5min);
        at(ten + 5min);
        notifier_->NodeFlapping(nodes["B"], seg.Name, 7, 5min);
        at(ten + 10min);
        notifier_->NodeFlapping(nodes["C"], seg.Name, 9, 5min);
        at(ten + 16min);
        // A window of 299 seconds is printed as 4 minutes: whole minutes, cut down.
        notifier_->NodeFlapping(nodes[c.again], seg.Name, 30, 299s);
        at(ten + 30min);  // 14 minutes after the last notice: held back
        // Held back at 14 minutes while the notice at 16 minutes went out, so the hold-back
        // interval lies between those two.
        notifier_->NodeFlapping(nodes["C"], seg.Name, 9, 5min);
        drain();

        const auto texts = api_.texts(chat);
        // Only the notice at 10:00 and the one at 10:16 go out.
        ASSERT_EQ(texts.size(), 2u) << c.again;
        EXPECT_EQ(texts[0],
                  "🔁 <b>A</b> keeps reconnecting\nsegment: <code>lab</code>\n12 connections in 5 minutes\n"
                  "<i>Look at the client&#39;s log on that machine: a link that drops, or a message it cannot "
                  "read.</i>\n<i>2024-07-01 10:00:00 (UTC)</i>");
        // The "others" figure counts the machines held back since the last notice, not counting
        // the one reported. A again sees B and C. B again sees only C.
        EXPECT_EQ(texts[1], std::string("🔁 <b>") + c.again +
                                "</b> keeps reconnecting\nsegment: <code>lab</code>\n30 connections in 4 minutes\n" +
                                c.others_line +
                                "\n<i>Look at the client&#39;s log on that machine: a link that drops, or a "
                                "message it cannot read.</i>\n<i>2024-07-01 10:16:00 (UTC)</i>");
        const std::string lg = log();
        // The first notice logs others=0 and which channels were used.
        EXPECT_NE(lg.find("msg=\"telling the owner that a machine keeps reconnecting\" node=" + nodes["A"].ID +
                          " name=A connections=12 others=0 telegram=true mail=false"),
                  std::string::npos)
            << lg;
    }

    // Another owner is not held back by the first, and a machine without a
    // name is called by its id.
    const std::string other = user("r9@orblat.test", "599", "en", "UTC");
    const auto seg = segment(other, "lab");
    // The name is cleared only on the copy passed in. Reconnecting notices use the given record's
    // name, and an empty one becomes the node id.
    store::Node nameless = node(seg, "x", true, true);
    nameless.Name.clear();
    notifier_->NodeFlapping(nameless, seg.Name, 5, 5min);
    drain();
    const auto texts = api_.texts("599");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(0, texts[0].find('\n')), "🔁 <b>" + nameless.ID + "</b> keeps reconnecting");
    const auto letters = smtp_.lettersTo("r9@orblat.test");
    // Mail is on for this owner, so one letter arrives as well.
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].subject, "🔁 " + nameless.ID + " — keeps reconnecting");
}

TEST_F(NotifierTest, AFullQueueDropsWithoutWaiting) {
    // This server accepts connections but never sends the SMTP greeting, so the worker blocks
    // inside its first send.
    StuckServer stuck;
    ASSERT_NE(stuck.port(), 0);
    // Switching the mail server affects the running notifier without a restart.
    useMailServer(stuck.port());
    const std::string slow = user("slow@orblat.test", "601", "en", "UTC");
    edit(slow, [](store::Notifications& n) { n.TelegramOn = false; });
    const std::string quiet = user("quiet@orblat.test", "602", "en", "UTC");
    edit(quiet, [](store::Notifications& n) { n.MailOn = false; });

    // The worker takes the first letter and waits for a greeting that never comes.
    notifier_->LoginFailed(slow, "slow@orblat.test", "192.0.2.1", "");
    // Waits until the worker is stuck in its first send, so every later item stays in the queue
    // and the count below starts from an empty queue.
    ASSERT_TRUE(stuck.HasCaller(20s));
    // Queued, then its channel is switched off: it must not go out.
    notifier_->LoginFailed(quiet, "quiet@orblat.test", "192.0.2.1", "");
    // Switches are read again when an item is sent, not when it is queued, so this item must
    // produce nothing.
    edit(quiet, [](store::Notifications& n) { n.TelegramOn = false; });

    // 63 more fit; the rest are dropped, and no caller waits for the worker.
    auto flood = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) notifier_->LoginFailed(slow, "slow@orblat.test", "192.0.2.1", "");
    });
    ASSERT_EQ(flood.wait_for(120s), std::future_status::ready) << "an event call waited for the stuck sender";
    // The queue holds 64 items: the quiet one plus 63 of the flood. The other 937 of the 1000 are
    // dropped, and each drop logs one line.
    EXPECT_EQ(count(log(), "msg=\"a notification was dropped: the sender is behind\" user=" + slow + "\n"), 937);

    // Let go: the stuck letter fails, the 63 behind it find the port closed.
    stuck.Release();
    // Expects 64 failures, the stuck letter plus the 63 queued ones. The quiet item has both
    // channels off by then and logs nothing.
    ASSERT_TRUE(ts::Eventually([&] { return count(log(), "could not send a notification letter") == 64; }))
        << count(log(), "could not send a notification letter");
    EXPECT_EQ(count(log(), "msg=\"could not send a notification letter\" to=slow@orblat.test err="), 64);

    // Back on the working server, the marker's letter is the only one that should arrive.
    useMailServer(smtp_.port());
    drain();
    EXPECT_TRUE(api_.texts("602").empty());
    EXPECT_EQ(smtp_.letters().size(), 1u);  // the marker's
}

TEST_F(NotifierTest, SendFailuresAreLoggedAndTheWorkerGoesOn) {
    const std::string id = user("w@orblat.test", "-1001", "en", "UTC");
    edit(id, [](store::Notifications& n) {
        // Several chats can be listed, separated by a space, and each receives the notice.
        n.TelegramChats = "-1001 404";
        n.MailTo = "nobody@nowhere.invalid";
    });
    notifier_->LoginFailed(id, "w@orblat.test", "192.0.2.1", "");
    drain();
    EXPECT_EQ(api_.texts("-1001").size(), 1u);
    EXPECT_EQ(api_.texts("404").size(), 1u);
    EXPECT_EQ(smtp_.lettersTo("nobody@nowhere.invalid").size(), 1u);  // this server takes anyone
    // A successful send to every chat logs no Telegram error.
    EXPECT_EQ(count(log(), "could not send a Telegram message"), 0);

    // A token the Bot API does not know: every chat answers 404, both are
    // tried, the first error is logged and the worker carries on.
    edit(id, [](store::Notifications& n) { n.TelegramToken = "999:wrong"; });
    notifier_->LoginFailed(id, "w@orblat.test", "192.0.2.1", "");
    drain();
    const std::string lg = log();
    // The error names the first failing chat and the HTTP status, and is logged once for the
    // notice.
    EXPECT_NE(lg.find("msg=\"could not send a Telegram message\" err=\"telegram: chat -1001: 404 Not Found: "),
              std::string::npos)
        << lg;
}

TEST_F(NotifierTest, TestOperations) {
    EXPECT_EQ(notify::ErrNoNotifier().text(), "notify: this server has no notifier");
    // Each Telegram test call gets a fresh deadline 30 seconds ahead.
    const auto soon = [] { return std::chrono::steady_clock::now() + 30s; };

    // Both channels off: the tests send all the same.
    const std::string id = user("t@orblat.test", "701", "en", "");
    edit(id, [](store::Notifications& n) { n.TelegramOn = n.MailOn = false; });
    // Test operations ignore the channel switches. A false result means the message was sent.
    ASSERT_FALSE(notifier_->TestTelegram(soon(), id));
    EXPECT_EQ(api_.texts("701"), std::vector<std::string>{"✅ This is a test message from ORB-Lattice. The settings "
                                                          "are right.\n<i>2024-07-01 09:30:00 (UTC)</i>"});
    ASSERT_FALSE(notifier_->TestMail(id));
    auto letters = smtp_.lettersTo("t@orblat.test");
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].subject, "ORB-Lattice — test message");
    // The body is the sentence, then the stamp; the letter adds the final line end.
    EXPECT_EQ(letters[0].body, "This is a test message from ORB-Lattice. The settings are right.\n"
                               "2024-07-01 09:30:00 (UTC)\n\n");
    edit(id, [](store::Notifications& n) {
        n.MailTo = " other@orblat.test ";
        n.Lang = "ru";
    });
    // The trimmed MailTo is used, and the subject follows the new language.
    ASSERT_FALSE(notifier_->TestMail(id));
    letters = smtp_.lettersTo("other@orblat.test");
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].subject, "ORB-Lattice — проверочное сообщение");

    // Not configured.
    edit(id, [](store::Notifications& n) { n.TelegramChats = " ;, "; });
    // A chat list made only of separators counts as no chat.
    EXPECT_EQ(notifier_->TestTelegram(soon(), id).text(), "telegram: no bot token or no chat to send to");
    edit(id, [](store::Notifications& n) {
        n.TelegramChats = "701";
        n.TelegramToken = "  ";
    });
    // A token of blanks counts as no token.
    EXPECT_EQ(notifier_->TestTelegram(soon(), id).text(), "telegram: no bot token or no chat to send to");
    // Empty server settings leave no SMTP host, which TestMail reports.
    ASSERT_FALSE(store_->SaveSettings(store::Settings{}));
    EXPECT_EQ(notifier_->TestMail(id).text(), "mail: no mail server has been set up");

    // No such account: the store's answer.
    EXPECT_TRUE(notifier_->TestTelegram(soon(), "0000000000000000").is(store::ErrNotFound()));
    EXPECT_TRUE(notifier_->TestMail("0000000000000000").is(store::ErrNotFound()));

    // The server's Telegram proxy is used: one that is not there fails the send.
    edit(id, [](store::Notifications& n) { n.TelegramToken = kToken; });
    store::Settings s;
    s.TelegramProxy.Enabled = true;
    s.TelegramProxy.Host = "127.0.0.1";
    // A free port with nothing listening, so connecting through the proxy fails.
    s.TelegramProxy.Port = std::to_string(ts::FreePort());
    ASSERT_FALSE(store_->SaveSettings(s));
    const auto err = notifier_->TestTelegram(soon(), id);
    // rfind(..., 0) == 0 checks only the prefix, since the rest of the error depends on the
    // system.
    EXPECT_EQ(err.text().rfind("telegram: chat 701: ", 0), 0u) << err.text();

    // Unreadable server settings: that error, nothing sent.
    sql("UPDATE settings SET value = 'not json' WHERE key = 'server'");
    // Unreadable server settings fail both operations before anything is sent.
    EXPECT_EQ(notifier_->TestTelegram(soon(), id).text().rfind("store: the stored settings are not readable: ", 0),
              0u);
    EXPECT_EQ(notifier_->TestMail(id).text().rfind("store: the stored settings are not readable: ", 0), 0u);
    // Only the first test message ever reached chat 701.
    EXPECT_EQ(api_.texts("701").size(), 1u);
}

TEST_F(NotifierTest, CloseStopsTheWorker) {
    const std::string id = user("c@orblat.test", "801", "en", "UTC");
    notifier_->Close();
    notifier_->LoginFailed(id, "c@orblat.test", "192.0.2.1", "");  // does nothing
    notifier_->Close();                                            // again: harmless
    // A new notifier starts with an empty queue. The event given to the closed one must not
    // reappear.
    start();
    drain();
    EXPECT_TRUE(api_.texts("801").empty());
}

}  // namespace
