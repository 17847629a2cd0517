// The table widget of the simulator window: six columns (SID, DID, data
// type, value, PDU, title), one row per table entry, drawn from its own
// copies of the headers and rows. A left click on a row's cell hands the
// row's key to the simulator window (CFLTK_ECU_Simulator::SelectRow); a
// click on a header or the empty area selects nothing. Columns fit their
// headers and can be resized; cells draw bounded text with '@' as itself.
//
// Threads: the window thread only.
#pragma once

#include <string>
#include <vector>

#include <FL/Fl_Table_Row.H>

#include "mocklane/EcuSimData.h"

class CJ2435_ESP32TabView : public Fl_Table_Row {
 public:
  // At x 10, y 30, 850 x 350 with the label; copies the headers; single-row
  // selection; ends its child group.
  CJ2435_ESP32TabView(const char* label, const EcuHeaderMap& headers);
  ~CJ2435_ESP32TabView() override;

  // Replaces the headers (numbered 0, 1, ... in the given order) and sets
  // the column count.
  void SetHeaders(const EcuHeaderMap* headers);
  // Rows made ready for the table (in key order, reached by number), and,
  // when the test record is on, their record lines.
  struct Rows {
    std::vector<std::string> keys, texts;
    std::vector<EcuEntry> entries;
    std::vector<bool> hasEntry;
    bool recorded = false;
    std::string recordLines;  // guihook::RecordLine of each row
  };
  // Makes rows ready from the row map and (optional) the entries; any
  // thread (it touches no widget), so that a large table is made ready off
  // the window thread.
  static Rows Prepare(const EcuRowMap& rows, const EcuEntryMap* entries);

  // Replaces headers and rows (when given) and redraws. Cells show the
  // fields of entries when given (a ';' inside a field stays in its cell);
  // otherwise the row text split at ';'.
  void SetTableData(const EcuHeaderMap* headers, const EcuRowMap* rows, const EcuEntryMap* entries = nullptr);
  // The same with rows made ready by Prepare (taken over; prepared is left
  // empty): constant time but for the test record's lines.
  void SetTableData(const EcuHeaderMap* headers, Rows& prepared);

  // The text of a cell as drawn ("" outside the table).
  std::string CellText(int row, int col) const;
  // Key of the row with this number in key order ("" when none).
  std::string RowKey(int row) const;
  int RowCount() const { return int(m_keys.size()); }

  // Selects only this row (none for -1) and scrolls to it.
  void HighlightRow(int row);

  // Characters a cell draws at most (then "…"); the value stays whole.
  static constexpr size_t kMaxCellChars = 200;

  void OnRowClick(Fl_Widget* window);

 protected:
  void draw_cell(TableContext context, int R, int C, int X, int Y, int W, int H) override;

 private:
  static void cb_Table(Fl_Widget* w, void* data);
  void Show();  // row count, geometry, redraw

  EcuHeaderMap m_headers;
  // The rows in key order, reached by number (a draw asks for a few rows
  // anywhere in tables of tens of thousands).
  std::vector<std::string> m_keys;
  std::vector<std::string> m_texts;
  std::vector<EcuEntry> m_entries;
  std::vector<bool> m_hasEntry;
};
