#include "kova/domain/text_rows.hpp"

#include <algorithm>

namespace kova::domain {

TextRows::TextRows(std::initializer_list<std::vector<std::string>> rows) {
  for (const auto& row : rows) {
    for (const auto& cell : row) add_cell(cell);
    end_row();
  }
}

TextRows::TextRows(const std::vector<std::vector<std::string>>& rows) {
  for (const auto& row : rows) {
    for (const auto& cell : row) add_cell(cell);
    end_row();
  }
}

void TextRows::reserve_cells(std::size_t cells, std::size_t rows) {
  cell_ends_.reserve(cells);
  row_ends_.reserve(rows);
}

void TextRows::clear() {
  text_.clear();
  cell_ends_.clear();
  row_ends_.clear();
}

bool TextRows::Row::operator==(const Row& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

bool TextRows::Row::operator==(const std::vector<std::string>& cells) const {
  return std::equal(begin(), end(), cells.begin(), cells.end());
}

bool TextRows::operator==(const TextRows& o) const {
  return text_ == o.text_ && cell_ends_ == o.cell_ends_ && row_ends_ == o.row_ends_;
}

bool TextRows::operator==(const std::vector<std::vector<std::string>>& rows) const {
  return std::equal(begin(), end(), rows.begin(), rows.end());
}

}  // namespace kova::domain
