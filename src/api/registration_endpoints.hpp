#pragma once
// Opening an account and getting back into one: /api/register,
// /api/resend, /confirm, /api/forgot, /reset (the page) and /api/reset.
// Letters go through the LetterSender's own pool; their texts come from
// letters.hpp, their links from links.hpp.

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string>

#include "api/guards.hpp"
#include "api/limiter.hpp"
#include "core/log.hpp"
#include "store/settings.hpp"

namespace orblat::store { class Store; }
namespace orblat::config { struct Config; }

namespace orblat::api {

class LetterSender;

class RegistrationEndpoints {
public:
    struct Deps {
        const config::Config& cfg;  // publicUrl, tls.hosts
        store::Store* store;
        const log::Logger& log;
        asio::thread_pool& pool;
        Limiter& logins;
        LetterSender& letters;
    };
    explicit RegistrationEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r);

private:
    Task handleRegister(Exchange& ex);
    Task handleResend(Exchange& ex);
    Task handleConfirm(Exchange& ex);
    Task handleForgot(Exchange& ex);
    Task handleResetPage(Exchange& ex);
    Task handleReset(Exchange& ex);

    struct LetterRequest {
        std::string email;
        store::SMTPSettings smtp;
    };
    asio::awaitable<std::optional<LetterRequest>> letterRequest(Exchange& ex);

    // Composes and sends the confirmation letter; the mail sender's error.
    asio::awaitable<Error> sendConfirmation(const std::string& base, const std::string& lang, const std::string& to,
                                            const std::string& token, const store::SMTPSettings& smtp);
    // The base of links for this request, logging why when there is none.
    Result<std::string> linkBaseFor(const Exchange& ex);

    Deps d_;
};

}  // namespace orblat::api
