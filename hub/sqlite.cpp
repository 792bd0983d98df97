// A thin layer over SQLite's C API for the event store.
#include "hub/sqlite.h"

#include <sqlite3.h>

#include <cstdio>

// Finalise every statement on the database before its SqliteDatabase goes: sqlite3_close refuses
// with SQLITE_BUSY while a prepared statement is left.
void SqliteClose::operator()(sqlite3* db) const {
    sqlite3_close(db);
}

// Only the pointer `sql` is kept, so the text must outlive the statement, as a literal does. When
// preparing fails, the status stays at the error and later bind() and step() calls do nothing.
SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) : db_(db), sql_(sql) {
    check(sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr), "sqlite3_prepare_v2");
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(statement_);
}

SqliteStatement& SqliteStatement::bind(int64_t value) {
    if (ok()) {
        check(sqlite3_bind_int64(statement_, next_, value), "sqlite3_bind_int64");
    }
    // Moves on even when the bind was skipped or failed, so a parameter's number depends only on
    // its place in the chain of calls.
    ++next_;
    return *this;
}

SqliteStatement& SqliteStatement::bind(double value) {
    if (ok()) {
        check(sqlite3_bind_double(statement_, next_, value), "sqlite3_bind_double");
    }
    ++next_;
    return *this;
}

SqliteStatement& SqliteStatement::bind(const std::string& value) {
    if (ok()) {
        // SQLITE_TRANSIENT makes SQLite take its own copy at once, so `value` may be a temporary.
        check(sqlite3_bind_text(statement_, next_, value.data(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT),
              "sqlite3_bind_text");
    }
    ++next_;
    return *this;
}

bool SqliteStatement::step() {
    // Stops at SQLITE_DONE because a further sqlite3_step could run the statement from the start
    // again, for instance inserting a row twice.
    if (!ok() || status_ == SQLITE_DONE) {
        return false;
    }
    check(sqlite3_step(statement_), "sqlite3_step");
    return status_ == SQLITE_ROW;
}

bool SqliteStatement::run() {
    while (step()) {
    }
    return ok();
}

bool SqliteStatement::ok() const {
    return status_ == SQLITE_OK || status_ == SQLITE_ROW || status_ == SQLITE_DONE;
}

int SqliteStatement::failure() const {
    return ok() ? SQLITE_OK : status_;
}

int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double SqliteStatement::decimal(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string SqliteStatement::text(int column) const {
    // SQL NULL comes back as a null pointer and becomes an empty string. The copy is needed
    // because SQLite's pointer does not outlive the next step.
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

void SqliteStatement::check(int status, const char* call) {
    status_ = status;
    if (!ok() && status != SQLITE_FULL) {  // a full disk is the store's to say, once
        printf("Event store: %s of \"%s\" failed: %s.\n", call, sql_, sqlite3_errmsg(db_));
    }
}

int sqliteexec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    const int status = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (status != SQLITE_OK && status != SQLITE_FULL) {
        printf("Event store: sqlite3_exec of \"%s\" failed: %s.\n", sql,
               error ? error : sqlite3_errstr(status));
    }
    // The message is SQLite's allocation, so it goes back through sqlite3_free, which accepts
    // null.
    sqlite3_free(error);
    return status;
}
