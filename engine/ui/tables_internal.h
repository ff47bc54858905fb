#pragma once
// The texts the SQL route builds from a query, and the loopback probe of the
// node's other SQL endpoints.

#include <chrono>
#include <string>
#include <string_view>

namespace kestrune::ui {

// The local run: white space and trailing ";" trimmed, wrapped as
// "SELECT * FROM (%s\n) LIMIT 500".
std::string localSqlText(std::string_view query);
// The scattered run: white space and trailing ";", blanks, tabs and line
// feeds trimmed, "\nLIMIT 500" appended unless it ends in a LIMIT clause.
std::string scatterSqlText(std::string_view query);
// At most the first three lines of message, joined by single blanks.
std::string firstLines(std::string_view message);
// The table a DuckDB "Table with name … does not exist" message names; empty
// for any other message.
std::string missingTable(std::string_view message);


// Whether a TCP connection to 127.0.0.1:port opens within timeout; it is
// closed at once.
bool loopbackOpen(int port, std::chrono::milliseconds timeout);

}  // namespace kestrune::ui
