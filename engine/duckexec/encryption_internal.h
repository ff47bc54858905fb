#pragma once
// The open hook that InstallEncryption installs, and every Open runs unless
// SetOpenHook replaced it.

#include "base/error.h"

namespace kestrune::duckexec::detail {

// Gives the database (a duckdb_database) the OpenSSL encryption utility.
base::Result<void> useOpenSSLEncryption(void* database);

}  // namespace kestrune::duckexec::detail
