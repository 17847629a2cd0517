#include "flintdesk/GuiTestHook.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Light_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace guihook {
namespace {

unsigned long g_sequence = 0;

const char* RecordPath() {
  const char* path = getenv("TIDELINK_GUI_TEST_RECORD");
  return (path != nullptr && *path != '\0') ? path : nullptr;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

void Append(const std::string& line) {
  const char* path = RecordPath();
  if (path == nullptr) return;
  FILE* f = fopen(path, "a");
  if (f == nullptr) return;
  fputs(line.c_str(), f);
  fputc('\n', f);
  fclose(f);
}

std::string Label(const Fl_Widget* w) { return w->label() != nullptr ? w->label() : ""; }

std::string KindAndValue(Fl_Widget* w, std::string& value) {
  if (Fl_Input_Choice* ic = dynamic_cast<Fl_Input_Choice*>(w)) {
    value = Escape(ic->value() != nullptr ? ic->value() : "");
    std::string items;
    const Fl_Menu_Item* menu = ic->menu();
    for (int i = 0; menu != nullptr && i < ic->menubutton()->size(); ++i) {
      if (menu[i].label() == nullptr) break;
      if (!items.empty()) items += "|";
      items += Escape(menu[i].label());
    }
    value += "\t" + items;  // input choices carry their items as an extra field
    return "input_choice";
  }
  if (Fl_Secret_Input* si = dynamic_cast<Fl_Secret_Input*>(w)) {
    value.assign(size_t(si->size()), '*');
    return "secret_input";  // never in clear
  }
  if (Fl_Input* in = dynamic_cast<Fl_Input*>(w)) {
    value = Escape(in->value() != nullptr ? in->value() : "");
    return "input";
  }
  if (Fl_Button* b = dynamic_cast<Fl_Button*>(w)) {
    value = std::to_string(int(b->value()));
    return "button";
  }
  if (dynamic_cast<Fl_Window*>(w) != nullptr) return "window";
  if (dynamic_cast<Fl_Group*>(w) != nullptr) return "group";
  return "widget";
}

// Where the widget's label is drawn, in window coordinates, as FLTK places
// it: outside labels beside the widget (left labels end 3 px before it),
// inside labels aligned in the widget's box (a check button's after its
// box). Widgets without a drawn label give an empty extent.
void LabelExtent(Fl_Widget* w, int& lx, int& ly, int& lw, int& lh) {
  lx = ly = lw = lh = 0;
  if (w->label() == nullptr || *w->label() == '\0' || w->labeltype() == FL_NO_LABEL) return;
  w->measure_label(lw, lh);
  const Fl_Align a = w->align();
  const int x = w->x(), y = w->y(), width = w->w(), height = w->h();
  ly = y + (height - lh) / 2;
  if ((a & 15) != 0 && (a & FL_ALIGN_INSIDE) == 0) {
    if (a & FL_ALIGN_TOP) {
      ly = y - lh;
    } else if (a & FL_ALIGN_BOTTOM) {
      ly = y + height;
    }
    if ((a & (FL_ALIGN_TOP | FL_ALIGN_BOTTOM)) != 0) {
      lx = (a & FL_ALIGN_LEFT) ? x : (a & FL_ALIGN_RIGHT) ? x + width - lw : x + (width - lw) / 2;
    } else if (a & FL_ALIGN_LEFT) {
      lx = x - 3 - lw;
    } else {
      lx = x + width + 3;
    }
    return;
  }
  int ax = x + Fl::box_dx(w->box()), aw = width - Fl::box_dw(w->box());
  if (dynamic_cast<Fl_Light_Button*>(w) != nullptr) {
    const int dx = Fl::box_dx(w->box()) + 2;
    ax = x + w->labelsize() + 2 * dx;
    aw = width - w->labelsize() - 2 * dx;
  }
  if (aw > 11 && (a & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT)) != 0) {
    ax += 3;
    aw -= 6;
  }
  lx = (a & FL_ALIGN_LEFT) ? ax : (a & FL_ALIGN_RIGHT) ? ax + aw - lw : ax + (aw - lw) / 2;
  if (a & FL_ALIGN_TOP) ly = y;
  if (a & FL_ALIGN_BOTTOM) ly = y + height - lh;
}

// For an input choice: the width of its widest item in the input's font,
// and the room its input gives a text (inside the box, less the cursor).
void ItemExtent(Fl_Widget* w, int& widest, int& room) {
  widest = room = 0;
  Fl_Input_Choice* ic = dynamic_cast<Fl_Input_Choice*>(w);
  if (ic == nullptr) return;
  Fl_Input* in = ic->input();
  fl_font(in->textfont(), in->textsize());
  const Fl_Menu_Item* menu = ic->menu();
  for (int i = 0; menu != nullptr && i < ic->menubutton()->size(); ++i) {
    if (menu[i].label() == nullptr) break;
    widest = std::max(widest, int(fl_width(menu[i].label()) + 0.5));
  }
  room = in->w() - Fl::box_dw(in->box()) - 2;
}

void DumpGroup(const std::string& title, Fl_Group* g) {
  for (int i = 0; i < g->children(); ++i) {
    Fl_Widget* w = g->child(i);
    if (dynamic_cast<Fl_Window*>(w) != nullptr) continue;  // subwindows are dumped on their own
    std::string value;
    const std::string kind = KindAndValue(w, value);
    if (kind != "input_choice") value += "\t";  // the items field stays in place
    char geometry[64];
    snprintf(geometry, sizeof(geometry), "%d\t%d\t%d\t%d", w->x(), w->y(), w->w(), w->h());
    int lx = 0, ly = 0, lw = 0, lh = 0;
    LabelExtent(w, lx, ly, lw, lh);
    int widest = 0, room = 0;
    ItemExtent(w, widest, room);
    char label[96];
    snprintf(label, sizeof(label), "%d\t%d\t%d\t%d\t%d\t%d\t%d", lx, ly, lw, lh, w->box() != FL_NO_BOX ? 1 : 0,
             widest, room);
    Append("WIDGET\t" + Escape(title) + "\t" + Escape(Label(w)) + "\t" + kind + "\t" + geometry + "\t" +
           (w->visible() ? "1" : "0") + "\t" + (w->active() ? "1" : "0") + "\t" +
           value + "\t" + label);
    // Input choices are composite; their inner widgets are not dumped.
    if (kind == "group") DumpGroup(title, static_cast<Fl_Group*>(w));
  }
}

// The text as a message box shows it: FLTK does not wrap, so lines longer
// than kWrapAt bytes are broken at their last blank before it (a line
// without one stays whole).
constexpr size_t kWrapAt = 100;
std::string Wrapped(const std::string& text) {
  std::string out;
  size_t lineStart = 0;
  for (char c : text) {
    out += c;
    if (c == '\n') lineStart = out.size();
    if (out.size() - lineStart <= kWrapAt) continue;
    const size_t blank = out.rfind(' ', out.size() - 1);
    if (blank == std::string::npos || blank < lineStart) continue;
    out[blank] = '\n';
    lineStart = blank + 1;
  }
  return out;
}

}  // namespace

bool Enabled() { return RecordPath() != nullptr; }

void ShowAlert(const std::string& text) {
  Append("ALERT\t" + Escape(text));
  fl_message_title("Alert");
  fl_alert("%s", Wrapped(text).c_str());
  Append("CLOSED");
}

bool AskYesNo(const std::string& question) {
  Append("ASK\t" + Escape(question));
  fl_message_title("Question");
  const int answer = fl_choice("%s", "No", "Yes", nullptr, Wrapped(question).c_str());
  Append("ANSWER\t" + std::to_string(answer == 1 ? 1 : 0));
  return answer == 1;
}

bool AskConfirm(const std::string& question, const char* keepLabel, const char* confirmLabel) {
  Append("ASK\t" + Escape(question));
  fl_message_title("Question");
  // No first button: Escape closes the box with 0. The second button is
  // the one Return presses.
  const int answer = fl_choice("%s", nullptr, keepLabel, confirmLabel, Wrapped(question).c_str());
  Append("ANSWER\t" + std::to_string(answer == 2 ? 1 : 0));
  return answer == 2;
}

void Record(const char* tag, const std::string& text) { Append(std::string(tag) + "\t" + Escape(text)); }

std::string RecordLine(const char* tag, const std::string& text) {
  if (RecordPath() == nullptr) return std::string();
  return std::string(tag) + "\t" + Escape(text) + "\n";
}

void RecordLines(const std::string& lines) {
  const char* path = RecordPath();
  if (path == nullptr || lines.empty()) return;
  FILE* f = fopen(path, "a");
  if (f == nullptr) return;
  fwrite(lines.data(), 1, lines.size(), f);
  fclose(f);
}

void Ready(const char* program) {
  // The start dump is complete before READY, so a test that waited for READY
  // finds every widget.
  DumpWindows("start");
  Append(std::string("READY\t") + program);
}

void DumpWindows(const char* name) {
  if (!Enabled()) return;
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    const std::string title = Label(w);
    char geometry[64];
    snprintf(geometry, sizeof(geometry), "%d\t%d\t%d\t%d", w->x(), w->y(), w->w(), w->h());
    Append("WINDOW\t" + Escape(title) + "\t" + geometry);
    DumpGroup(title, w);
  }
  Append(std::string("DONE\t") + name + "\t" + std::to_string(++g_sequence));
}

CallbackScope::CallbackScope(const char* name) : m_name(name) {
  Append(std::string("CALLBACK\t") + name);
}

CallbackScope::~CallbackScope() { DumpWindows(m_name); }

}  // namespace guihook
