#pragma once
// The About box: what the running program uses.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "windows/internal/platform/shell.h"

namespace zelt {

// The program's version text, set when it is built.
extern const std::string_view kVersion;

// The in-process node as the About box shows it.
struct AboutNode {
  std::string api;      // the node's API address; empty once it has stopped
  std::string storage;  // how the node stores documents
};

// What the About box shows; a value that is not known is empty.
struct AboutFacts {
  std::string model;               // the name of the model client's backend
  std::optional<AboutNode> node;   // only while the in-process node exists
  std::string dashboard;           // the dashboard's address
  std::string watching;            // the watched target in words
};

// The About box's text, one line end after each line.
std::string AboutText(const AboutFacts& facts);

// Shows the About box in a task of its own, so that the caller goes on at
// once; facts is called in that task. Several boxes may be open together;
// shell and facts are kept until the user closes the box.
void ShowAbout(std::shared_ptr<platform::Shell> shell, std::function<AboutFacts()> facts);

}  // namespace zelt
