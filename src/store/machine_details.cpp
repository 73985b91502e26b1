// What the owner writes about a machine by hand. Values are checked and
// cleaned before the database is touched; a rename runs in one transaction
// so a name is never taken twice in a segment.

#include "store/names.hpp"
#include "store/store.hpp"

namespace orblat::store {

Error Store::RenameNode(std::string_view id, std::string_view name, std::string_view note, std::string_view tag) {
    if (auto e = CheckNodeName(name)) return e;
    const std::string clean_name = sanitizeName(name);
    const std::string clean_note = sanitizeNote(note);
    const std::string clean_tag = sanitizeTag(tag);
    return db_->transaction([&](Conn& c) -> Error {
        std::string segment;
        if (auto e = c.one("SELECT segment_id FROM nodes WHERE id = ?", {id}, [&](const Row& r) {
                segment = r.text(0);
                return Error{};
            })) {
            return e;
        }
        auto unique = uniqueNameTx(c, segment, clean_name, id);
        if (!unique) return unique.error();
        return c.affected("UPDATE nodes SET name = ?, note = ?, tag = ? WHERE id = ?",
                          {*unique, clean_note, clean_tag, id});
    });
}

Error Store::SetNodeColor(std::string_view id, std::string_view color) {
    auto clean = normalizeColor(color);
    if (!clean) return Error::New("store: a colour is #rrggbb, or nothing at all");
    auto c = db_->lock();
    return c.affected("UPDATE nodes SET color = ? WHERE id = ?", {*clean, id});
}

Error Store::SetNodeNotify(std::string_view id, bool telegram, bool mail) {
    auto c = db_->lock();
    return c.affected("UPDATE nodes SET notify_tg = ?, notify_mail = ? WHERE id = ?", {telegram, mail, id});
}

Error Store::SetNodeCredentials(std::string_view id, std::string_view user, std::string_view sealed_secret) {
    const std::string_view name = trimSpace(user);
    // A password without a login name is of no use to anyone; keep neither.
    const std::string_view secret = name.empty() ? std::string_view() : sealed_secret;
    auto c = db_->lock();
    return c.affected("UPDATE nodes SET ssh_user = ?, ssh_secret = ? WHERE id = ?", {name, secret, id});
}

Result<int64_t> Store::ForgetAllNodeCredentials(std::string_view user_id) {
    auto c = db_->lock();
    return c.change(
        "UPDATE nodes SET ssh_user = '', ssh_secret = '' WHERE (ssh_user != '' OR ssh_secret != '') "
        "AND segment_id IN (SELECT id FROM segments WHERE user_id = ?)",
        {user_id});
}

}  // namespace orblat::store
