/*
 * Loads a JPEG file into an image that the caller owns and reports its size, and sets the label
 * size on the direct children of a group.
 */
#include "flintdesk/GuiImages.h"

#include <FL/Fl_Group.H>
#include <FL/Fl_JPEG_Image.H>
#include <FL/Fl_Window.H>

#include <unistd.h>

#include <memory>
#include <string>

#include "platform/file_reader.h"

namespace guihook {

// Both sizes are zeroed first, so a null return always comes with a width and height of 0.
Fl_RGB_Image* LoadJpegImage(const std::string& path, int* w, int* h) {
  *w = 0;
  *h = 0;
  // Opened without blocking, a regular file only; FLTK reads that file
  // through the descriptor's name.
  const int fd = plat::OpenFileForRead(path);
  if (fd < 0) return nullptr;
  std::unique_ptr<Fl_JPEG_Image> jpeg(new Fl_JPEG_Image(("/proc/self/fd/" + std::to_string(fd)).c_str()));
  ::close(fd);
  // A decode failure and a zero-sized image are both returned as null.
  if (jpeg->fail() != 0 || jpeg->w() <= 0 || jpeg->h() <= 0) return nullptr;
  *w = jpeg->w();
  *h = jpeg->h();
  // The copy is a new image owned by the caller; the decoded original is freed by the unique_ptr
  // on return.
  return static_cast<Fl_RGB_Image*>(jpeg->copy(*w, *h));
}

void SetLabelSize(Fl_Group* group, int size) {
  // Only direct children are visited, so widgets inside nested groups keep their label size.
  for (int i = 0; i < group->children(); ++i) {
    Fl_Widget* w = group->child(i);
    if (w->as_window() != nullptr) continue;
    w->labelsize(size);
  }
}

}  // namespace guihook
