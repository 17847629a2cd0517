// Texts that go into the tools' FLTK menus, choices and browsers.
//
// FLTK copies a menu item's label into a fixed 1024-byte buffer while it
// parses the label's menu syntax ('/' submenus, '\\' escapes), so any text
// from the network, a file or a device name is bounded and escaped here
// before it is added: control characters become blanks, a text longer than
// kMaxItemChars characters is cut (at a character boundary) and ends in
// "…", and the drawing characters ('&', '@') are escaped so that the item
// shows the text as it is.
//
// ChoiceItems keeps the full texts behind an input choice's items: picking
// an item puts its shown text (without the '&' doubling) into the input,
// and Text() gives back the full text of the item picked, so a name cut
// for display still matches its device.
//
// Threads: the window thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class Fl_Input_Choice;
class Fl_Widget;

namespace fdmenu {

// Most characters (UTF-8 code points) an item shows before "…".
constexpr size_t kMaxItemChars = 200;

// The text as an item shows it: control characters as blanks, cut after
// maxChars characters with "…" appended.
std::string ShownText(const std::string& text, size_t maxChars = kMaxItemChars);

// The label of an item that shows the text: '&' (shortcut) and '@'
// (symbol) doubled. Items are added with a placeholder and then labelled
// with Fl_Menu_::replace, which copies the label without parsing '/',
// '\\' or '_', so no text reaches FLTK's fixed parse buffer.
std::string MenuLabel(const std::string& shown);

// A text from outside (the library, the adapter, a file) as an alert or a
// label shows it: ShownText, then '&' and '@' shown as themselves
// (MenuLabel); under 1024 bytes (a label's bound).
std::string ShownReason(const std::string& text);
// An alert of the tool's own head with, under it, a reason from outside
// shown by ShownReason (nothing under it for an empty reason).
std::string HeadAndReason(const std::string& head, const std::string& reason);

class ChoiceItems {
 public:
  // Takes over the menu button's callback of the choice. onPick (optional)
  // runs after an item was picked; without it the choice's own callback
  // runs, as FLTK would call it.
  explicit ChoiceItems(Fl_Input_Choice* choice, std::function<void(int)> onPick = nullptr);

  // Removes every item (the input's text stays).
  void Clear();
  // Adds an item for the full text; its index.
  int Add(const std::string& full);
  // Shows item i in the input (as a pick would, without callbacks).
  void Select(int i);
  size_t Size() const { return m_full.size(); }
  const std::string& Full(size_t i) const { return m_full[i]; }
  const std::string& Shown(size_t i) const { return m_shown[i]; }
  // The full text of the item last picked or selected while the input
  // still shows it; otherwise the input's text as typed.
  std::string Text() const;
  // Index of the item the input shows (see Text), or -1.
  int Current() const;

 private:
  static void cb_Menu(Fl_Widget* w, void* data);

  Fl_Input_Choice* m_pChoice;
  std::function<void(int)> m_onPick;
  std::vector<std::string> m_full;
  std::vector<std::string> m_shown;
  int m_nPicked = -1;
};

}  // namespace fdmenu
