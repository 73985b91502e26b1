/*
 * Holds one constant table of nine language rows by fifteen key columns, positioned by
 * kPhraseLanguages and kPhraseKeys. A lookup turns the language and key into indexes by two linear
 * scans, then reads the cell directly. Phrase retries in English when the language's own text is
 * empty. Every cell in the table holds text, so in practice the retry serves languages missing
 * from the list. FlappingDetail and AndOthers fill the numeric templates through Format.
 */
#include "notify/phrases.hpp"

#include "core/format.hpp"

namespace orblat::notify {

namespace {

using Texts = std::array<std::string_view, kPhraseKeys.size()>;

// One row per language of kPhraseLanguages, texts in the order of kPhraseKeys.
// The French apostrophes are typographic (U+2019) on purpose, and its hint
// keeps the blank before the colon.
constexpr std::array<Texts, kPhraseLanguages.size()> kTable = {{
    // en
    Texts{
        "is on the network",
        "has gone",
        "is waiting to be let in",
        "somebody got the password wrong",
        "This is a test message from ORB-Lattice. The settings are right.",
        "test message",
        "segment",
        "reason",
        "address",
        "time",
        "from",
        "keeps reconnecting",
        "%[1]d connections in %[2]d minutes",
        "Look at the client's log on that machine: a link that drops, or a message it cannot read.",
        "and %d other machines are doing the same",
    },
    // ru
    Texts{
        "в сети",
        "пропала",
        "ждёт одобрения",
        "неверный пароль при входе",
        "Это проверочное сообщение из ORB-Lattice. Настройки верны.",
        "проверочное сообщение",
        "сегмент",
        "причина",
        "адрес",
        "время",
        "откуда",
        "постоянно переподключается",
        "%[1]d подключений за %[2]d мин",
        "Загляните в журнал клиента на этой машине: рвётся связь либо приходит сообщение, которое он не может прочитать.",
        "и ещё %d машин делают то же самое",
    },
    // de
    Texts{
        "ist im Netz",
        "ist verschwunden",
        "wartet auf Freigabe",
        "jemand hat das Passwort falsch eingegeben",
        "Das ist eine Testnachricht von ORB-Lattice. Die Einstellungen stimmen.",
        "Testnachricht",
        "Segment",
        "Grund",
        "Adresse",
        "Zeit",
        "von",
        "verbindet sich immer wieder neu",
        "%[1]d Verbindungen in %[2]d Minuten",
        "Sehen Sie ins Protokoll des Clients auf dieser Maschine: eine Verbindung, die abreißt, oder eine Nachricht, die er nicht lesen kann.",
        "und %d weitere Maschinen tun dasselbe",
    },
    // fr
    Texts{
        "est sur le réseau",
        "a disparu",
        "attend d’être admise",
        "quelqu’un s’est trompé de mot de passe",
        "Ceci est un message d’essai d’ORB-Lattice. Les réglages sont bons.",
        "message d’essai",
        "segment",
        "raison",
        "adresse",
        "heure",
        "depuis",
        "se reconnecte sans cesse",
        "%[1]d connexions en %[2]d minutes",
        "Regardez le journal du client sur cette machine : une liaison qui tombe, ou un message qu’il ne sait pas lire.",
        "et %d autres machines font de même",
    },
    // es
    Texts{
        "está en la red",
        "ha desaparecido",
        "espera aprobación",
        "alguien se ha equivocado de contraseña",
        "Este es un mensaje de prueba de ORB-Lattice. Los ajustes son correctos.",
        "mensaje de prueba",
        "segmento",
        "motivo",
        "dirección",
        "hora",
        "desde",
        "se reconecta una y otra vez",
        "%[1]d conexiones en %[2]d minutos",
        "Mire el registro del cliente en esa máquina: un enlace que se cae, o un mensaje que no sabe leer.",
        "y otras %d máquinas hacen lo mismo",
    },
    // it
    Texts{
        "è in rete",
        "è sparita",
        "attende di essere ammessa",
        "qualcuno ha sbagliato la password",
        "Questo è un messaggio di prova da ORB-Lattice. Le impostazioni sono giuste.",
        "messaggio di prova",
        "segmento",
        "motivo",
        "indirizzo",
        "ora",
        "da",
        "continua a riconnettersi",
        "%[1]d connessioni in %[2]d minuti",
        "Guarda il registro del client su quella macchina: un collegamento che cade, o un messaggio che non riesce a leggere.",
        "e altre %d macchine fanno lo stesso",
    },
    // pt
    Texts{
        "está na rede",
        "desapareceu",
        "aguarda aprovação",
        "alguém errou a palavra-passe",
        "Esta é uma mensagem de teste do ORB-Lattice. As definições estão certas.",
        "mensagem de teste",
        "segmento",
        "motivo",
        "endereço",
        "hora",
        "de",
        "liga-se e desliga-se sem parar",
        "%[1]d ligações em %[2]d minutos",
        "Veja o registo do cliente nessa máquina: uma ligação que cai, ou uma mensagem que ele não consegue ler.",
        "e outras %d máquinas fazem o mesmo",
    },
    // ja
    Texts{
        "がネットワークに現れました",
        "が消えました",
        "が承認を待っています",
        "合言葉を間違えた人がいます",
        "これは ORB-Lattice からのテストメッセージです。設定は正しく行われています。",
        "テストメッセージ",
        "セグメント",
        "理由",
        "アドレス",
        "時刻",
        "どこから",
        "つなぎ直しを繰り返しています",
        "%[2]d分の間に%[1]d回の接続",
        "その機械のクライアントの記録をご覧ください。回線が切れているか、読めない通知が届いています。",
        "ほかに %d 台の機械も同じ状態です",
    },
    // zh
    Texts{
        "已上线",
        "已离线",
        "正在等待批准",
        "有人输错了密码",
        "这是来自 ORB-Lattice 的测试消息。设置无误。",
        "测试消息",
        "分段",
        "原因",
        "地址",
        "时间",
        "来自",
        "在反复重新连接",
        "%[2]d 分钟内连接了 %[1]d 次",
        "看一下那台机器上客户端的日志：可能是链路在断，也可能是收到了它读不了的消息。",
        "另有 %d 台机器也是这样",
    },
}};

// Returns the first exact, case-sensitive match or -1, so "EN" or "en-US" are not found. N is
// deduced, so one template serves both lists.
template <size_t N>
int indexOf(const std::array<std::string_view, N>& list, std::string_view s) {
    for (size_t i = 0; i < N; ++i) {
        if (list[i] == s) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

std::string_view OwnPhrase(std::string_view lang, std::string_view key) {
    const int l = indexOf(kPhraseLanguages, lang);
    const int k = indexOf(kPhraseKeys, key);
    // The returned views point into static constexpr literals and stay valid for the whole
    // program.
    if (l < 0 || k < 0) return {};
    return kTable[static_cast<size_t>(l)][static_cast<size_t>(k)];
}

std::string_view Phrase(std::string_view lang, std::string_view key) {
    const std::string_view own = OwnPhrase(lang, key);
    // Phrase("sv", "reason") gives "reason". An unknown key stays empty, because the English
    // lookup fails too.
    return own.empty() ? OwnPhrase("en", key) : own;
}

std::string FlappingDetail(std::string_view lang, int64_t connections, int64_t minutes) {
    // Connections are always passed first and minutes second. The templates name them %[1]d and
    // %[2]d, so the ja and zh rows can put minutes first. In English, 12 and 5 give "12
    // connections in 5 minutes".
    return Format(Phrase(lang, "flapping.detail"), {connections, minutes});
}

std::string AndOthers(std::string_view lang, int64_t others) {
    // A single %d: 3 gives "and 3 other machines are doing the same". composeFlapping calls this
    // only when others is 1 or more.
    return Format(Phrase(lang, "andothers"), {others});
}

}  // namespace orblat::notify
