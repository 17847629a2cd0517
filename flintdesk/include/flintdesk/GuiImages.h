// Images and label fonts of the tool windows.
//
// Threads: the window thread only.
#pragma once

#include <string>

class Fl_Group;
class Fl_RGB_Image;

namespace guihook {

// Loads the JPEG file and returns a copy that the caller owns (delete it),
// with its size in *w and *h; nullptr with 0 x 0 when the file is missing or
// not a readable JPEG, so a button built from it gets no size.
Fl_RGB_Image* LoadJpegImage(const std::string& path, int* w, int* h);

// The windows keep their widgets at fixed coordinates; with the fonts of
// this system the default 14-point labels of some do not fit beside or in
// their widget. Sets the label size of the group's own widgets (the inner
// parts of composite widgets draw no label) so that a window's labels are
// whole.
void SetLabelSize(Fl_Group* group, int size);

}  // namespace guihook
