#pragma once
// The backend that runs the provider's command-line tool `claude`.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "internal/ai/backend_internal.h"

namespace zelt::ai {

class cliBackend final : public backend {
 public:
  // Runs the tool in the image's folder, or in an empty folder of its own for
  // a text-only call, never in this program's working folder.
  Completion complete(const base::Context& ctx, std::string_view prompt, std::string_view image_path,
                      std::string_view model) override;
  std::string_view name() const override { return "cli"; }
};

// Fails when no `claude` is found on PATH.
base::Result<std::unique_ptr<backend>> newCLIBackend(const Config& cfg);

// The tool's invocation for one call; dir is the image's folder, empty for a
// text-only call.
base::Result<base::Command> cliCommand(std::string_view prompt, std::string_view image_path, std::string_view model);

// "--model" and model, or nothing for an empty model.
std::vector<std::string> modelArgs(std::string_view model);

}  // namespace zelt::ai
