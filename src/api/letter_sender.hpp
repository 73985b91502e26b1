#pragma once
// Letters sent on behalf of a request (confirmation, password reset, the
// administrator's test letter) run on a small pool of their own. A mail
// server that does not answer can hold a letter for a minute or more; on the
// shared worker pool a few such letters would starve every store call of
// other requests. Here they only wait for each other, and at most
// `max_waiting` letters wait at once: past that a letter is refused at once.
//
// The handler's coroutine waits for the result; no I/O thread blocks.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "core/error.hpp"
#include "mail/mail.hpp"
#include "store/settings.hpp"

namespace orblat::api {

class LetterSender {
public:
    struct Options {
        unsigned threads = 2;
        size_t max_waiting = 32;  // letters sending or queued
        mail::Options mail;       // tests trust their own CA, shorten the dialogue
    };

    explicit LetterSender(Options options);
    LetterSender() : LetterSender(Options{}) {}
    ~LetterSender();  // waits for letters under way
    LetterSender(const LetterSender&) = delete;
    LetterSender& operator=(const LetterSender&) = delete;

    // Sends one letter with the stored mail settings. Refuses a recipient
    // that is not one plain address (store::PlainAddress) without sending.
    // The texts are copied before the first wait; pass named values (the
    // co_await rule of the conventions).
    boost::asio::awaitable<Error> Send(std::string_view to, std::string_view subject, std::string_view body,
                                       const store::SMTPSettings& smtp);

    // The mail sender's settings from the stored ones.
    static mail::Settings settingsOf(const store::SMTPSettings& s);

private:
    Options options_;
    boost::asio::thread_pool pool_;
    std::atomic<size_t> waiting_{0};
};

}  // namespace orblat::api
