#include "flintdesk/GuiTestHook.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>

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

void DumpGroup(const std::string& title, Fl_Group* g) {
  for (int i = 0; i < g->children(); ++i) {
    Fl_Widget* w = g->child(i);
    if (dynamic_cast<Fl_Window*>(w) != nullptr) continue;  // subwindows are dumped on their own
    std::string value;
    const std::string kind = KindAndValue(w, value);
    char geometry[64];
    snprintf(geometry, sizeof(geometry), "%d\t%d\t%d\t%d", w->x(), w->y(), w->w(), w->h());
    Append("WIDGET\t" + Escape(title) + "\t" + Escape(Label(w)) + "\t" + kind + "\t" + geometry + "\t" +
           (w->visible() ? "1" : "0") + "\t" + (w->active() ? "1" : "0") + "\t" +
           value);
    // Input choices are composite; their inner widgets are not dumped.
    if (kind == "group") DumpGroup(title, static_cast<Fl_Group*>(w));
  }
}

}  // namespace

bool Enabled() { return RecordPath() != nullptr; }

void ShowAlert(const std::string& text) {
  Append("ALERT\t" + Escape(text));
  fl_message_title("Alert");
  fl_alert("%s", text.c_str());
  Append("CLOSED");
}

bool AskYesNo(const std::string& question) {
  Append("ASK\t" + Escape(question));
  fl_message_title("Question");
  const int answer = fl_choice("%s", "No", "Yes", nullptr, question.c_str());
  Append("ANSWER\t" + std::to_string(answer == 1 ? 1 : 0));
  return answer == 1;
}

void Record(const char* tag, const std::string& text) { Append(std::string(tag) + "\t" + Escape(text)); }

void Ready(const char* program) {
  Append(std::string("READY\t") + program);
  DumpWindows("start");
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
