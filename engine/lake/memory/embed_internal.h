#pragma once
// What of embed.h only the lake itself uses.

#include "engine/lake/memory/embed.h"

namespace kestrune::lake {

// Whether the built-in embedding server's program and model are installed;
// this build has no built-in server.
bool EmbedInstalled();
// LIRSO_EMBED_MODEL when set; else the built-in model's name when only the
// built-in server can embed; else "nomic-embed-text".
std::string embedderModel();
// The vector of the text's first 6000 bytes (cut on a character boundary).
base::Result<std::vector<double>> EmbedText(std::string_view text);

}  // namespace kestrune::lake
