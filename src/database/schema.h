#pragma once

#include <QString>
#include <QStringList>

namespace velmoran {

class LoggingConnection;

namespace schema {

// The library's tables in creation order, then their five indexes. Every statement creates
// its object only when missing.
QStringList main_statements();
QString main_script();
// The two tables of the semantic index state, then their two indexes.
QString semantic_script();

// What DatabaseManager::initialize_schema runs under the manager lock: the main script, the
// migrations, the semantic script, then a commit.
void initialize(LoggingConnection& connection);

// The database's own identity, a random text made when its schema was first put in place; empty
// before that.
QString database_identity(LoggingConnection& connection);

// Brings an older database up to the current schema in place. Every step looks at the database
// itself, so running it again changes nothing.
void run_migrations(LoggingConnection& connection);

// Whether run_migrations would change the structure of this database (add a column, rebuild a
// table, repair foreign keys) or remove rows (orphaned or duplicate project notes), so that a
// copy can be kept first.
bool needs_repair(LoggingConnection& connection);

} // namespace schema
} // namespace velmoran
