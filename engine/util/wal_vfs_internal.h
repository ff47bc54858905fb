#pragma once
// The name of an SQLite file layer that gathers a commit's writes to the
// log into one write, or nullptr when it could not be registered.

namespace kestrune::util {

const char* GatheringWalVfs();

}  // namespace kestrune::util
