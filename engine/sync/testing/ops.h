#pragma once
// Tests only: operations of a chosen encoded size.

#include <cstddef>
#include <span>
#include <string>

#include "engine/ops/ops.h"

namespace kestrune::sync::testing {

// An operation whose list encoding has exactly n bytes more than "[]".
inline ops::Op OpOfLength(std::size_t n, std::string node = "a") {
  ops::Op op{.NodeID = std::move(node), .Seq = 1, .TS = 1, .Type = "t", .Body = "", .Sig = "", .Pubkey = ""};
  const std::size_t base = ops::EncodeList(std::span(&op, 1))->size() - 2;
  op.Body = std::string(n - base, 'x');
  return op;
}

}  // namespace kestrune::sync::testing
