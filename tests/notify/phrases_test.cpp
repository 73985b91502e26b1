/*
 * Checks the notifier's phrase tables through four routes: sample texts in each language, that
 * every listed language has its own text for every listed key, the English fallback for codes that
 * are not listed, and format strings whose numbered arguments may be reordered by a language. Each
 * failing expectation prints the language and key, so one bad entry is easy to find.
 */
#include <gtest/gtest.h>

#include "notify/phrases.hpp"

namespace notify = orblat::notify;

TEST(Phrases, TextsAsWritten) {
    struct Case {
        const char* lang;
        const char* key;
        const char* want;
    };
    const Case cases[] = {
        {"en", "online", "is on the network"},
        {"en", "flapping.hint", "Look at the client's log on that machine: a link that drops, or a message it cannot read."},
        {"ru", "pending", "ждёт одобрения"},
        {"ru", "test", "Это проверочное сообщение из ORB-Lattice. Настройки верны."},
        {"ru", "andothers", "и ещё %d машин делают то же самое"},
        {"de", "loginfailed", "jemand hat das Passwort falsch eingegeben"},
        {"de", "flapping.detail", "%[1]d Verbindungen in %[2]d Minuten"},
        {"fr", "pending", "attend d\u2019être admise"},
        {"fr", "flapping.hint",
         "Regardez le journal du client sur cette machine : une liaison qui tombe, ou un message qu\u2019il ne sait "
         "pas lire."},
        {"fr", "test.subject", "message d\u2019essai"},
        {"es", "address", "dirección"},
        {"es", "andothers", "y otras %d máquinas hacen lo mismo"},
        {"it", "offline", "è sparita"},
        {"it", "test", "Questo è un messaggio di prova da ORB-Lattice. Le impostazioni sono giuste."},
        {"pt", "loginfailed", "alguém errou a palavra-passe"},
        {"pt", "flapping", "liga-se e desliga-se sem parar"},
        {"ja", "online", "がネットワークに現れました"},
        {"ja", "flapping.detail", "%[2]d分の間に%[1]d回の接続"},
        {"ja", "from", "どこから"},
        {"zh", "flapping.hint", "看一下那台机器上客户端的日志：可能是链路在断，也可能是收到了它读不了的消息。"},
        {"zh", "segment", "分段"},
        {"zh", "test", "这是来自 ORB-Lattice 的测试消息。设置无误。"},
    };
    // The streamed language and key name the failing case, since the table is checked in a single
    // loop.
    for (const auto& c : cases) EXPECT_EQ(notify::Phrase(c.lang, c.key), c.want) << c.lang << " " << c.key;
}

TEST(Phrases, EveryLanguageIsComplete) {
    for (const auto lang : notify::kPhraseLanguages) {
        for (const auto key : notify::kPhraseKeys) {
            // OwnPhrase is used here rather than Phrase because Phrase fills a missing entry with
            // English and would hide the gap.
            EXPECT_FALSE(notify::OwnPhrase(lang, key).empty()) << lang << " " << key;
        }
    }
}

TEST(Phrases, UnknownLanguageFallsBackToEnglish) {
    // "EN" and "ru-RU" are expected to count as unknown, so codes match exactly, with case and
    // region included.
    for (const char* lang : {"", "xx", "EN", "ru-RU"}) {
        EXPECT_EQ(notify::Phrase(lang, "offline"), "has gone") << lang;
        EXPECT_EQ(notify::OwnPhrase(lang, "offline"), "") << lang;
    }
    // An unknown key gives an empty string even in a known language; no fallback text is invented.
    EXPECT_EQ(notify::Phrase("ru", "no-such-key"), "");
}

TEST(Phrases, FormatsHonourArgumentNumbers) {
    EXPECT_EQ(notify::FlappingDetail("en", 12, 5), "12 connections in 5 minutes");
    EXPECT_EQ(notify::FlappingDetail("ru", 12, 5), "12 подключений за 5 мин");
    // The Japanese form "%[2]d分の間に%[1]d回の接続" puts the second argument first, so (12, 5) gives 5
    // minutes and then 12 connections.
    EXPECT_EQ(notify::FlappingDetail("ja", 12, 5), "5分の間に12回の接続");
    EXPECT_EQ(notify::FlappingDetail("zh", 12, 5), "5 分钟内连接了 12 次");
    // An unknown language takes the English form unchanged, which is why one minute still reads "1
    // minutes".
    EXPECT_EQ(notify::FlappingDetail("xx", 3, 1), "3 connections in 1 minutes");
    EXPECT_EQ(notify::AndOthers("de", 2), "und 2 weitere Maschinen tun dasselbe");
    EXPECT_EQ(notify::AndOthers("ja", 7), "ほかに 7 台の機械も同じ状態です");
}
