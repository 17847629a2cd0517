// Images of the tool windows.
//
// Threads: the window thread only.
#pragma once

#include <string>

class Fl_RGB_Image;

namespace guihook {

// Loads the JPEG file and returns a copy that the caller owns (delete it),
// with its size in *w and *h; nullptr with 0 x 0 when the file is missing or
// not a readable JPEG, so a button built from it gets no size.
Fl_RGB_Image* LoadJpegImage(const std::string& path, int* w, int* h);

}  // namespace guihook
