// Read transactions: a reader's hold on one committed state of a WAL database. With savepoint.h
// and Transaction, the one place that writes BEGIN and ROLLBACK for a read.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::read_transaction {

// requires: the connection's lock (or lease), held from begin to end.

// "BEGIN", deferred: the state is taken at the transaction's first read.
Status begin(Connection& conn);
// Begins and reads the schema at once, so the state held is this moment's, not that of the
// first read that comes later.
Status begin_now(Connection& conn);
// "ROLLBACK" of a transaction that wrote nothing; the caller decides what a failure means.
Status rollback(Connection& conn);
// Ends the transaction. Nothing was written, so ending it loses nothing; a connection that
// cannot end it is closed, so it is never lent again holding the old state.
void end(Connection& conn);
// Ends the transaction and begins one on the newest state.
Status renew(Connection& conn);

}  // namespace quorvane::db::read_transaction
