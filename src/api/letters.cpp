/*
 * Holds the built-in texts of letters and small pages as a fixed table, with one row per language
 * code and one column per key. rowOf and columnOf find a cell by linear search, and letterText
 * falls back to the English cell when the language or the cell is missing or empty. fillMarks
 * replaces "%s" marks with values in order. confirmLetter, resetLetter and mailTestLetter build a
 * subject and body from these pieces, and the key and language lists are exposed so callers can
 * enumerate every text.
 */
#include "api/letters.hpp"

#include <array>

namespace orblat::api {

namespace {

// Each row is an array of exactly this many views. A row written with fewer initialisers gets
// empty views in the remaining columns, which letterText treats as missing and replaces with
// English. A row with more initialisers does not compile.
constexpr size_t kKeyCount = 21;
using Texts = std::array<std::string_view, kKeyCount>;

// The position of a key is its column in every row of kTable, and columnOf's index is used
// directly on a row. This list must therefore hold exactly kKeyCount names, and a new key needs a
// text at the same position in all nine rows.
const std::vector<std::string_view> kKeys = {
    "confirm.subject", "confirm.body",    "reset.subject",   "reset.body",  "mailtest.subject", "mailtest.body",
    "confirmed.title", "confirmed.body",  "linkdead.title",  "linkdead.body", "page.dashboard",  "reset.title",
    "reset.hint",      "reset.new",       "reset.again",     "reset.save",  "reset.tooshort",   "reset.mismatch",
    "reset.done",      "reset.failed",    "reset.linkdead",
};

// The position of a code is its row in kTable, so the nine codes pair with the nine rows in order.
// Codes are compared exactly, so "EN" or "en-US" find no row.
const std::vector<std::string_view> kLanguages = {"en", "ru", "de", "fr", "es", "it", "pt", "ja", "zh"};

// One row per language, in the order of kLanguages; columns in the order of kKeys.
const std::array<Texts, 9> kTable = {{
    // en
    {"ORB-Lattice: confirming your address",
     "Hello!\n\nAn account with this address was created at %s.\nTo use it, confirm the address — open this "
     "link:\n\n%s\n\nIf you created nothing, simply do not open it: without confirmation the\naccount does not work "
     "and is deleted in time.\n",
     "ORB-Lattice: changing your password",
     "Hello!\n\nSomebody — we hope you — asked to change the password at %s.\nA new one can be set through this link, "
     "which works for two hours:\n\n%s\n\nIf you did not ask for this, there is nothing to do: until the link "
     "is\nopened the old password keeps working.\n",
     "ORB-Lattice: mail check",
     "This is a test letter from the administrator's pages.\nIf it arrived, the mail server settings are right.\n",
     "Address confirmed", "You can now sign in with that address and your password.", "The link did not work",
     "This link has been used already or has expired. Sign in to the dashboard — if the address is unconfirmed, "
     "another letter can be asked for.",
     "To the dashboard", "A new password", "Think of a new password — at least eight characters.", "New password",
     "Once more", "Save", "The password must be at least eight characters", "The passwords do not match",
     "The password is changed. The sign-in page is opening…", "It did not work",
     "this link has been used already or has expired"},
    // ru
    {"ORB-Lattice: подтверждение адреса",
     "Здравствуйте!\n\nНа сервере %s создана учётная запись с этим адресом.\nЧтобы начать ею пользоваться, "
     "подтвердите адрес — откройте ссылку:\n\n%s\n\nЕсли вы ничего не создавали, просто не открывайте её: без "
     "подтверждения\nучётная запись не работает и со временем удаляется.\n",
     "ORB-Lattice: смена пароля",
     "Здравствуйте!\n\nКто-то — надеемся, что вы — попросил сменить пароль на сервере %s.\nНовый пароль можно задать "
     "по этой ссылке, она действует два часа:\n\n%s\n\nЕсли вы этого не просили, делать ничего не нужно: пока "
     "ссылка\nне открыта, старый пароль продолжает работать.\n",
     "ORB-Lattice: проверка почты",
     "Это проверочное письмо со страниц администратора.\nЕсли оно дошло, настройки почтового сервера верны.\n",
     "Адрес подтверждён", "Теперь можно войти с этим адресом и своим паролем.", "Ссылка не сработала",
     "Эта ссылка уже использована или устарела. Войдите в панель управления — если адрес не подтверждён, можно "
     "запросить ещё одно письмо.",
     "В панель управления", "Новый пароль", "Придумайте новый пароль — не короче восьми символов.", "Новый пароль",
     "Ещё раз", "Сохранить", "Пароль должен быть не короче восьми символов", "Пароли не совпадают",
     "Пароль изменён. Открывается страница входа…", "Не получилось", "эта ссылка уже использована или устарела"},
    // de
    {"ORB-Lattice: Bestätigung Ihrer Adresse",
     "Hallo!\n\nAuf %s wurde ein Konto mit dieser Adresse angelegt.\nUm es zu nutzen, bestätigen Sie die Adresse — "
     "öffnen Sie diesen Link:\n\n%s\n\nWenn Sie nichts angelegt haben, öffnen Sie ihn einfach nicht: Ohne "
     "Bestätigung\nfunktioniert das Konto nicht und wird mit der Zeit gelöscht.\n",
     "ORB-Lattice: Ändern Ihres Passworts",
     "Hallo!\n\nJemand — hoffentlich Sie — hat auf %s gebeten, das Passwort zu ändern.\nEin neues lässt sich über "
     "diesen Link festlegen, der zwei Stunden gültig ist:\n\n%s\n\nWenn Sie das nicht angefordert haben, ist nichts "
     "zu tun: Solange der Link\nnicht geöffnet wird, gilt das alte Passwort weiter.\n",
     "ORB-Lattice: E-Mail-Test",
     "Dies ist eine Testnachricht aus den Seiten des Administrators.\nWenn sie angekommen ist, stimmen die "
     "Einstellungen des Mailservers.\n",
     "Adresse bestätigt", "Sie können sich jetzt mit dieser Adresse und Ihrem Passwort anmelden.",
     "Der Link hat nicht funktioniert",
     "Dieser Link wurde bereits verwendet oder ist abgelaufen. Melden Sie sich im Dashboard an — ist die Adresse "
     "noch nicht bestätigt, können Sie dort eine neue Nachricht anfordern.",
     "Zum Dashboard", "Ein neues Passwort", "Wählen Sie ein neues Passwort — mindestens acht Zeichen.",
     "Neues Passwort", "Noch einmal", "Speichern", "Das Passwort muss mindestens acht Zeichen lang sein",
     "Die Passwörter stimmen nicht überein", "Das Passwort ist geändert. Die Anmeldeseite wird geöffnet…",
     "Das hat nicht geklappt", "dieser Link wurde bereits verwendet oder ist abgelaufen"},
    // fr
    {"ORB-Lattice: confirmation de votre adresse",
     "Bonjour,\n\nUn compte a été créé avec cette adresse sur %s.\nPour l'utiliser, confirmez l'adresse — ouvrez ce "
     "lien :\n\n%s\n\nSi vous n'avez rien créé, ne l'ouvrez simplement pas : sans confirmation, le\ncompte ne "
     "fonctionne pas et finit par être supprimé.\n",
     "ORB-Lattice: changement de votre mot de passe",
     "Bonjour,\n\nQuelqu'un — vous, nous l'espérons — a demandé à changer le mot de passe sur %s.\nUn nouveau mot de "
     "passe peut être choisi avec ce lien, valable deux heures :\n\n%s\n\nSi vous n'avez rien demandé, il n'y a rien "
     "à faire : tant que le lien n'est\npas ouvert, l'ancien mot de passe reste valable.\n",
     "ORB-Lattice: test de la messagerie",
     "Ceci est un message de test envoyé depuis les pages d'administration.\nS'il est arrivé, les réglages du "
     "serveur de messagerie sont bons.\n",
     "Adresse confirmée", "Vous pouvez maintenant vous connecter avec cette adresse et votre mot de passe.",
     "Le lien n'a pas fonctionné",
     "Ce lien a déjà servi ou a expiré. Connectez-vous au tableau de bord — si l'adresse n'est pas confirmée, vous "
     "pourrez y demander un autre message.",
     "Vers le tableau de bord", "Un nouveau mot de passe",
     "Choisissez un nouveau mot de passe — au moins huit caractères.", "Nouveau mot de passe", "Encore une fois",
     "Enregistrer", "Le mot de passe doit comporter au moins huit caractères",
     "Les mots de passe ne correspondent pas", "Le mot de passe est changé. La page de connexion s'ouvre…",
     "Cela n'a pas fonctionné", "ce lien a déjà servi ou a expiré"},
    // es
    {"ORB-Lattice: confirmación de su dirección",
     "¡Hola!\n\nSe ha creado una cuenta con esta dirección en %s.\nPara usarla, confirme la dirección — abra este "
     "enlace:\n\n%s\n\nSi usted no ha creado nada, simplemente no lo abra: sin confirmación la\ncuenta no funciona y "
     "con el tiempo se elimina.\n",
     "ORB-Lattice: cambio de su contraseña",
     "¡Hola!\n\nAlguien — esperamos que usted — ha pedido cambiar la contraseña en %s.\nPuede establecer una nueva "
     "con este enlace, válido durante dos horas:\n\n%s\n\nSi no lo ha pedido, no tiene que hacer nada: mientras no se "
     "abra el\nenlace, la contraseña anterior sigue funcionando.\n",
     "ORB-Lattice: prueba de correo",
     "Este es un mensaje de prueba enviado desde las páginas del administrador.\nSi ha llegado, la configuración "
     "del servidor de correo es correcta.\n",
     "Dirección confirmada", "Ya puede iniciar sesión con esa dirección y su contraseña.",
     "El enlace no ha funcionado",
     "Este enlace ya se ha usado o ha caducado. Inicie sesión en el panel — si la dirección no está confirmada, "
     "puede pedir otro mensaje.",
     "Ir al panel", "Una contraseña nueva", "Elija una contraseña nueva — de al menos ocho caracteres.",
     "Contraseña nueva", "Repítala", "Guardar", "La contraseña debe tener al menos ocho caracteres",
     "Las contraseñas no coinciden", "La contraseña se ha cambiado. Se abre la página de inicio de sesión…",
     "No ha funcionado", "este enlace ya se ha usado o ha caducado"},
    // it
    {"ORB-Lattice: conferma del tuo indirizzo",
     "Ciao!\n\nSu %s è stato creato un account con questo indirizzo.\nPer usarlo, conferma l'indirizzo — apri questo "
     "link:\n\n%s\n\nSe non hai creato nulla, semplicemente non aprirlo: senza conferma\nl'account non funziona e col "
     "tempo viene eliminato.\n",
     "ORB-Lattice: modifica della password",
     "Ciao!\n\nQualcuno — speriamo tu — ha chiesto di cambiare la password su %s.\nPuoi impostarne una nuova con "
     "questo link, valido per due ore:\n\n%s\n\nSe non l'hai chiesto tu, non devi fare nulla: finché il link non\n"
     "viene aperto, la vecchia password continua a funzionare.\n",
     "ORB-Lattice: prova della posta",
     "Questo è un messaggio di prova inviato dalle pagine dell'amministratore.\nSe è arrivato, le impostazioni del "
     "server di posta sono corrette.\n",
     "Indirizzo confermato", "Ora puoi accedere con questo indirizzo e la tua password.",
     "Il link non ha funzionato",
     "Questo link è già stato usato o è scaduto. Accedi alla dashboard — se l'indirizzo non è confermato, puoi "
     "chiedere un altro messaggio.",
     "Alla dashboard", "Una nuova password", "Scegli una nuova password — almeno otto caratteri.", "Nuova password",
     "Ancora una volta", "Salva", "La password deve avere almeno otto caratteri", "Le password non coincidono",
     "La password è cambiata. Si apre la pagina di accesso…", "Non è riuscito",
     "questo link è già stato usato o è scaduto"},
    // pt
    {"ORB-Lattice: confirmação do seu endereço",
     "Olá!\n\nFoi criada uma conta com este endereço em %s.\nPara usá-la, confirme o endereço — abra este "
     "link:\n\n%s\n\nSe você não criou nada, simplesmente não o abra: sem confirmação a\nconta não funciona e acaba "
     "sendo apagada.\n",
     "ORB-Lattice: alteração da sua senha",
     "Olá!\n\nAlguém — esperamos que você — pediu para alterar a senha em %s.\nUma nova senha pode ser definida por "
     "este link, que vale por duas horas:\n\n%s\n\nSe você não pediu isso, não há nada a fazer: enquanto o link não\n"
     "for aberto, a senha antiga continua valendo.\n",
     "ORB-Lattice: teste de e-mail",
     "Esta é uma mensagem de teste enviada das páginas do administrador.\nSe ela chegou, as configurações do "
     "servidor de e-mail estão corretas.\n",
     "Endereço confirmado", "Agora você pode entrar com esse endereço e a sua senha.", "O link não funcionou",
     "Este link já foi usado ou expirou. Entre no painel — se o endereço não estiver confirmado, é possível pedir "
     "outra mensagem.",
     "Ir para o painel", "Uma nova senha", "Escolha uma nova senha — com pelo menos oito caracteres.", "Nova senha",
     "Mais uma vez", "Salvar", "A senha deve ter pelo menos oito caracteres", "As senhas não coincidem",
     "A senha foi alterada. A página de entrada está abrindo…", "Não deu certo", "este link já foi usado ou expirou"},
    // ja
    {"ORB-Lattice: メールアドレスの確認",
     "こんにちは。\n\n%s で、このアドレスのアカウントが作成されました。\nご利用になるには、次のリンクを開いてアドレスを"
     "確認してください：\n\n%s\n\n心当たりがない場合は、リンクを開かないでください。確認されていない\nアカウントは使え"
     "ず、いずれ削除されます。\n",
     "ORB-Lattice: パスワードの変更",
     "こんにちは。\n\n%s でパスワードの変更が依頼されました（ご本人であることを願っています）。\n次のリンクから新しい"
     "パスワードを設定できます。リンクの有効期間は2時間です：\n\n%s\n\n依頼した覚えがない場合は、何もする必要はありま"
     "せん。リンクが開かれない限り、\n今のパスワードがそのまま使えます。\n",
     "ORB-Lattice: メールのテスト",
     "これは管理者ページから送信されたテストメールです。\nこのメールが届いていれば、メールサーバーの設定は正しく行われ"
     "ています。\n",
     "アドレスを確認しました", "このアドレスとパスワードでサインインできるようになりました。", "リンクが使えませんでした",
     "このリンクはすでに使用されたか、有効期限が切れています。ダッシュボードにサインインしてください。アドレスが未確認"
     "の場合は、確認メールをもう一度依頼できます。",
     "ダッシュボードへ", "新しいパスワード", "新しいパスワードを決めてください（8文字以上）。", "新しいパスワード",
     "もう一度", "保存", "パスワードは8文字以上にしてください", "パスワードが一致しません",
     "パスワードを変更しました。サインインページを開いています…", "うまくいきませんでした",
     "このリンクはすでに使用されたか、有効期限が切れています"},
    // zh
    {"ORB-Lattice: 确认您的邮箱地址",
     "您好！\n\n有人在 %s 上用这个地址创建了一个账户。\n要使用该账户，请确认地址——打开以下链接：\n\n%s\n\n如果您没有"
     "创建过账户，请不要打开此链接：未经确认的账户\n无法使用，并会在一段时间后被删除。\n",
     "ORB-Lattice: 修改您的密码",
     "您好！\n\n有人（希望是您本人）请求修改 %s 上的密码。\n可以通过以下链接设置新密码，链接在两小时内有效：\n\n%s\n\n"
     "如果这不是您的请求，则无需任何操作：只要不打开链接，\n原来的密码就继续有效。\n",
     "ORB-Lattice: 邮件测试",
     "这是一封从管理员页面发送的测试邮件。\n如果您收到了它，说明邮件服务器的设置是正确的。\n",
     "地址已确认", "现在可以用这个地址和您的密码登录了。", "链接无效",
     "此链接已被使用或已过期。请登录控制台——如果地址尚未确认，可以在那里再次申请确认邮件。", "前往控制台", "设置新密码",
     "请想一个新密码——至少八个字符。", "新密码", "再输入一次", "保存", "密码至少需要八个字符", "两次输入的密码不一致",
     "密码已修改。正在打开登录页面…", "操作未成功", "此链接已被使用或已过期"},
}};

// Linear scan over nine codes; nullptr when the code is not in kLanguages.
const Texts* rowOf(std::string_view lang) {
    for (size_t i = 0; i < kLanguages.size(); ++i) {
        if (kLanguages[i] == lang) return &kTable[i];
    }
    return nullptr;
}

// Linear scan over the key names; returns -1 for an unknown key, otherwise an index that is used
// unchanged as a column.
int columnOf(std::string_view key) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == key) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// Both accessors return the static lists themselves, which live for the whole program, so the
// references never dangle.
const std::vector<std::string_view>& letterKeys() { return kKeys; }
const std::vector<std::string_view>& letterLanguages() { return kLanguages; }

// Gives no fallback: the result is empty for an unknown language, an unknown key or an empty cell,
// which lets a caller see whether a language has its own text.
std::string_view ownLetterText(std::string_view lang, std::string_view key) {
    const auto* row = rowOf(lang);
    const int col = columnOf(key);
    return row && col >= 0 ? (*row)[col] : std::string_view{};
}

// Tries the requested language, then English. For example, "ko" with "reset.save" finds no row, so
// the English "Save" is returned. An unknown key is empty in both lookups and stays empty.
std::string_view letterText(std::string_view lang, std::string_view key) {
    const auto own = ownLetterText(lang, key);
    return own.empty() ? ownLetterText("en", key) : own;
}

// Each "%s" takes the next value. "at %s: %s" with {"srv", "L"} gives "at srv: L". Marks left over
// once the values run out stay as literal "%s", and extra values are ignored. Values are copied
// verbatim and never scanned, so a "%s" inside a value is not filled. "%%" is not special: in
// "%%s" the first '%' is copied and the following "%s" is filled.
std::string fillMarks(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next != values.end()) {
            out += *next++;
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The server goes into the first mark and the link into the second, matching the order of the two
// marks in every row's confirm.body. The subject is copied, so the Letter owns both of its texts.
Letter confirmLetter(std::string_view lang, std::string_view server, std::string_view link) {
    return {std::string(letterText(lang, "confirm.subject")),
            fillMarks(letterText(lang, "confirm.body"), {server, link})};
}

// Same order as the confirmation letter: the server fills the first mark of reset.body and the
// link fills the second.
Letter resetLetter(std::string_view lang, std::string_view server, std::string_view link) {
    return {std::string(letterText(lang, "reset.subject")), fillMarks(letterText(lang, "reset.body"), {server, link})};
}

// Takes no values, so the body is copied as it stands and any "%s" in it would stay literal.
Letter mailTestLetter(std::string_view lang) {
    return {std::string(letterText(lang, "mailtest.subject")), std::string(letterText(lang, "mailtest.body"))};
}

}  // namespace orblat::api
