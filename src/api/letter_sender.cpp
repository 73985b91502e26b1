/*
 * Runs mail sends on a private pool. Send counts the letters in flight and refuses new ones past
 * the limit, and the destructor waits for those under way.
 */
#include "api/letter_sender.hpp"

#include "core/blocking.hpp"
#include "store/user.hpp"

namespace orblat::api {

LetterSender::LetterSender(Options options) : options_(std::move(options)), pool_(options_.threads) {}

LetterSender::~LetterSender() { pool_.join(); }

mail::Settings LetterSender::settingsOf(const store::SMTPSettings& s) {
    return mail::Settings{s.Host, s.Port, s.Username, s.Password, s.From, s.FromName, s.TLS};
}

boost::asio::awaitable<Error> LetterSender::Send(std::string_view to, std::string_view subject,
                                                 std::string_view body, const store::SMTPSettings& smtp) {
    if (!store::PlainAddress(to)) co_return Error::New("mail: " + quote(to) + " is not one plain address");
    // Released however this coroutine ends, cancelled included.
    struct Slot {
        std::atomic<size_t>& n;
        ~Slot() { n.fetch_sub(1); }
    } slot{waiting_};
    if (waiting_.fetch_add(1) >= options_.max_waiting) {
        co_return Error::New("mail: too many letters are waiting to be sent; try again later");
    }
    // The job owns copies of the texts and settings, so nothing it reads depends on the caller's
    // views.
    auto job = [this, to = std::string(to), subject = std::string(subject), body = std::string(body),
                settings = settingsOf(smtp)] { return mail::Send(to, subject, body, settings, options_.mail); };
    co_return co_await RunBlocking(pool_, std::move(job));
}

}  // namespace orblat::api
