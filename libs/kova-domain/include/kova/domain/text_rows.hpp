// The rows of a table of texts, every cell in one buffer: a table read from a long line costs a
// few allocations in all, not one per row. Read like a list of lists: rows by index, each row a
// list of its cells as views into the buffer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/read.hpp"

namespace kova::domain {

class TextRows {
 public:
  class Row;

  // Index-based iterator over the rows of the table or the cells of a row.
  template <class Owner, class Item>
  class Iter {
   public:
    using value_type = Item;
    using reference = Item;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    Iter() = default;
    Iter(const Owner* owner, std::size_t i) : owner_(owner), i_(i) {}
    Item operator*() const { return (*owner_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    const Owner* owner_ = nullptr;
    std::size_t i_ = 0;
  };

  // One row: its cells [first, last) of the table.
  class Row {
   public:
    using value_type = std::string_view;
    using iterator = Iter<Row, std::string_view>;
    using const_iterator = iterator;
    Row(const TextRows* table, std::size_t first, std::size_t last) : table_(table), first_(first), last_(last) {}
    std::size_t size() const { return last_ - first_; }
    bool empty() const { return first_ == last_; }
    std::string_view operator[](std::size_t i) const { return table_->cell(first_ + i); }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
    bool operator==(const Row& o) const;
    bool operator==(const std::vector<std::string>& cells) const;

   private:
    const TextRows* table_;
    std::size_t first_, last_;
  };

  using value_type = Row;
  using iterator = Iter<TextRows, Row>;
  using const_iterator = iterator;

  TextRows() = default;
  TextRows(std::initializer_list<std::vector<std::string>> rows);
  explicit TextRows(const std::vector<std::vector<std::string>>& rows);

  std::size_t size() const { return row_ends_.size(); }
  bool empty() const { return row_ends_.empty(); }
  Row operator[](std::size_t r) const { return Row(this, r == 0 ? 0 : row_ends_[r - 1], row_ends_[r]); }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  std::size_t cell_count() const { return cell_ends_.size(); }
  std::string_view cell(std::size_t c) const {
    const std::size_t from = c == 0 ? 0 : cell_ends_[c - 1];
    return std::string_view(text_).substr(from, cell_ends_[c] - from);
  }

  // Building: cells are added to the open row; end_row closes it.
  void add_cell(std::string_view bytes) {
    text_.append(bytes);
    cell_ends_.push_back(text_.size());
  }
  void end_row() { row_ends_.push_back(cell_ends_.size()); }
  // Building in place, on an empty table: write(room) puts at most `bound` bytes of cells into
  // room (room it may also scribble on beyond its cells), closing each cell with end_cell (its
  // end in room) and each row with end_row, and answers the bytes it used. Nothing else of the
  // table may be called meanwhile but end_cell, end_row and reserve_cells.
  template <class F>
  void write_cells(std::size_t bound, F&& write) {
    text_.resize_and_overwrite(bound, [&](char* room, std::size_t) { return write(room); });
  }
  void end_cell(std::size_t end) { cell_ends_.push_back(end); }
  // Room for this many cells and rows in all.
  void reserve_cells(std::size_t cells, std::size_t rows);
  void clear();

  bool operator==(const TextRows& o) const;
  bool operator==(const std::vector<std::vector<std::string>>& rows) const;

 private:
  std::string text_;
  std::vector<std::size_t> cell_ends_;  // each cell's end in text_
  std::vector<std::size_t> row_ends_;   // each row's end in cell_ends_
};

}  // namespace kova::domain

namespace kova::json {
// Written and read as a JSON array of arrays of strings.
template <>
struct Codec<domain::TextRows> {
  static Result read(Input& in, domain::TextRows& out) {
    std::vector<std::vector<std::string>> rows;
    auto r = Codec<std::vector<std::vector<std::string>>>::read(in, rows);
    if (r) out = domain::TextRows(rows);
    return r;
  }
  template <class W>
  static void write(W& w, const domain::TextRows& rows) {
    w.begin_array();
    for (const auto row : rows) {
      w.begin_array();
      for (const auto cell : row) w.string(cell);
      w.end_array();
    }
    w.end_array();
  }
};
}  // namespace kova::json
