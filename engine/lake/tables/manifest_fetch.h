#pragma once
// Manifests this node lacks, brought from peers: one at a time while listing
// (a miss cache stops a second attempt at the same manifest for 300 s), and
// in bulk before a distributed query is planned, within the caller's context
// of that query (scatter.h).

#include "engine/lake/scatter/scatter.h"
