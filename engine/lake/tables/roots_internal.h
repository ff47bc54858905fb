#pragma once
// Where data outside a library is read from: a local folder or a prefix of an
// object store, and the statements that let DuckDB reach an object store with
// the machine's own credentials.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::lake {

// "://" after the first character and no "file://" at the start.
bool IsURI(std::string_view root);
// path is root or lies below it, trailing "/" ignored on both.
bool InsideRoot(std::string_view path, std::string_view root);
// Not blank, and a URI or an absolute path.
bool ValidStoreRoot(std::string_view root);
// A URI without one trailing "/", or the local path cleaned lexically.
std::string StoreDatasetRoot(std::string_view root);
// The runner's setup statements for an object-store root; none for a local one.
std::vector<std::string> storeLoad(std::string_view root);
// "INSTALL azure; LOAD azure;" for an Azure root, else the httpfs pair.
std::string storeExtStmts(std::string_view root);

}  // namespace kestrune::lake
