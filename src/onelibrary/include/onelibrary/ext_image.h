// The companion file `exportExt.pdb`: an image of the device's older page-based format holding
// its default tag tree, the same 73,728 bytes for every export, produced here from its layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morva::onelibrary {

inline constexpr std::size_t kExtPageSize = 4096;
inline constexpr std::size_t kExtPages = 18;

extern const std::array<std::uint8_t, kExtPageSize * kExtPages> EXPORT_EXT_IMAGE;

}  // namespace morva::onelibrary
