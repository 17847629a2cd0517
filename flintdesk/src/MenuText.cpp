#include "flintdesk/MenuText.h"

#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Menu_Button.H>

namespace fdmenu {

std::string ShownText(const std::string& text, size_t maxChars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Length of this UTF-8 sequence; a stray byte counts as one character.
    size_t n = 1;
    if (c >= 0xF0 && c < 0xF8) n = 4;
    else if (c >= 0xE0) n = c < 0xF0 ? 3 : 1;
    else if (c >= 0xC0) n = 2;
    if (i + n > text.size()) n = 1;
    if (chars == maxChars) {
      out += "\xE2\x80\xA6";  // "…"
      return out;
    }
    if (n == 1 && (c < 0x20 || c == 0x7F)) out += ' ';
    else out.append(text, i, n);
    i += n;
    ++chars;
  }
  return out;
}

std::string MenuLabel(const std::string& shown) {
  std::string out;
  out.reserve(shown.size() + 8);
  for (char c : shown) {
    if (c == '&' || c == '@') out += c;
    out += c;
  }
  return out;
}

std::string ShownReason(const std::string& text) { return MenuLabel(ShownText(text)); }

std::string HeadAndReason(const std::string& head, const std::string& reason) {
  return reason.empty() ? head : head + "\n" + ShownReason(reason);
}

ChoiceItems::ChoiceItems(Fl_Input_Choice* choice, std::function<void(int)> onPick)
    : m_pChoice(choice), m_onPick(std::move(onPick)) {
  m_pChoice->menubutton()->callback(cb_Menu, this);
}

void ChoiceItems::Clear() {
  m_pChoice->menubutton()->clear();
  m_full.clear();
  m_shown.clear();
  m_nPicked = -1;
}

int ChoiceItems::Add(const std::string& full) {
  const std::string shown = ShownText(full);
  // Each item at the top level, whatever its text: added as a placeholder
  // and then labelled (replace copies the label without parsing it). The
  // placeholder is a control character, which no shown text holds, so add()
  // never finds it among the items and replaces one.
  const int index = m_pChoice->menubutton()->add("\x01", 0, nullptr, nullptr, 0);
  if (index < 0) return -1;
  m_pChoice->menubutton()->replace(index, MenuLabel(shown).c_str());
  m_full.push_back(full);
  m_shown.push_back(shown);
  return int(m_full.size()) - 1;
}

void ChoiceItems::Select(int i) {
  if (i < 0 || size_t(i) >= m_shown.size()) return;
  m_pChoice->menubutton()->value(i);
  m_pChoice->input()->value(m_shown[size_t(i)].c_str());
  m_nPicked = i;
}

int ChoiceItems::Current() const {
  const char* value = m_pChoice->value();
  const std::string text = value != nullptr ? value : "";
  if (m_nPicked >= 0 && size_t(m_nPicked) < m_shown.size() && m_shown[size_t(m_nPicked)] == text) return m_nPicked;
  // A text typed by hand that equals an item's text is that item.
  for (size_t i = 0; i < m_shown.size(); ++i) {
    if (m_shown[i] == text && m_full[i] == text) return int(i);
  }
  return -1;
}

std::string ChoiceItems::Text() const {
  const int i = Current();
  if (i >= 0) return m_full[size_t(i)];
  const char* value = m_pChoice->value();
  return value != nullptr ? value : "";
}

void ChoiceItems::cb_Menu(Fl_Widget*, void* data) {
  ChoiceItems* self = static_cast<ChoiceItems*>(data);
  const int i = self->m_pChoice->menubutton()->value();
  if (i < 0 || size_t(i) >= self->m_shown.size()) return;
  self->m_pChoice->input()->value(self->m_shown[size_t(i)].c_str());
  self->m_nPicked = i;
  self->m_pChoice->input()->set_changed();
  self->m_pChoice->set_changed();
  if (self->m_onPick) {
    self->m_onPick(i);
  } else {
    self->m_pChoice->do_callback();
  }
}

}  // namespace fdmenu
