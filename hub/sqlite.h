// A thin layer over SQLite's C API for the event store: a statement with its values bound by
// position, stepped row by row, finalised when it goes. SQLite's own header stays out of this
// one, so that what includes the store's header needs none of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// Closes a database when its unique_ptr goes.
struct SqliteClose {
    void operator()(sqlite3* db) const;
};
using SqliteDatabase = std::unique_ptr<sqlite3, SqliteClose>;

// One prepared statement. A failed call says so in one line, naming the call, the statement and
// SQLite's error, and leaves ok() false; a full disk (SQLITE_FULL) is left to the caller to say.
class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Binds the next parameter (1, 2, 3... in the order of the calls).
    SqliteStatement& bind(int64_t value);
    SqliteStatement& bind(double value);
    SqliteStatement& bind(const std::string& value);

    // Steps once: true while it gives a row; false once it is done or failed (see ok()).
    bool step();
    // Steps until done: ok().
    bool run();
    bool ok() const;
    // SQLite's result code of the failed call (SQLITE_FULL for a full disk); SQLITE_OK if none.
    int failure() const;

    // The columns of the row that step() gave, from 0.
    int64_t integer(int column) const;
    double decimal(int column) const;
    std::string text(int column) const;

  private:
    // Records `status` of the call `call`; a failure is said in one line.
    void check(int status, const char* call);

    sqlite3* db_;
    const char* sql_;  // as given, for the messages
    sqlite3_stmt* statement_ = nullptr;
    int next_ = 1;  // the parameter bind() binds next
    int status_ = 0;
};

// Runs `sql` (statements without parameters or rows), saying in one line why it failed (but for
// a full disk, as above). The result code: 0 (SQLITE_OK) when it ran.
int sqliteexec(sqlite3* db, const char* sql);
