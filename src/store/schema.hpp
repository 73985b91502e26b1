#pragma once
// The database layout and the migration that brings any older file up to it.
// Every statement of the script is conditional and every added column is
// checked for first, so migrating is safe at every start and a migration cut
// short is completed by the next one.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"

namespace orblat::store {

// A column that databases of older versions lack. The three texts come only
// from the fixed list in schema.cpp, never from outside input.
struct columnAddition {
    std::string table;
    std::string column;
    std::string declaration;
};

const std::vector<columnAddition>& columnAdditions();

Error addColumns(Conn& c, const std::vector<columnAddition>& additions);
Error migrate(Db& db);

}  // namespace orblat::store
