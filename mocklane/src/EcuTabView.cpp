/*
 * Shows ECU rows in an FLTK row-selecting table with six columns: SID, DID, data type, value, PDU
 * and title. Callers pass a header map, a row map of keyed raw row texts and an optional entry
 * map. Prepare turns these into parallel vectors in a Rows value that can be built ahead of time.
 * SetTableData swaps those vectors in and Show resizes the table. draw_cell reads every cell
 * through CellText, which prefers the parsed entry and falls back to splitting the raw text. A
 * left-button release on a cell hands the row key to the owning simulator window, and HighlightRow
 * selects a row from outside.
 */
#include "mocklane/EcuTabView.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include "flintdesk/GuiTestHook.h"
#include "flintdesk/MenuText.h"
#include "mocklane/SimWindow.h"

// The table starts with no rows. Its column count comes from the headers through SetHeaders.
CJ2435_ESP32TabView::CJ2435_ESP32TabView(const char* label, const EcuHeaderMap& headers)
    : Fl_Table_Row(10, 30, 850, 350, label) {
  SetHeaders(&headers);
  rows(0);
  // Wide enough for the headers (bold 16) and the usual values; the user
  // may drag the column borders.
  const int widths[] = {60, 70, 110, 330, 120, 150};
  // Only the first six columns get preset widths. Any further column keeps the FLTK default width.
  for (int c = 0; c < cols() && c < 6; ++c) col_width(c, widths[c]);
  col_resize_min(30);
  // cb_Table receives the table itself as data and routes every table callback to OnRowClick,
  // which filters the events.
  callback(cb_Table, this);
  type(SELECT_SINGLE);
  // Fl_Table_Row opens its own group when it is built. Ending it here makes widgets created after
  // the table join the enclosing window instead of the table.
  end();
}

CJ2435_ESP32TabView::~CJ2435_ESP32TabView() = default;

// Renumbers the headers 0, 1, 2 … in map order, so a map keyed {2, 5, 9} becomes {0, 1, 2} and
// each header lands in the column of its rank. A null map leaves both headers and columns as they
// were.
void CJ2435_ESP32TabView::SetHeaders(const EcuHeaderMap* headers) {
  if (headers == nullptr) return;
  EcuHeaderMap copy;
  uint16_t i = 0;
  for (const auto& h : *headers) copy[i++] = h.second;
  m_headers.swap(copy);
  const int before = cols();
  cols(int(m_headers.size()));
  // Widths are widened only when the column count changed. A header set of the same size keeps any
  // widths the user has dragged.
  if (before == cols()) return;
  // Each header fits its column (bold 16 and a margin).
  fl_font(FL_HELVETICA_BOLD, 16);
  for (const auto& h : m_headers) {
    // Measured in bold 16, the font draw_cell uses for headers. For example, a name 50 pixels wide
    // needs 62.
    const int need = int(fl_width(h.second.c_str())) + 12;
    // Only widens a column, never narrows it, so the preset widths from the constructor stay as a
    // minimum.
    if (h.first < cols() && col_width(h.first) < need) col_width(h.first, need);
  }
}

namespace {

// With an entry, the column picks a field in the order SID, DID, type, value, PDU, title, and
// column 0 gets a prefix: SID "22" shows as "0x22". Without an entry, the column is taken from the
// split raw text. CR and LF are dropped so a cell stays on one line. col must be 0..5, which
// CellText and both recording loops keep.
std::string CellOf(const std::string& text, const EcuEntry& entry, bool hasEntry, int col) {
  std::string field;
  if (hasEntry) {
    const std::string* const parts[] = {&entry.SID, &entry.DID, &entry.DataType, &entry.Value, &entry.PDU, &entry.Title};
    field = (col == 0 ? "0x" : "") + *parts[col];
  } else {
    field = mocklane::SplitRow(text)[size_t(col)];
  }
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

// Builds four vectors in row-map order, so index r in each vector describes table row r. A row
// without a matching entry, or any row when entries is null, gets a default EcuEntry and hasEntry
// false, so CellOf falls back to the raw text.
CJ2435_ESP32TabView::Rows CJ2435_ESP32TabView::Prepare(const EcuRowMap& rowMap, const EcuEntryMap* entries) {
  Rows out;
  out.keys.reserve(rowMap.size());
  out.texts.reserve(rowMap.size());
  out.entries.reserve(rowMap.size());
  out.hasEntry.reserve(rowMap.size());
  for (const auto& r : rowMap) {
    out.keys.push_back(r.first);
    out.texts.push_back(r.second);
    // A default iterator is used only when entries is null. It is never dereferenced, because has
    // is then false.
    const EcuEntryMap::const_iterator e = entries != nullptr ? entries->find(r.first) : EcuEntryMap::const_iterator();
    const bool has = entries != nullptr && e != entries->end();
    out.entries.push_back(has ? e->second : EcuEntry());
    out.hasEntry.push_back(has);
  }
  // With the test hook on, the ROW lines are formatted here from the same data. recorded tells
  // SetTableData not to format them again.
  if (guihook::Enabled()) {
    out.recorded = true;
    for (size_t r = 0; r < out.keys.size(); ++r) {
      std::string line;
      for (int c = 0; c < 6; ++c) line += (c ? "\t" : "") + CellOf(out.texts[r], out.entries[r], out.hasEntry[r], c);
      out.recordLines += guihook::RecordLine("ROW", line);
    }
  }
  return out;
}

// A null row map only refreshes the headers and row count. The rows already held by the table
// stay.
void CJ2435_ESP32TabView::SetTableData(const EcuHeaderMap* headers, const EcuRowMap* rowMap,
                                       const EcuEntryMap* entries) {
  if (rowMap == nullptr) {
    SetHeaders(headers);
    Show();
    return;
  }
  Rows prepared = Prepare(*rowMap, entries);
  SetTableData(headers, prepared);
}

// Takes the prepared vectors by swap, so prepared ends up holding the previous rows. Show must
// come after the swap so that rows() matches m_keys.
void CJ2435_ESP32TabView::SetTableData(const EcuHeaderMap* headers, Rows& prepared) {
  SetHeaders(headers);
  m_keys.swap(prepared.keys);
  m_texts.swap(prepared.texts);
  m_entries.swap(prepared.entries);
  m_hasEntry.swap(prepared.hasEntry);
  Show();
  if (guihook::Enabled()) {
    guihook::Record("TABLE", std::to_string(m_keys.size()));
    // Rows that did not go through Prepare with the hook on carry no lines. Those lines are
    // rebuilt here from the data now in the table.
    if (!prepared.recorded) {
      prepared.recordLines.clear();
      for (int r = 0; r < int(m_keys.size()); ++r) {
        std::string line;
        for (int c = 0; c < 6; ++c) line += (c ? "\t" : "") + CellText(r, c);
        prepared.recordLines += guihook::RecordLine("ROW", line);
      }
    }
    guihook::RecordLines(prepared.recordLines);
  }
}

void CJ2435_ESP32TabView::Show() {
  // The row count is taken from m_keys, so draw_cell never asks for a row beyond the vectors.
  rows(int(m_keys.size()));
  // The flag is static, so it is shared by every table in the process and the fonts are set only
  // once.
  static bool fontsSet = false;
  if (!fontsSet) {
    fl_font(FL_HELVETICA_BOLD, 16);
    fl_font(FL_HELVETICA, 16);
    fontsSet = true;
  }
  table_resized();
  redraw();
}

std::string CJ2435_ESP32TabView::CellText(int row, int col) const {
  // Any out-of-range row or column yields an empty string, so drawing and recording can pass any R
  // and C.
  if (col < 0 || col >= 6 || row < 0 || row >= int(m_keys.size())) return std::string();
  return CellOf(m_texts[size_t(row)], m_entries[size_t(row)], m_hasEntry[size_t(row)], col);
}

std::string CJ2435_ESP32TabView::RowKey(int row) const {
  if (row < 0 || row >= int(m_keys.size())) return std::string();
  return m_keys[size_t(row)];
}

void CJ2435_ESP32TabView::draw_cell(TableContext context, int R, int C, int X, int Y, int W, int H) {
  switch (context) {
    case CONTEXT_COL_HEADER: {
      fl_push_clip(X, Y, W, H);
      fl_draw_box(FL_THIN_UP_BOX, X, Y, W, H, FL_BACKGROUND_COLOR);
      EcuHeaderMap::const_iterator h = m_headers.find(uint16_t(C));
      // A column without a header gets only the raised box.
      if (C >= 0 && h != m_headers.end()) {
        fl_font(FL_HELVETICA_BOLD, 16);
        fl_color(FL_BLACK);
        fl_draw(h->second.c_str(), X + 4, Y, W - 4, H, FL_ALIGN_LEFT, nullptr, 0);
      }
      fl_pop_clip();
      break;
    }
    case CONTEXT_CELL: {
      // At most what a cell can show: X refuses (or drops) very long
      // strings, and FLTK would read '@' as a symbol (drawn with symbols
      // off: '@' is itself). The full value stays in the model.
      const std::string text = fdmenu::ShownText(CellText(R, C), kMaxCellChars);
      fl_push_clip(X, Y, W, H);
      fl_color(row_selected(R) ? selection_color() : FL_WHITE);
      fl_rectf(X, Y, W, H);
      fl_font(FL_HELVETICA, 16);
      fl_color(FL_BLACK);
      fl_draw(text.c_str(), X + 2, Y, W, H, FL_ALIGN_LEFT, nullptr, 0);
      // Records the text as drawn, after it was shortened, not the full value.
      if (guihook::Enabled()) guihook::Record("CELL", text);
      fl_color(FL_LIGHT2);
      fl_rect(X, Y, W, H);
      fl_pop_clip();
      break;
    }
    default:
      break;
  }
}

void CJ2435_ESP32TabView::cb_Table(Fl_Widget* w, void* data) {
  CJ2435_ESP32TabView* self = static_cast<CJ2435_ESP32TabView*>(data);
  // w->window() is the top-level window holding the table, which OnRowClick casts to the
  // simulator.
  self->OnRowClick(w->window());
}

void CJ2435_ESP32TabView::HighlightRow(int row) {
  // Any row outside 0..rows()-1, such as the -1 sent by HighlightInputEntry when nothing matches,
  // is recorded as -1 and only clears the selection.
  if (guihook::Enabled()) guihook::Record("HIGHLIGHT", std::to_string(row >= 0 && row < rows() ? row : -1));
  // Clearing first keeps at most one row selected.
  select_all_rows(0);
  if (row >= 0 && row < rows()) {
    select_row(row, 1);
    // Scrolls the table so the chosen row is in view.
    row_position(row);
  }
  redraw();
}

void CJ2435_ESP32TabView::OnRowClick(Fl_Widget* window) {
  // Only a left-button release acts. Other events reaching the callback, such as key presses, are
  // ignored.
  if (Fl::event() != FL_RELEASE || Fl::event_button() != FL_LEFT_MOUSE) return;
  // Only a click on a row's cell selects it: headers and the empty area
  // under the rows select nothing.
  if (callback_context() != CONTEXT_CELL) return;
  const int row = callback_row();
  if (row < 0) return;
  const std::string key = RowKey(row);
  // An empty key means the row index has no stored row.
  if (key.empty()) return;
  // Only a simulator window handles the selection. Under any other window the click does nothing.
  CFLTK_ECU_Simulator* sim = dynamic_cast<CFLTK_ECU_Simulator*>(window);
  if (sim != nullptr) sim->SelectRow(key);
}
