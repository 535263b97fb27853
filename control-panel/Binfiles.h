// The panel artwork, embedded in the program.
#pragma once

namespace Binfiles {

extern const char* olmarmacfinal_png;
extern const int olmarmacfinal_pngSize;

}  // namespace Binfiles
