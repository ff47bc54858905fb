// The plain colours the simulated-screen tests paint with.
#pragma once

#include "windows/internal/platform/image.h"

namespace zelt::platform::sim::colours {

inline constexpr Bgra kBlack{};
inline constexpr Bgra kRed{0, 0, 255, 255};
inline constexpr Bgra kGreen{0, 255, 0, 255};
inline constexpr Bgra kBlue{255, 0, 0, 255};
inline constexpr Bgra kWhite{255, 255, 255, 255};
inline constexpr Bgra kYellow{0, 255, 255, 255};

}  // namespace zelt::platform::sim::colours
